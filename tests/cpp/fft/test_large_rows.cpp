// The long-row split (n = n1*n2, column blocks, twiddles, transposed write-back) against a
// direct double-precision DFT, called directly at small factor pairs and through the public
// drivers at lengths around the thresholds that send rows to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "core/host_pool.h"
#include "cpu/fft/c2c.h"
#include "cpu/fft/large_row.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/real.h"
#include "cpu/fft/tile_engine.h"
#include "dft_ref.h"
#include "noise.h"

using namespace tavrin::cpu_engine;
using cdbl = std::complex<double>;

namespace {

// Every bin of short rows, or `spot` bins spread over long ones (n work per bin).
std::vector<size_t> bins(size_t n, size_t spot) {
  std::vector<size_t> ks;
  if (n <= 4096) {
    for (size_t k = 0; k < n; ++k) ks.push_back(k);
    return ks;
  }
  for (size_t i = 0; i < spot; ++i) ks.push_back((i * 7919 * 131 + i * i) % n);
  ks.push_back(n - 1);
  ks.push_back(n / 2);
  return ks;
}

template <class T>
double tol() {
  return sizeof(T) == 4 ? 2e-6 : 1e-13;
}

// Relative error of got (scale * DFT of x) over the chosen bins, against the bins' norm.
template <class T>
double bin_error(const std::complex<T>* x, const std::complex<T>* got, size_t n, bool inverse,
                 double scale, const std::vector<size_t>& ks) {
  double num = 0, den = 0;
  for (size_t k : ks) {
    const cdbl ref = scale * dft_ref::dft_bin(x, n, k, inverse);
    num += std::norm(cdbl(got[k]) - ref);
    den += std::norm(ref);
  }
  return std::sqrt(num / den);
}

template <class T>
void check_split(int n1, int n2) {
  const size_t n = static_cast<size_t>(n1) * static_cast<size_t>(n2);
  const auto x = cnoise<T>(n, static_cast<unsigned>(n1 * 977 + n2));
  for (bool inverse : {false, true}) {
    const T scale = inverse ? static_cast<T>(1.0 / static_cast<double>(n)) : T(1);
    std::vector<std::complex<T>> y(n), work(n), ys(n);
    large_row_c2c<T>(x.data(), y.data(), n1, n2, inverse, scale, work.data());
    EXPECT_LT(bin_error(x.data(), y.data(), n, inverse, scale, bins(n, 64)), tol<T>())
        << n1 << " x " << n2 << (inverse ? " inverse" : "");
    // One thread and the pool give the same bits.
    {
      SerialFFTGuard serial;
      large_row_c2c<T>(x.data(), ys.data(), n1, n2, inverse, scale, work.data());
    }
    EXPECT_EQ(y, ys) << n1 << " x " << n2;
    // Streaming stores into an aligned output give the same bits.
    {
      tavrin::HostBufT<std::complex<T>> ya(n);
      const bool prev = nt_hint().exchange(true);
      large_row_c2c<T>(x.data(), ya.data(), n1, n2, inverse, scale, work.data());
      nt_hint().store(prev);
      EXPECT_TRUE(std::equal(y.begin(), y.end(), ya.data())) << n1 << " x " << n2 << " streamed";
    }
    // In place.
    std::vector<std::complex<T>> z = x;
    large_row_c2c<T>(z.data(), z.data(), n1, n2, inverse, scale, work.data());
    EXPECT_EQ(z, y) << n1 << " x " << n2;
  }
}

// The real split folded into the rows pass: every bin of a real row of 2*n1*n2 samples.
template <class T>
void check_rfft_split(int n1, int n2) {
  const size_t m = static_cast<size_t>(n1) * static_cast<size_t>(n2), n = 2 * m;
  const auto z = cnoise<T>(m, static_cast<unsigned>(n1 * 31 + n2));
  const T* x = reinterpret_cast<const T*>(z.data());
  std::vector<std::complex<T>> xc(n), y(m + 1), ys(m + 1), work(m);
  for (size_t j = 0; j < n; ++j) xc[j] = x[j];
  large_row_rfft<T>(x, y.data(), n1, n2, work.data());
  std::vector<size_t> ks;
  for (size_t k = 0; k <= m; ++k) ks.push_back(k);
  EXPECT_LT(bin_error(xc.data(), y.data(), n, false, 1.0, ks), tol<T>()) << n1 << " x " << n2;
  EXPECT_EQ(y[0].imag(), T(0));
  EXPECT_EQ(y[m].imag(), T(0));
  {
    SerialFFTGuard serial;
    large_row_rfft<T>(x, ys.data(), n1, n2, work.data());
  }
  EXPECT_EQ(y, ys) << n1 << " x " << n2;
}

}  // namespace

