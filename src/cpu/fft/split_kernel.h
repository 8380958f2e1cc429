// The vector step of the even real split, shared by the split pass over a stored half-length
// spectrum (real.cpp) and the row engine's last pass, which splits its outputs in registers.
#pragma once
#include <algorithm>
#include <complex>

#include "cpu/fft/butterfly.h"
#include "cpu/fft/twiddle.h"
#include "cpu/simd.h"

namespace tavrin::cpu_engine {

// 2 T for T = -i D w / 2, w = c + i s = tw[k] (lane-duplicated): (D.re s + D.im c, D.im s -
// D.re c); the factors -i and 1/2 of the split ride on the twiddle multiply for free. float
// reads the split tables; double reads the double table itself, duplicating on load, which
// halves the table bytes a row streams through L1.
inline cvec<float> split_turn(cvec<float> d, const std::complex<double>*, const SplitTw<float>& st,
                              size_t k) {
  const __m256 t = _mm256_mul_ps(d.swapri().v, _mm256_loadu_ps(st.cr.data() + 2 * k));
  return {_mm256_fmsubadd_ps(d.v, _mm256_loadu_ps(st.si.data() + 2 * k), t)};
}
inline cvec<double> split_turn(cvec<double> d, const std::complex<double>* tw,
                               const SplitTw<double>&, size_t k) {
  const double* w = reinterpret_cast<const double*>(tw + k);
  const __m256d t = _mm256_mul_pd(d.swapri().v, _mm256_movedup_pd(_mm256_loadu_pd(w)));
  return {_mm256_fmsubadd_pd(d.v, _mm256_movedup_pd(_mm256_loadu_pd(w + 1)), t)};
}

// Output bins k.. (lo) and m-k-VC+1.. (hi, in memory order) of the split from P = Z[k..] and
// Qc = conj(Z[m-k-VC+1..]) reversed, i.e. conj(Z[m-k]), conj(Z[m-k-1]), ...
template <class T>
inline void split_vec(cvec<T> P, cvec<T> Qc, const std::complex<double>* tw, const SplitTw<T>& st,
                      size_t k, cvec<T>& lo, cvec<T>& hi) {
  const T h = T(0.5);
  const cvec<T> E = (P + Qc).scaled(h);
  const cvec<T> T2 = split_turn(P - Qc, tw, st, k);
  lo = fmadd(T2, h, E);
  hi = fmadd(T2, -h, E).conj().rev();
}

// Two real rows a, b as one complex row a + ib with spectrum Z: bin k of a is (Z[k] + conj
// Z[n-k]) / 2, of b -i (Z[k] - conj Z[n-k]) / 2. The scalar form takes Z[k] = (pr, pi) and
// Z[n-k] = (qr, qi) (yb null: no b row); the vector form P = Z[k..] and Qc = conj(Z[n-k]),
// conj(Z[n-k-1]), ... Both give the same bits, and for a bin that is its own mirror (0, n/2)
// the imaginary parts +0 (a) and -0 (b).
template <class T>
inline void unpack_bin(T pr, T pi, T qr, T qi, T* ya, T* yb) {
  const T h = T(0.5);
  ya[0] = h * (pr + qr);
  ya[1] = h * (pi - qi);
  if (yb) {
    yb[0] = h * (pi + qi);
    yb[1] = -h * (pr - qr);
  }
}
template <class T>
inline void unpack_vec(cvec<T> P, cvec<T> Qc, cvec<T>& A, cvec<T>& B) {
  const T h = T(0.5);
  A = (P + Qc).scaled(h);
  B = cvec<T>::roti((P - Qc).scaled(h), cvec<T>::imask(false));
}

// One vector step of the inverse real transform's merge: from P = X[k..] and Qc =
// conj(X[m-k..]) reversed (lane j: conj X[m-k-j]), with the factors cr, nsi of bins k..,
// lo = zin[k..] and hi = conj(zin[m-k..]) reversed.
template <class T>
inline void merge_vec(cvec<T> P, cvec<T> Qc, cvec<T> cr, cvec<T> nsi, cvec<T>& lo,
                      cvec<T>& hi) {
  const T h = T(0.5);
  const cvec<T> E = (P + Qc).scaled(h);
  const cvec<T> D = cvec<T>::cmul((P - Qc).scaled(h), cr, nsi);
  rot_pm(E, D, T(1), lo, hi);
}

// The same for one bin k (1 <= k <= m/2) from X[k] = (pr, pi), X[m-k] = (qr, qi) and its
// factors c, s: zin[k] to lo, zin[m-k] to hi.
template <class T>
inline void merge_bin(T pr, T pi, T qr, T qi, T c, T s, T* lo, T* hi) {
  const T h = T(0.5);
  const T hh = h * (pr - qr), g = h * (pi + qi);
  const T er = h * (pr + qr), ei = h * (pi - qi);
  const T gc = g * c, hs = hh * s, hc = hh * c, gs = g * s;
  lo[0] = er - gc - hs;
  lo[1] = ei + hc - gs;
  hi[0] = er + hs + gc;
  hi[1] = -ei + hc - gs;
}

// The walk over bins k in [k0, k1) (1 <= k0, k1 <= m/2 + 1) of a step that also covers the
// mirrors m - k: vec(k) for VC bins from k on, one(k) for one. The vector steps start at 1 +
// a multiple of VC, so any cut at such a point covers every bin exactly as one walk over the
// whole range does. With whole, a walk over all bins also takes the last few (fewer than VC)
// in one vector step moved back to end at m/2, redoing bins with the same values, cheaper
// than bins one at a time.
template <int VC, class Vec, class One>
[[gnu::always_inline]] inline void mirror_steps(int m, int k0, int k1, bool whole, const Vec& vec,
                                                const One& one) {
  int k = k0;
  for (; k + VC - 1 <= std::min((m - 1) / 2, k1 - 1); k += VC) vec(k);
  const int back = m / 2 - VC + 1;
  if (whole && k < k1 && back >= 1) {
    vec(back);
    k = k1;
  }
  for (; k < k1; ++k) one(k);
}

// Bins k in [k0, k1) of the inverse real transform's merge step and their mirrors m - k,
// times pre (mirror_steps), from the interleaved half spectrum that `in` hands out: in.vec(k)
// the VC complex values from bin k on, in.at(i) value i. Whatever `in` computes must reach
// the merge as opaque as a load, so every caller's bins round alike.
template <class T, class In>
inline void merge_bins(const In& in, T* zin, int m, const SplitTw<T>& st, T pre, int k0, int k1,
                       bool whole) {
  using C = cvec<T>;
  constexpr int VC = C::VC;
  mirror_steps<VC>(
      m, k0, k1, whole,
      [&](int k) {
        const C P = in.vec(k).scaled(pre);
        const C Q = in.vec(m - k - VC + 1).scaled(pre).rev();
        C lo, hi;
        merge_vec(P, Q.conj(), C::load(st.cr.data() + 2 * k), C::load(st.nsi.data() + 2 * k), lo,
                  hi);
        lo.store(zin + 2 * k);
        hi.conj().rev().store(zin + 2 * (m - k - VC + 1));
      },
      [&](int k) {
        merge_bin(pre * in.at(2 * k), pre * in.at(2 * k + 1), pre * in.at(2 * (m - k)),
                  pre * in.at(2 * (m - k) + 1), st.cr[2 * k], st.nsi[2 * k], zin + 2 * k,
                  zin + 2 * (m - k));
      });
}

}  // namespace tavrin::cpu_engine
