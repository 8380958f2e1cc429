// mel_run, mel_adjoint_run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/bind_common_cpu.h"
#include "core/numpy_util.h"
#include "cpu/ops/mel.h"
#include "cpu/ops/mel_adjoint.h"

namespace py = pybind11;

namespace tavrin::cpu {
namespace {

// The arguments both entries parse before the precision decision, in their check order.
struct MelArgs {
  WindowSpec spec;
  Output mode;
  PadMode pm;
  RealArrayT<double> fb;
};

MelArgs mel_args(const py::object& window, const std::string& output,
                 const std::string& pad_mode, const py::object& fbo) {
  MelArgs a{window_arg(window), parse_output(output), parse_pad_mode(pad_mode), {}};
  if (a.mode == Output::Complex || a.mode == Output::Magnitude)
    throw std::invalid_argument("mel output must be 'power' or 'db'");
  a.fb = as_array<RealArrayT<double>>(fbo);
  if (a.fb.ndim() != 2) throw std::invalid_argument("filterbank must be 2-D (n_mels, bins)");
  return a;
}

template <class T>
py::object mel_run_t(const py::object& yo, const WindowSpec& spec, const RealArrayT<double>& fb,
                     int n_fft, int hop, bool center, double power, Output mode, PadMode pm,
                     double eps) {
  auto y = as_array<RealArrayT<T>>(yo);
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t batch = y.shape(0), n = y.shape(1);
  const int half = n_fft / 2 + 1;
  const int n_mels = static_cast<int>(fb.shape(0));
  if (fb.shape(1) != half)
    throw std::invalid_argument("filterbank has " + std::to_string(fb.shape(1)) +
                                " bins; expected n_fft/2+1 = " + std::to_string(half));
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  const std::vector<T> win = frame_window<T>(spec, n_fft);
  const std::vector<Band<T>> bands = compress_bands<T>(fb, n_mels, half);
  auto out = pooled_array_fmajor<T>({batch, n_mels, nf});
  T* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    mel_forward<T>(y.data(), batch, n, win, bands, n_fft, hop, center, pm, mode, power, eps, dst);
  }
  return out;
}

py::object mel_run(const py::object& y, const py::object& window, const py::object& fbo,
                   int n_fft, int hop, bool center, double power, const std::string& output,
                   const std::string& pad_mode, double eps) {
  const MelArgs a = mel_args(window, output, pad_mode, fbo);
  return by_precision(y, [&](auto tag) {
    return mel_run_t<decltype(tag)>(y, a.spec, a.fb, n_fft, hop, center, power, a.mode, a.pm, eps);
  });
}

template <class T>
py::object mel_adjoint_run_t(const py::object& gmo, const py::object& xo, const WindowSpec& spec,
                             const RealArrayT<double>& fb, int n_fft, int hop, bool center,
                             double power, Output mode, double eps, PadMode pm,
                             bool band_major_arg) {
  auto [gM, band_major] = frame_array<RealArrayT<T>>(gmo, band_major_arg);
  auto x = as_array<RealArrayT<T>>(xo);
  if (gM.ndim() != 3 || x.ndim() != 2)
    throw std::invalid_argument("expected gM (batch, frames, mels) and x (batch, samples)");
  const int64_t batch = x.shape(0), n = x.shape(1);
  const FrameDims d = frame_dims(gM, band_major);
  const int64_t nf = d.nf;
  const int half = n_fft / 2 + 1;
  if (fb.shape(1) != half)
    throw std::invalid_argument("filterbank shape must be (n_mels, n_fft/2+1)");
  // the bank sets the mel count, so a gradient with a mel too many or too few is the
  // gradient's fault and is reported as such
  const int n_mels = static_cast<int>(fb.shape(0));
  const int64_t x_frames = stft_frame_count(n, n_fft, hop, center);
  check_grad_frames("gM", d, band_major_arg, {batch, x_frames, fb.shape(0)},
                    band_major_arg ? "(batch, mels, frames)" : "(batch, frames, mels)");
  const std::vector<T> win = frame_window<T>(spec, n_fft);
  const std::vector<Band<T>> bands = compress_bands<T>(fb, n_mels, half);
  auto gx = pooled_array<T>({batch, n});
  T* dst = gx.mutable_data();
  {
    py::gil_scoped_release nogil;
    mel_adjoint<T>(gM.data(), band_major, x.data(), batch, n, nf, win, bands, n_fft, hop, center,
                   pm, mode, power, eps, dst);
  }
  return gx;
}

py::object mel_adjoint_run(const py::object& gM, const py::object& x, const py::object& window,
                           const py::object& fbo, int n_fft, int hop, bool center, double power,
                           const std::string& output, double eps, const std::string& pad_mode,
                           bool band_major) {
  const MelArgs a = mel_args(window, output, pad_mode, fbo);
  return by_precision(x, [&](auto tag) {
    return mel_adjoint_run_t<decltype(tag)>(gM, x, a.spec, a.fb, n_fft, hop, center, power, a.mode,
                                            eps, a.pm, band_major);
  });
}

}  // namespace

void bind_mel(py::module_& m) {
  def_entry(m, "mel_run", &mel_run, py::arg("y"), py::arg("window"), py::arg("fb"),
            py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("power"),
            py::arg("output"), py::arg("pad_mode") = "reflect", py::arg("eps") = 1e-10);
  def_entry(m, "mel_adjoint_run", &mel_adjoint_run, py::arg("gM"), py::arg("x"), py::arg("window"),
            py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("power"),
            py::arg("output"), py::arg("eps") = 1e-10, py::arg("pad_mode") = "reflect",
            py::arg("band_major") = false);
}

}  // namespace tavrin::cpu
