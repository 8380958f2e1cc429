// Peak and RMS: the block kernel at lengths around its vector and block widths against
// double references, and the threaded split against a serial run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "audio/level.h"
#include "core/threadpool.h"

namespace ta = tavrin::audio;

namespace {

std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Restores the runtime's thread setting when a test ends.
struct Threads {
  int saved = tavrin::get_num_threads();
  explicit Threads(int n) { tavrin::set_num_threads(n); }
  ~Threads() { tavrin::set_num_threads(saved); }
};

}  // namespace

TEST(Level, KernelMatchesDoubleReferenceAtEveryTail) {
  for (int64_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 8191, 8192, 8193, 16385, 40000}) {
    std::vector<float> x = noise(size_t(n), unsigned(n));
    // The loudest sample sits at the end, so the tail loop must see it.
    if (n > 0) x.back() = -1.5f;
    float peak = -1.0f;
    double sum = -1.0;
    ta::level_kernel(x.data(), n, &peak, &sum);
    double ref = 0.0;
    float ref_peak = 0.0f;
    for (float v : x) {
      ref += double(v) * v;
      ref_peak = std::max(ref_peak, std::fabs(v));
    }
    EXPECT_EQ(peak, ref_peak) << n;
    EXPECT_NEAR(sum, ref, 1e-6 * ref + 1e-300) << n;
  }
}

TEST(Level, PeakInsideFullBlocksAndSmallValues) {
  std::vector<float> x(8193, 0.25f);
  x[4000] = -0.75f;  // inside the first vector block
  float peak;
  double sum;
  ta::level_kernel(x.data(), int64_t(x.size()), &peak, &sum);
  EXPECT_EQ(peak, 0.75f);
  double p, r;
  const float three[] = {0.5f, -1.0f, 0.25f};
  ta::measure_level(three, 3, &p, &r);
  EXPECT_EQ(p, 1.0);
  EXPECT_DOUBLE_EQ(r, std::sqrt(1.3125 / 3));
  ta::measure_level(three, 0, &p, &r);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(r, 0.0);
}

TEST(Level, ThreadedSplitEqualsSerialRun) {
  // 10,000,000 samples give 4 chunks of at least 2^21 on 4 or more threads.
  const std::vector<float> x = noise(10'000'000, 7);
  double sp, sr, pp, pr;
  {
    Threads one(1);
    ta::measure_level(x.data(), int64_t(x.size()), &sp, &sr);
  }
  {
    Threads four(4);
    ta::measure_level(x.data(), int64_t(x.size()), &pp, &pr);
  }
  EXPECT_EQ(pp, sp);
  EXPECT_NEAR(pr, sr, 1e-7 * sr);
  double ref = 0.0;
  for (float v : x) ref += double(v) * v;
  EXPECT_NEAR(pr, std::sqrt(ref / double(x.size())), 1e-7 * pr);
}

TEST(Level, NonFiniteSamples) {
  std::vector<float> x(20000, 0.5f);
  double p, r;
  for (size_t at : {size_t(5), size_t(19999)}) {  // in a vector block, in the tail
    std::vector<float> y = x;
    y[at] = std::numeric_limits<float>::quiet_NaN();
    ta::measure_level(y.data(), int64_t(y.size()), &p, &r);
    EXPECT_TRUE(std::isnan(p) && std::isnan(r)) << at;
    y[at] = -std::numeric_limits<float>::infinity();
    ta::measure_level(y.data(), int64_t(y.size()), &p, &r);
    EXPECT_TRUE(std::isinf(p) && std::isinf(r)) << at;
  }
}
