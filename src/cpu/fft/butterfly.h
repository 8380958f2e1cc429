// Small DFT kernels written once over a "complex vector" X and used by every engine:
// the tile passes (split re/im wide vectors), the row passes (cvec) and scalar leftovers.
// X provides +, -, mul(X, T), fmadd(X, T, X) = x*s + y, muli(X) = i*x and
// cmuls(X, T c, T d) = x*(c + i*d). sgn is -1 for the forward and +1 for the inverse DFT.
#pragma once
#include <cmath>
#include <complex>

#include "cpu/simd.h"
#include "dsp/simd.h"

namespace tavrin::cpu_engine {

// ---- the three complex-vector types --------------------------------------------------

template <class T>
struct SC {  // one complex scalar
  T re, im;
};
template <class T>
inline SC<T> operator+(SC<T> a, SC<T> b) { return {a.re + b.re, a.im + b.im}; }
template <class T>
inline SC<T> operator-(SC<T> a, SC<T> b) { return {a.re - b.re, a.im - b.im}; }
template <class T>
inline SC<T> mul(SC<T> a, T s) { return {a.re * s, a.im * s}; }
template <class T>
inline SC<T> fmadd(SC<T> a, T s, SC<T> b) { return {std::fma(a.re, s, b.re), std::fma(a.im, s, b.im)}; }
template <class T>
inline SC<T> muli(SC<T> a) { return {-a.im, a.re}; }
template <class T>
inline SC<T> cmuls(SC<T> a, T c, T d) {
  return {std::fma(a.re, c, -a.im * d), std::fma(a.im, c, a.re * d)};
}

template <class W>
struct CW {  // V lanes of complex values, split into real and imaginary wide vectors
  W re, im;
};
template <class W>
inline CW<W> operator+(CW<W> a, CW<W> b) { return {a.re + b.re, a.im + b.im}; }
template <class W>
inline CW<W> operator-(CW<W> a, CW<W> b) { return {a.re - b.re, a.im - b.im}; }
template <class W, class T>
inline CW<W> mul(CW<W> a, T s) {
  const W v = W::bcast(s);
  return {a.re * v, a.im * v};
}
template <class W, class T>
inline CW<W> fmadd(CW<W> a, T s, CW<W> b) {
  const W v = W::bcast(s);
  return {W::fma(a.re, v, b.re), W::fma(a.im, v, b.im)};
}
template <class W>
inline CW<W> muli(CW<W> a) { return {W::bcast(0) - a.im, a.re}; }
template <class W, class T>
inline CW<W> cmuls(CW<W> a, T c, T d) {
  const W vc = W::bcast(c), vd = W::bcast(d);
  return {W::fnma(a.im, vd, a.re * vc), W::fma(a.re, vd, a.im * vc)};
}

template <class T>
inline cvec<T> mul(cvec<T> a, T s) { return a.scaled(s); }
inline cvec<float> fmadd(cvec<float> a, float s, cvec<float> b) {
  return {_mm256_fmadd_ps(a.v, _mm256_set1_ps(s), b.v)};
}
inline cvec<double> fmadd(cvec<double> a, double s, cvec<double> b) {
  return {_mm256_fmadd_pd(a.v, _mm256_set1_pd(s), b.v)};
}
template <class T>
inline cvec<T> muli(cvec<T> a) { return a.muli(); }
template <class T>
inline cvec<T> cmuls(cvec<T> a, T c, T d) { return cvec<T>::cmuls(a, c, d); }

// x times the twiddles of VC consecutive columns stored once as (cos, sin) pairs: the load
// duplicates them (movsldup / movshdup / movddup from memory use the load ports only).
inline cvec<double> twmul(cvec<double> x, const double* w) {
  const __m256d t = _mm256_mul_pd(x.swapri().v, _mm256_movedup_pd(_mm256_loadu_pd(w + 1)));
  return {_mm256_fmaddsub_pd(x.v, _mm256_movedup_pd(_mm256_loadu_pd(w)), t)};
}
inline cvec<float> twmul(cvec<float> x, const float* w) {
  const __m256 wv = _mm256_loadu_ps(w);
  const __m256 t = _mm256_mul_ps(x.swapri().v, _mm256_movehdup_ps(wv));
  return {_mm256_fmaddsub_ps(x.v, _mm256_moveldup_ps(wv), t)};
}

// VC x VC block transpose of complex values: out[j] lane l = in[l] lane j.
inline void transpose_block(const cvec<float>* in, cvec<float>* out) {
  const __m256d a = _mm256_castps_pd(in[0].v), b = _mm256_castps_pd(in[1].v);
  const __m256d c = _mm256_castps_pd(in[2].v), d = _mm256_castps_pd(in[3].v);
  const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
  const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
  out[0] = {_mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20))};
  out[1] = {_mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20))};
  out[2] = {_mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31))};
  out[3] = {_mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31))};
}
inline void transpose_block(const cvec<double>* in, cvec<double>* out) {
  out[0] = {_mm256_permute2f128_pd(in[0].v, in[1].v, 0x20)};
  out[1] = {_mm256_permute2f128_pd(in[0].v, in[1].v, 0x31)};
}

