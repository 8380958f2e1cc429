// Half-band decimation against its direct sum across block edges, its transpose, and the
// plan guards of the constant-Q operators.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu/ops/conv.h"
#include "cpu/ops/cqt.h"
#include "error_of.h"
#include "noise.h"

namespace tc = tavrin::cpu;

namespace {

// Lengths around the decimation block (2048 outputs) and the tap reach (32 samples).
const int64_t kLengths[] = {1, 2, 3, 5, 33, 64, 65, 4095, 4096, 4097, 4200};

}  // namespace

TEST(HalfBand, DecimationIsTheDirectSumOfCentreAndOddTaps) {
  const auto taps = noise(65, 1);  // even taps other than the centre must not count
  for (int64_t n : kLengths) {
    const int64_t rows = 2, on = (n + 1) / 2;
    const auto x = noise(rows * n, 2);
    std::vector<double> y(rows * on, -1.0);
    tc::hb_decimate(x.data(), rows, n, taps, y.data());
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t j = 0; j < on; ++j) {
        double want = taps[32] * x[r * n + 2 * j];
        for (int t = 1; t < 65; t += 2) {
          const int64_t i = 2 * j + t - 32;
          if (i >= 0 && i < n) want += taps[t] * x[r * n + i];
        }
        EXPECT_NEAR(y[r * on + j], want, 1e-12 * (1 + std::abs(want))) << n << " " << j;
      }
  }
  // One sample: only the centre tap; two samples: the centre and tap 33.
  const std::vector<double> x2 = {3.0, 5.0};
  double y1 = 0;
  tc::hb_decimate(x2.data(), 1, 2, taps, &y1);
  EXPECT_DOUBLE_EQ(y1, std::fma(taps[33], 5.0, taps[32] * 3.0));
  tc::hb_decimate(x2.data(), 1, 1, taps, &y1);
  EXPECT_DOUBLE_EQ(y1, taps[32] * 3.0);
}

TEST(HalfBand, AdjointIsTheTranspose) {
  const auto taps = noise(65, 3);
  for (int64_t n : kLengths) {
    const int64_t rows = 3, on = (n + 1) / 2;
    const auto x = noise(rows * n, 4), g = noise(rows * on, 5);
    std::vector<double> y(rows * on), gx(rows * n, 7.0);
    tc::hb_decimate(x.data(), rows, n, taps, y.data());
    tc::hb_decimate_adj(g.data(), rows, n, taps, gx.data());
    double lhs = 0, rhs = 0;
    for (size_t i = 0; i < y.size(); ++i) lhs += y[i] * g[i];
    for (size_t i = 0; i < x.size(); ++i) rhs += x[i] * gx[i];
    EXPECT_NEAR(lhs, rhs, 1e-12 * (1 + std::abs(lhs))) << n;
  }
}

TEST(CqtPlan, GuardsRejectPlansBeforeAnythingRuns) {
  const std::vector<double> k(2 * 33, 1.0);
  auto oct = [&](int level, int hop, int n_fft, int row_lo, int rows) {
    return std::vector<tc::CqtOctaveHost>{{level, hop, n_fft, row_lo, rows, k.data(), k.data()}};
  };
  auto check = [](int64_t L, int n_levels, const std::vector<tc::CqtOctaveHost>& o, int n_bins,
                  int64_t nf, bool fwd) {
    return error_of([&] { tc::check_cqt_plan(L, n_levels, o, n_bins, nf, fwd); });
  };
  EXPECT_EQ(check(100, 1, oct(0, 8, 64, 0, 2), 2, 13, true), "(no error)");
  EXPECT_EQ(check(100, 0, {}, 2, 1, true), "n_levels must be at least 1, got 0");
  EXPECT_EQ(check(100, 1, oct(1, 8, 64, 0, 2), 2, 1, true),
            "octaves[0]: level 1 is outside [0, n_levels) = [0, 1)");
  EXPECT_EQ(check(100, 1, oct(0, 8, 64, 1, 2), 2, 1, true),
            "octaves[0]: rows [1, 3) are outside [0, n_bins) = [0, 2)");
  EXPECT_EQ(check(100, 1, oct(0, 8, 64, 0, 2), 2, 14, true),
            "frames = 14 exceeds the 13 frames of octaves[0] (level 0, hop 8, n_fft 64)");
  EXPECT_EQ(check(100, 1, oct(0, 8, 64, 0, 2), 2, -1, false),
            "frames must be non-negative, got -1");
  // Level lengths 5, 3, 2, 1: an odd n_fft of 3 frames a 1-sample level once with hop 1.
  EXPECT_EQ(check(5, 4, oct(3, 1, 3, 0, 2), 2, 1, true), "(no error)");
  EXPECT_EQ(check(0, 1, oct(0, 1, 3, 0, 2), 2, 1, true),
            "input of 2 samples is shorter than n_fft with center=False");
  // A huge level count never sizes tables by it; only levels a signal can reach are read.
  EXPECT_EQ(check(100, 2000000000, oct(63, 1, 2, 0, 2), 2, 2, true), "(no error)");
  EXPECT_EQ(check(100, 2000000000, oct(1999999999, 1, 2, 0, 2), 2, 2, true),
            "octaves[0]: level 1999999999 is deeper than 63 halvings of the signal");
}

