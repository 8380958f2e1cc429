// The 'power' chain rule read straight into the merge step of the inverse real transform: the
// packed half spectrum h that mode_chain_packed would store is formed bin by bin as the merge
// reads it, so it never goes through memory. Each h value passes an optimisation barrier
// before the merge's arithmetic, as a value loaded from memory would, so every bin rounds as
// in mode_chain_packed followed by irfft_merge.
#pragma once
#include <immintrin.h>

#include <complex>

#include "cpu/fft/butterfly.h"
#include "cpu/fft/split_kernel.h"
#include "cpu/fft/twiddle.h"
#include "cpu/simd.h"

namespace tavrin::cpu {

namespace detail {

// Bins k ... k + VC - 1 of h (all of them strictly between 0 and m): 0.5 * (2 gs[k] X[k]).
inline cpu_engine::cvec<float> power_h(const float* gs, const float* X, size_t k) {
  const __m256 g = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(gs + k)),
                                            _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
  __m256 h = _mm256_mul_ps(_mm256_set1_ps(0.5f),
                           _mm256_mul_ps(_mm256_add_ps(g, g), _mm256_loadu_ps(X + 2 * k)));
  asm("" : "+x"(h));
  return {h};
}
inline cpu_engine::cvec<double> power_h(const double* gs, const double* X, size_t k) {
  const __m256d g = _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(gs + k)), 0x50);
  __m256d h = _mm256_mul_pd(_mm256_set1_pd(0.5),
                            _mm256_mul_pd(_mm256_add_pd(g, g), _mm256_loadu_pd(X + 2 * k)));
  asm("" : "+x"(h));
  return {h};
}

// One component of h at an interior bin, and the real part at bin 0 or m (kept whole).
template <class T>
inline T power_h1(T g, T x) {
  T h = T(0.5) * ((g + g) * x);
  asm("" : "+x"(h));
  return h;
}
template <class T>
inline T power_h_edge(T g, T x) {
  T h = (g + g) * x;
  asm("" : "+x"(h));
  return h;
}

}  // namespace detail

// zin (m complex values) = irfft_merge of the packed 'power' gradient of a real row of 2m
// samples, times pre: bin k's gradient gs[k] (unit stride, m + 1 values), its spectrum X.
template <class T>
void power_chain_merge(const T* gs, const std::complex<T>* Xc, T pre, int m,
                       const cpu_engine::SplitTw<T>& st, T* zin) {
  using C = cpu_engine::cvec<T>;
  const T* X = reinterpret_cast<const T*>(Xc);
  const T h = T(0.5);
  {  // bins 0 and m, real
    const T a = detail::power_h_edge(gs[0], X[0]), b = detail::power_h_edge(gs[m], X[2 * m]);
    zin[0] = h * (pre * a + pre * b);
    zin[1] = h * (pre * a - pre * b);
  }
  struct ChainBins {
    const T *gs, *X;
    C vec(int k) const { return detail::power_h(gs, X, k); }
    T at(int i) const { return detail::power_h1(gs[i / 2], X[i]); }
  };
  cpu_engine::merge_bins(ChainBins{gs, X}, zin, m, st, pre, 1, m / 2 + 1, true);
}

}  // namespace tavrin::cpu
