// soxr routines: one-shot and chunked paths agree with soxr's own one-shot call, the
// too-small-output failures, the error prefix, and the thread's flush modes.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_test_util.h"
#include "audio/resample_util.h"

namespace ta = tavrin::audio;
using audio_test::error_of;

namespace {

std::vector<float> tone(size_t frames, unsigned ch, double sr) {
  std::vector<float> v(frames * ch);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < ch; ++c)
      v[i * ch + c] = float(0.5 * std::sin(2 * M_PI * (220.0 * (c + 1)) * double(i) / sr));
  return v;
}

// soxr's own one-shot conversion, the reference.
std::vector<float> reference(const std::vector<float>& in, unsigned ch, double a, double b) {
  const size_t frames = in.size() / ch;
  std::vector<float> out((size_t(double(frames) * b / a) + 64) * ch);
  size_t idone = 0, odone = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  EXPECT_EQ(soxr_oneshot(a, b, ch, in.data(), frames, &idone, out.data(), out.size() / ch,
                         &odone, &io, &q, nullptr),
            nullptr);
  out.resize(odone * ch);
  return out;
}

}  // namespace

TEST(Soxr, OneShotAndChunkedMatchSoxr) {
  struct Row {
    double in_rate, out_rate;
    size_t frames;
    unsigned ch;
  };
  // div_len is 44100 for 44100 -> 48000 and 288000 for 48000 -> 8000.
  const Row rows[] = {{44100, 48000, 44100, 2},  {44100, 48000, 44101, 2},
                      {44100, 48000, 150000, 1}, {48000, 8000, 300000, 1},
                      {8000, 44100, 999, 3},     {22050, 22050, 5000, 2}};
  for (const auto& r : rows) {
    const std::vector<float> in = tone(r.frames, r.ch, r.in_rate);
    const std::vector<float> ref = reference(in, r.ch, r.in_rate, r.out_rate);
    std::vector<float> out(ref.size() + 64 * r.ch);
    const size_t got = ta::oneshot_soxr_f32(in.data(), r.frames, out.data(), out.size() / r.ch,
                                            r.in_rate, r.out_rate, r.ch, SOXR_HQ);
    ASSERT_EQ(got * r.ch, ref.size()) << r.frames;
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, double(std::fabs(out[i] - ref[i])));
    EXPECT_LT(worst, 1e-6) << r.in_rate << "->" << r.out_rate << " frames " << r.frames;
  }
}

TEST(Soxr, OutputTooSmall) {
  const std::vector<float> in = tone(44100, 1, 44100);
  std::vector<float> out(100);
  const std::string oneshot = error_of([&] {
    ta::oneshot_soxr_f32(in.data(), 44100, out.data(), 100, 44100, 48000, 1, SOXR_HQ);
  });
  EXPECT_EQ(oneshot.rfind("tavrin/soxr: resample consumed ", 0), 0u) << oneshot;
  EXPECT_NE(oneshot.find(" of 44100 frames (output buffer too small)"), std::string::npos);
  const std::vector<float> longer = tone(100000, 1, 44100);
  const std::string chunked = error_of([&] {
    ta::oneshot_soxr_f32(longer.data(), 100000, out.data(), 100, 44100, 48000, 1, SOXR_HQ);
  });
  EXPECT_EQ(chunked, "tavrin/soxr: output buffer too small");
}

TEST(Soxr, CreateReportsSoxrErrors) {
  const std::string e = error_of([] { ta::create_soxr_f32(-1.0, 48000, 1, SOXR_HQ); });
  EXPECT_EQ(e.rfind("tavrin/soxr: ", 0), 0u) << e;
  EXPECT_GT(e.size(), std::string("tavrin/soxr: ").size());
  soxr_t s = ta::create_soxr_f32(44100, 48000, 2, SOXR_LQ);
  ASSERT_NE(s, nullptr);
  soxr_delete(s);
}

// The thread's flush modes come back as they were, on success and on failure alike.
TEST(Soxr, OneShotRestoresFlushModes) {
  std::thread([] {
    const std::vector<float> in = tone(1000, 1, 8000);
    std::vector<float> out(4000);
    for (unsigned mode : {0u, 0x8000u, 0x8040u}) {
      _mm_setcsr((_mm_getcsr() & ~0x8040u) | mode);
      ta::oneshot_soxr_f32(in.data(), 1000, out.data(), 4000, 8000, 16000, 1, SOXR_HQ);
      EXPECT_EQ(_mm_getcsr() & 0x8040u, mode);
      EXPECT_NE(error_of([&] {
        ta::oneshot_soxr_f32(in.data(), 1000, out.data(), 10, 8000, 16000, 1, SOXR_HQ);
      }), "");
      EXPECT_EQ(_mm_getcsr() & 0x8040u, mode);
    }
    _mm_setcsr(_mm_getcsr() & ~0x8040u);
  }).join();
}
