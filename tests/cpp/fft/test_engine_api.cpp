// Batched transforms against a direct double-precision DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "cpu/fft/c2c.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/real.h"
#include "cpu/real_fft.h"
#include "dft_ref.h"

using namespace tavrin;
using cdbl = std::complex<double>;

namespace {

// The DFT of x, scaled by 1/n when inverse.
std::vector<cdbl> dft(const std::vector<cdbl>& x, bool inverse) {
  std::vector<cdbl> y = dft_ref::dft(x.data(), x.size(), inverse);
  if (inverse)
    for (cdbl& v : y) v /= static_cast<double>(x.size());
  return y;
}

template <class T>
double rel(const std::complex<T>* got, const std::vector<cdbl>& ref) {
  double num = 0, den = 0;
  for (size_t k = 0; k < ref.size(); ++k) {
    num += std::norm(cdbl(got[k]) - ref[k]);
    den += std::norm(ref[k]);
  }
  return std::sqrt(num / std::max(den, 1e-300));
}

template <class T>
void check_c2c(int n, int rows, double tol) {
  std::mt19937 rng(n * 31 + rows);
  std::normal_distribution<double> nd;
  std::vector<std::complex<T>> x(static_cast<size_t>(n) * rows), y(x.size());
  for (auto& v : x) v = {static_cast<T>(nd(rng)), static_cast<T>(nd(rng))};
  for (bool inverse : {false, true}) {
    cpu_engine::fft_c2c<T>(x.data(), y.data(), rows, n, inverse);
    for (int r = 0; r < rows; ++r) {
      std::vector<cdbl> row(x.begin() + r * n, x.begin() + (r + 1) * n);
      EXPECT_LT(rel(y.data() + r * n, dft(row, inverse)), tol) << "n=" << n << " r=" << r;
    }
  }
}

}  // namespace

TEST(FftC2c, MatchesDirectDftEveryStrategy) {
  for (int n : {1, 2, 3, 8, 15, 16, 17, 20, 22, 37, 41, 44, 47, 48, 64, 100, 141, 252, 1009}) {
    for (int rows : {1, 7, 17}) {
      check_c2c<double>(n, rows, 1e-14);
      check_c2c<float>(n, rows, 3e-6);
    }
  }
}

// Tile schedules with the 27-point pass (then Rader 19, 5 x 7, 7 x 7), with 9-point passes
// first and twiddled (9 x 7 x 7, 9 x 9 x 7) and with 25-point ones first, last and between
// (25 x 7, 9 x 25, 9 x 25 x 7), at row counts that leave float and double tiles partly filled.
TEST(FftC2c, Radix9To27TilePassesMatchDirectDft) {
  for (int n : {513, 945, 1323, 441, 567, 175, 225, 1575}) {
    for (int rows : {3, 9}) {
      check_c2c<double>(n, rows, 1e-14);
      check_c2c<float>(n, rows, 3e-6);
    }
  }
}

TEST(FftReal, RoundTripEveryStrategy) {
  for (int n : {1, 2, 15, 21, 24, 32, 36, 37, 88, 202, 300, 1024}) {
    for (int rows : {1, 2, 3, 17}) {
      std::mt19937 rng(n);
      std::normal_distribution<double> nd;
      std::vector<double> x(static_cast<size_t>(n) * rows), back(x.size());
      for (auto& v : x) v = nd(rng);
      std::vector<cdbl> X(static_cast<size_t>(n / 2 + 1) * rows);
      cpu_engine::rfft<double>(x.data(), X.data(), rows, n);
      for (int r = 0; r < rows; ++r) {
        std::vector<cdbl> row(x.begin() + r * n, x.begin() + (r + 1) * n);
        const auto ref = dft(row, false);
        EXPECT_LT(rel(X.data() + r * (n / 2 + 1), {ref.begin(), ref.begin() + n / 2 + 1}), 1e-14);
      }
      cpu_engine::irfft<double>(X.data(), back.data(), rows, n);
      for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(back[i], x[i], 1e-12);
    }
  }
}

// Rows of very different scales, rows of zeros and rows holding NaN or inf side by side: each
// finite row within a lone transform's rounding of its own DFT, zeros for zeros, and the
// non-finite values kept in their rows, forward and inverse, in every pairing strategy.
template <class T>
void check_rows_alone(int n, double tol) {
  const double scale[] = {1e3, 1e-3, 1.0, 0.0, 1.0, 1e-6, 1e4, 1.0, 1.0};
  const int rows = 9;
  const int nb = n / 2 + 1;
  std::mt19937 rng(n);
  std::normal_distribution<double> nd;
  std::vector<T> x(static_cast<size_t>(n) * rows), back(x.size());
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < n; ++k) x[r * n + k] = static_cast<T>(scale[r] * nd(rng));
  x[4 * n + n / 2] = NAN;  // beside row 5, of 1e-6; the inf beside row 6, of 1e4
  x[7 * n] = INFINITY;
  std::vector<std::complex<T>> X(static_cast<size_t>(nb) * rows);
  cpu_engine::rfft<T>(x.data(), X.data(), rows, n);
  // The inverse of the finite rows' spectra, with a NaN bin in row 2 and row 7 inf.
  std::vector<std::complex<T>> Xi(X);
  Xi[2 * nb + nb / 2] = {NAN, 0};
  cpu_engine::irfft<T>(Xi.data(), back.data(), rows, n);
  for (int r = 0; r < rows; ++r) {
    if (r == 4 || r == 7) continue;
    std::vector<cdbl> row(x.begin() + r * n, x.begin() + (r + 1) * n);
    const auto ref = dft(row, false);
    const std::complex<T>* got = X.data() + r * nb;
    if (scale[r] == 0) {
      for (int k = 0; k < nb; ++k) EXPECT_EQ(got[k], std::complex<T>(0)) << n << " row " << r;
      for (int k = 0; k < n; ++k) EXPECT_EQ(back[r * n + k], T(0)) << n << " row " << r;
      continue;
    }
    EXPECT_LT(rel(got, {ref.begin(), ref.begin() + nb}), tol) << n << " row " << r;
    if (r == 2) continue;
    double num = 0, den = 0;
    for (int k = 0; k < n; ++k) {
      num += std::pow(back[r * n + k] - static_cast<double>(x[r * n + k]), 2);
      den += std::pow(static_cast<double>(x[r * n + k]), 2);
    }
    EXPECT_LT(std::sqrt(num / den), tol) << n << " row " << r << " inverse";
  }
}

