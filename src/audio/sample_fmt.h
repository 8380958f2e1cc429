// Sample conversions of the loaders.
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

}  // namespace tavrin::audio
