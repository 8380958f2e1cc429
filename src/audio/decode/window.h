// The window rule of every decoder: seconds to source frames. A window of m/sr seconds at
// a/sr holds frames [a, a + m) whatever the float rounding of m/sr. Non-finite and huge
// values saturate instead of reaching an integer conversion.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavrin::audio::detail {

// Larger than any real stream; keeps every sum below the int64 limit.
inline constexpr int64_t kHugeFrames = int64_t{1} << 60;

// The window of a decode in source frames.
struct Window {
  int64_t start = 0;
  int64_t count = 0;
};

// llround(sr * offset_s) (half away from zero) for offsets above 0, else 0 (NaN included);
// at most `limit`.
inline int64_t start_frame(double offset_s, int samplerate, int64_t limit) {
  if (!(offset_s > 0) || limit <= 0) return 0;
  const double v = static_cast<double>(samplerate) * offset_s;
  if (!(v < static_cast<double>(limit))) return limit;
  const int64_t s = std::llround(v);
  return s < limit ? s : limit;
}

// llround(sr * duration_s) for a duration of 0 or more, else total - start; an infinite
// duration gives kHugeFrames.
inline int64_t duration_frames(double duration_s, int samplerate, int64_t total, int64_t start) {
  if (!(duration_s >= 0)) return total - start;
  const double v = static_cast<double>(samplerate) * duration_s;
  if (!(v < static_cast<double>(kHugeFrames))) return kHugeFrames;
  return std::llround(v);
}

// start = start_frame clamped to the stream; count to the end, or llround(sr * duration_s)
// when that is shorter and the duration is 0 or more (NaN and negative mean to the end).
inline Window resolve(double offset_s, double duration_s, int samplerate, int64_t total) {
  if (total < 0) total = 0;
  Window w;
  w.start = start_frame(offset_s, samplerate, total);
  w.count = total - w.start;
  if (duration_s >= 0)
    w.count = std::min(w.count, duration_frames(duration_s, samplerate, total, w.start));
  if (w.count < 0) w.count = 0;
  return w;
}

}  // namespace tavrin::audio::detail