// sgn*i*x: a swap with one sign change
template <class T>
inline SC<T> rot(SC<T> x, T sgn) {
  return sgn > 0 ? SC<T>{-x.im, x.re} : SC<T>{x.im, -x.re};
}
template <class W, class T>
inline CW<W> rot(CW<W> x, T sgn) {
  const W z = W::bcast(0);
  return sgn > 0 ? CW<W>{z - x.im, x.re} : CW<W>{x.im, z - x.re};
}
template <class T>
inline cvec<T> rot(cvec<T> x, T sgn) {
  return cvec<T>::roti(x, cvec<T>::imask(sgn > 0));
}

// p = a + sgn*i*u and m = a - sgn*i*u, the pair every odd output of a butterfly ends on.
template <class X, class T>
inline void rot_pm(X a, X u, T sgn, X& p, X& m) {
  const X r = rot(u, sgn);
  p = a + r;
  m = a - r;
}
// On interleaved vectors the rotation's sign flip rides on the add and subtract: with
// s = swap(u), a + i*u is addsub(a, s) and a - i*u is a*1 + s on real and a*1 - s on
// imaginary lanes (one rounding, so exactly a + s). Same values, one operation fewer.
inline void rot_pm(cvec<float> a, cvec<float> u, float sgn, cvec<float>& p, cvec<float>& m) {
  const __m256 s = u.swapri().v;
  const __m256 plus = _mm256_addsub_ps(a.v, s);
  const __m256 minus = _mm256_fmsubadd_ps(a.v, _mm256_set1_ps(1.f), s);
  p = {sgn > 0 ? plus : minus};
  m = {sgn > 0 ? minus : plus};
}
inline void rot_pm(cvec<double> a, cvec<double> u, double sgn, cvec<double>& p,
                   cvec<double>& m) {
  const __m256d s = u.swapri().v;
  const __m256d plus = _mm256_addsub_pd(a.v, s);
  const __m256d minus = _mm256_fmsubadd_pd(a.v, _mm256_set1_pd(1.0), s);
  p = {sgn > 0 ? plus : minus};
  m = {sgn > 0 ? minus : plus};
}

// ---- fixed radices -------------------------------------------------------------------

template <class X, class T>
inline void dft2(const X* x, X* y, T) {
  y[0] = x[0] + x[1];
  y[1] = x[0] - x[1];
}

template <class X, class T>
inline void dft3(const X* x, X* y, T sgn) {
  const T C3 = T(-0.5), Ss = sgn * T(0.8660254037844386);
  const X t1 = x[1] + x[2], b = x[1] - x[2];
  y[0] = x[0] + t1;
  const X p = fmadd(t1, C3, x[0]);
  rot_pm(p, mul(b, Ss), T(1), y[1], y[2]);
}

template <class X, class T>
inline void dft4(const X* x, X* y, T sgn) {
  const X e0 = x[0] + x[2], e1 = x[0] - x[2], o0 = x[1] + x[3];
  y[0] = e0 + o0;
  y[2] = e0 - o0;
  rot_pm(e1, x[1] - x[3], sgn, y[1], y[3]);
}

template <class X, class T>
inline void dft5(const X* x, X* y, T sgn) {
  const T C1 = T(0.30901699437494745), C2 = T(-0.8090169943749475);
  const T S1 = sgn * T(0.9510565162951535), S2 = sgn * T(0.5877852522924731);
  const X a1 = x[1] + x[4], a2 = x[2] + x[3], d1 = x[1] - x[4], d2 = x[2] - x[3];
  y[0] = x[0] + a1 + a2;
  const X b1 = fmadd(a2, C2, fmadd(a1, C1, x[0]));
  const X b2 = fmadd(a2, C1, fmadd(a1, C2, x[0]));
  rot_pm(b1, fmadd(d2, S2, mul(d1, S1)), T(1), y[1], y[4]);
  rot_pm(b2, fmadd(d2, -S1, mul(d1, S2)), T(1), y[2], y[3]);
}

template <class X, class T>
inline void dft7(const X* x, X* y, T sgn) {
  const T C1 = T(0.6234898018587336), C2 = T(-0.2225209339563144), C3 = T(-0.9009688679024191);
  const T S1 = sgn * T(0.7818314824680298), S2 = sgn * T(0.9749279121818236),
          S3 = sgn * T(0.4338837391175581);
  const X a1 = x[1] + x[6], a2 = x[2] + x[5], a3 = x[3] + x[4];
  const X d1 = x[1] - x[6], d2 = x[2] - x[5], d3 = x[3] - x[4];
  y[0] = x[0] + a1 + a2 + a3;
  const X b1 = fmadd(a3, C3, fmadd(a2, C2, fmadd(a1, C1, x[0])));
  const X b2 = fmadd(a3, C1, fmadd(a2, C3, fmadd(a1, C2, x[0])));
  const X b3 = fmadd(a3, C2, fmadd(a2, C1, fmadd(a1, C3, x[0])));
  rot_pm(b1, fmadd(d3, S3, fmadd(d2, S2, mul(d1, S1))), T(1), y[1], y[6]);
  rot_pm(b2, fmadd(d3, -S1, fmadd(d2, -S3, mul(d1, S2))), T(1), y[2], y[5]);
  rot_pm(b3, fmadd(d3, S2, fmadd(d2, -S1, mul(d1, S3))), T(1), y[3], y[4]);
}

