// FFT convolution of rows, real and complex, and the backward passes that correlate a
// gradient with the other operand. Every row is zero-padded to nf samples, so the product of
// spectra is the circular convolution of period nf (the linear one when nf >= n + m - 1).
// The transforms fork onto the FFT engine's pool; the row loops run on the runtime pool.
#pragma once
#include <algorithm>
#include <complex>
#include <cstdint>

#include "core/host_pool.h"
#include "core/sizes.h"
#include "core/threadpool.h"
#include "cpu/fft/c2c.h"
#include "cpu/fft/real.h"
#include "cpu/ops/range_guard.h"

namespace tavrin::cpu {

namespace detail {

// What the errors call the padded operands and their spectra: rows x nf values can exceed
// what can be addressed even for rows of no samples, and are refused before any allocation.
inline constexpr const char* kConvBuffer = "conv: padded buffer";

// Real rows: half spectra through rfft / irfft.
template <class T>
struct RealRows {
  using E = T;
  static int64_t bins(int64_t nf) { return nf / 2 + 1; }
  static void forward(const T* x, std::complex<T>* X, int64_t rows, int nf) {
    cpu_engine::rfft<T>(x, X, rows, nf);
  }
  static void inverse(const std::complex<T>* X, T* x, int64_t rows, int nf) {
    cpu_engine::irfft<T>(X, x, rows, nf);
  }
  static E reversed(E v) { return v; }
};

// Complex rows: full spectra through fft_c2c; the backward pass conjugates the operand.
template <class T>
struct CplxRows {
  using E = std::complex<T>;
  static int64_t bins(int64_t nf) { return nf; }
  static void forward(const E* x, std::complex<T>* X, int64_t rows, int nf) {
    cpu_engine::fft_c2c<T>(x, X, rows, nf, false);
  }
  static void inverse(const std::complex<T>* X, E* x, int64_t rows, int nf) {
    cpu_engine::fft_c2c<T>(X, x, rows, nf, true);
  }
  static E reversed(E v) { return std::conj(v); }
};

}  // namespace detail

// Row r of x (len values) at position `at` of row r of out (nf values per row), for every
// r < rows, and zeros in the rest of each out row (out need not be cleared). With `reversed`,
// each row is placed backwards in time, every value passed through it.
template <class E>
void conv_pad_rows(const E* x, int64_t rows, int64_t len, int64_t nf, E* out, int64_t at = 0,
                   E (*reversed)(E) = nullptr) {
  parallel_for(rows, 1, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const E* src = x + r * len;
      E* dst = out + r * nf;
      std::fill(dst, dst + at, E(0));
      if (reversed)
        for (int64_t k = 0; k < len; ++k) dst[at + k] = reversed(src[len - 1 - k]);
      else
        std::copy(src, src + len, dst + at);
      std::fill(dst + at + len, dst + nf, E(0));
    }
  });
}

namespace detail {

// The padded rows pa (R x nf) circularly convolved with pb (Rb x nf; row r meets row r when
// Rb == R, else row 0), written back into pa.
template <class P, class T>
void circular_rows(typename P::E* pa, const typename P::E* pb, int64_t R, int64_t Rb,
                   int64_t nf) {
  const int n = static_cast<int>(nf);
  const int64_t nb = P::bins(nf);
  HostBufT<std::complex<T>> Fa(buffer_count<std::complex<T>>({R, nb}, kConvBuffer)),
      Fb(buffer_count<std::complex<T>>({Rb, nb}, kConvBuffer));
  std::complex<T>* fa = Fa.data();
  const std::complex<T>* fb = Fb.data();
  P::forward(pa, fa, R, n);
  P::forward(pb, Fb.data(), Rb, n);
  parallel_for(R, 1, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      std::complex<T>* x = fa + r * nb;
      const std::complex<T>* y = fb + (Rb == R ? r : 0) * nb;
      for (int64_t k = 0; k < nb; ++k) {
        const T ar = x[k].real(), ai = x[k].imag(), br = y[k].real(), bi = y[k].imag();
        x[k] = {ar * br - ai * bi, ai * br + ar * bi};
      }
    }
  });
  P::inverse(fa, pa, R, n);
}

// How far the transforms can grow the values of rows of len samples convolved with rows of m
// samples of `other` (count values in all): a spectrum value is at most len times the row's
// peak, its product with the other's spectrum m times that one's peak more, and the inverse
// sums nf of those before it scales; twice that again for complex parts. Long double: with
// the other's peak near the top of double's range the bound passes it.
template <class E, class T>
long double conv_gain(const E* other, int64_t count, int64_t len, int64_t m, int64_t nf) {
  constexpr int64_t parts = sizeof(E) / sizeof(T);
  const long double peak = detail::peak_abs(reinterpret_cast<const T*>(other), count * parts);
  return 2.0L * parts * static_cast<long double>(len) * static_cast<long double>(m) *
         static_cast<long double>(nf) * peak;
}

