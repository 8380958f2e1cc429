// Interleaved complex values in one 256-bit register: the arithmetic of the row engine and
// of the real split/merge steps (4 complex floats or 2 complex doubles per vector).
#pragma once
#include <immintrin.h>

namespace tavrin::cpu_engine {

// The 32 bytes of b to p past the caches, 8 at a time (p needs no 32-byte alignment).
inline void stream32(__m256i b, void* p) {
  long long* q = static_cast<long long*>(p);
  _mm_stream_si64(q, _mm256_extract_epi64(b, 0));
  _mm_stream_si64(q + 1, _mm256_extract_epi64(b, 1));
  _mm_stream_si64(q + 2, _mm256_extract_epi64(b, 2));
  _mm_stream_si64(q + 3, _mm256_extract_epi64(b, 3));
}

template <class T>
struct cvec;

template <>
struct cvec<float> {
  using mask_t = __m256;
  static constexpr int VC = 4;
  __m256 v;

  static cvec load(const float* p) { return {_mm256_loadu_ps(p)}; }
  void store(float* p) const { _mm256_storeu_ps(p, v); }
  void store_nt(float* p) const { stream32(_mm256_castps_si256(v), p); }
  cvec scaled(float s) const { return {_mm256_mul_ps(v, _mm256_set1_ps(s))}; }
  cvec swapri() const { return {_mm256_permute_ps(v, 0xB1)}; }
  static cvec cmul(cvec x, const float* wr, const float* wi) { return cmul(x, load(wr), load(wi)); }
  // the same with the lane-duplicated factors in registers
  static cvec cmul(cvec x, cvec wr, cvec wi) {
    return {_mm256_fmaddsub_ps(x.v, wr.v, _mm256_mul_ps(x.swapri().v, wi.v))};
  }
  static cvec cmuls(cvec x, float c, float d) {
    const __m256 t = _mm256_mul_ps(x.swapri().v, _mm256_set1_ps(d));
    return {_mm256_fmaddsub_ps(x.v, _mm256_set1_ps(c), t)};
  }
  static mask_t imask(bool inverse) {
    return inverse ? _mm256_setr_ps(-0.f, 0.f, -0.f, 0.f, -0.f, 0.f, -0.f, 0.f)
                   : _mm256_setr_ps(0.f, -0.f, 0.f, -0.f, 0.f, -0.f, 0.f, -0.f);
  }
  static cvec roti(cvec x, mask_t m) { return {_mm256_xor_ps(x.swapri().v, m)}; }
  static cvec addsub(cvec a, cvec b) { return {_mm256_addsub_ps(a.v, b.v)}; }
  cvec conj() const { return {_mm256_xor_ps(v, _mm256_setr_ps(0.f, -0.f, 0.f, -0.f, 0.f, -0.f, 0.f, -0.f))}; }
  cvec neg() const { return {_mm256_xor_ps(v, _mm256_set1_ps(-0.f))}; }
  cvec rev() const {
    const __m256d d = _mm256_castps_pd(v);
    return {_mm256_castpd_ps(_mm256_permute4x64_pd(d, 0x1B))};
  }
  cvec muli() const { return roti(*this, imask(true)); }
};

template <>
struct cvec<double> {
  using mask_t = __m256d;
  static constexpr int VC = 2;
  __m256d v;

  static cvec load(const double* p) { return {_mm256_loadu_pd(p)}; }
  void store(double* p) const { _mm256_storeu_pd(p, v); }
  void store_nt(double* p) const { stream32(_mm256_castpd_si256(v), p); }
  cvec scaled(double s) const { return {_mm256_mul_pd(v, _mm256_set1_pd(s))}; }
  cvec swapri() const { return {_mm256_permute_pd(v, 0x5)}; }
  static cvec cmul(cvec x, const double* wr, const double* wi) { return cmul(x, load(wr), load(wi)); }
  // the same with the lane-duplicated factors in registers
  static cvec cmul(cvec x, cvec wr, cvec wi) {
    return {_mm256_fmaddsub_pd(x.v, wr.v, _mm256_mul_pd(x.swapri().v, wi.v))};
  }
  static cvec cmuls(cvec x, double c, double d) {
    const __m256d t = _mm256_mul_pd(x.swapri().v, _mm256_set1_pd(d));
    return {_mm256_fmaddsub_pd(x.v, _mm256_set1_pd(c), t)};
  }
  static mask_t imask(bool inverse) {
    return inverse ? _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0) : _mm256_setr_pd(0.0, -0.0, 0.0, -0.0);
  }
  static cvec roti(cvec x, mask_t m) { return {_mm256_xor_pd(x.swapri().v, m)}; }
  static cvec addsub(cvec a, cvec b) { return {_mm256_addsub_pd(a.v, b.v)}; }
  cvec conj() const { return {_mm256_xor_pd(v, _mm256_setr_pd(0.0, -0.0, 0.0, -0.0))}; }
  cvec neg() const { return {_mm256_xor_pd(v, _mm256_set1_pd(-0.0))}; }
  cvec rev() const { return {_mm256_permute2f128_pd(v, v, 0x01)}; }
  cvec muli() const { return roti(*this, imask(true)); }
};

inline cvec<float> operator+(cvec<float> a, cvec<float> b) { return {_mm256_add_ps(a.v, b.v)}; }
inline cvec<float> operator-(cvec<float> a, cvec<float> b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline cvec<double> operator+(cvec<double> a, cvec<double> b) { return {_mm256_add_pd(a.v, b.v)}; }
inline cvec<double> operator-(cvec<double> a, cvec<double> b) { return {_mm256_sub_pd(a.v, b.v)}; }

}  // namespace tavrin::cpu_engine