TEST(FftReal, RowsOfAnyScaleOrValueStandAlone) {
  // Odd tile, Bluestein (odd and even), paired row engine, even tile; n = 2 and powers of two.
  for (int n : {1, 2, 15, 97, 202, 300, 1001, 1764, 2003, 36, 64}) {
    check_rows_alone<double>(n, 4e-15);
    check_rows_alone<float>(n, 1e-6);
  }
}

TEST(RealFFTPlan, GroupSizesAndRoundTrip) {
  struct Case {
    int n, gd, gf;
  };
  for (const Case c : {Case{16, 64, 128}, {512, 32, 32}, {1000, 16, 16}, {3000, 5, 5},
                       {10100, 8, 16}, {65536, 1, 1}, {100, 64, 128}, {1009, 64, 64},
                       {1100, 56, 48}, {2200, 24, 16}}) {
    EXPECT_EQ(cpu::RealFFT<double>(c.n).group(), c.gd) << c.n;
    EXPECT_EQ(cpu::RealFFT<float>(c.n).group(), c.gf) << c.n;
  }
  auto& plan = cpu::thread_plan<double>(48);
  EXPECT_EQ(&plan, &cpu::thread_plan<double>(48));
  const int n = plan.n(), g = plan.group(), h = plan.half();
  for (int s = 0; s < g; ++s)
    for (int k = 0; k < n; ++k) plan.in(s)[k] = std::sin(0.1 * (s + 1) * k) + 0.01 * k;
  std::vector<cdbl> spec(static_cast<size_t>(g) * (h + 3));
  plan.forward_group(spec.data(), h + 3);
  std::vector<cdbl> dense(static_cast<size_t>(g) * h);
  plan.forward_group(dense.data(), h);
  for (int s = 0; s < g; ++s)
    for (int k = 0; k < h; ++k) EXPECT_EQ(spec[s * (h + 3) + k], dense[s * h + k]);
  std::vector<double> re(dense.size()), im(dense.size()), x(static_cast<size_t>(g) * n);
  for (size_t i = 0; i < dense.size(); ++i) {
    re[i] = dense[i].real();
    im[i] = dense[i].imag();
  }
  plan.inverse_group(re.data(), im.data(), h, x.data(), n);
  for (int s = 0; s < g; ++s)
    for (int k = 0; k < n; ++k) EXPECT_NEAR(x[s * n + k], n * plan.in(s)[k], 1e-10);
}

// Serial and forked runs give the same bits, for every strategy and the split path.
TEST(FftC2c, SerialFlagDoesNotChangeResults) {
  for (int n : {16, 22, 41, 100, 300, 1024, 2187, 22050, 65537, 65539, 1 << 17}) {
    const int rows = n > 10000 ? 3 : 37;
    std::vector<std::complex<float>> x(static_cast<size_t>(n) * rows), a(x.size()), b(x.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = {std::sin(0.37f * i), std::cos(0.11f * i)};
    cpu_engine::fft_c2c<float>(x.data(), a.data(), rows, n, false);
    {
      cpu_engine::SerialFFTGuard serial;
      cpu_engine::fft_c2c<float>(x.data(), b.data(), rows, n, false);
    }
    EXPECT_EQ(a, b) << n;
    std::vector<float> xr(static_cast<size_t>(n) * rows), ya(xr.size()), yb(xr.size());
    std::vector<std::complex<float>> Xa(static_cast<size_t>(n / 2 + 1) * rows), Xb(Xa.size());
    for (size_t i = 0; i < xr.size(); ++i) xr[i] = std::sin(0.21f * i);
    cpu_engine::rfft<float>(xr.data(), Xa.data(), rows, n);
    cpu_engine::irfft<float>(Xa.data(), ya.data(), rows, n);
    {
      cpu_engine::SerialFFTGuard serial;
      cpu_engine::rfft<float>(xr.data(), Xb.data(), rows, n);
      cpu_engine::irfft<float>(Xb.data(), yb.data(), rows, n);
    }
    EXPECT_EQ(Xa, Xb) << n;
    EXPECT_EQ(ya, yb) << n;
  }
}
