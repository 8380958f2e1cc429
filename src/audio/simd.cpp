#include "audio/simd.h"

#include <immintrin.h>

#include <cstring>

#include "audio/sample_fmt.h"

namespace tavrin::audio {

void s16_to_f32(const int16_t* in, float* out, int64_t n) {
  const __m256 scale = _mm256_set1_ps(1.0f / 32768.0f);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i lo = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(v));
    const __m256i hi = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(lo), scale));
    _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(hi), scale));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
}

namespace {

// Sixteen floats from in to int16 by the loaders' rule, in order.
inline __m256i s16_of_16(const float* in) {
  const __m256 scale = _mm256_set1_ps(32768.0f);
  const __m256 lo = _mm256_set1_ps(-32768.0f);
  const __m256 hi = _mm256_set1_ps(32767.0f);
  __m256 a = _mm256_mul_ps(_mm256_loadu_ps(in), scale);
  __m256 b = _mm256_mul_ps(_mm256_loadu_ps(in + 8), scale);
  a = _mm256_and_ps(a, _mm256_cmp_ps(a, a, _CMP_ORD_Q));  // NaN -> 0
  b = _mm256_and_ps(b, _mm256_cmp_ps(b, b, _CMP_ORD_Q));
  a = _mm256_min_ps(_mm256_max_ps(a, lo), hi);
  b = _mm256_min_ps(_mm256_max_ps(b, lo), hi);
  // packs works per 128-bit lane: (a0-3 b0-3 | a4-7 b4-7), put back in order.
  const __m256i p = _mm256_packs_epi32(_mm256_cvtps_epi32(a), _mm256_cvtps_epi32(b));
  return _mm256_permute4x64_epi64(p, 0xD8);
}

// Eight interleaved int16 stereo frames to (L0-3, L4-7, R0-3, R4-7) in 64-bit quarters.
inline __m256i split_pairs(__m256i v) {
  // Per 128-bit lane: gather even (left) words into the low 8 bytes, odd into the high.
  const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
                                         0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, split), 0xD8);
}

}  // namespace

void f32_to_s16(const float* in, int16_t* out, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), s16_of_16(in + i));
  for (; i < n; ++i) out[i] = float_to_s16(in[i]);
}

void f32_to_s16_rows(const float* in, int ch, int64_t frames, int16_t* out, int64_t stride) {
  if (ch == 1) {
    f32_to_s16(in, out, frames);
    return;
  }
  int64_t i = 0;
  if (ch == 2) {
    int16_t* L = out;
    int16_t* R = out + stride;
    for (; i + 8 <= frames; i += 8) {
      const __m256i q = split_pairs(s16_of_16(in + 2 * i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(L + i), _mm256_castsi256_si128(q));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(R + i), _mm256_extracti128_si256(q, 1));
    }
  }
  for (; i < frames; ++i)
    for (int c = 0; c < ch; ++c) out[c * stride + i] = float_to_s16(in[i * ch + c]);
}

void downmix2(const float* in, float* out, int64_t frames) {
  const __m256 half = _mm256_set1_ps(0.5f);
  int64_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    const __m256 a = _mm256_loadu_ps(in + 2 * i);      // L0 R0 L1 R1 | L2 R2 L3 R3
    const __m256 b = _mm256_loadu_ps(in + 2 * i + 8);  // L4 R4 L5 R5 | L6 R6 L7 R7
    // hadd pairs within lanes: (L0+R0, L1+R1, L4+R4, L5+R5 | L2+R2, L3+R3, L6+R6, L7+R7)
    const __m256 s = _mm256_hadd_ps(a, b);
    const __m256 ordered =
        _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(s), 0xD8));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(ordered, half));
  }
  for (; i < frames; ++i) out[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
}

void downmix2_i16(const int16_t* in, float* out, int64_t frames) {
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256 scale = _mm256_set1_ps(1.0f / 65536.0f);
  int64_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    // madd adds each adjacent L, R pair into one int32, in frame order.
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i));
    const __m256 s = _mm256_cvtepi32_ps(_mm256_madd_epi16(v, ones));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(s, scale));
  }
  for (; i < frames; ++i)
    out[i] = (static_cast<float>(in[2 * i]) + static_cast<float>(in[2 * i + 1])) * (1.0f / 65536.0f);
}

void interleave2(const float* L, const float* R, float* d, int64_t frames) {
  int64_t i = 0;
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; i + 4 <= frames; i += 4) {
    const __m256 lr = _mm256_set_m128(_mm_loadu_ps(R + i), _mm_loadu_ps(L + i));
    _mm256_storeu_ps(d + 2 * i, _mm256_permutevar8x32_ps(lr, order));
  }
  for (; i < frames; ++i) {
    d[2 * i] = L[i];
    d[2 * i + 1] = R[i];
  }
}

void deinterleave2(const int16_t* in, int16_t* L, int16_t* R, int64_t frames) {
  int64_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    const __m256i q = split_pairs(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(L + i), _mm256_castsi256_si128(q));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(R + i), _mm256_extracti128_si256(q, 1));
  }
  for (; i < frames; ++i) {
    L[i] = in[2 * i];
    R[i] = in[2 * i + 1];
  }
}

namespace {

template <class T>
void gather_rows(const T* in, int ch, int64_t frames, T* out, int64_t stride) {
  if (ch == 1) {
    if (frames > 0) std::memcpy(out, in, sizeof(T) * static_cast<size_t>(frames));
    return;
  }
  for (int c = 0; c < ch; ++c)
    for (int64_t i = 0; i < frames; ++i) out[c * stride + i] = in[i * ch + c];
}

}  // namespace

void to_rows(const int16_t* in, int ch, int64_t frames, int16_t* out, int64_t stride) {
  if (ch == 2) {
    deinterleave2(in, out, out + stride, frames);
    return;
  }
  gather_rows(in, ch, frames, out, stride);
}

void to_rows(const float* in, int ch, int64_t frames, float* out, int64_t stride) {
  gather_rows(in, ch, frames, out, stride);
}

}  // namespace tavrin::audio
