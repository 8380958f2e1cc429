// The engine's soxr routines: interleaved float32 in and out, one quality recipe per call.
#pragma once
#include <soxr.h>

#include <cstddef>

namespace tavrin::audio {

// Flush-to-zero and denormals-are-zero on the calling thread for the life of the scope; the
// thread's previous mode comes back at its end, so numpy code that runs later on the same
// thread still sees subnormals. Every soxr run sits inside one.
class DenormalScope {
 public:
  DenormalScope();
  ~DenormalScope();
  DenormalScope(const DenormalScope&) = delete;
  DenormalScope& operator=(const DenormalScope&) = delete;

 private:
  unsigned saved_;
};

// A streaming resampler owned by the caller (soxr_delete). Throws "tavrin/soxr: ...".
soxr_t create_soxr_f32(double in_rate, double out_rate, unsigned channels, unsigned recipe);

// Resamples all in_frames frames of `in` into `out` (room for out_cap_frames) and returns
// the frames written. Short inputs go through one soxr call, long ones in pieces. Runs with
// denormals flushed and leaves the thread's mode as it found it.
size_t oneshot_soxr_f32(const float* in, size_t in_frames, float* out, size_t out_cap_frames,
                        double in_rate, double out_rate, unsigned channels, unsigned recipe);

}  // namespace tavrin::audio
