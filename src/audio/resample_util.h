// The engine's soxr routines: interleaved float32 in and out, one quality recipe per call.
#pragma once
#include <soxr.h>

#include <cstddef>

namespace tavrin::audio {

// Sets flush-to-zero and denormals-are-zero on the calling thread and leaves them set.
void flush_denormals();

// A streaming resampler owned by the caller (soxr_delete). Throws "tavrin/soxr: ...".
soxr_t create_soxr_f32(double in_rate, double out_rate, unsigned channels, unsigned recipe);

// Resamples all in_frames frames of `in` into `out` (room for out_cap_frames) and returns
// the frames written. Short inputs go through one soxr call, long ones in pieces.
size_t oneshot_soxr_f32(const float* in, size_t in_frames, float* out, size_t out_cap_frames,
                        double in_rate, double out_rate, unsigned channels, unsigned recipe);

}  // namespace tavrin::audio
