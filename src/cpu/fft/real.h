// Batched real FFTs: rows of n real samples <-> rows of n/2 + 1 complex bins. Forward is
// unscaled, inverse scaled by 1/n and blind to the imaginary parts of bins 0 and n/2.
// Even lengths run at half length; odd and Bluestein lengths transform rows in pairs where
// that leaves each row as it would be alone (pair_rows.h).
#pragma once
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "cpu/fft/twiddle.h"

namespace tavrin::cpu_engine {

// n >= 1, rows >= 0, x and y do not overlap.
template <class T>
void rfft(const T* x, std::complex<T>* y, int64_t rows, int n);

template <class T>
void irfft(const std::complex<T>* X, T* y, int64_t rows, int n);

// One bin pair of the real-forward split: Z[k] = p, Z[m-k] = q of the half-length transform
// give output bins k (lo) and m-k (hi), w being the split twiddle of bin k.
template <class T>
inline void split_bin(T pr, T pi, T qr, T qi, std::complex<double> w, T* lo, T* hi) {
  const T h = T(0.5);
  const T er = h * (pr + qr), ei = h * (pi - qi);
  const T orr = h * (pi + qi), oi = -h * (pr - qr);
  const T wr = static_cast<T>(w.real()), wi = static_cast<T>(w.imag());
  const T tr = std::fma(orr, wr, -oi * wi), ti = std::fma(orr, wi, oi * wr);
  lo[0] = er + tr;
  lo[1] = ei + ti;
  hi[0] = er - tr;
  hi[1] = ti - ei;
}

// Half spectrum (m + 1 bins) of a real row of length 2m from z, the length-m DFT of the
// row read as complex pairs. z may be yr itself (in place).
template <class T>
void rfft_split(const T* z, std::complex<T>* yr, int m, const std::complex<double>* tw,
                const SplitTw<T>& st);

// The length-m complex spectrum whose inverse DFT is the row's (even, odd) sample pairs,
// scaled so that an inverse transform with factor 1/m yields the row. Every bin is first
// multiplied by pre.
template <class T>
void irfft_merge(const std::complex<T>* Xr, T* zin, int m, const SplitTw<T>& st, T pre = T(1));

// Whether the real transforms of length n take the half-length row engine.
bool real_row_ok(int n);

// Whether they also stay below the large-row engine, one row per step (real_row_ok and short).
bool real_row_path(int n);

// irfft of rows at any spectrum and output strides, every bin first multiplied by pre;
// n must satisfy real_row_path.
template <class T>
void irfft_rows(const std::complex<T>* X, std::ptrdiff_t xstride, T pre, T* y,
                std::ptrdiff_t ystride, int64_t rows, int n);

}  // namespace tavrin::cpu_engine
