// K-weighting, segment energies and gating internals. Whole-signal EBU cases and the
// comparison with an independent meter live in the Python tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "audio/loudness.h"

namespace ta = tavrin::audio;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<float> noise(size_t n, unsigned seed, float amp) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, amp);
  std::vector<float> v(n);
  for (auto& x : v) x = g(rng);
  return v;
}

std::vector<float> sine(int64_t frames, int channels, int sr, double amp) {
  std::vector<float> v(size_t(frames) * size_t(channels));
  for (int c = 0; c < channels; ++c)
    for (int64_t i = 0; i < frames; ++i)
      v[size_t(c) * size_t(frames) + size_t(i)] =
          float(amp * std::sin(2 * M_PI * 1000.0 * double(i) / sr));
  return v;
}

}  // namespace

TEST(KWeighting, LowestRateKeepsTheShelfBelowNyquist) {
  // The shelf's corner is about 1682 Hz: from 3364 Hz on it lies below Nyquist and the
  // filter is stable (poles inside the unit circle); one hertz less it is not.
  EXPECT_EQ(ta::k_weight_min_rate(), 3364);
  for (int sr : {3364, 4000, 8000, 48000}) {
    for (const ta::Biquad& f : {ta::k_weight_shelf(sr), ta::k_weight_highpass(sr)}) {
      EXPECT_LT(std::abs(f.a2), 1.0) << sr;
      EXPECT_LT(std::abs(f.a1), 1.0 + f.a2) << sr;
    }
  }
  const ta::Biquad below = ta::k_weight_shelf(3363);
  EXPECT_FALSE(std::abs(below.a2) < 1.0 && std::abs(below.a1) < 1.0 + below.a2);
}

TEST(KWeighting, MatchesPublishedCoefficientsAt48k) {
  // The 48 kHz coefficients printed in ITU-R BS.1770.
  const ta::Biquad s = ta::k_weight_shelf(48000), h = ta::k_weight_highpass(48000);
  EXPECT_NEAR(s.b0, 1.53512485958697, 1e-10);
  EXPECT_NEAR(s.b1, -2.69169618940638, 1e-10);
  EXPECT_NEAR(s.b2, 1.19839281085285, 1e-10);
  EXPECT_NEAR(s.a1, -1.69065929318241, 1e-10);
  EXPECT_NEAR(s.a2, 0.73248077421585, 1e-10);
  EXPECT_EQ(h.b0, 1.0);
  EXPECT_EQ(h.b1, -2.0);
  EXPECT_EQ(h.b2, 1.0);
  EXPECT_NEAR(h.a1, -1.99004745483398, 1e-10);
  EXPECT_NEAR(h.a2, 0.99007225036621, 1e-10);
}

TEST(KWeighting, BiquadIsTheDifferenceEquation) {
  const ta::Biquad f{0.3, -0.2, 0.1, -0.5, 0.25};
  const std::vector<float> src = noise(500, 1, 1.0f);
  std::vector<double> x(src.begin(), src.end());
  ta::biquad_inplace(x, f);
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t n = 0; n < src.size(); ++n) {
    const double y = f.b0 * src[n] + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
    ASSERT_NEAR(x[n], y, 1e-12) << n;
    x2 = x1;
    x1 = src[n];
    y2 = y1;
    y1 = y;
  }
}

// Every channel count takes the multi-lane filter path: its segment energies must equal the
// plain per-channel filtering (shelf, then high-pass, then sums of squares).
TEST(KSegments, EqualPerChannelFiltering) {
  const int sr = 8000;
  const int64_t frames = 8000 + 123;  // a trailing partial segment
  for (int ch = 1; ch <= 6; ++ch) {
    const std::vector<float> x = noise(size_t(frames) * size_t(ch), unsigned(ch), 0.3f);
    const ta::KSegments ks = ta::k_segments(x.data(), frames, ch, sr);
    ASSERT_EQ(ks.hop, 800);
    ASSERT_EQ(ks.n_segs, 10);
    ASSERT_EQ(ks.seg.size(), size_t(ch));
    for (int c = 0; c < ch; ++c) {
      const double g = ks.G[size_t(c)];
      const double want_g = ch == 5 && c >= 3 ? 1.41 : ch == 6 && c == 3 ? 0.0 : ch == 6 && c > 3 ? 1.41 : 1.0;
      EXPECT_EQ(g, want_g) << ch << " " << c;
      std::vector<double> y(x.begin() + c * frames, x.begin() + (c + 1) * frames);
      ta::biquad_inplace(y, ta::k_weight_shelf(sr));
      ta::biquad_inplace(y, ta::k_weight_highpass(sr));
      for (int64_t s = 0; s < ks.n_segs; ++s) {
        double e = 0.0;
        for (int64_t i = s * ks.hop; i < (s + 1) * ks.hop; ++i) e += y[size_t(i)] * y[size_t(i)];
        // The LFE of a 5.1 layout carries weight 0 and is not measured at all.
        const double want = g == 0.0 ? 0.0 : e;
        ASSERT_NEAR(ks.seg[size_t(c)][size_t(s)], want, 1e-12 * e) << ch << " " << c << " " << s;
      }
    }
  }
}

