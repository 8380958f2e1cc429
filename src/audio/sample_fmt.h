// Sample conversions of the loaders and of the WAV writer.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "audio/simd.h"

namespace tavrin::audio {

// Decoded float to int16 as round(v * 32768) clamped to [-32768, 32767], so that 16-bit
// sources come back bit-exact whatever decoder produced the floats; NaN gives 0.
inline int16_t float_to_s16(float v) {
  float x = v * 32768.0f;
  if (!(x == x)) return 0;
  x = x < -32768.0f ? -32768.0f : x;
  x = x > 32767.0f ? 32767.0f : x;
  return static_cast<int16_t>(std::nearbyint(x));
}

// The same over a block, with the 256-bit kernel.
inline void floats_to_s16(const float* in, int16_t* out, size_t n) {
  f32_to_s16(in, out, static_cast<int64_t>(n));
}

// The WAV writer's integer samples: round(v * 2^(bits-1)) clamped to the type's range, the
// inverse of the readers' scaling by 2^-(bits-1), so a file read and written again keeps every
// code; 1.0 and above clip to the largest code. The 16-bit rule is float_to_s16; the wider
// ones form the product in double. NaN gives 0 (the writers refuse it before converting).
inline int32_t to_s24(float v) {
  double s = double(v) * 8388608.0;
  if (!(s == s)) return 0;
  s = s < -8388608.0 ? -8388608.0 : (s > 8388607.0 ? 8388607.0 : s);
  return static_cast<int32_t>(std::nearbyint(s));
}
inline int32_t to_s32(float v) {
  double s = double(v) * 2147483648.0;
  if (!(s == s)) return 0;
  s = s < -2147483648.0 ? -2147483648.0 : (s > 2147483647.0 ? 2147483647.0 : s);
  return static_cast<int32_t>(std::nearbyint(s));
}

// The three rules over blocks of n samples (256-bit kernels; the results equal the scalar
// rules float_to_s16, to_s24 and to_s32 sample for sample). PCM_24 is written as 3 bytes a
// sample, least significant first.
void pcm16_from_f32(const float* in, int16_t* out, size_t n);
void pcm24_from_f32(const float* in, uint8_t* out, size_t n);
void pcm32_from_f32(const float* in, int32_t* out, size_t n);

}  // namespace tavrin::audio
