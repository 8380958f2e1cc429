// Peak and RMS level of a run of float samples.
#pragma once
#include <cstdint>

namespace tavrin::audio {

// Peak magnitude and sum of squares of n samples: 16 float lanes per step, each 8192-sample
// block's squares summed in float and then added to the double total.
void level_kernel(const float* p, int64_t n, float* peak_out, double* sumsq_out);

// Peak magnitude and RMS of n samples (both 0 when n <= 0); inputs of at least 2^22 samples
// are split over the runtime pool, one contiguous chunk per thread. Any NaN sample makes both
// results NaN.
void measure_level(const float* p, int64_t n, double* peak_out, double* rms_out);

}  // namespace tavrin::audio
