// Long real rows through the sub-row split (long_row.h), through rfft: 44100 in pairs as five
// sub-rows of 8820, and even lengths as their half-length rows in sixteen sub-rows. Spot bins
// of the first and last rows against a direct double-precision DFT, chosen to meet every
// sub-row and both ends of the sweeps (the first block, whose value 0 pairs with itself, the
// blocks around the middle, moved back in float for the pairs, and the edge bins); every bin
// through the inverse, which runs on other paths (at 131072 on this one too: checked on its
// own below); even and odd batches; and the same bits whether a row runs whole on one thread
// or in pieces over the pool, and in any batch place.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/fft/long_row.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/real.h"
#include "dft_ref.h"
#include "noise.h"

using namespace tavrin::cpu_engine;
using cdbl = std::complex<double>;

namespace {

// Bins 0 .. 40 (every sub-row, the first vector blocks), 40 on each side of the middle bin
// m = n/2 of the pairs and of the half rows (bin n/4), the last 40 and a spread.
std::vector<size_t> spot_bins(size_t n) {
  const size_t nb = n / 2 + 1;
  std::vector<size_t> ks;
  for (size_t k = 0; k < 40; ++k) ks.push_back(k);
  for (size_t k = n / 4 - 40; k <= n / 4 + 40; ++k) ks.push_back(k);
  for (size_t k = nb - 40; k < nb; ++k) ks.push_back(k);
  for (size_t i = 0; i < 24; ++i) ks.push_back((i * 7919 * 131 + i * i + 5) % nb);
  return ks;
}

struct RealCase {
  int n, rows;
};

template <class T>
void check_rows(const RealCase& c) {
  ASSERT_TRUE(long_real_ok(c.n));
  const size_t n = static_cast<size_t>(c.n), nb = n / 2 + 1, rows = static_cast<size_t>(c.rows);
  const auto x = noise<T>(rows * n, 41u + static_cast<unsigned>(c.rows));
  std::vector<std::complex<T>> y(rows * nb);
  rfft<T>(x.data(), y.data(), c.rows, c.n);
  const double tol = sizeof(T) == 4 ? 2e-6 : 3e-14;
  const std::vector<size_t> ks = spot_bins(n);
  for (size_t r : {size_t{0}, rows - 1}) {
    std::vector<std::complex<T>> xr(n);
    for (size_t j = 0; j < n; ++j) xr[j] = x[r * n + j];
    double num = 0, den = 0;
    for (size_t k : ks) {
      const cdbl ref = dft_ref::dft_bin(xr.data(), n, k, false);
      num += std::norm(cdbl(y[r * nb + k]) - ref);
      den += std::norm(ref);
    }
    EXPECT_LT(std::sqrt(num / den), tol) << "row " << r;
    // A real row's bins 0 and n/2 are real, with no rounding left in the imaginary part.
    EXPECT_EQ(y[r * nb].imag(), T(0)) << "row " << r;
    EXPECT_EQ(y[r * nb + nb - 1].imag(), T(0)) << "row " << r;
  }
  // Every bin of every row, back through the inverse.
  std::vector<T> back(rows * n);
  irfft<T>(y.data(), back.data(), c.rows, c.n);
  double num = 0, den = 0;
  for (size_t i = 0; i < rows * n; ++i) {
    num += (double(back[i]) - double(x[i])) * (double(back[i]) - double(x[i]));
    den += double(x[i]) * double(x[i]);
  }
  EXPECT_LT(std::sqrt(num / den), sizeof(T) == 4 ? 1e-6 : 2e-15) << "round trip";
}

class LongReal : public ::testing::TestWithParam<RealCase> {};

TEST_P(LongReal, MatchDirectDft) {
  check_rows<double>(GetParam());
  check_rows<float>(GetParam());
}

// Pairs: one row alone, one pair, a pair and a lone row, more pairs than a small pool. Half
// rows: powers of two at both ends of the range and a length that is not one.
const RealCase kRealCases[] = {{44100, 1}, {44100, 2}, {44100, 3}, {44100, 10},
                               {16384, 3}, {65536, 2}, {131072, 1}, {96000, 3}};
INSTANTIATE_TEST_SUITE_P(Cases, LongReal, ::testing::ValuesIn(kRealCases),
                         [](const ::testing::TestParamInfo<RealCase>& i) {
                           char name[40];
                           std::snprintf(name, sizeof name, "n%d_rows%d", i.param.n, i.param.rows);
                           return std::string(name);
                         });

TEST(LongRealPaths, Lengths) {
  for (int n : {44100, 16384, 32768, 65536, 131072, 96000, 192000}) EXPECT_TRUE(long_real_ok(n)) << n;
  // too short, too long, odd multiples of 4, half rows the row engine does not take
  for (int n : {8192, 48000, 1 << 18, 22050, 88200, 11 * 16384}) EXPECT_FALSE(long_real_ok(n)) << n;
  for (int n : {65536, 131072, 1 << 18}) EXPECT_EQ(long_ihalf_ok(n), n == 131072) << n;
}

// A batch runs full rounds of whole items (pairs, or half rows) and then a shorter round in
// pieces over the pool; serially every item runs whole. Pieces and whole items do the same
// operations on the same columns, so every bit agrees, and an item transformed on its own (in
// pieces where the pool has threads) matches its place in the batch.
template <class T>
void check_same_bits(int n, int per_item) {
  const int threads = Pool::get().threads();
  // threads + 1 items, and for pairs a lone row after them
  const int rows = per_item * (threads + 1) + (per_item == 2 ? 1 : 0);
  const size_t nn = static_cast<size_t>(n), nb = nn / 2 + 1;
  const size_t out = static_cast<size_t>(rows) * nb;
  const auto x = noise<T>(static_cast<size_t>(rows) * nn, 53u);
  std::vector<std::complex<T>> pooled(out), serial(out), single(2 * nb);
  rfft<T>(x.data(), pooled.data(), rows, n);
  {
    SerialFFTGuard guard;
    rfft<T>(x.data(), serial.data(), rows, n);
  }
  EXPECT_EQ(std::memcmp(pooled.data(), serial.data(), out * sizeof(pooled[0])), 0) << n;
  // the first item, the last item, and for pairs the lone last row
  std::vector<int> firsts = {0, rows - per_item - (per_item == 2 ? 1 : 0)};
  if (per_item == 2) firsts.push_back(rows - 1);
  for (int r : firsts) {
    const int count = r == rows - 1 ? 1 : per_item;
    rfft<T>(x.data() + static_cast<size_t>(r) * nn, single.data(), count, n);
    EXPECT_EQ(std::memcmp(single.data(), serial.data() + static_cast<size_t>(r) * nb,
                          static_cast<size_t>(count) * nb * sizeof(single[0])),
              0)
        << n << " row " << r;
  }
}

TEST(LongRealBits, WholeOrSplitOverThreads) {
  check_same_bits<double>(44100, 2);
  check_same_bits<float>(44100, 2);
  check_same_bits<double>(32768, 1);
  check_same_bits<float>(32768, 1);
}

// The inverse at 131072 (long_ihalf_ok): spot samples against the direct inverse of the
// Hermitian extension, the imaginary parts of bins 0 and n/2 set (they must be ignored);
// and the same bits serially, over the pool, and for a row on its own.
template <class T>
void check_inverse() {
  constexpr int kInv = 1 << 17;
  ASSERT_TRUE(long_ihalf_ok(kInv));
  const size_t n = kInv, nb = n / 2 + 1;
  const int rows = Pool::get().threads() + 1;  // a full round and a row in pieces
  const size_t r_n = static_cast<size_t>(rows);
  auto X = cnoise<T>(r_n * nb, 61u);
  std::vector<T> y(r_n * n), ys(r_n * n), one(n);
  irfft<T>(X.data(), y.data(), rows, kInv);
  {
    SerialFFTGuard guard;
    irfft<T>(X.data(), ys.data(), rows, kInv);
  }
  EXPECT_EQ(y, ys);
  irfft<T>(X.data() + (r_n - 1) * nb, one.data(), 1, kInv);
  EXPECT_EQ(std::memcmp(one.data(), ys.data() + (r_n - 1) * n, n * sizeof(T)), 0);
  std::vector<size_t> js = {0, 1, 2, 3, n / 2 - 1, n / 2, n / 2 + 1, n - 2, n - 1};
  for (size_t i = 0; i < 24; ++i) js.push_back((i * 7919 * 131 + i * i + 5) % n);
  for (size_t r : {size_t{0}, r_n - 1}) {
    std::vector<std::complex<T>> full(n);
    for (size_t k = 0; k < n; ++k) {
      const std::complex<T> b = X[r * nb + (k < nb ? k : n - k)];
      full[k] = k == 0 || k == n / 2 ? std::complex<T>(b.real(), 0) : k < nb ? b : std::conj(b);
    }
    double num = 0, den = 0;
    for (size_t j : js) {
      const double ref = dft_ref::dft_bin(full.data(), n, j, true).real() / double(n);
      num += (double(y[r * n + j]) - ref) * (double(y[r * n + j]) - ref);
      den += ref * ref;
    }
    EXPECT_LT(std::sqrt(num / den), sizeof(T) == 4 ? 2e-6 : 3e-14) << "row " << r;
  }
}

TEST(LongRealInverse, MatchDirectDftAndBits) {
  check_inverse<double>();
  check_inverse<float>();
}

}  // namespace