TEST(LargeRow, RealSplitMatchesDirectDft) {
  struct Pair {
    int n1, n2;
  };
  for (const Pair p : {Pair{16, 16}, {20, 36}, {64, 40}, {140, 24}, {28, 100}, {256, 16}}) {
    check_rfft_split<float>(p.n1, p.n2);
    check_rfft_split<double>(p.n1, p.n2);
  }
}

// Factor pairs of both kinds: row-engine pairs (block gather) with block counts that do and
// do not divide the columns, and pairs the tile engine serves.
TEST(LargeRow, SplitMatchesDirectDft) {
  struct Pair {
    int n1, n2;
  };
  for (const Pair p : {Pair{16, 16}, {20, 36}, {64, 100}, {100, 44 * 3}, {1024, 20},
                       {28, 1000}, {17, 23}, {45, 32}, {32, 45}}) {
    check_split<float>(p.n1, p.n2);
    check_split<double>(p.n1, p.n2);
  }
}

// Lengths on both sides of the thresholds that route rows to the split, through the
// drivers: complex both directions, real forward, real inverse (spot bins / samples).
template <class T>
void check_driver_lengths() {
  for (int n : {kLargeRowEngine - 4, kLargeRowEngine, kLargeRowEngine + 12, 2 * kLargeRowEngine,
                2 * kLargeRowEngine + 8, 4 * kLargeRowEngine, kLargeRow * 3 - 1}) {
    const size_t nn = static_cast<size_t>(n);
    const int rows = 2;
    const auto x = cnoise<T>(nn * rows, static_cast<unsigned>(n));
    std::vector<std::complex<T>> y(x.size());
    for (bool inverse : {false, true}) {
      fft_c2c<T>(x.data(), y.data(), rows, n, inverse);
      const double scale = inverse ? 1.0 / n : 1.0;
      for (int r = 0; r < rows; ++r)
        EXPECT_LT(bin_error(x.data() + r * nn, y.data() + r * nn, nn, inverse, scale,
                            bins(nn, 16)),
                  tol<T>())
            << "c2c n=" << n << " r=" << r;
    }
    // Real rows: the real parts of x.
    std::vector<T> xr(nn * rows), back(nn * rows);
    for (size_t i = 0; i < xr.size(); ++i) xr[i] = x[i].real();
    const size_t nb = nn / 2 + 1;
    std::vector<std::complex<T>> X(nb * rows);
    rfft<T>(xr.data(), X.data(), rows, n);
    for (int r = 0; r < rows; ++r) {
      std::vector<std::complex<T>> row(xr.begin() + r * nn, xr.begin() + (r + 1) * nn);
      std::vector<size_t> ks;
      for (size_t k : bins(nn, 16)) ks.push_back(k % nb);
      EXPECT_LT(bin_error(row.data(), X.data() + r * nb, nn, false, 1.0, ks), tol<T>())
          << "rfft n=" << n << " r=" << r;
    }
    // The inverse of a Hermitian spectrum built from X: sample j = 1/n sum_k X[k] w^(+jk).
    irfft<T>(X.data(), back.data(), rows, n);
    for (int r = 0; r < rows; ++r) {
      std::vector<std::complex<T>> full(nn);
      for (size_t k = 0; k < nn; ++k) {
        const bool hi = k >= nb;
        const std::complex<T> v = X[r * nb + (hi ? nn - k : k)];
        full[k] = hi ? std::conj(v) : v;
      }
      full[0] = full[0].real();
      if (nn % 2 == 0) full[nn / 2] = full[nn / 2].real();
      double num = 0, den = 0;
      for (size_t j : bins(nn, 16)) {
        const double ref = dft_ref::dft_bin(full.data(), nn, j, true).real() / n;
        num += (back[r * nn + j] - ref) * (back[r * nn + j] - ref);
        den += ref * ref;
      }
      EXPECT_LT(std::sqrt(num / den), tol<T>()) << "irfft n=" << n << " r=" << r;
    }
    // One thread gives the same bits as the pool, which splits these rows over it.
    {
      SerialFFTGuard serial;
      std::vector<std::complex<T>> y1(y.size()), X1(X.size());
      std::vector<T> back1(back.size());
      fft_c2c<T>(x.data(), y1.data(), rows, n, true);
      rfft<T>(xr.data(), X1.data(), rows, n);
      irfft<T>(X.data(), back1.data(), rows, n);
      EXPECT_EQ(y1, y) << n;
      EXPECT_EQ(X1, X) << n;
      EXPECT_EQ(back1, back) << n;
    }
  }
}

