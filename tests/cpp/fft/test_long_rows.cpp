// Rows of 65536 split into sixteen sub-rows (long_row.h), through the batched driver: spot bins
// against a direct double-precision DFT, the round trip sample by sample, in place and out of
// place, both directions and precisions; and the same bits whether a row runs whole on one
// thread or in pieces over the pool (a last partial round), and in any batch position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "cpu/fft/c2c.h"
#include "cpu/fft/long_row.h"
#include "cpu/fft/pool.h"
#include "dft_ref.h"
#include "noise.h"

using namespace tavrin::cpu_engine;
using cdbl = std::complex<double>;

namespace {

constexpr int kN = 1 << 16;

// Bins that meet every sub-row (k mod 16) and both ends of each (k / 16), and a spread.
std::vector<size_t> spot_bins() {
  std::vector<size_t> ks;
  for (size_t k = 0; k < 16; ++k) ks.push_back(k);
  for (size_t k = 0; k < 16; ++k) ks.push_back(kN - 1 - k);
  for (size_t i = 0; i < 24; ++i) ks.push_back((i * 7919 * 131 + i * i + 5) % kN);
  ks.push_back(kN / 2);
  ks.push_back(4096 * 16 / 3);
  return ks;
}

struct LongCase {
  bool f32, inverse, in_place;
  int rows;
};

class LongRows : public ::testing::TestWithParam<LongCase> {};

template <class T>
void check_long(const LongCase& c) {
  const size_t n = kN, rows = static_cast<size_t>(c.rows);
  ASSERT_TRUE(long_row_ok(kN));
  const auto x = cnoise<T>(rows * n, 11u + c.inverse + 2u * c.in_place + 4u * c.rows);
  // The output starts on 64 bytes, as the bindings' arrays do (large batches stream to it).
  std::vector<std::complex<T>> y(rows * n + 8);
  std::complex<T>* out = y.data();
  while (reinterpret_cast<uintptr_t>(out) % 64 != 0) ++out;
  if (c.in_place) {
    std::copy(x.begin(), x.end(), out);
    fft_c2c<T>(out, out, c.rows, kN, c.inverse);
  } else {
    fft_c2c<T>(x.data(), out, c.rows, kN, c.inverse);
  }
  // At 2^16 the direct sums' own rounding sets the bound in double (the round trip below is the
  // tight check); a wrong factor or a misplaced value gives O(1).
  const double tol = sizeof(T) == 4 ? 2e-6 : 3e-14, scale = c.inverse ? 1.0 / kN : 1.0;
  const std::vector<size_t> ks = spot_bins();
  // The first and last rows against the direct sums (n work per bin); the round trip covers
  // every row.
  for (size_t r : {size_t{0}, rows - 1}) {
    const std::complex<T>* xr = x.data() + r * n;
    const std::complex<T>* yr = out + r * n;
    double num = 0, den = 0;
    for (size_t k : ks) {
      const cdbl ref = scale * dft_ref::dft_bin(xr, n, k, c.inverse);
      num += std::norm(cdbl(yr[k]) - ref);
      den += std::norm(ref);
    }
    EXPECT_LT(std::sqrt(num / den), tol) << "row " << r;
  }
  // Back through the other direction: every sample, bounding the rounding of all bins.
  std::vector<std::complex<T>> back(rows * n);
  fft_c2c<T>(out, back.data(), c.rows, kN, !c.inverse);
  double num = 0, den = 0;
  for (size_t i = 0; i < rows * n; ++i) {
    num += std::norm(cdbl(back[i]) - cdbl(x[i]));
    den += std::norm(cdbl(x[i]));
  }
  EXPECT_LT(std::sqrt(num / den), sizeof(T) == 4 ? 1e-6 : 2e-15) << "round trip";
}

TEST_P(LongRows, MatchDirectDft) {
  const LongCase& c = GetParam();
  if (c.f32) check_long<float>(c);
  else check_long<double>(c);
}

const LongCase kLongCases[] = {
    {false, false, false, 1}, {false, true, false, 1}, {false, false, true, 3},
    {false, true, true, 2},   {true, false, false, 2}, {true, true, false, 1},
    {true, false, true, 1},   {true, true, true, 3},
    // outputs of 8 MiB and more: streamed past the caches
    {false, false, false, 8}, {true, true, true, 16},
};
INSTANTIATE_TEST_SUITE_P(Cases, LongRows, ::testing::ValuesIn(kLongCases));

// Rows run whole on one thread (serial, or full rounds of the pool) or in pieces over the
// pool (a last round shorter than the pool): the pieces cover the same columns with the same
// operations, so every bit agrees, in every row of the batch.
template <class T>
void check_same_bits(bool inverse) {
  const int threads = Pool::get().threads();
  const int rows = threads + 1;  // a full round and a one-row tail when the pool has threads
  const size_t n = kN;
  const auto x = cnoise<T>(static_cast<size_t>(rows) * n, 29u + inverse);
  std::vector<std::complex<T>> pooled(x.size()), serial(x.size()), single(n);
  fft_c2c<T>(x.data(), pooled.data(), rows, kN, inverse);
  {
    SerialFFTGuard guard;
    fft_c2c<T>(x.data(), serial.data(), rows, kN, inverse);
  }
  EXPECT_EQ(std::memcmp(pooled.data(), serial.data(), x.size() * sizeof(x[0])), 0);
  for (int r : {0, rows - 1}) {
    fft_c2c<T>(x.data() + static_cast<size_t>(r) * n, single.data(), 1, kN, inverse);
    EXPECT_EQ(std::memcmp(single.data(), serial.data() + static_cast<size_t>(r) * n,
                          n * sizeof(x[0])),
              0)
        << "row " << r;
  }
}

TEST(LongRowsBits, WholeOrSplitOverThreads) {
  for (bool inverse : {false, true}) {
    check_same_bits<double>(inverse);
    check_same_bits<float>(inverse);
  }
}

}  // namespace