template <class P, class T>
void conv_forward_rows(const typename P::E* a, const typename P::E* b, int64_t R, int64_t Rb,
                       int64_t n, int64_t m, int64_t nf, int64_t start, int64_t outlen,
                       typename P::E* y) {
  using E = typename P::E;
  if (R <= 0) return;
  HostBufT<E> pa(buffer_count<E>({R, nf}, kConvBuffer));
  HostBufT<E> pb(buffer_count<E>({Rb, nf}, kConvBuffer));
  // Rows of a whose sums would overflow (where the result need not) go scaled down.
  constexpr int64_t parts = sizeof(E) / sizeof(T);
  const RangeGuard<T> g(reinterpret_cast<const T*>(a), R, n * parts,
                        conv_gain<E, T>(b, Rb * m, n, m, nf));
  conv_pad_rows<E>(reinterpret_cast<const E*>(g.rows()), R, n, nf, pa.data());
  conv_pad_rows<E>(b, Rb, m, nf, pb.data());
  circular_rows<P, T>(pa.data(), pb.data(), R, Rb, nf);
  const E* c = pa.data();
  parallel_for(R, 1, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r)
      std::copy(c + r * nf + start, c + r * nf + start + outlen, y + r * outlen);
  });
  g.restore(y, outlen, 1);
}

template <class P, class T>
void conv_backward_rows(const typename P::E* gy, const typename P::E* w, int64_t R, int64_t Rw,
                        int64_t leng, int64_t lenw, int64_t nf, int64_t off, int64_t sl_start,
                        int64_t sl_len, bool sum_rows, typename P::E* out) {
  using E = typename P::E;
  if (R <= 0) {
    if (sum_rows) std::fill(out, out + sl_len, E(0));
    return;
  }
  HostBufT<E> pg(buffer_count<E>({R, nf}, kConvBuffer));
  HostBufT<E> pw(buffer_count<E>({Rw, nf}, kConvBuffer));
  // Rows of gy whose sums would overflow go scaled down; all of them alike when the rows are
  // summed.
  constexpr int64_t parts = sizeof(E) / sizeof(T);
  const int64_t groups = sum_rows ? 1 : R;
  const RangeGuard<T> g(reinterpret_cast<const T*>(gy), groups, R / groups * leng * parts,
                        conv_gain<E, T>(w, Rw * lenw, leng, lenw, nf));
  conv_pad_rows<E>(reinterpret_cast<const E*>(g.rows()), R, leng, nf, pg.data(), off);
  conv_pad_rows<E>(w, Rw, lenw, nf, pw.data(), 0, &P::reversed);
  circular_rows<P, T>(pg.data(), pw.data(), R, Rw, nf);
  const E* c = pg.data() + sl_start;
  if (!sum_rows) {
    parallel_for(R, 1, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r)
        std::copy(c + r * nf, c + r * nf + sl_len, out + r * sl_len);
    });
    g.restore(out, sl_len, 1);
    return;
  }
  // Each output value is one thread's sum over rows in increasing order.
  parallel_for(sl_len, 4096, [&](int64_t begin, int64_t end) {
    std::fill(out + begin, out + end, E(0));
    for (int64_t r = 0; r < R; ++r) {
      const E* row = c + r * nf;
      for (int64_t k = begin; k < end; ++k) out[k] += row[k];
    }
  });
  g.restore(out, sl_len, 1);
}

}  // namespace detail

// y (R x outlen) = samples start .. start+outlen-1 of the circular convolution of period nf of
// row r of a (R x n) with row r of b (Rb x m; row 0 for every row when Rb != R).
// Requires 1 <= nf <= INT_MAX, n, m <= nf, 0 <= start, start + outlen <= nf, Rb >= 1 when R > 0.
template <class T>
void conv_forward(const T* a, const T* b, int64_t R, int64_t Rb, int64_t n, int64_t m, int64_t nf,
                  int64_t start, int64_t outlen, T* y) {
  detail::conv_forward_rows<detail::RealRows<T>, T>(a, b, R, Rb, n, m, nf, start, outlen, y);
}

template <class T>
void conv_cplx_forward(const std::complex<T>* a, const std::complex<T>* b, int64_t R, int64_t Rb,
                       int64_t n, int64_t m, int64_t nf, int64_t start, int64_t outlen,
                       std::complex<T>* y) {
  detail::conv_forward_rows<detail::CplxRows<T>, T>(a, b, R, Rb, n, m, nf, start, outlen, y);
}

// out (R x sl_len, or sl_len values summed over rows) = samples sl_start .. sl_start+sl_len-1
// of the circular convolution of period nf of row r of gy (placed at sample off) with row r of
// w reversed in time (row 0 when Rw != R). Requires 1 <= nf <= INT_MAX, off >= 0,
// off + leng <= nf, lenw <= nf, 0 <= sl_start, sl_start + sl_len <= nf, Rw >= 1 when R > 0.
template <class T>
void conv_bwd_forward(const T* gy, const T* w, int64_t R, int64_t Rw, int64_t leng, int64_t lenw,
                      int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len, bool sum_rows,
                      T* out) {
  detail::conv_backward_rows<detail::RealRows<T>, T>(gy, w, R, Rw, leng, lenw, nf, off, sl_start,
                                                     sl_len, sum_rows, out);
}

// The complex twin: w's rows are reversed and conjugated, the adjoint of complex convolution.
template <class T>
void conv_cplx_bwd_forward(const std::complex<T>* gy, const std::complex<T>* w, int64_t R,
                           int64_t Rw, int64_t leng, int64_t lenw, int64_t nf, int64_t off,
                           int64_t sl_start, int64_t sl_len, bool sum_rows, std::complex<T>* out) {
  detail::conv_backward_rows<detail::CplxRows<T>, T>(gy, w, R, Rw, leng, lenw, nf, off, sl_start,
                                                     sl_len, sum_rows, out);
}

}  // namespace tavrin::cpu
