#include "audio/encode/sample_guard.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/error.h"

namespace tavrin::audio {

namespace {

constexpr uint32_t kExpMask = 0x7F800000u;  // all exponent bits set: NaN or infinity

inline bool finite_bits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return (u & kExpMask) != kExpMask;
}

}  // namespace

bool all_finite(const float* x, size_t n) {
  const __m256i mask = _mm256_set1_epi32(int(kExpMask));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_and_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)), mask);
    if (!_mm256_testz_si256(_mm256_cmpeq_epi32(v, mask), _mm256_set1_epi32(-1))) return false;
  }
  for (; i < n; ++i)
    if (!finite_bits(x[i])) return false;
  return true;
}

void require_finite(const char* who, const float* x, size_t n) {
  if (!all_finite(x, n)) detail::fail(who, "cannot write a non-finite sample (NaN or infinity)");
}

const float* SampleShaper::apply(const float* in, size_t n) {
  if (bits_ <= 0 && limit_ <= 0.0f) return in;
  buf_.resize(n);
  float lo = -limit_, hi = limit_;
  if (bits_ > 24) {
    lo = -1.0f, hi = 1.0f;
  } else if (bits_ > 0) {
    const float scale = std::ldexp(1.0f, bits_ - 1);
    const float inv = 1.0f / scale;
    for (size_t i = 0; i < n; ++i)
      buf_[i] = std::clamp(std::nearbyint(in[i] * scale), -scale, scale - 1.0f) * inv;
    return buf_.data();
  }
  for (size_t i = 0; i < n; ++i) buf_[i] = std::clamp(in[i], lo, hi);
  return buf_.data();
}

}  // namespace tavrin::audio
