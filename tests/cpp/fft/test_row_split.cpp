// Rows whose passes are cut into pieces over the engine pool: bit for bit the whole-row walk
// for every pass kind and any piece count (more pieces than a pass has columns included), and
// the batched transform whose last partial round of long rows takes that path, against rows
// transformed one at a time on the caller and against a direct double-precision DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "cpu/fft/c2c.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/row_engine.h"
#include "dft_ref.h"
#include "noise.h"

using namespace tavrin::cpu_engine;
using cdbl = std::complex<double>;

namespace {

// The whole-row walk of each row, then the split at several piece counts, out of place and in
// place; outputs and scratch start as NaN so a piece left out shows.
template <class T>
void check_parts(int n, int64_t rows) {
  const size_t len = 2 * static_cast<size_t>(n), rs = row_span(n);
  const auto x = noise<T>(len * static_cast<size_t>(rows), static_cast<unsigned>(n + rows));
  const T nan = std::numeric_limits<T>::quiet_NaN();
  for (bool inverse : {false, true}) {
    const RowPlan<T>& pl = row_plan<T>(n, inverse);
    const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
    std::vector<T> want(x.size()), s(2 * rs);
    for (int64_t r = 0; r < rows; ++r)
      row_c2c<T>(x.data() + r * len, want.data() + r * len, n, pl, inverse, scale, s.data(),
                 s.data() + rs);
    for (int parts : {1, 2, 3, 5, 8, 13}) {
      for (bool in_place : {false, true}) {
        std::vector<T> y = in_place ? x : std::vector<T>(x.size(), nan);
        std::vector<T> scratch(2 * rs * static_cast<size_t>(rows), nan);
        row_c2c_parts<T>(in_place ? y.data() : x.data(), y.data(), rows, n, pl, inverse, scale,
                         scratch.data(), parts);
        EXPECT_EQ(y, want) << "n=" << n << " rows=" << rows << " parts=" << parts
                           << " inverse=" << inverse << " in_place=" << in_place;
      }
    }
  }
}

}  // namespace

// Every first-pass radix, later radices 3, 4, 5, 7, 8 and the fused pairs, first passes with a
// scalar remainder (20, 28, 36, 100), passes with fewer columns than pieces (16), and lengths
// the batched transform splits (32768 and up).
TEST(RowSplit, PiecesGiveTheWholeRowWalkBitForBit) {
  for (int n : {16, 20, 28, 36, 100, 196, 240, 448, 1600, 2940, 4096, 32768, 44100}) {
    for (int64_t rows : {1, 3}) {
      check_parts<double>(n, rows);
      check_parts<float>(n, rows);
    }
  }
}

// The batched transform at long row-engine lengths and row counts around the pool's size,
// whose last partial round may run split: each row must equal that row transformed alone on
// the calling thread, and spot bins must match a direct DFT.
template <class T>
void check_batch(int n, int64_t rows) {
  const size_t nn = static_cast<size_t>(n);
  const auto raw = noise<T>(2 * nn * static_cast<size_t>(rows), static_cast<unsigned>(3 * n));
  const auto* x = reinterpret_cast<const std::complex<T>*>(raw.data());
  for (bool inverse : {false, true}) {
    std::vector<std::complex<T>> y(nn * static_cast<size_t>(rows)), one(nn);
    fft_c2c<T>(x, y.data(), rows, n, inverse);
    for (int64_t r = 0; r < rows; ++r) {
      {
        SerialFFTGuard serial;
        fft_c2c<T>(x + r * n, one.data(), 1, n, inverse);
      }
      EXPECT_TRUE(std::equal(one.begin(), one.end(), y.begin() + r * n))
          << "n=" << n << " rows=" << rows << " row " << r << " inverse=" << inverse;
    }
    const std::complex<T>* last = y.data() + (rows - 1) * n;
    const std::complex<T>* xl = x + (rows - 1) * n;
    const double scale = inverse ? 1.0 / n : 1.0;
    double num = 0, den = 0;
    for (size_t k : {size_t{0}, size_t{1}, size_t{777}, nn / 2, nn / 3, nn - 1}) {
      const cdbl ref = scale * dft_ref::dft_bin(xl, nn, k, inverse);
      num += std::norm(cdbl(last[k]) - ref);
      den += std::norm(ref);
    }
    EXPECT_LT(std::sqrt(num / den), sizeof(T) == 4 ? 2e-6 : 1e-13) << "n=" << n;
  }
}

TEST(RowSplit, BatchRowsMatchRowsAloneAtAnyRowCount) {
  const int64_t t = Pool::get().threads();
  for (int64_t rows : {int64_t{1}, int64_t{2}, int64_t{3}, t + 1, 2 * t + 3, int64_t{16}}) {
    check_batch<double>(65536, rows);
    check_batch<float>(32768, rows);
  }
  check_batch<double>(44100, 7);
}
