// cqt_adjoint_run, cqt_run, chroma_run, chroma_adjoint_run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/bind_common_cpu.h"
#include "core/numpy_util.h"
#include "cpu/ops/cqt.h"

namespace py = pybind11;

namespace tavrin::cpu {
namespace {

using Int64Array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

std::string shape_str(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// One record per (level, hop, n_fft, row_lo, re, im) item; the kernel arrays stay alive in
// `pin` for the call. Kernels must be (rows, n_fft/2+1), re and im alike.
std::vector<CqtOctaveHost> parse_octaves(const py::list& octaves,
                                         std::vector<RealArrayT<double>>& pin) {
  pin.reserve(2 * octaves.size());
  std::vector<CqtOctaveHost> octs;
  size_t i = 0;
  for (const py::handle item : octaves) {
    py::tuple t = py::isinstance<py::tuple>(item)
                      ? py::reinterpret_borrow<py::tuple>(item)
                      : py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
    if (!t) throw py::error_already_set();
    const std::string name = "octaves[" + std::to_string(i) + "]";
    CqtOctaveHost o{};
    o.level = t[0].cast<IntArg>().as<int>(name + " level");
    o.hop = t[1].cast<IntArg>().as<int>(name + " hop");
    o.n_fft = t[2].cast<IntArg>().as<int>(name + " n_fft");
    o.row_lo = t[3].cast<IntArg>().as<int>(name + " row_lo");
    pin.push_back(as_array<RealArrayT<double>>(t[4]));
    const RealArrayT<double>& re = pin.back();
    o.rows = static_cast<int>(re.shape(0));
    o.re = re.data();
    pin.push_back(as_array<RealArrayT<double>>(t[5]));
    const RealArrayT<double>& im = pin.back();
    o.im = im.data();
    const int64_t half = o.n_fft >= 1 ? o.n_fft / 2 + 1 : 0;
    if (o.n_fft >= 1 && (re.ndim() != 2 || re.shape(1) != half || re.shape(0) > INT32_MAX))
      throw std::invalid_argument(name + ": re must have shape (rows, n_fft/2+1) = " +
                                  dims_str({re.shape(0), half}) + ", got " + shape_str(re));
    if (o.n_fft >= 1 && (im.ndim() != 2 || im.shape(0) != re.shape(0) || im.shape(1) != half))
      throw std::invalid_argument(name + ": im must have the shape of re " + shape_str(re) +
                                  ", got " + shape_str(im));
    octs.push_back(o);
    ++i;
  }
  return octs;
}

// The precision-independent arguments, converted in check order.
struct CqtArgs {
  RealArrayT<double> taps;
  Int64Array classes;
};

RealArrayT<double> taps_arg(const py::object& t) {
  auto taps = as_array<RealArrayT<double>>(t);
  if (taps.size() < 65)
    throw std::invalid_argument("taps must hold at least 65 values, got " +
                                std::to_string(taps.size()));
  return taps;
}

Int64Array classes_arg(const py::object& c, int n_bins) {
  auto cls = as_array<Int64Array>(c);
  if (cls.size() < n_bins)
    throw std::invalid_argument("classes must hold n_bins = " + std::to_string(n_bins) +
                                " values, got " + std::to_string(cls.size()));
  return cls;
}

template <class T>
RealArrayT<T> signal_arg(const py::object& yo) {
  auto y = as_array<RealArrayT<T>>(yo);
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  return y;
}

void check_grad_shape(const py::array& g, int64_t B, int64_t rows, int64_t frames,
                      const char* what) {
  if (g.ndim() != 3 || g.shape(0) != B || g.shape(1) != rows || g.shape(2) != frames)
    throw std::invalid_argument(std::string("g must have shape ") + what + " = " +
                                dims_str({B, rows, frames}) + ", got " + shape_str(g));
}

template <class T>
py::object cqt_run_t(const py::object& yo, int n_levels, const py::list& octaves,
                     const RealArrayT<double>& taps, int n_bins, int64_t frames, Output mode,
                     double eps) {
  const auto y = signal_arg<T>(yo);
  const int64_t B = y.shape(0), L = y.shape(1);
  std::vector<RealArrayT<double>> pin;
  const std::vector<CqtOctaveHost> octs = parse_octaves(octaves, pin);
  // The result's own size checks keep their place; the plan is checked before it is allocated.
  checked_count({B, n_bins, frames});
  check_cqt_plan(L, n_levels, octs, n_bins, frames, true);
  py::array out = mode == Output::Complex
                      ? py::array(pooled_array<std::complex<T>>({B, n_bins, frames}))
                      : py::array(pooled_array<T>({B, n_bins, frames}));
  void* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    cqt_forward<T>(y.data(), B, L, n_levels, octs, taps.data(), n_bins, frames, mode, eps, dst);
  }
  return out;
}

py::object cqt_run(const py::object& y, int n_levels, const py::list& octaves,
                   const py::object& taps, int n_bins, int64_t frames, const std::string& output,
                   double eps) {
  const Output mode = parse_output(output);
  const auto t = taps_arg(taps);
  return by_precision(y, [&](auto tag) {
    return cqt_run_t<decltype(tag)>(y, n_levels, octaves, t, n_bins, frames, mode, eps);
  });
}

template <class T>
py::object cqt_adjoint_run_t(const py::object& go, const py::object& yo, int n_levels,
                             const py::list& octaves, const RealArrayT<double>& taps, int n_bins,
                             int64_t frames, Output mode, double eps) {
  const auto y = signal_arg<T>(yo);
  const int64_t B = y.shape(0), L = y.shape(1);
  std::vector<RealArrayT<double>> pin;
  const std::vector<CqtOctaveHost> octs = parse_octaves(octaves, pin);
  check_cqt_plan(L, n_levels, octs, n_bins, frames, false);  // before g's shape is compared
  auto gx = pooled_array<T>({B, L});
  py::array g = mode == Output::Complex ? py::array(as_array<CplxArrayT<T>>(go))
                                        : py::array(as_array<RealArrayT<T>>(go));
  check_grad_shape(g, B, n_bins, frames, "(batch, n_bins, frames)");
  T* dst = gx.mutable_data();
  const void* gp = g.data();
  {
    py::gil_scoped_release nogil;
    cqt_adjoint_forward<T>(y.data(), gp, B, L, n_levels, octs, taps.data(), n_bins, frames, mode,
                           eps, dst);
  }
  return gx;
}

py::object cqt_adjoint_run(const py::object& g, const py::object& y, int n_levels,
                           const py::list& octaves, const py::object& taps, int n_bins,
                           int64_t frames, const std::string& output, double eps) {
  const Output mode = parse_output(output);
  const auto t = taps_arg(taps);
  return by_precision(y, [&](auto tag) {
    return cqt_adjoint_run_t<decltype(tag)>(g, y, n_levels, octaves, t, n_bins, frames, mode,
                                            eps);
  });
}

template <class T>
py::object chroma_run_t(const py::object& yo, int n_levels, const py::list& octaves,
                        const CqtArgs& a, int n_bins, int n_chroma, int64_t frames) {
  const auto y = signal_arg<T>(yo);
  const int64_t B = y.shape(0), L = y.shape(1);
  std::vector<RealArrayT<double>> pin;
  const std::vector<CqtOctaveHost> octs = parse_octaves(octaves, pin);
  checked_count({B, n_chroma, frames});  // as in cqt_run_t
  check_cqt_plan(L, n_levels, octs, n_bins, frames, true);
  auto out = pooled_array<T>({B, n_chroma, frames});
  T* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    chroma_forward<T>(y.data(), B, L, n_levels, octs, a.taps.data(), n_bins, frames,
                      a.classes.data(), n_chroma, dst);
  }
  return out;
}

py::object chroma_run(const py::object& y, int n_levels, const py::list& octaves,
                      const py::object& taps, const py::object& classes, int n_bins, int n_chroma,
                      int64_t frames) {
  const CqtArgs a{taps_arg(taps), classes_arg(classes, n_bins)};
  return by_precision(y, [&](auto tag) {
    return chroma_run_t<decltype(tag)>(y, n_levels, octaves, a, n_bins, n_chroma, frames);
  });
}

template <class T>
py::object chroma_adjoint_run_t(const py::object& go, const py::object& yo, int n_levels,
                                const py::list& octaves, const CqtArgs& a, int n_bins,
                                int n_chroma, int64_t frames) {
  const auto y = signal_arg<T>(yo);
  const int64_t B = y.shape(0), L = y.shape(1);
  std::vector<RealArrayT<double>> pin;
  const std::vector<CqtOctaveHost> octs = parse_octaves(octaves, pin);
  const auto g = as_array<RealArrayT<T>>(go);
  check_cqt_plan(L, n_levels, octs, n_bins, frames, false);
  check_grad_shape(g, B, n_chroma, frames, "(batch, n_chroma, frames)");
  auto gx = pooled_array<T>({B, L});
  T* dst = gx.mutable_data();
  {
    py::gil_scoped_release nogil;
    chroma_backward<T>(g.data(), y.data(), B, L, n_levels, octs, a.taps.data(), n_bins, frames,
                       a.classes.data(), n_chroma, dst);
  }
  return gx;
}

py::object chroma_adjoint_run(const py::object& g, const py::object& y, int n_levels,
                              const py::list& octaves, const py::object& taps,
                              const py::object& classes, int n_bins, int n_chroma,
                              int64_t frames) {
  const CqtArgs a{taps_arg(taps), classes_arg(classes, n_bins)};
  return by_precision(y, [&](auto tag) {
    return chroma_adjoint_run_t<decltype(tag)>(g, y, n_levels, octaves, a, n_bins, n_chroma,
                                               frames);
  });
}

}  // namespace

void bind_cqt(py::module_& m) {
  def_entry(m, "cqt_adjoint_run", &cqt_adjoint_run, py::arg("g"), py::arg("y"), py::arg("n_levels"),
            py::arg("octaves"), py::arg("taps"), py::arg("n_bins"), py::arg("frames"),
            py::arg("output"), py::arg("eps") = 1e-10);
  def_entry(m, "cqt_run", &cqt_run, py::arg("y"), py::arg("n_levels"), py::arg("octaves"),
            py::arg("taps"), py::arg("n_bins"), py::arg("frames"), py::arg("output"),
            py::arg("eps") = 1e-10);
  def_entry(m, "chroma_run", &chroma_run, py::arg("y"), py::arg("n_levels"), py::arg("octaves"),
            py::arg("taps"), py::arg("classes"), py::arg("n_bins"), py::arg("n_chroma"),
            py::arg("frames"));
  def_entry(m, "chroma_adjoint_run", &chroma_adjoint_run, py::arg("g"), py::arg("y"),
            py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("classes"),
            py::arg("n_bins"), py::arg("n_chroma"), py::arg("frames"));
}

}  // namespace tavrin::cpu