template <class X, class T>
inline void dft8(const X* x, X* y, T sgn) {
  const T c = T(0.7071067811865476);
  const X ge[4] = {x[0], x[2], x[4], x[6]}, go[4] = {x[1], x[3], x[5], x[7]};
  X E[4], O[4];
  dft4(ge, E, sgn);
  dft4(go, O, sgn);
  O[1] = cmuls(O[1], c, sgn * c);
  O[3] = cmuls(O[3], -c, sgn * c);
  y[0] = E[0] + O[0];
  y[4] = E[0] - O[0];
  y[1] = E[1] + O[1];
  y[5] = E[1] - O[1];
  rot_pm(E[2], O[2], sgn, y[2], y[6]);
  y[3] = E[3] + O[3];
  y[7] = E[3] - O[3];
}

// 16 points as 4 x 4 (input a0 + 4*a1, output k0 + 4*k1) with the inner factors
// w^(a0*k0) as constants, so a radix-16 pass carries no table for them.
template <class X, class T>
inline void dft16(const X* x, X* y, T sgn) {
  constexpr T C1 = T(0.9238795325112867), S1 = T(0.3826834323650898), H = T(0.7071067811865476);
  X t[16];
  for (int a0 = 0; a0 < 4; ++a0) {
    const X in[4] = {x[a0], x[a0 + 4], x[a0 + 8], x[a0 + 12]};
    dft4(in, t + 4 * a0, sgn);
  }
  t[5] = cmuls(t[5], C1, sgn * S1);     // w^1
  t[6] = cmuls(t[6], H, sgn * H);       // w^2
  t[7] = cmuls(t[7], S1, sgn * C1);     // w^3
  t[9] = cmuls(t[9], H, sgn * H);       // w^2
  t[10] = rot(t[10], sgn);              // w^4
  t[11] = cmuls(t[11], -H, sgn * H);    // w^6
  t[13] = cmuls(t[13], S1, sgn * C1);   // w^3
  t[14] = cmuls(t[14], -H, sgn * H);    // w^6
  t[15] = cmuls(t[15], -C1, -sgn * S1);  // w^9
  for (int k0 = 0; k0 < 4; ++k0) {
    const X in[4] = {t[k0], t[4 + k0], t[8 + k0], t[12 + k0]};
    X q[4];
    dft4(in, q, sgn);
    for (int k1 = 0; k1 < 4; ++k1) y[k0 + 4 * k1] = q[k1];
  }
}

template <int R1, class X, class T>
inline void dft_small(const X* x, X* y, T sgn) {
  if constexpr (R1 == 3) dft3(x, y, sgn);
  else if constexpr (R1 == 4) dft4(x, y, sgn);
  else dft5(x, y, sgn);
}

// Inner factors of an R1*R1 split: entry e = exp(sgn*2*pi*i*e/(R1*R1)), e up to (R1-1)^2.
template <int R1, class T>
struct InnerTab {
  T cr[(R1 - 1) * (R1 - 1) + 1], ci[(R1 - 1) * (R1 - 1) + 1];
  explicit InnerTab(T sgn) {
    const double rec = 1.0 / (R1 * R1);
    for (int e = 0; e <= (R1 - 1) * (R1 - 1); ++e) {
      double s, c;
      sincos((e * (static_cast<double>(sgn) * 6.283185307179586)) * rec, &s, &c);
      cr[e] = static_cast<T>(c);
      ci[e] = static_cast<T>(s);
    }
  }
};

// R = R1*R1 point DFT as two layers of R1-point DFTs (input a0 + R1*a1, output k0 + R1*k1).
template <int R1, class X, class T>
inline void dft_sq(const X* g, X* y, T sgn, const InnerTab<R1, T>& tab) {
  X t[R1 * R1];
  for (int a0 = 0; a0 < R1; ++a0) {
    X in[R1], q[R1];
    for (int a1 = 0; a1 < R1; ++a1) in[a1] = g[a0 + R1 * a1];
    dft_small<R1>(in, q, sgn);
    for (int k = 0; k < R1; ++k) {
      const int e = a0 * k;
      t[a0 * R1 + k] = e == 0 ? q[k] : cmuls(q[k], tab.cr[e], tab.ci[e]);
    }
  }
  for (int k0 = 0; k0 < R1; ++k0) {
    X in[R1], q[R1];
    for (int a0 = 0; a0 < R1; ++a0) in[a0] = t[a0 * R1 + k0];
    dft_small<R1>(in, q, sgn);
    for (int k1 = 0; k1 < R1; ++k1) y[k0 + R1 * k1] = q[k1];
  }
}

}  // namespace tavrin::cpu_engine
