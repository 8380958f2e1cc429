// 256-bit sample kernels: int16 to float, stereo to mono, two-channel (de)interleaving.
#pragma once
#include <cstdint>

namespace tavrin::audio {

// out[i] = in[i] * 2^-15.
void s16_to_f32(const int16_t* in, float* out, int64_t n);
// out[i] = round(in[i] * 32768) clamped to [-32768, 32767] (halves to even), NaN to 0: the
// loaders' float to int16 rule, exact for 16-bit sources.
void f32_to_s16(const float* in, int16_t* out, int64_t n);
// The same rule from `frames` interleaved frames of ch channels into channel rows: channel c of
// frame i goes to out[c * stride + i].
void f32_to_s16_rows(const float* in, int ch, int64_t frames, int16_t* out, int64_t stride);
// Interleaved stereo floats to mono: out[i] = (L + R) * 0.5.
void downmix2(const float* in, float* out, int64_t frames);
// Interleaved int16 stereo to mono floats: out[i] = (L + R) * 2^-16, exact.
void downmix2_i16(const int16_t* in, float* out, int64_t frames);
// Two planar channels to interleaved L0 R0 L1 R1 ...
void interleave2(const float* L, const float* R, float* d, int64_t frames);
// Interleaved int16 stereo to two rows.
void deinterleave2(const int16_t* in, int16_t* L, int16_t* R, int64_t frames);
// `frames` interleaved frames of ch channels into channel rows: channel c of frame i goes to
// out[c * stride + i].
void to_rows(const int16_t* in, int ch, int64_t frames, int16_t* out, int64_t stride);
void to_rows(const float* in, int ch, int64_t frames, float* out, int64_t stride);

}  // namespace tavrin::audio