TEST(Conv, SmallCasesAndEmptyBatches) {
  const std::vector<double> a = {1, 2, 3}, b = {1, 1};
  std::vector<double> y(4);
  tc::conv_forward(a.data(), b.data(), 1, 1, 3, 2, 4, 0, 4, y.data());
  const double want[] = {1, 3, 5, 3};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(y[k], want[k], 1e-14);
  std::vector<double> out(5, 9.0);
  tc::conv_bwd_forward<double>(nullptr, b.data(), 0, 1, 3, 2, 8, 0, 0, 5, true, out.data());
  for (double v : out) EXPECT_EQ(v, 0.0);
}

namespace {

// Octave (level, hop, n_fft, row_lo, rows) with noise kernels; every other row keeps only a
// short span of bins, as sparse constant-Q kernels do.
struct OctaveSpec {
  int level, hop, n_fft, row_lo, rows;
};

std::vector<std::vector<double>> kernels(const std::vector<OctaveSpec>& spec) {
  std::vector<std::vector<double>> k;
  unsigned seed = 10;
  for (const OctaveSpec& s : spec) {
    const int half = s.n_fft / 2 + 1;
    auto re = noise(static_cast<size_t>(s.rows) * half, seed++);
    auto im = noise(static_cast<size_t>(s.rows) * half, seed++);
    for (int r = 1; r < s.rows; r += 2)
      for (int q = 0; q < half; ++q)
        if (q < r || q > r + 3) re[r * half + q] = im[r * half + q] = 0.0;
    k.push_back(std::move(re));
    k.push_back(std::move(im));
  }
  return k;
}

}  // namespace

// Sizes that used to wrap into a small buffer that the padding then overran, or that made an
// empty result walk every row or build a table per row: each call raises at once or returns.
TEST(ExtremeSizes, ConvolutionRefusesPaddedBuffersPastTheLimit) {
  const int64_t R = int64_t(1) << 40, nf = int64_t(1) << 24;  // R * nf wraps to 0
  std::vector<float> a(1), b(1), y(1);
  std::vector<std::complex<float>> ca(1), cb(1), cy(1);
  // Rows of no samples and an empty window: the operands are tiny, their padding is not.
  for (const int64_t Rb : {int64_t(1), R}) {
    EXPECT_THROW(tc::conv_forward(a.data(), b.data(), R, Rb, 0, 0, nf, 0, 0, y.data()),
                 std::length_error);
    EXPECT_THROW(tc::conv_cplx_forward(ca.data(), cb.data(), R, Rb, 0, 0, nf, 0, 0, cy.data()),
                 std::length_error);
    for (const bool sum_rows : {false, true}) {
      EXPECT_THROW(tc::conv_bwd_forward(a.data(), b.data(), R, Rb, 0, 0, nf, 0, 0, 0, sum_rows,
                                        y.data()),
                   std::length_error);
      EXPECT_THROW(tc::conv_cplx_bwd_forward(ca.data(), cb.data(), R, Rb, 0, 0, nf, 0, 0, 0,
                                             sum_rows, cy.data()),
                   std::length_error);
    }
  }
  // The second operand alone past the limit.
  EXPECT_THROW(tc::conv_bwd_forward(a.data(), b.data(), 1, R, 0, 0, nf, 0, 0, 0, true, y.data()),
               std::length_error);
}

