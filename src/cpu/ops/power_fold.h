// The 'power' gradient's way into the inverse real transform straight from the forward's
// unsplit half-length spectrum. For a real row of n = 2m samples read as m complex pairs
// with length-m DFT Z, the real split (to the bins X), the chain rule h = g X and the
// inverse's merge step compose to one real-weighted sum per bin:
//   zin[k] = n ((s - d sin t) Z[k] + d cos t * swap(Z[m-k])),  swap(a + ib) = b + ia,
// t = 2 pi k / n, s and d the half sum and half difference of g[k] and g[m-k]. So the split's
// and the merge's twiddle products, the spectrum X and its store and reload all drop out: a
// pass over Z of a few multiplies per bin replaces split, chain rule and merge.
#pragma once
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "cpu/fft/split_kernel.h"
#include "cpu/simd.h"

namespace tavrin::cpu {

// The per-bin weights of power_fold for rows of n = 2m, times n, bins 0 ... m/2 (each stored
// twice, one per lane of a complex value): a = n (1 - sin t) / 2 and c = n cos t / 2, formed
// in double. With e = g[k] - g[m-k], n g[m-k] + e a is then n (s - d sin t), and e c is
// n d cos t; the mirror bin's weight is n g[k] - e a.
template <class T>
struct PowerFoldTw {
  T n;
  std::vector<T> a, c;
};

// Cached per n (even, n >= 2).
template <class T>
const PowerFoldTw<T>& power_fold_tw(int n);

namespace detail {
inline __m256 fold_dup(const float* g) {  // g[0..3] as (g0 g0 g1 g1 ...)
  return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(g)),
                                  _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
}
inline __m256 fold_dup_rev(const float* g) {  // g[3..0] as (g3 g3 g2 g2 ...)
  return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(g)),
                                  _mm256_setr_epi32(3, 3, 2, 2, 1, 1, 0, 0));
}
inline __m256d fold_dup(const double* g) {
  return _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(g)), 0x50);
}
inline __m256d fold_dup_rev(const double* g) {
  return _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(g)), 0x05);
}
inline __m256 fold_ld(const float* p) { return _mm256_loadu_ps(p); }
inline __m256d fold_ld(const double* p) { return _mm256_loadu_pd(p); }
inline __m256 fold_mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
inline __m256d fold_mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
inline __m256 fold_sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
inline __m256d fold_sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
inline __m256 fold_fma(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
inline __m256d fold_fma(__m256d a, __m256d b, __m256d c) { return _mm256_fmadd_pd(a, b, c); }
inline __m256 fold_fnma(__m256 a, __m256 b, __m256 c) { return _mm256_fnmadd_ps(a, b, c); }
inline __m256d fold_fnma(__m256d a, __m256d b, __m256d c) { return _mm256_fnmadd_pd(a, b, c); }
inline __m256 fold_set(float v) { return _mm256_set1_ps(v); }
inline __m256d fold_set(double v) { return _mm256_set1_pd(v); }
}  // namespace detail

// zin (m complex values: what irfft_merge writes for the packed 'power' gradient, times n) of
// a real row of n = 2m samples, from Z (its length-m DFT as complex pairs, m values) and the
// gradient gs of its power spectrum (m + 1 values, unit stride). Z and zin do not overlap.
template <class T>
void power_fold(const T* Z, const T* gs, int m, const PowerFoldTw<T>& t, T* zin) {
  using C = cpu_engine::cvec<T>;
  constexpr int VC = C::VC;
  {  // bins 0 and m, real: X[0] and X[m] from Z[0]
    const T p = gs[0] * (Z[0] + Z[1]), q = gs[m] * (Z[0] - Z[1]);
    zin[0] = t.n * (p + q);
    zin[1] = t.n * (p - q);
  }
  const auto nn = detail::fold_set(t.n);
  // Bins 1 ... m/2 and their mirrors; in a vector step, bins k ... k + VC - 1 and m - k - VC +
  // 1 ... m - k, lanes of the mirror side reversed so lane l holds the partner of lane l.
  cpu_engine::mirror_steps<VC>(
      m, 1, m / 2 + 1, true,
      [&](int k) {
        const size_t kb = static_cast<size_t>(m - k - VC + 1), k2 = 2 * static_cast<size_t>(k);
        const C z = C::load(Z + k2), zr = C::load(Z + 2 * kb).rev();
        const auto g = detail::fold_dup(gs + k), gr = detail::fold_dup_rev(gs + kb);
        const auto e = detail::fold_sub(g, gr), a = detail::fold_ld(t.a.data() + k2);
        const auto al = detail::fold_fma(e, a, detail::fold_mul(gr, nn));
        const auto ar = detail::fold_fnma(e, a, detail::fold_mul(g, nn));
        const auto be = detail::fold_mul(e, detail::fold_ld(t.c.data() + k2));
        const C lo{detail::fold_fma(al, z.v, detail::fold_mul(be, zr.swapri().v))};
        const C hi{detail::fold_fma(ar, zr.v, detail::fold_mul(be, z.swapri().v))};
        lo.store(zin + k2);
        hi.rev().store(zin + 2 * kb);
      },
      [&](int k) {
        const size_t kb = static_cast<size_t>(m - k), k2 = 2 * static_cast<size_t>(k);
        const T g = gs[k], gr = gs[kb];
        const T e = g - gr, a = t.a[k2];
        const T al = std::fma(e, a, gr * t.n), ar = std::fma(-e, a, g * t.n), be = e * t.c[k2];
        const T zr = Z[k2], zi = Z[k2 + 1], yr = Z[2 * kb], yi = Z[2 * kb + 1];
        zin[k2] = std::fma(al, zr, be * yi);
        zin[k2 + 1] = std::fma(al, zi, be * yr);
        zin[2 * kb] = std::fma(ar, yr, be * zi);
        zin[2 * kb + 1] = std::fma(ar, yi, be * zr);
      });
}

}  // namespace tavrin::cpu
