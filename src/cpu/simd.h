// Interleaved complex values in one 256-bit register: the arithmetic of the row engine and
// of the real split/merge steps (4 complex floats or 2 complex doubles per vector).
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace tavrin::cpu_engine {

// The 32 bytes of b to p past the caches, 8 at a time (p needs no 32-byte alignment).
inline void stream32(__m256i b, void* p) {
  long long* q = static_cast<long long*>(p);
  _mm_stream_si64(q, _mm256_extract_epi64(b, 0));
  _mm_stream_si64(q + 1, _mm256_extract_epi64(b, 1));
  _mm_stream_si64(q + 2, _mm256_extract_epi64(b, 2));
  _mm_stream_si64(q + 3, _mm256_extract_epi64(b, 3));
}

// memcpy of `bytes` (a multiple of 4) past the caches, for results too large to stay in them:
// the lines are written whole, without first being read for ownership. dst needs 4-byte
// alignment; the body goes out in aligned 32-byte stores. Ends with a store fence.
inline void stream_copy(void* dst, const void* src, size_t bytes) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  auto word = [&] {
    int v;
    __builtin_memcpy(&v, s, 4);
    _mm_stream_si32(reinterpret_cast<int*>(d), v);
    d += 4, s += 4, bytes -= 4;
  };
  while (bytes >= 4 && reinterpret_cast<uintptr_t>(d) % 32 != 0) word();
  for (; bytes >= 128; d += 128, s += 128, bytes -= 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64));
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 32), b);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 64), c);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 96), e);
  }
  for (; bytes >= 32; d += 32, s += 32, bytes -= 32)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
  while (bytes >= 4) word();
  _mm_sfence();
}

// Asks for the cache lines of [p, p + bytes) ahead of their use.
inline void prefetch_range(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t o = 0; o < bytes; o += 64) _mm_prefetch(c + o, _MM_HINT_T0);
}

// Whether a result of `bytes` goes out through stream_copy: past this size it outgrows the
// caches, so normal stores only add a read of every line they write.
inline bool stream_worthwhile(size_t bytes) { return bytes >= (size_t{8} << 20); }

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
  static cvec cmul(cvec x, const float* wr, const float* wi) {
    const __m256 t = _mm256_mul_ps(x.swapri().v, _mm256_loadu_ps(wi));
    return {_mm256_fmaddsub_ps(x.v, _mm256_loadu_ps(wr), t)};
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
  static cvec cmul(cvec x, const double* wr, const double* wi) {
    const __m256d t = _mm256_mul_pd(x.swapri().v, _mm256_loadu_pd(wi));
    return {_mm256_fmaddsub_pd(x.v, _mm256_loadu_pd(wr), t)};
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
