#include "audio/level.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/threadpool.h"
#include "dsp/simd.h"

namespace tavrin::audio {

namespace {

// Squares summed in float per lane before widening: 512 per lane keeps the float error of a
// block far below the double total's.
constexpr int64_t kBlock = 8192;
// Fewest samples per thread of a split measurement.
constexpr int kSplitShift = 21;

}  // namespace

void level_kernel(const float* p, int64_t n, float* peak_out, double* sumsq_out) {
  using simd::v16f;
  float peak = 0.0f;
  double sum = 0.0;
  int64_t i = 0;
  if (n >= kBlock) {
    v16f mx = v16f::bcast(0.0f);
    for (; i + kBlock <= n; i += kBlock) {
      v16f acc = v16f::bcast(0.0f);
      for (int64_t j = i; j < i + kBlock; j += 16) {
        const v16f x = v16f::load(p + j);
        acc = v16f::fma(x, x, acc);
        mx = v16f::max(x.abs(), mx);
      }
      sum += acc.hsum();
    }
    peak = mx.hmax();
  }
  for (; i < n; ++i) {
    const double x = p[i];
    sum += x * x;
    peak = std::max(peak, std::fabs(p[i]));
  }
  *peak_out = peak;
  *sumsq_out = sum;
}

void measure_level(const float* p, int64_t n, double* peak_out, double* rms_out) {
  if (n <= 0) {
    *peak_out = 0.0;
    *rms_out = 0.0;
    return;
  }
  const int64_t S = std::min<int64_t>(max_parallelism(), n >> kSplitShift);
  float peak = 0.0f;
  double sum = 0.0;
  if (S <= 1) {
    level_kernel(p, n, &peak, &sum);
  } else {
    std::vector<float> peaks(size_t(S), 0.0f);
    std::vector<double> sums(size_t(S), 0.0);
    parallel_for(S, 1, [&](int64_t b, int64_t e) {
      for (int64_t s = b; s < e; ++s) {
        const int64_t lo = s * n / S, hi = (s + 1) * n / S;
        level_kernel(p + lo, hi - lo, &peaks[size_t(s)], &sums[size_t(s)]);
      }
    });
    for (int64_t s = 0; s < S; ++s) {
      peak = std::max(peak, peaks[size_t(s)]);
      sum += sums[size_t(s)];
    }
  }
  // Squares are never negative, so the sum is NaN exactly when a sample is; the running
  // maximum skips NaN lanes, so report it here rather than a finite peak over bad data.
  if (std::isnan(sum)) {
    *peak_out = *rms_out = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  *peak_out = peak;
  *rms_out = std::sqrt(sum / double(n));
}

}  // namespace tavrin::audio
