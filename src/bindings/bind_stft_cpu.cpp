// stft_run, stft_adjoint_run, stft_adjoint_mode_run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/bind_common_cpu.h"
#include "core/numpy_util.h"
#include "cpu/ops/adjoint.h"
#include "cpu/ops/stft.h"

namespace py = pybind11;

namespace tavrin::cpu {
namespace {

template <class T>
py::object stft_run_t(const py::object& yo, const WindowSpec& spec, int n_fft, int hop,
                      bool center, Output mode, PadMode pm, double eps) {
  auto y = as_array<RealArrayT<T>>(yo);
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t batch = y.shape(0), n = y.shape(1);
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  const std::vector<T> win = frame_window<T>(spec, n_fft);
  const int64_t half = n_fft / 2 + 1;
  py::array out = mode == Output::Complex
                      ? py::array(pooled_array_fmajor<cpx<T>>({batch, half, nf}))
                      : py::array(pooled_array_fmajor<T>({batch, half, nf}));
  void* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    stft_forward<T>(y.data(), batch, n, win, n_fft, hop, center, pm, mode, eps, dst);
  }
  return out;
}

py::object stft_run(const py::object& y, const py::object& window, int n_fft, int hop,
                    bool center, const std::string& output, const std::string& pad_mode,
                    double eps) {
  const WindowSpec spec = window_arg(window);
  const Output mode = parse_output(output);
  const PadMode pm = parse_pad_mode(pad_mode);
  return by_precision(y, [&](auto tag) {
    return stft_run_t<decltype(tag)>(y, spec, n_fft, hop, center, mode, pm, eps);
  });
}

template <class T>
py::object stft_adjoint_run_t(const py::object& gxo, const WindowSpec& spec, int n_fft, int hop,
                              bool center, int64_t length, PadMode pm, bool band_major_arg) {
  auto [gX, band_major] = frame_array<CplxArrayT<T>>(gxo, band_major_arg);
  if (gX.ndim() != 3) throw std::invalid_argument("expected a 3-D (batch, frames, bins) array");
  const int half = n_fft / 2 + 1;
  const FrameDims d = frame_dims(gX, band_major);
  const int64_t batch = d.batch, nf = d.nf, bins = d.width;
  if (bins != half) throw std::invalid_argument("gradient bins must be n_fft/2+1");
  check_hop(hop);
  const std::vector<T> win = frame_window<T>(spec, n_fft);
  auto gx = pooled_array<T>({batch, length});
  T* dst = gx.mutable_data();
  const cpx<T>* gp = gX.data();
  {
    py::gil_scoped_release nogil;
    auto make_emit = [&] {
      return [&](int64_t i, const cpx<T>*, T* gre, T* gim) {
        const auto [row, stride] = grad_row(gp, i, nf, half, band_major);
        for (int k = 0; k < half; ++k) {
          gre[k] = row[k * stride].real();
          gim[k] = row[k * stride].imag();
        }
      };
    };
    // Rows of gX whose frames' sums overflow are redone scaled down.
    run_in_range(reinterpret_cast<const T*>(gX.data()), batch, 2 * nf * half,
                 adjoint_gain(win, n_fft), dst, length, [&](const T* rows) {
                   gp = reinterpret_cast<const cpx<T>*>(rows);
                   stft_adjoint_frames<T>(nullptr, batch, nf, win, n_fft, hop, center, pm,
                                          length, false, dst, make_emit);
                 });
  }
  return gx;
}

py::object stft_adjoint_run(const py::object& gX, const py::object& window, int n_fft, int hop,
                            bool center, int64_t length, const std::string& pad_mode,
                            bool band_major) {
  const WindowSpec spec = window_arg(window);
  const PadMode pm = parse_pad_mode(pad_mode);
  return by_precision(gX, [&](auto tag) {
    return stft_adjoint_run_t<decltype(tag)>(gX, spec, n_fft, hop, center, length, pm,
                                             band_major);
  });
}

template <class T>
py::object stft_adjoint_mode_run_t(const py::object& gso, const py::object& xo,
                                   const WindowSpec& spec, int n_fft, int hop, bool center,
                                   Output mode, double eps, PadMode pm, bool band_major_arg) {
  auto [gS, band_major] = frame_array<RealArrayT<T>>(gso, band_major_arg);
  auto x = as_array<RealArrayT<T>>(xo);
  if (gS.ndim() != 3 || x.ndim() != 2)
    throw std::invalid_argument("expected gS (batch, frames, bins) and x (batch, samples)");
  const int half = n_fft / 2 + 1;
  const int64_t batch = x.shape(0), n = x.shape(1);
  const FrameDims d = frame_dims(gS, band_major);
  const int64_t nf = d.nf, bins = d.width;
  if (bins != half) throw std::invalid_argument("gradient bins must be n_fft/2+1");
  const int64_t x_frames = stft_frame_count(n, n_fft, hop, center);
  check_grad_frames("gS", d, band_major_arg, {batch, x_frames, half},
                    band_major_arg ? "(batch, bins, frames)" : "(batch, frames, bins)");
  const std::vector<T> win = frame_window<T>(spec, n_fft);
  auto gx = pooled_array<T>({batch, n});
  T* dst = gx.mutable_data();
  const T* gp = gS.data();
  const T epsT = static_cast<T>(eps);
  {
    py::gil_scoped_release nogil;
    auto make_emit = [&](const RowShift<T>& shift) {
      ModeGradRows<T> e{gp, nf, half, n_fft, band_major, mode, epsT, true, true};
      e.shift = shift;
      return e;
    };
    stft_mode_adjoint<T>(x.data(), batch, n, nf, win, n_fft, hop, center, pm, mode, epsT, dst,
                         make_emit);
  }
  return gx;
}

py::object stft_adjoint_mode_run(const py::object& gS, const py::object& x,
                                 const py::object& window, int n_fft, int hop, bool center,
                                 const std::string& output, double eps,
                                 const std::string& pad_mode, bool band_major) {
  const WindowSpec spec = window_arg(window);
  const Output mode = parse_output(output);
  const PadMode pm = parse_pad_mode(pad_mode);
  if (mode == Output::Complex)
    throw std::invalid_argument("use stft_adjoint_run for complex gradients");
  return by_precision(x, [&](auto tag) {
    return stft_adjoint_mode_run_t<decltype(tag)>(gS, x, spec, n_fft, hop, center, mode, eps, pm,
                                                  band_major);
  });
}

}  // namespace

void bind_stft(py::module_& m) {
  def_entry(m, "stft_run", &stft_run, py::arg("y"), py::arg("window"), py::arg("n_fft"),
            py::arg("hop"), py::arg("center"), py::arg("output"), py::arg("pad_mode") = "reflect",
            py::arg("eps") = 1e-10);
  def_entry(m, "stft_adjoint_run", &stft_adjoint_run, py::arg("gX"), py::arg("window"),
            py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("length"),
            py::arg("pad_mode") = "reflect", py::arg("band_major") = false);
  def_entry(m, "stft_adjoint_mode_run", &stft_adjoint_mode_run, py::arg("gS"), py::arg("x"),
            py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
            py::arg("output"), py::arg("eps") = 1e-10, py::arg("pad_mode") = "reflect",
            py::arg("band_major") = false);
}

}  // namespace tavrin::cpu
