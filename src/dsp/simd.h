// Wide vectors of the tile passes: 16 floats or 8 doubles held in two 256-bit halves, so
// one element of a tile (V rows side by side) is one value, and their one-register strips.
// Also used by level measurement.
#pragma once
#include <immintrin.h>

namespace tavrin::simd {

struct v16f {
  __m256 a, b;  // lanes 0-7, lanes 8-15

  static v16f load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
  void store(float* p) const {
    _mm256_storeu_ps(p, a);
    _mm256_storeu_ps(p + 8, b);
  }
  static v16f bcast(float s) { return {_mm256_set1_ps(s), _mm256_set1_ps(s)}; }
  static v16f fma(v16f x, v16f y, v16f z) {
    return {_mm256_fmadd_ps(x.a, y.a, z.a), _mm256_fmadd_ps(x.b, y.b, z.b)};
  }
  static v16f fnma(v16f x, v16f y, v16f z) {
    return {_mm256_fnmadd_ps(x.a, y.a, z.a), _mm256_fnmadd_ps(x.b, y.b, z.b)};
  }
  v16f abs() const {
    const __m256 m = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    return {_mm256_and_ps(a, m), _mm256_and_ps(b, m)};
  }
  // x where x > y, else y (so a NaN in x yields y's lane, a NaN in y yields the NaN).
  static v16f max(v16f x, v16f y) {
    return {_mm256_blendv_ps(y.a, x.a, _mm256_cmp_ps(x.a, y.a, _CMP_GT_OQ)),
            _mm256_blendv_ps(y.b, x.b, _mm256_cmp_ps(x.b, y.b, _CMP_GT_OQ))};
  }
  float hmax() const {
    alignas(32) float l[16];
    store(l);
    auto mx = [](float x, float y) { return x > y ? x : y; };
    float m[8];
    for (int j = 0; j < 8; ++j) m[j] = mx(l[j], l[j + 8]);
    for (int j = 0; j < 4; ++j) m[j] = mx(m[j], m[j + 4]);
    for (int j = 0; j < 2; ++j) m[j] = mx(m[j], m[j + 2]);
    return mx(m[0], m[1]);
  }
  // Single-precision sum in a fixed order, widened at the end.
  double hsum() const {
    alignas(32) float l[16];
    store(l);
    float s[8];
    for (int j = 0; j < 8; ++j) s[j] = l[j] + l[j + 8];
    for (int j = 0; j < 4; ++j) s[j] = s[j] + s[j + 4];
    const float u0 = s[0] + s[2], u1 = s[1] + s[3];
    return static_cast<double>(u0 + u1);
  }
};

inline v16f operator+(v16f x, v16f y) { return {_mm256_add_ps(x.a, y.a), _mm256_add_ps(x.b, y.b)}; }
inline v16f operator-(v16f x, v16f y) { return {_mm256_sub_ps(x.a, y.a), _mm256_sub_ps(x.b, y.b)}; }
inline v16f operator*(v16f x, v16f y) { return {_mm256_mul_ps(x.a, y.a), _mm256_mul_ps(x.b, y.b)}; }

struct v8d {
  __m256d a, b;  // lanes 0-3, lanes 4-7

  static v8d load(const double* p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
  void store(double* p) const {
    _mm256_storeu_pd(p, a);
    _mm256_storeu_pd(p + 4, b);
  }
  static v8d bcast(double s) { return {_mm256_set1_pd(s), _mm256_set1_pd(s)}; }
  static v8d fma(v8d x, v8d y, v8d z) {
    return {_mm256_fmadd_pd(x.a, y.a, z.a), _mm256_fmadd_pd(x.b, y.b, z.b)};
  }
  static v8d fnma(v8d x, v8d y, v8d z) {
    return {_mm256_fnmadd_pd(x.a, y.a, z.a), _mm256_fnmadd_pd(x.b, y.b, z.b)};
  }
};

inline v8d operator+(v8d x, v8d y) { return {_mm256_add_pd(x.a, y.a), _mm256_add_pd(x.b, y.b)}; }
inline v8d operator-(v8d x, v8d y) { return {_mm256_sub_pd(x.a, y.a), _mm256_sub_pd(x.b, y.b)}; }
inline v8d operator*(v8d x, v8d y) { return {_mm256_mul_pd(x.a, y.a), _mm256_mul_pd(x.b, y.b)}; }

// Interleaves e and o: lo holds e0 o0 e1 o1 ..., hi the rest (lanes W/2 ... W - 1 of each).
inline void zip(v16f e, v16f o, v16f& lo, v16f& hi) {
  auto half = [](__m256 x, __m256 y, __m256& first, __m256& second) {
    const __m256 l = _mm256_unpacklo_ps(x, y), h = _mm256_unpackhi_ps(x, y);
    first = _mm256_permute2f128_ps(l, h, 0x20);
    second = _mm256_permute2f128_ps(l, h, 0x31);
  };
  half(e.a, o.a, lo.a, lo.b);
  half(e.b, o.b, hi.a, hi.b);
}
inline void zip(v8d e, v8d o, v8d& lo, v8d& hi) {
  auto half = [](__m256d x, __m256d y, __m256d& first, __m256d& second) {
    const __m256d l = _mm256_unpacklo_pd(x, y), h = _mm256_unpackhi_pd(x, y);
    first = _mm256_permute2f128_pd(l, h, 0x20);
    second = _mm256_permute2f128_pd(l, h, 0x31);
  };
  half(e.a, o.a, lo.a, lo.b);
  half(e.b, o.b, hi.a, hi.b);
}

// The inverse of zip: e and o from the 2W values lo, hi.
inline void unzip(v16f lo, v16f hi, v16f& e, v16f& o) {
  auto half = [](__m256 first, __m256 second, __m256& x, __m256& y) {
    // Within each 128-bit lane: evens, then odds; then the 64-bit quarters put in order.
    const __m256 ev = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 od = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
    x = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(ev), _MM_SHUFFLE(3, 1, 2, 0)));
    y = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(od), _MM_SHUFFLE(3, 1, 2, 0)));
  };
  half(lo.a, lo.b, e.a, o.a);
  half(hi.a, hi.b, e.b, o.b);
}
inline void unzip(v8d lo, v8d hi, v8d& e, v8d& o) {
  auto half = [](__m256d first, __m256d second, __m256d& x, __m256d& y) {
    x = _mm256_permute4x64_pd(_mm256_unpacklo_pd(first, second), _MM_SHUFFLE(3, 1, 2, 0));
    y = _mm256_permute4x64_pd(_mm256_unpackhi_pd(first, second), _MM_SHUFFLE(3, 1, 2, 0));
  };
  half(lo.a, lo.b, e.a, o.a);
  half(hi.a, hi.b, e.b, o.b);
}

