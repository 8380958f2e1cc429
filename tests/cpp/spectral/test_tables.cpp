// Windows, DCT matrix, parsers, frame grid and the dB logarithm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/db.h"
#include "cpu/framing.h"
#include "cpu/types.h"
#include "dsp/dct.h"
#include "dsp/window.h"
#include "error_of.h"

namespace tc = tavrin::cpu;

TEST(Window, NamedValuesArePeriodic) {
  struct Case {
    tc::Window kind;
    std::vector<double> want;
  } cases[] = {
      {tc::Window::Hann, {0, 0.5, 1, 0.5}},
      {tc::Window::Hamming, {0.08, 0.54, 1.0, 0.54}},
      {tc::Window::Blackman, {0.42 - 0.5 + 0.08, 0.42 - 0.08, 0.42 + 0.5 + 0.08, 0.42 - 0.08}},
      {tc::Window::Bartlett, {0, 0.5, 1, 0.5}},
      {tc::Window::Boxcar, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const auto w = tc::make_window<double>(tc::WindowSpec(c.kind), 4, 4);
    ASSERT_EQ(w.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(w[i], c.want[i], 1e-15) << static_cast<int>(c.kind);
  }
}

TEST(Window, CentredInNfftAndFloatIsRoundedDouble) {
  const auto w = tc::make_window<double>(tc::WindowSpec(tc::Window::Hann), 5, 8);
  EXPECT_EQ(w[0], 0.0);
  EXPECT_EQ(w[6], 0.0);
  EXPECT_EQ(w[7], 0.0);
  EXPECT_NEAR(w[1 + 2], 0.5 - 0.5 * std::cos(2 * 2 * M_PI / 5), 1e-15);
  const auto wf = tc::make_window<float>(tc::WindowSpec(tc::Window::Nuttall), 37, 37);
  const auto wd = tc::make_window<double>(tc::WindowSpec(tc::Window::Nuttall), 37, 37);
  for (int i = 0; i < 37; ++i) EXPECT_EQ(wf[i], static_cast<float>(wd[i]));
}

TEST(Window, CustomArrayCopiedAtOffsetAndEmptyMeansHann) {
  const auto w = tc::make_window<float>(tc::WindowSpec(std::vector<double>{0.1, 0.2, 0.3}), 3, 6);
  const std::vector<float> want = {0, 0.1f, 0.2f, 0.3f, 0, 0};
  EXPECT_EQ(w, want);
  const auto h = tc::make_window<double>(tc::WindowSpec(std::vector<double>{}), 4, 4);
  EXPECT_NEAR(h[2], 1.0, 1e-15);
}

TEST(Window, Errors) {
  const tc::WindowSpec hann;
  EXPECT_EQ(error_of([&] { tc::make_window<double>(hann, 0, 0); }),
            "win_length must be in [1, n_fft], got 0");
  EXPECT_EQ(error_of([&] { tc::make_window<double>(hann, 9, 8); }),
            "win_length must be in [1, n_fft], got 9");
  EXPECT_EQ(error_of([&] {
              tc::make_window<double>(tc::WindowSpec(std::vector<double>(400, 1.0)), 512, 512);
            }),
            "window array must have win_length (512) samples, got 400");
  EXPECT_EQ(tc::parse_window("rect"), tc::Window::Boxcar);
  EXPECT_EQ(tc::parse_window("blackmanharris"), tc::Window::BlackmanHarris);
  EXPECT_EQ(error_of([] { tc::parse_window("Hann"); }),
            "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', "
            "'bartlett', 'boxcar') or a float array; got 'Hann'");
}

TEST(Dct, OrthonormalAndLiftered) {
  const auto d = tavrin::dct_rows<double>(2, 2, 0.0);
  const double r = std::sqrt(0.5);
  EXPECT_NEAR(d[0], r, 1e-15);
  EXPECT_NEAR(d[1], r, 1e-15);
  EXPECT_NEAR(d[2], r, 1e-15);
  EXPECT_NEAR(d[3], -r, 1e-15);
  // Square form is orthogonal.
  const int n = 13;
  const auto q = tavrin::dct_rows<double>(n, n, 0.0);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      double s = 0;
      for (int m = 0; m < n; ++m) s += q[a * n + m] * q[b * n + m];
      EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-13);
    }
  const auto l = tavrin::dct_rows<double>(22, n, 22.0);
  const auto u = tavrin::dct_rows<double>(22, n, 0.0);
  EXPECT_NEAR(l[0] / u[0], 1 + 11 * std::sin(M_PI / 22), 1e-13);
  EXPECT_NEAR(l[21 * n + 3] / u[21 * n + 3], 1.0, 1e-12);
  EXPECT_TRUE(tavrin::dct_rows<float>(0, 5, 0).empty());
  EXPECT_TRUE(tavrin::dct_rows<float>(5, 0, 0).empty());
  EXPECT_THROW(tavrin::dct_rows<float>(-1, 5, 0), std::length_error);
}

