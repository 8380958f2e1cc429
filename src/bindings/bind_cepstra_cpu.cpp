// cepstra_run, cepstra_gm_run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/bind_common_cpu.h"
#include "core/numpy_util.h"
#include "cpu/ops/cepstra.h"
#include "dsp/dct.h"

namespace py = pybind11;

namespace tavrin::cpu {
namespace {

void check_bank_rank(const RealArrayT<double>& fb) {
  if (fb.ndim() != 2) throw std::invalid_argument("filterbank must be 2-D (n_bands, bins)");
}

// What both entries derive from the signal and the bank: sizes, window, bands, DCT matrix.
template <class T>
struct Cepstra {
  int64_t batch, n, nf;
  int n_in;
  std::vector<T> win;
  std::vector<Band<T>> bands;
  std::vector<T> D;
};

template <class T>
Cepstra<T> cepstra_setup(const RealArrayT<T>& y, const RealArrayT<double>& fb,
                         const WindowSpec& spec, int n_fft, int hop, bool center, int n_out,
                         double lifter) {
  const int half = n_fft / 2 + 1;
  Cepstra<T> c;
  c.batch = y.shape(0);
  c.n = y.shape(1);
  c.n_in = static_cast<int>(fb.shape(0));
  if (fb.shape(1) != half)
    throw std::invalid_argument("filterbank has " + std::to_string(fb.shape(1)) +
                                " bins; expected n_fft/2+1 = " + std::to_string(half));
  // The DCT of n_in bands has n_in coefficients; rows past them would be made up.
  if (n_out < 0 || n_out > c.n_in)
    throw std::invalid_argument("n_out must be in [0, n_bands] = [0, " + std::to_string(c.n_in) +
                                "], got " + std::to_string(n_out));
  c.nf = stft_frame_count(c.n, n_fft, hop, center);
  c.win = frame_window<T>(spec, n_fft);
  c.bands = compress_bands<T>(fb, c.n_in, half);
  c.D = dct_rows<T>(n_out, c.n_in, lifter);
  return c;
}

template <class T>
py::object cepstra_run_t(const py::object& yo, const WindowSpec& spec,
                         const RealArrayT<double>& fb, int n_fft, int hop, bool center,
                         int n_out, double lifter, double top_db, double eps, PadMode pm) {
  auto y = as_array<RealArrayT<T>>(yo);
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const Cepstra<T> c = cepstra_setup(y, fb, spec, n_fft, hop, center, n_out, lifter);
  auto out = pooled_array_fmajor<T>({c.batch, n_out, c.nf});
  T* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    cepstra_forward<T>(y.data(), c.batch, c.n, c.win, c.bands, n_fft, hop, center, pm, c.D, n_out,
                       top_db, eps, dst);
  }
  return out;
}

py::object cepstra_run(const py::object& y, const py::object& window, const py::object& fbo,
                       int n_fft, int hop, bool center, int n_out, double lifter, double top_db,
                       double eps, const std::string& pad_mode) {
  const WindowSpec spec = window_arg(window);
  const PadMode pm = parse_pad_mode(pad_mode);
  auto fb = as_array<RealArrayT<double>>(fbo);
  check_bank_rank(fb);
  return by_precision(y, [&](auto tag) {
    return cepstra_run_t<decltype(tag)>(y, spec, fb, n_fft, hop, center, n_out, lifter, top_db,
                                        eps, pm);
  });
}

template <class T>
py::object cepstra_gm_run_t(const py::object& gco, const py::object& yo, const WindowSpec& spec,
                            const RealArrayT<double>& fb, int n_fft, int hop, bool center,
                            int n_out, double lifter, double top_db, double eps, PadMode pm) {
  auto gC = as_array<RealArrayT<T>>(gco);
  auto y = as_array<RealArrayT<T>>(yo);
  if (gC.ndim() != 3 || y.ndim() != 2)
    throw std::invalid_argument("expected gC (batch, n_out, frames) and y (batch, samples)");
  // The operator reads n_in full rows of the bank and every coefficient gradient, so both
  // shapes are checked like cepstra_run checks the bank.
  check_bank_rank(fb);
  const Cepstra<T> c = cepstra_setup(y, fb, spec, n_fft, hop, center, n_out, lifter);
  if (gC.shape(0) != c.batch || gC.shape(1) != n_out || gC.shape(2) != c.nf)
    throw std::invalid_argument("gC must have shape (batch, n_out, frames) = (" +
                                std::to_string(c.batch) + ", " + std::to_string(n_out) + ", " +
                                std::to_string(c.nf) + ")");
  auto gM = pooled_array<T>({c.batch, c.nf, c.n_in});
  T* dst = gM.mutable_data();
  {
    py::gil_scoped_release nogil;
    cepstra_adjoint_gm<T>(gC.data(), y.data(), c.batch, c.n, c.win, c.bands, n_fft, hop, center,
                          pm, c.D, n_out, top_db, eps, dst);
  }
  return gM;
}

py::object cepstra_gm_run(const py::object& gC, const py::object& y, const py::object& window,
                          const py::object& fbo, int n_fft, int hop, bool center, int n_out,
                          double lifter, double top_db, double eps, const std::string& pad_mode) {
  const WindowSpec spec = window_arg(window);
  const PadMode pm = parse_pad_mode(pad_mode);
  auto fb = as_array<RealArrayT<double>>(fbo);
  return by_precision(y, [&](auto tag) {
    return cepstra_gm_run_t<decltype(tag)>(gC, y, spec, fb, n_fft, hop, center, n_out, lifter,
                                           top_db, eps, pm);
  });
}

}  // namespace

void bind_cepstra(py::module_& m) {
  def_entry(m, "cepstra_run", &cepstra_run, py::arg("y"), py::arg("window"), py::arg("fb"),
            py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("n_out"),
            py::arg("lifter"), py::arg("top_db"), py::arg("eps") = 1e-10,
            py::arg("pad_mode") = "reflect");
  def_entry(m, "cepstra_gm_run", &cepstra_gm_run, py::arg("gC"), py::arg("y"), py::arg("window"),
            py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("n_out"),
            py::arg("lifter"), py::arg("top_db"), py::arg("eps") = 1e-10,
            py::arg("pad_mode") = "reflect");
}

}  // namespace tavrin::cpu
