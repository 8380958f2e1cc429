// cpu_fft, cpu_rfft, cpu_irfft: the engine's batched transforms on numpy rows.
#include <climits>
#include <complex>
#include <stdexcept>

#include "bindings/bind_common_cpu.h"
#include "core/numpy_util.h"
#include "cpu/fft/c2c.h"
#include "cpu/fft/real.h"

namespace tavrin::cpu {
namespace {

// Whether the array's elements are of that kind and at least that size, in either byte order:
// a byte-swapped float64 or complex128 runs in double precision like a native one, and so do
// the wider long double types, which single precision would cut to 24 bits.
bool dtype_is(const py::array& a, char kind, py::ssize_t size) {
  const py::dtype dt = a.dtype();
  return dt.kind() == kind && dt.itemsize() >= size;
}

// True when two C-contiguous blocks of `bytes` share memory without starting at the same place.
bool overlaps_shifted(const void* a, const void* b, size_t bytes) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa != pb && pa < pb + bytes && pb < pa + bytes;
}

// Rows are handed to the engine as int lengths.
int row_length(py::ssize_t d, const char* msg) {
  if (d > INT_MAX) throw std::invalid_argument(msg);
  return static_cast<int>(d);
}

template <class T>
py::object fft_impl(const py::array& xin, bool inverse, const py::object& out) {
  static const char* kMsg = "fft: x must be [B, N] complex";
  auto x = CplxArrayT<T>::ensure(xin);
  if (!x || x.ndim() != 2) throw std::invalid_argument(kMsg);
  const int64_t B = x.shape(0);
  const int N = row_length(x.shape(1), "fft: row length N is too large");
  if (N > 0) cpu_engine::check_length(N);
  py::array_t<std::complex<T>> res;
  if (out.is_none()) {
    res = pooled_array<std::complex<T>>({B, N});
  } else {
    res = py::array_t<std::complex<T>, py::array::c_style>(out);
    if (res.ndim() != 2 || res.shape(0) != B || res.shape(1) != N)
      throw std::invalid_argument("fft: out must have shape (B, N) of the result");
    // The engine transforms a row in place when out is x itself, but an out shifted against
    // x would overwrite rows before they are read: those read from a copy of x.
    if (overlaps_shifted(x.data(), res.data(), static_cast<size_t>(x.nbytes())))
      x = CplxArrayT<T>(x.attr("copy")());
  }
  if (B == 0 || N == 0) {
    if (!res.writeable()) throw std::domain_error("array is not writeable");
    return res;
  }
  {
    py::gil_scoped_release nogil;
    if (!res.writeable()) throw std::domain_error("array is not writeable");
    cpu_engine::fft_c2c<T>(x.data(), res.mutable_data(), B, N, inverse);
  }
  return res;
}

template <class T>
py::object rfft_impl(const py::array& xin) {
  static const char* kMsg = "rfft: x must be [B, n] real";
  auto x = RealArrayT<T>::ensure(xin);
  if (!x || x.ndim() != 2 || x.shape(1) == 0) throw std::invalid_argument(kMsg);
  const int64_t B = x.shape(0);
  const int n = row_length(x.shape(1), "rfft: row length n is too large");
  cpu_engine::check_length(n);
  auto res = pooled_array<std::complex<T>>({B, n / 2 + 1});
  if (B == 0) return res;
  {
    py::gil_scoped_release nogil;
    cpu_engine::rfft<T>(x.data(), res.mutable_data(), B, n);
  }
  return res;
}

template <class T>
py::object irfft_impl(const py::array& Xin, int n) {
  static const char* kMsg = "irfft: X must be [B, n // 2 + 1] complex";
  auto X = CplxArrayT<T>::ensure(Xin);
  // n / 2 + 1 truncating toward zero, as C does.
  if (!X || X.ndim() != 2 || X.shape(1) > INT_MAX || static_cast<int>(X.shape(1)) != n / 2 + 1)
    throw std::invalid_argument(kMsg);
  const int64_t B = X.shape(0);
  if (n > 0) cpu_engine::check_length(n);
  auto res = pooled_array<T>({B, n});
  if (B == 0 || n == 0) return res;
  {
    py::gil_scoped_release nogil;
    cpu_engine::irfft<T>(X.data(), res.mutable_data(), B, n);
  }
  return res;
}

}  // namespace

void bind_fft(py::module_& m) {
  def_entry(
      m, "cpu_fft",
      +[](const py::array& x, bool inverse, const py::object& out) -> py::object {
        return dtype_is(x, 'c', 16) ? fft_impl<double>(x, inverse, out)
                                    : fft_impl<float>(x, inverse, out);
      },
      py::arg("x"), py::arg("inverse"), py::arg("out") = py::none(),
      "Batched complex FFT of rows [B, N]; inverse scales by 1/N. Writes into out when it "
      "is a C-contiguous array of the result type, else returns a converted copy.");
  def_entry(
      m, "cpu_rfft",
      +[](const py::array& x) -> py::object {
        return dtype_is(x, 'f', 8) ? rfft_impl<double>(x) : rfft_impl<float>(x);
      },
      py::arg("x"), "Batched real FFT of rows [B, n] -> [B, n // 2 + 1] complex, unscaled.");
  def_entry(
      m, "cpu_irfft",
      +[](const py::array& X, int n) -> py::object {
        return dtype_is(X, 'c', 16) ? irfft_impl<double>(X, n) : irfft_impl<float>(X, n);
      },
      py::arg("X"), py::arg("n"),
      "Batched inverse real FFT of [B, n // 2 + 1] bins -> [B, n] real, scaled by 1/n.");
}

}  // namespace tavrin::cpu