// One 256-bit register of lanes, the half of a wide vector: the tile passes run a tile in
// strips of these where a butterfly over all V lanes would need more than the 16 registers.
template <class T>
struct Strip;
template <>
struct Strip<float> {
  __m256 v;
  static constexpr int N = 8;
  static Strip load(const float* p) { return {_mm256_loadu_ps(p)}; }
  void store(float* p) const { _mm256_storeu_ps(p, v); }
  static Strip bcast(float s) { return {_mm256_set1_ps(s)}; }
  static Strip fma(Strip x, Strip y, Strip z) { return {_mm256_fmadd_ps(x.v, y.v, z.v)}; }
  static Strip fnma(Strip x, Strip y, Strip z) { return {_mm256_fnmadd_ps(x.v, y.v, z.v)}; }
  friend Strip operator+(Strip x, Strip y) { return {_mm256_add_ps(x.v, y.v)}; }
  friend Strip operator-(Strip x, Strip y) { return {_mm256_sub_ps(x.v, y.v)}; }
  friend Strip operator*(Strip x, Strip y) { return {_mm256_mul_ps(x.v, y.v)}; }
  static Strip abs(Strip x) { return {_mm256_andnot_ps(_mm256_set1_ps(-0.0f), x.v)}; }
  static Strip max(Strip x, Strip y) { return {_mm256_max_ps(x.v, y.v)}; }
  // Lane masks: all ones where the ordered comparison holds (never for NaN).
  static Strip gt(Strip x, Strip y) { return {_mm256_cmp_ps(x.v, y.v, _CMP_GT_OQ)}; }
  static Strip ge(Strip x, Strip y) { return {_mm256_cmp_ps(x.v, y.v, _CMP_GE_OQ)}; }
  static Strip le(Strip x, Strip y) { return {_mm256_cmp_ps(x.v, y.v, _CMP_LE_OQ)}; }
  friend Strip operator&(Strip x, Strip y) { return {_mm256_and_ps(x.v, y.v)}; }
  friend Strip operator|(Strip x, Strip y) { return {_mm256_or_ps(x.v, y.v)}; }
  // Whether some or every lane of a mask is set.
  bool any() const { return _mm256_movemask_ps(v) != 0; }
  bool all() const { return _mm256_movemask_ps(v) == 0xFF; }
};
template <>
struct Strip<double> {
  __m256d v;
  static constexpr int N = 4;
  static Strip load(const double* p) { return {_mm256_loadu_pd(p)}; }
  void store(double* p) const { _mm256_storeu_pd(p, v); }
  static Strip bcast(double s) { return {_mm256_set1_pd(s)}; }
  static Strip fma(Strip x, Strip y, Strip z) { return {_mm256_fmadd_pd(x.v, y.v, z.v)}; }
  static Strip fnma(Strip x, Strip y, Strip z) { return {_mm256_fnmadd_pd(x.v, y.v, z.v)}; }
  friend Strip operator+(Strip x, Strip y) { return {_mm256_add_pd(x.v, y.v)}; }
  friend Strip operator-(Strip x, Strip y) { return {_mm256_sub_pd(x.v, y.v)}; }
  friend Strip operator*(Strip x, Strip y) { return {_mm256_mul_pd(x.v, y.v)}; }
  static Strip abs(Strip x) { return {_mm256_andnot_pd(_mm256_set1_pd(-0.0), x.v)}; }
  static Strip max(Strip x, Strip y) { return {_mm256_max_pd(x.v, y.v)}; }
  static Strip gt(Strip x, Strip y) { return {_mm256_cmp_pd(x.v, y.v, _CMP_GT_OQ)}; }
  static Strip ge(Strip x, Strip y) { return {_mm256_cmp_pd(x.v, y.v, _CMP_GE_OQ)}; }
  static Strip le(Strip x, Strip y) { return {_mm256_cmp_pd(x.v, y.v, _CMP_LE_OQ)}; }
  friend Strip operator&(Strip x, Strip y) { return {_mm256_and_pd(x.v, y.v)}; }
  friend Strip operator|(Strip x, Strip y) { return {_mm256_or_pd(x.v, y.v)}; }
  bool any() const { return _mm256_movemask_pd(v) != 0; }
  bool all() const { return _mm256_movemask_pd(v) == 0xF; }
};

template <class T>
struct wide_of;
template <>
struct wide_of<float> {
  using type = v16f;
};
template <>
struct wide_of<double> {
  using type = v8d;
};

}  // namespace tavrin::simd
