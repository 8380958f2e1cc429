// istft_run, istft_adjoint_run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/bind_common_cpu.h"
#include "core/numpy_util.h"
#include "cpu/ops/adjoint.h"
#include "cpu/ops/istft.h"

namespace py = pybind11;

namespace tavrin::cpu {
namespace {

template <class T>
py::object istft_run_t(const py::object& zo, const WindowSpec& spec, int n_fft, int hop,
                       bool center, int64_t length, bool band_major_arg) {
  auto [Z, band_major] = frame_array<CplxArrayT<T>>(zo, band_major_arg);
  if (Z.ndim() != 3) throw std::invalid_argument("expected a 3-D (batch, frames, bins) array");
  const int64_t half = n_fft / 2 + 1;
  const FrameDims d = frame_dims(Z, band_major);
  const int64_t batch = d.batch, nf = d.nf, bins = d.width;
  if (bins != half)
    throw std::invalid_argument("spectrum has " + std::to_string(bins) +
                                " bins; expected n_fft/2+1 = " + std::to_string(half));
  const std::vector<T> win = frame_window<T>(spec, n_fft);
  nola_check(win, n_fft, hop);
  const int64_t pad = center ? n_fft / 2 : 0;
  // The default length of zero frames would be negative: it is an empty signal.
  const int64_t out_len =
      length >= 0 ? length
                  : std::max<int64_t>(0, static_cast<int64_t>(hop) * (nf - 1) + n_fft - 2 * pad);
  auto y = pooled_array<T>({batch, out_len});
  T* dst = y.mutable_data();
  const int64_t zb = band_major ? half * nf : -1, zk = band_major ? nf : 1,
                zt = band_major ? 1 : -1;
  {
    py::gil_scoped_release nogil;
    istft_forward<T>(Z.data(), batch, nf, win, n_fft, hop, center, dst, out_len, zb, zk, zt);
  }
  return y;
}

py::object istft_run(const py::object& Z, const py::object& window, int n_fft, int hop,
                     bool center, int64_t length, bool band_major) {
  const WindowSpec spec = window_arg(window);
  return by_precision(Z, [&](auto tag) {
    return istft_run_t<decltype(tag)>(Z, spec, n_fft, hop, center, length, band_major);
  });
}

template <class T>
py::object istft_adjoint_run_t(const py::object& gyo, const WindowSpec& spec, int n_fft, int hop,
                               bool center, int64_t n_frames) {
  auto gy = as_array<RealArrayT<T>>(gyo);
  if (gy.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t batch = gy.shape(0), out_len = gy.shape(1);
  const std::vector<T> win = frame_window<T>(spec, n_fft);
  nola_check(win, n_fft, hop);
  const int64_t half = n_fft / 2 + 1;
  auto gZ = pooled_array_fmajor<cpx<T>>({batch, half, n_frames});
  cpx<T>* dst = gZ.mutable_data();
  {
    py::gil_scoped_release nogil;
    istft_adjoint<T>(gy.data(), batch, n_frames, win, n_fft, hop, center, out_len, dst);
  }
  return gZ;
}

py::object istft_adjoint_run(const py::object& gy, const py::object& window, int n_fft, int hop,
                             bool center, int64_t n_frames) {
  const WindowSpec spec = window_arg(window);
  return by_precision(gy, [&](auto tag) {
    return istft_adjoint_run_t<decltype(tag)>(gy, spec, n_fft, hop, center, n_frames);
  });
}

}  // namespace

void bind_istft(py::module_& m) {
  def_entry(m, "istft_run", &istft_run, py::arg("Z"), py::arg("window"), py::arg("n_fft"),
            py::arg("hop"), py::arg("center"), py::arg("length") = -1,
            py::arg("band_major") = false);
  def_entry(m, "istft_adjoint_run", &istft_adjoint_run, py::arg("gy"), py::arg("window"),
            py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("n_frames"));
}

}  // namespace tavrin::cpu