TEST(ExtremeSizes, EmptyConstantQAndChromaResultsReturnAtOnce) {
  const std::vector<double> taps(65, 0.0);
  const std::vector<double> re(6 * 33, 1.0), im(6 * 33, 0.0);
  const std::vector<tc::CqtOctaveHost> one{{0, 32, 64, 0, 6, re.data(), im.data()}};
  const std::vector<tc::CqtOctaveHost> none;
  const std::vector<int64_t> cls{0, 1, 2, 0, 1, 2};
  const int64_t huge = int64_t(1) << 40;  // rows of no samples
  double dummy = -1.0;
  // No frames: nothing to write, however many rows or constant-Q bins.
  tc::cqt_forward<double>(nullptr, huge, 0, 1, one, taps.data(), 6, 0, tc::Output::Power, 0.0,
                          &dummy);
  tc::cqt_forward<double>(nullptr, huge, 0, 1, none, taps.data(), 84, 0, tc::Output::Complex,
                          0.0, &dummy);
  tc::cqt_forward<float>(nullptr, 1, 0, 1, none, taps.data(), INT32_MAX, 0, tc::Output::DB, 0.0,
                         &dummy);
  tc::cqt_adjoint_forward<double>(nullptr, nullptr, huge, 0, 1, one, taps.data(), 6, 0,
                                  tc::Output::Power, 0.0, &dummy);
  tc::chroma_forward<double>(nullptr, huge, 0, 1, one, taps.data(), 6, 0, cls.data(), 3, &dummy);
  tc::chroma_backward<double>(nullptr, nullptr, huge, 0, 1, one, taps.data(), 6, 0, cls.data(),
                              3, &dummy);
  EXPECT_EQ(dummy, -1.0);
  // A gradient of no frames is zero, without a table of 2^31 - 1 rows.
  std::vector<double> x(10, 1.0), gx(10, -1.0);
  tc::cqt_adjoint_forward<double>(x.data(), nullptr, 1, 10, 1, none, taps.data(), INT32_MAX, 0,
                                  tc::Output::Power, 0.0, gx.data());
  EXPECT_EQ(gx, std::vector<double>(10, 0.0));
  // A negative bin count is named before the magnitudes are sized.
  std::vector<double> out(3, 0.0);
  EXPECT_EQ(error_of([&] {
              tc::chroma_forward<double>(x.data(), 1, 10, 1, none, taps.data(), -6, 1, cls.data(),
                                         3, out.data());
            }),
            "n_bins must be non-negative, got -6");
}

TEST(Cqt, ComplexAdjointIsExactForOverlappingPlans) {
  // Two octaves on level 0 overlapping rows 3..5, one on level 2 over rows 8..19 (more than one
  // vector of rows), an odd n_fft, and rows 6..7 that no octave covers.
  const std::vector<OctaveSpec> spec = {
      {0, 16, 32, 0, 6}, {2, 4, 15, 8, 12}, {0, 8, 24, 3, 3}};
  const auto k = kernels(spec);
  std::vector<tc::CqtOctaveHost> octs;
  for (size_t i = 0; i < spec.size(); ++i)
    octs.push_back({spec[i].level, spec[i].hop, spec[i].n_fft, spec[i].row_lo, spec[i].rows,
                    k[2 * i].data(), k[2 * i + 1].data()});
  const auto taps = noise(65, 9);
  const int64_t B = 2, L = 301, nf = 18;
  const int n_bins = 20;
  const auto x = noise(B * L, 11);
  std::vector<std::complex<double>> X(B * n_bins * nf, {7.0, 7.0});
  tc::cqt_forward<double>(x.data(), B, L, 3, octs, taps.data(), n_bins, nf, tc::Output::Complex,
                          0.0, X.data());
  for (int64_t b = 0; b < B; ++b)
    for (int r = 6; r < 8; ++r)
      for (int64_t t = 0; t < nf; ++t) EXPECT_EQ(X[(b * n_bins + r) * nf + t], 0.0);
  const auto gr = noise(2 * X.size(), 12);
  std::vector<std::complex<double>> g(X.size());
  for (size_t i = 0; i < g.size(); ++i) g[i] = {gr[2 * i], gr[2 * i + 1]};
  std::vector<double> gx(B * L, 5.0);
  tc::cqt_adjoint_forward<double>(x.data(), g.data(), B, L, 3, octs, taps.data(), n_bins, nf,
                                  tc::Output::Complex, 0.0, gx.data());
  double lhs = 0, rhs = 0;
  for (size_t i = 0; i < X.size(); ++i)
    lhs += X[i].real() * g[i].real() + X[i].imag() * g[i].imag();
  for (size_t i = 0; i < x.size(); ++i) rhs += x[i] * gx[i];
  EXPECT_NEAR(lhs, rhs, 1e-10 * std::abs(lhs));

  // Chroma of the same plan in float: every class in [0, 1], the gradient finite.
  const std::vector<float> xf(x.begin(), x.end());
  std::vector<int64_t> cls(n_bins);
  for (int r = 0; r < n_bins; ++r) cls[r] = r % 5;
  std::vector<float> c(B * 5 * nf), gc(B * 5 * nf, 1.0f), gxf(B * L);
  tc::chroma_forward<float>(xf.data(), B, L, 3, octs, taps.data(), n_bins, nf, cls.data(), 5,
                            c.data());
  for (float v : c) EXPECT_TRUE(v >= 0.0f && v <= 1.0f + 1e-6f);
  tc::chroma_backward<float>(gc.data(), xf.data(), B, L, 3, octs, taps.data(), n_bins, nf,
                             cls.data(), 5, gxf.data());
  for (float v : gxf) EXPECT_TRUE(std::isfinite(v));
}