TEST(Parsers, ExactLowerCaseNames) {
  EXPECT_EQ(tc::parse_output("db"), tc::Output::DB);
  EXPECT_EQ(tc::parse_pad_mode("reflect"), tc::PadMode::Reflect);
  EXPECT_EQ(error_of([] { tc::parse_output("DB"); }),
            "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'DB'");
  EXPECT_EQ(error_of([] { tc::parse_output(" db"); }),
            "output must be one of ('complex', 'magnitude', 'power', 'db'); got ' db'");
  EXPECT_EQ(error_of([] { tc::parse_pad_mode("edge"); }),
            "pad_mode must be 'constant' or 'reflect'; got 'edge'");
}

TEST(Framing, FrameCounts) {
  struct Case {
    int64_t n;
    int n_fft, hop;
    bool center;
    int64_t nf;
  } cases[] = {{10, 4, 2, true, 6},       {10, 5, 2, true, 5},       {4, 4, 1, false, 1},
               {10, 4, 3, false, 3},      {16000, 512, 128, true, 126},
               {16000, 511, 128, true, 125}, {16000, 512, 128, false, 122}, {0, 4, 2, true, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(tc::stft_frame_count(c.n, c.n_fft, c.hop, c.center), c.nf) << c.n << " " << c.n_fft;
  EXPECT_EQ(error_of([] { tc::stft_frame_count(3, 4, 1, false); }),
            "input of 3 samples is shorter than n_fft with center=False");
  EXPECT_EQ(error_of([] { tc::stft_frame_count(100, 4, 0, true); }),
            "hop_length must be at least 1, got 0");
  EXPECT_EQ(error_of([] { tc::stft_frame_count(100, 4, -3, false); }),
            "hop_length must be at least 1, got -3");
}

TEST(Framing, ReflectIndexAndLoadFrame) {
  std::vector<int64_t> got;
  for (int64_t i = -2; i <= 4; ++i) got.push_back(tc::reflect_index(i, 3));
  EXPECT_EQ(got, (std::vector<int64_t>{2, 1, 0, 1, 2, 1, 0}));
  for (int64_t i = -5; i <= 5; ++i) {
    EXPECT_EQ(tc::reflect_index(i, 1), 0);
    EXPECT_EQ(tc::reflect_index(i, 2), (i % 2 + 2) % 2);
  }
  const std::vector<double> y = {1, 2, 3}, win = {1, 10, 100, 1000, 10000};
  std::vector<double> out(5);
  tc::load_frame(y.data(), 3, -2, win.data(), 5, tc::PadMode::Reflect, out.data());
  EXPECT_EQ(out, (std::vector<double>{3, 20, 100, 2000, 30000}));
  tc::load_frame(y.data(), 3, -2, win.data(), 5, tc::PadMode::Constant, out.data());
  EXPECT_EQ(out, (std::vector<double>{0, 0, 100, 2000, 30000}));
  // Every start against reflect_index, from frames inside the signal through one mirror on
  // either side to several, on signals shorter and longer than the frame.
  for (int64_t len : {1, 2, 3, 7, 20}) {
    std::vector<double> sig(len), w(9), want(9), got(9);
    for (int64_t i = 0; i < len; ++i) sig[i] = 1.0 + i;
    for (int j = 0; j < 9; ++j) w[j] = std::ldexp(1.0, j);
    for (int64_t start = -30; start <= 30; ++start) {
      for (int j = 0; j < 9; ++j) want[j] = sig[tc::reflect_index(start + j, len)] * w[j];
      tc::load_frame(sig.data(), len, start, w.data(), 9, tc::PadMode::Reflect, got.data());
      EXPECT_EQ(got, want) << "n " << len << " start " << start;
    }
  }
  // An empty signal pads with zeros under either mode and reads nothing.
  for (auto pm : {tc::PadMode::Reflect, tc::PadMode::Constant}) {
    tc::load_frame<double>(nullptr, 0, -2, win.data(), 5, pm, out.data());
    EXPECT_EQ(out, std::vector<double>(5, 0.0));
  }
}

TEST(Framing, FrameRangeMatchesDefinition) {
  for (int n_fft : {1, 4, 5}) {
    for (int hop : {1, 2, 3, 7}) {
      const int64_t nf = 6;
      for (int64_t p = 0; p < hop * (nf - 1) + n_fft + 3; ++p) {
        const auto [t0, t1] = tc::frame_range(p, n_fft, hop, nf);
        for (int64_t t = 0; t < nf; ++t) {
          const bool covers = t * hop <= p && p < t * hop + n_fft;
          EXPECT_EQ(covers, t >= t0 && t <= t1) << n_fft << " " << hop << " " << p << " " << t;
        }
      }
    }
  }
}

TEST(Framing, PackRfftAdjoint) {
  const double gre[3] = {1, 2, 3}, gim[3] = {4, 5, 6};
  double hre[3], him[3];
  tc::pack_rfft_adjoint(gre, gim, 3, 5, hre, him);  // odd: both upper bins interior
  EXPECT_EQ(std::vector<double>(hre, hre + 3), (std::vector<double>{1, 1, 1.5}));
  EXPECT_EQ(std::vector<double>(him, him + 3), (std::vector<double>{0, 2.5, 3}));
  tc::pack_rfft_adjoint(gre, gim, 3, 4, hre, him);  // even: Nyquist kept whole, real
  EXPECT_EQ(std::vector<double>(hre, hre + 3), (std::vector<double>{1, 1, 3}));
  EXPECT_EQ(std::vector<double>(him, him + 3), (std::vector<double>{0, 2.5, 0}));
  tc::pack_rfft_adjoint(gre, gim, 1, 1, hre, him);
  EXPECT_EQ(hre[0], 1);
  EXPECT_EQ(him[0], 0);
}

TEST(Db, DoubleIsLibraryLog10) {
  std::vector<double> x = {1e-10, 1.0, 123.5, 0.0};
  tc::log10_inplace(x.data(), 4);
  EXPECT_EQ(x[0], std::log10(1e-10));
  EXPECT_EQ(x[2], std::log10(123.5));
  EXPECT_EQ(x[3], -std::numeric_limits<double>::infinity());
}

// Distance in units in the last place between a float and the exact (double) value.
static double ulp_error(float got, double exact) {
  const float r = static_cast<float>(exact);
  const float next = std::nextafter(r, std::numeric_limits<float>::infinity());
  const double ulp = static_cast<double>(next) - static_cast<double>(r);
  return std::abs(static_cast<double>(got) - exact) / ulp;
}

TEST(Db, FloatNormalsWithinOneUlpOfDouble) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> bits(0x00800000u, 0x7F7FFFFFu);
  std::vector<float> x(1 << 16);
  for (auto& v : x) {
    const uint32_t b = bits(rng);
    std::memcpy(&v, &b, 4);
  }
  // Values near 1 (where log10 is tiny) and exact powers of ten.
  for (int i = 0; i < 1000; ++i) x[i] = 1.0f + (i - 500) * 1e-4f;
  for (int i = 0; i < 30; ++i) x[1000 + i] = std::pow(10.0f, static_cast<float>(i - 15));
  std::vector<float> y = x;
  tc::log10_inplace(y.data(), static_cast<int>(y.size()));
  double worst = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double exact = std::log10(static_cast<double>(x[i]));
    if (exact == 0) {
      EXPECT_EQ(y[i], 0.0f);
      continue;
    }
    worst = std::max(worst, ulp_error(y[i], exact));
  }
  EXPECT_LE(worst, 1.0);
}

TEST(Db, FloatSpecialValuesMatchLibraryInEveryLane) {
  const float specials[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            1e-40f,
                            std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            -1.0f,
                            -std::numeric_limits<float>::infinity()};
  for (float s : specials) {
    for (int lane = 0; lane < 9; ++lane) {
      std::vector<float> x(9, 100.0f);
      x[lane] = s;
      tc::log10_inplace(x.data(), 9);
      const float want = std::log10(s);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(x[lane])) << s << " lane " << lane;
      } else {
        EXPECT_EQ(x[lane], want) << s << " lane " << lane;
      }
      for (int o = 0; o < 9; ++o) {
        if (o == lane) continue;
        EXPECT_EQ(x[o], 2.0f);
      }
    }
  }
}