TEST(KSegments, HopRoundsHalfAwayFromZero) {
  const std::vector<float> x(100, 0.5f);
  const std::pair<int, int64_t> rows[] = {{44100, 4410}, {5, 1}, {15, 2}, {4, 0}, {3, 0}, {25, 3}};
  for (const auto& [sr, hop] : rows) {
    const ta::KSegments ks = ta::k_segments(x.data(), 100, 1, sr);
    EXPECT_EQ(ks.hop, hop) << sr;
    if (hop == 0) {
      EXPECT_EQ(ks.n_segs, 0);
      EXPECT_TRUE(ks.seg.empty());
      EXPECT_EQ(ta::integrated_lufs(x.data(), 100, 1, sr), -kInf);
      EXPECT_EQ(ta::loudness_range(x.data(), 100, 1, sr), 0.0);
    } else {
      EXPECT_EQ(ks.n_segs, 100 / hop) << sr;
    }
  }
}

TEST(Gating, BlocksAndGates) {
  ta::KSegments ks;
  ks.hop = 10;
  ks.n_segs = 6;
  ks.G = {1.0, 1.41};
  ks.seg = {{1, 2, 3, 4, 5, 0}, {0, 0, 0, 0, 1, 0}};
  std::vector<double> P;
  const std::vector<double> L = ta::block_loudness(ks, 4, &P);
  ASSERT_EQ(L.size(), 3u);
  EXPECT_DOUBLE_EQ(P[0], 10.0 / 40);
  EXPECT_DOUBLE_EQ(P[1], (14.0 + 1.41) / 40);
  EXPECT_DOUBLE_EQ(P[2], (12.0 + 1.41) / 40);
  EXPECT_DOUBLE_EQ(L[0], -0.691 + 10 * std::log10(0.25));
  ks.seg = {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
  const std::vector<double> Z = ta::block_loudness(ks, 4, &P);
  for (double l : Z) EXPECT_EQ(l, std::numeric_limits<double>::lowest());

  // Strictly above the gate; -inf when nothing is.
  const std::vector<double> l = {-80, -30, -20, -20}, p = {1, 2, 4, 6};
  EXPECT_DOUBLE_EQ(ta::gated_loudness(l, p, -30), -0.691 + 10 * std::log10(5.0));
  EXPECT_DOUBLE_EQ(ta::gated_loudness(l, p, -70), -0.691 + 10 * std::log10(4.0));
  EXPECT_EQ(ta::gated_loudness(l, p, -20), -kInf);
}

TEST(Integrated, SineLevelsAndGates) {
  const int sr = 48000;
  const int64_t n = 3 * sr;
  // Full-scale 1 kHz sine: -3.0 LUFS in one channel, 0.0 in two.
  EXPECT_NEAR(ta::integrated_lufs(sine(n, 1, sr, 1.0).data(), n, 1, sr), -3.01, 0.02);
  EXPECT_NEAR(ta::integrated_lufs(sine(n, 2, sr, 1.0).data(), n, 2, sr), 0.0, 0.02);
  // Silence and signals whose every block is below -70 LUFS.
  const std::vector<float> zero(size_t(n) * 2, 0.0f);
  EXPECT_EQ(ta::integrated_lufs(zero.data(), n, 2, sr), -kInf);
  EXPECT_EQ(ta::loudness_range(zero.data(), n, 2, sr), 0.0);
  EXPECT_EQ(ta::integrated_lufs(sine(n, 2, sr, std::pow(10.0, -75 / 20.0)).data(), n, 2, sr), -kInf);
  // Fewer than 4 segments: -inf; exactly 4: one block.
  const std::vector<float> s = sine(4 * 4410, 1, 44100, 1.0);
  EXPECT_EQ(ta::integrated_lufs(s.data(), 4 * 4410 - 1, 1, 44100), -kInf);
  EXPECT_NEAR(ta::integrated_lufs(s.data(), 4 * 4410, 1, 44100), -3.01, 0.05);
}

TEST(Integrated, ChannelWeights) {
  const int sr = 16000;
  const int64_t n = sr;
  const std::vector<float> tone = sine(n, 1, sr, 0.5);
  const double mono = ta::integrated_lufs(tone.data(), n, 1, sr);
  for (int ch : {5, 6}) {
    for (int c = 0; c < ch; ++c) {
      std::vector<float> x(size_t(n) * size_t(ch), 0.0f);
      std::copy(tone.begin(), tone.end(), x.begin() + c * n);
      const double got = ta::integrated_lufs(x.data(), n, ch, sr);
      const bool lfe = ch == 6 && c == 3;
      const bool surround = (ch == 5 && c >= 3) || (ch == 6 && c >= 4);
      if (lfe)
        EXPECT_EQ(got, -kInf);
      else
        EXPECT_NEAR(got, mono + (surround ? 10 * std::log10(1.41) : 0.0), 1e-9) << ch << c;
    }
  }
}

TEST(Range, ShortTermBlocksAndPercentiles) {
  const int sr = 44100;
  // 30 segments make one short-term block: no spread.
  const std::vector<float> s = sine(31 * 4410, 1, sr, 0.5);
  EXPECT_EQ(ta::loudness_range(s.data(), 30 * 4410 - 1, 1, sr), 0.0);
  EXPECT_EQ(ta::loudness_range(s.data(), 30 * 4410, 1, sr), 0.0);
  // A steady tone has no range beyond the filter's start-up.
  EXPECT_NEAR(ta::loudness_range(s.data(), 31 * 4410, 1, sr), 0.0, 1e-3);
}

TEST(NonFinite, PoisonedSegmentsGiveNaN) {
  const int sr = 8000;
  std::vector<float> x = sine(4 * sr, 2, sr, 0.5);
  x[size_t(5 * sr)] = std::numeric_limits<float>::quiet_NaN();  // channel 1
  EXPECT_TRUE(std::isnan(ta::integrated_lufs(x.data(), 4 * sr, 2, sr)));
  EXPECT_TRUE(std::isnan(ta::loudness_range(x.data(), 4 * sr, 2, sr)));
}
