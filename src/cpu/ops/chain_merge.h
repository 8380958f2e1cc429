// The 'power' chain rule read straight into the merge step of the inverse real transform: the
// packed half spectrum h that mode_chain_packed would store is formed bin by bin as the merge
// reads it, so it never goes through memory. Each h value passes an optimisation barrier
// before the merge's arithmetic, as a value loaded from memory would, so every bin rounds as
// in mode_chain_packed followed by irfft_merge.
#pragma once
#include <immintrin.h>

#include <complex>

#include "cpu/fft/butterfly.h"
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
  constexpr int VC = C::VC;
  const T* X = reinterpret_cast<const T*>(Xc);
  const T h = T(0.5);
  {  // bins 0 and m, real
    const T a = detail::power_h_edge(gs[0], X[0]), b = detail::power_h_edge(gs[m], X[2 * m]);
    zin[0] = h * (pre * a + pre * b);
    zin[1] = h * (pre * a - pre * b);
  }
  auto step = [&](int k) {
    const C P = detail::power_h(gs, X, k).scaled(pre);
    const C Q = detail::power_h(gs, X, m - k - VC + 1).scaled(pre).rev();
    const C E = (P + Q.conj()).scaled(h);
    const C D = C::cmul((P - Q.conj()).scaled(h), st.cr.data() + 2 * k, st.nsi.data() + 2 * k);
    C lo, hi;
    cpu_engine::rot_pm(E, D, T(1), lo, hi);
    lo.store(zin + 2 * k);
    hi.conj().rev().store(zin + 2 * (m - k - VC + 1));
  };
  const int k1 = m / 2 + 1;
  int k = 1;
  for (; k + VC - 1 <= std::min((m - 1) / 2, k1 - 1); k += VC) step(k);
  const int back = m / 2 - VC + 1;
  if (k < k1 && back >= 1) {
    step(back);
    k = k1;
  }
  for (; k < k1; ++k) {
    const T pr = pre * detail::power_h1(gs[k], X[2 * k]);
    const T pi = pre * detail::power_h1(gs[k], X[2 * k + 1]);
    const T qr = pre * detail::power_h1(gs[m - k], X[2 * (m - k)]);
    const T qi = pre * detail::power_h1(gs[m - k], X[2 * (m - k) + 1]);
    const T c = st.cr[2 * k], s = st.nsi[2 * k];
    const T hh = h * (pr - qr), g = h * (pi + qi);
    const T er = h * (pr + qr), ei = h * (pi - qi);
    const T gc = g * c, hs = hh * s, hc = hh * c, gs_ = g * s;
    zin[2 * k] = er - gc - hs;
    zin[2 * k + 1] = ei + hc - gs_;
    zin[2 * (m - k)] = er + hs + gc;
    zin[2 * (m - k) + 1] = -ei + hc - gs_;
  }
}

}  // namespace tavrin::cpu
