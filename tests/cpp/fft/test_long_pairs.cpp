// Real rows of 44100 taken in pairs as five sub-rows of 8820 (long_row.h), through rfft: spot
// bins of the first and last rows against a direct double-precision DFT, chosen to meet every
// sub-row and both ends of the sweep (the first block, whose bin 0 pairs with itself, the last
// block, moved back in float, and bin n/2); every bin through the inverse, which runs on the
// row engine's own pairs; even and odd batches (a last row with no partner); and the same bits
// whether a pair runs whole on one thread or in pieces over the pool, and in any batch place.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/fft/long_row.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/real.h"
#include "dft_ref.h"
#include "noise.h"

using namespace tavrin::cpu_engine;
using cdbl = std::complex<double>;

namespace {

constexpr int kN = 44100;
constexpr size_t kBins = kN / 2 + 1;

// Bins 0 .. 24 (every sub-row, the first vector blocks), the last 31 up to n/2 (the last
// blocks of both precisions and the edge bin) and a spread.
std::vector<size_t> spot_bins() {
  std::vector<size_t> ks;
  for (size_t k = 0; k < 25; ++k) ks.push_back(k);
  for (size_t k = kBins - 31; k < kBins; ++k) ks.push_back(k);
  for (size_t i = 0; i < 24; ++i) ks.push_back((i * 7919 * 131 + i * i + 5) % kBins);
  return ks;
}

template <class T>
void check_rows(int rows) {
  ASSERT_TRUE(long_pair_ok(kN));
  const size_t n = kN, r_n = static_cast<size_t>(rows);
  const auto x = noise<T>(r_n * n, 41u + static_cast<unsigned>(rows));
  std::vector<std::complex<T>> y(r_n * kBins);
  rfft<T>(x.data(), y.data(), rows, kN);
  const double tol = sizeof(T) == 4 ? 2e-6 : 3e-14;
  const std::vector<size_t> ks = spot_bins();
  for (size_t r : {size_t{0}, r_n - 1}) {
    std::vector<std::complex<T>> xr(n);
    for (size_t j = 0; j < n; ++j) xr[j] = x[r * n + j];
    double num = 0, den = 0;
    for (size_t k : ks) {
      const cdbl ref = dft_ref::dft_bin(xr.data(), n, k, false);
      num += std::norm(cdbl(y[r * kBins + k]) - ref);
      den += std::norm(ref);
    }
    EXPECT_LT(std::sqrt(num / den), tol) << "row " << r;
    // A real row's bins 0 and n/2 are real, with no rounding left in the imaginary part.
    EXPECT_EQ(y[r * kBins].imag(), T(0)) << "row " << r;
    EXPECT_EQ(y[r * kBins + kBins - 1].imag(), T(0)) << "row " << r;
  }
  // Every bin of every row: back through the inverse (the row engine's pairs, another path).
  std::vector<T> back(r_n * n);
  irfft<T>(y.data(), back.data(), rows, kN);
  double num = 0, den = 0;
  for (size_t i = 0; i < r_n * n; ++i) {
    num += (double(back[i]) - double(x[i])) * (double(back[i]) - double(x[i]));
    den += double(x[i]) * double(x[i]);
  }
  EXPECT_LT(std::sqrt(num / den), sizeof(T) == 4 ? 1e-6 : 2e-15) << "round trip";
}

class LongPairs : public ::testing::TestWithParam<int> {};

TEST_P(LongPairs, MatchDirectDft) {
  check_rows<double>(GetParam());
  check_rows<float>(GetParam());
}

// One row alone, one pair, a pair and a lone row, and more pairs than a small pool.
INSTANTIATE_TEST_SUITE_P(Rows, LongPairs, ::testing::Values(1, 2, 3, 10));

// A batch of threads + 1 pairs and a lone row runs a full round of whole pairs and then its
// last pair and the lone row in pieces over the pool; serially every pair runs whole. Pieces
// and whole pairs do the same operations on the same columns, so every bit agrees, and a
// pair or lone row transformed on its own (in pieces where the pool has threads) matches its
// place in the batch.
template <class T>
void check_same_bits() {
  const int threads = Pool::get().threads();
  const int rows = 2 * (threads + 1) + 1;
  const size_t n = kN, out = static_cast<size_t>(rows) * kBins;
  const auto x = noise<T>(static_cast<size_t>(rows) * n, 53u);
  std::vector<std::complex<T>> pooled(out), serial(out), single(2 * kBins);
  rfft<T>(x.data(), pooled.data(), rows, kN);
  {
    SerialFFTGuard guard;
    rfft<T>(x.data(), serial.data(), rows, kN);
  }
  EXPECT_EQ(std::memcmp(pooled.data(), serial.data(), out * sizeof(pooled[0])), 0);
  // the first pair, the last pair, the lone last row
  for (int r : {0, rows - 3, rows - 1}) {
    const int count = r == rows - 1 ? 1 : 2;
    rfft<T>(x.data() + static_cast<size_t>(r) * n, single.data(), count, kN);
    EXPECT_EQ(std::memcmp(single.data(), serial.data() + static_cast<size_t>(r) * kBins,
                          static_cast<size_t>(count) * kBins * sizeof(single[0])),
              0)
        << "row " << r;
  }
}

TEST(LongPairsBits, WholeOrSplitOverThreads) {
  check_same_bits<double>();
  check_same_bits<float>();
}

}  // namespace