TEST(LargeRow, DriversAroundThresholds) {
  check_driver_lengths<float>();
  check_driver_lengths<double>();
}

// Long real rows transformed inside their own output rows: even halves (the split in place)
// and rows paired into one complex row (n = 4 mod 8), on both sides of the threshold, with a
// last unpaired row. Forward: spot bins plus the bins next to the edges fixed up in place;
// inverse: spot samples against the direct inverse of the Hermitian extension; one thread
// gives the same bits as the pool.
template <class T>
void check_long_real_rows() {
  // 16200: a half length of 8100, whose float split ends in a step short of a whole vector.
  for (int n : {kLongRealRow - 192, kLongRealRow, 16200, 65536, 245760, 8100, 8820, 44100}) {
    const size_t nn = static_cast<size_t>(n), m = nn / 2, nb = m + 1;
    const int rows = 3;
    const auto z = cnoise<T>(nn * rows / 2, static_cast<unsigned>(n + 5));
    const T* x = reinterpret_cast<const T*>(z.data());
    std::vector<std::complex<T>> y(nb * rows), ys(nb * rows);
    rfft<T>(x, y.data(), rows, n);
    std::vector<size_t> ks = {0, 1, 2, m - 1, m};
    for (size_t k = m / 2 - 4; k <= m / 2 + 4; ++k) ks.push_back(k);  // where the split ends
    for (size_t k : bins(nn, 12)) ks.push_back(k % nb);
    for (int r = 0; r < rows; ++r) {
      std::vector<std::complex<T>> row(x + r * nn, x + (r + 1) * nn);
      EXPECT_LT(bin_error(row.data(), y.data() + r * nb, nn, false, 1.0, ks), tol<T>())
          << "n=" << n << " r=" << r;
      EXPECT_EQ(y[r * nb].imag(), T(0));
      EXPECT_EQ(y[r * nb + m].imag(), T(0));
    }
    // Inverse of y with the imaginary parts of bins 0 and n/2 set, which it must ignore.
    std::vector<std::complex<T>> X = y;
    for (int r = 0; r < rows; ++r) {
      X[r * nb] += std::complex<T>(0, 1);
      X[r * nb + m] += std::complex<T>(0, -2);
    }
    std::vector<T> back(nn * rows), backs(nn * rows);
    irfft<T>(X.data(), back.data(), rows, n);
    for (int r = 0; r < rows; ++r) {
      std::vector<std::complex<T>> full(nn);
      for (size_t k = 0; k < nn; ++k)
        full[k] = k < nb ? y[r * nb + k] : std::conj(y[r * nb + nn - k]);
      std::vector<size_t> js = bins(nn, 12);
      for (size_t j : {size_t{0}, size_t{1}, m - 1, m, nn - 2, nn - 1}) js.push_back(j);
      double num = 0, den = 0;
      for (size_t j : js) {
        const double ref = dft_ref::dft_bin(full.data(), nn, j, true).real() / n;
        num += (back[r * nn + j] - ref) * (back[r * nn + j] - ref);
        den += ref * ref;
      }
      EXPECT_LT(std::sqrt(num / den), tol<T>()) << "irfft n=" << n << " r=" << r;
    }
    {
      SerialFFTGuard serial;
      rfft<T>(x, ys.data(), rows, n);
      irfft<T>(X.data(), backs.data(), rows, n);
    }
    EXPECT_EQ(y, ys) << n;
    EXPECT_EQ(back, backs) << n;
  }
}

TEST(LargeRow, LongRealRowsMatchDirectDft) {
  check_long_real_rows<float>();
  check_long_real_rows<double>();
}
