// conv_run, conv_cplx_run, conv_bwd_run, conv_cplx_bwd_run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <string>

#include "bindings/bind_common_cpu.h"
#include "core/numpy_util.h"
#include "cpu/fft/c2c.h"
#include "cpu/ops/conv.h"

namespace py = pybind11;

namespace tavrin::cpu {
namespace {

std::string num(int64_t v) { return std::to_string(v); }

// The transform length, and a window [lo, lo + len) that must lie inside one padded row.
void check_nf(int64_t nf) {
  if (nf < 1) throw std::invalid_argument("nf must be at least 1, got " + num(nf));
  if (nf > INT_MAX) throw std::invalid_argument("nf is too large: " + num(nf));
  cpu_engine::check_length(static_cast<int>(nf));
}

void check_window(const char* lo_name, int64_t lo, const char* len_name, int64_t len,
                  int64_t nf) {
  if (lo < 0 || len > nf - lo)
    throw std::invalid_argument(std::string(lo_name) + " = " + num(lo) + " and " + len_name +
                                " = " + num(len) + " reach outside [0, nf) = [0, " + num(nf) +
                                ")");
}

void check_fits(const char* what, int64_t len, int64_t nf) {
  if (len > nf)
    throw std::invalid_argument(std::string(what) + " rows of " + num(len) +
                                " samples do not fit nf = " + num(nf));
}

// Forward entries: R x n rows of a convolved with Rb x m rows of b (Rb = 1 or R).
template <class A, class F>
py::object forward_t(const py::object& ao, const py::object& bo, int64_t nf, int64_t start,
                     int64_t outlen, F&& op) {
  const auto a = as_array<A>(ao);
  const auto b = as_array<A>(bo);
  if (a.ndim() != 2 || b.ndim() != 2)
    throw std::invalid_argument("expected 2-D (rows, samples) arrays");
  const int64_t R = a.shape(0), n = a.shape(1), Rb = b.shape(0), m = b.shape(1);
  if (Rb != R && Rb != 1) throw std::invalid_argument("conv: b rows must be 1 or match a");
  check_nf(nf);
  check_fits("a", n, nf);
  check_fits("b", m, nf);
  check_window("start", start, "outlen", outlen, nf);
  using E = typename A::value_type;
  auto y = pooled_array<E>({R, outlen});
  E* dst = y.mutable_data();
  {
    py::gil_scoped_release nogil;
    op(a.data(), b.data(), R, Rb, n, m, nf, start, outlen, dst);
  }
  return y;
}

// Backward entries: R x leng gradient rows correlated with Rw x lenw rows of w (1 or R).
template <class A, class F>
py::object backward_t(const py::object& go, const py::object& wo, int64_t nf, int64_t off,
                      int64_t sl_start, int64_t sl_len, bool sum_rows, F&& op) {
  const auto gy = as_array<A>(go);
  const auto w = as_array<A>(wo);
  const int64_t R = gy.shape(0), Rw = w.shape(0);
  check_nf(nf);
  check_window("sl_start", sl_start, "sl_len", sl_len, nf);
  const int64_t lenw = w.shape(1), leng = gy.shape(1);
  if (gy.ndim() != 2 || w.ndim() != 2)
    throw std::invalid_argument("expected 2-D (rows, samples) arrays");
  if (Rw != R && Rw != 1) throw std::invalid_argument("conv: w rows must be 1 or match gy");
  check_window("off", off, "gy's length", leng, nf);
  check_fits("w", lenw, nf);
  using E = typename A::value_type;
  auto out = pooled_array<E>({sum_rows ? 1 : R, sl_len});
  E* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    op(gy.data(), w.data(), R, Rw, leng, lenw, nf, off, sl_start, sl_len, sum_rows, dst);
  }
  return out;
}

py::object conv_run(const py::object& a, const py::object& b, int64_t nf, int64_t start,
                    int64_t outlen) {
  return by_precision(a, [&](auto tag) {
    using T = decltype(tag);
    return forward_t<RealArrayT<T>>(a, b, nf, start, outlen, &conv_forward<T>);
  });
}

py::object conv_cplx_run(const py::object& a, const py::object& b, int64_t nf, int64_t start,
                         int64_t outlen) {
  return by_precision(a, [&](auto tag) {
    using T = decltype(tag);
    return forward_t<CplxArrayT<T>>(a, b, nf, start, outlen, &conv_cplx_forward<T>);
  });
}

py::object conv_bwd_run(const py::object& gy, const py::object& w, int64_t nf, int64_t off,
                        int64_t sl_start, int64_t sl_len, bool sum_rows) {
  return by_precision(gy, [&](auto tag) {
    using T = decltype(tag);
    return backward_t<RealArrayT<T>>(gy, w, nf, off, sl_start, sl_len, sum_rows,
                                     &conv_bwd_forward<T>);
  });
}

py::object conv_cplx_bwd_run(const py::object& gy, const py::object& w, int64_t nf, int64_t off,
                             int64_t sl_start, int64_t sl_len, bool sum_rows) {
  return by_precision(gy, [&](auto tag) {
    using T = decltype(tag);
    return backward_t<CplxArrayT<T>>(gy, w, nf, off, sl_start, sl_len, sum_rows,
                                     &conv_cplx_bwd_forward<T>);
  });
}

}  // namespace

void bind_conv(py::module_& m) {
  def_entry(m, "conv_run", &conv_run, py::arg("a"), py::arg("b"), py::arg("nf"), py::arg("start"),
            py::arg("outlen"));
  def_entry(m, "conv_cplx_run", &conv_cplx_run, py::arg("a"), py::arg("b"), py::arg("nf"),
            py::arg("start"), py::arg("outlen"));
  def_entry(m, "conv_bwd_run", &conv_bwd_run, py::arg("gy"), py::arg("w"), py::arg("nf"),
            py::arg("off"), py::arg("sl_start"), py::arg("sl_len"), py::arg("sum_rows"));
  def_entry(m, "conv_cplx_bwd_run", &conv_cplx_bwd_run, py::arg("gy"), py::arg("w"), py::arg("nf"),
            py::arg("off"), py::arg("sl_start"), py::arg("sl_len"), py::arg("sum_rows"));
}

}  // namespace tavrin::cpu
