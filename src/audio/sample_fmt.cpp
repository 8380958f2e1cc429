#include "audio/sample_fmt.h"

#include <immintrin.h>

namespace tavrin::audio {

namespace {

// NaN lanes become 0 before the clamp (max/min would pass them on).
inline __m256d no_nan(__m256d v) { return _mm256_and_pd(v, _mm256_cmp_pd(v, v, _CMP_ORD_Q)); }

// Four samples scaled in double, clamped and rounded to the nearest int32 (the rounding mode
// in force, as nearbyint in the scalar rules).
inline __m128i wide4(const float* p, __m256d scale, __m256d lo, __m256d hi) {
  __m256d d = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(p)), scale);
  d = _mm256_min_pd(_mm256_max_pd(no_nan(d), lo), hi);
  return _mm256_cvtpd_epi32(d);
}

}  // namespace

void pcm16_from_f32(const float* in, int16_t* out, size_t n) {
  f32_to_s16(in, out, static_cast<int64_t>(n));
}

void pcm32_from_f32(const float* in, int32_t* out, size_t n) {
  const __m256d scale = _mm256_set1_pd(2147483648.0);
  const __m256d lo = _mm256_set1_pd(-2147483648.0), hi = _mm256_set1_pd(2147483647.0);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), wide4(in + i, scale, lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), wide4(in + i + 4, scale, lo, hi));
  }
  for (; i < n; ++i) out[i] = to_s32(in[i]);
}

void pcm24_from_f32(const float* in, uint8_t* out, size_t n) {
  const __m256d scale = _mm256_set1_pd(8388608.0);
  const __m256d lo = _mm256_set1_pd(-8388608.0), hi = _mm256_set1_pd(8388607.0);
  // The low three bytes of each of four int32 lanes, packed into the first 12 bytes.
  const __m128i pick = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  size_t i = 0;
  // Each step stores 16 bytes of which 12 are kept; the next step overwrites the other 4,
  // so the loop stops while a whole 16-byte store still fits inside the output.
  for (; i + 8 <= n; i += 4) {
    const __m128i v = _mm_shuffle_epi8(wide4(in + i, scale, lo, hi), pick);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), v);
  }
  for (; i < n; ++i) {
    const int32_t s = to_s24(in[i]);
    out[3 * i] = uint8_t(s & 0xFF);
    out[3 * i + 1] = uint8_t((s >> 8) & 0xFF);
    out[3 * i + 2] = uint8_t((s >> 16) & 0xFF);
  }
}

}  // namespace tavrin::audio
