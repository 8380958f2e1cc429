// Rows that run as one register-resident codelet (small_rows.h): against a direct
// double-precision DFT for both directions and several scales, bit for bit the two-pass walk
// they replace (row_c2c_parts runs the general walk), through every reader and writer, and
// in batches of odd row counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "cpu/fft/c2c.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/row_io.h"
#include "cpu/fft/small_rows.h"
#include "dft_ref.h"
#include "noise.h"

using namespace tavrin::cpu_engine;
using cdbl = std::complex<double>;

namespace {

struct SmallCase {
  int n;
  bool inverse;
  double scale;  // 0: 1/n
};

const SmallCase kSmall[] = {
    {64, false, 1.0}, {64, true, 1.0}, {64, false, 0.0}, {64, true, 0.0},
    {64, false, 0.37}, {64, true, -2.5},
};

// Relative RMS error of rows of y against scale * DFT of the rows of x.
template <class T>
double dft_error(const std::vector<T>& x, const T* y, size_t rows, int n, bool inverse,
                 double scale) {
  const size_t nn = static_cast<size_t>(n);
  double num = 0, den = 0;
  for (size_t r = 0; r < rows; ++r) {
    std::vector<cdbl> in(nn);
    for (size_t k = 0; k < nn; ++k) in[k] = {x[2 * (r * nn + k)], x[2 * (r * nn + k) + 1]};
    const std::vector<cdbl> ref = dft_ref::dft(in.data(), nn, inverse);
    for (size_t k = 0; k < nn; ++k) {
      const cdbl want = ref[k] * scale;
      const T* got = y + 2 * (r * nn + k);
      num += std::norm(cdbl(got[0], got[1]) - want);
      den += std::norm(want);
    }
  }
  return std::sqrt(num / den);
}

template <class T>
void check_small(const SmallCase& c, double tol) {
  const int n = c.n;
  const size_t nn = static_cast<size_t>(n), rs = row_span(n);
  ASSERT_TRUE(small_row<T>(n)) << n;
  const T scale = c.scale == 0.0 ? static_cast<T>(1.0 / n) : static_cast<T>(c.scale);
  const std::vector<T> x = noise<T>(2 * nn, static_cast<unsigned>(n) * 13 + c.inverse);
  std::vector<T> y(2 * nn), walk(2 * nn), s(2 * rs);
  const RowPlan<T>& pl = row_plan<T>(n, c.inverse);
  row_c2c<T>(x.data(), y.data(), n, pl, c.inverse, scale, s.data(), s.data() + rs);
  EXPECT_LT(dft_error(x, y.data(), 1, n, c.inverse, static_cast<double>(scale)), tol)
      << "n=" << n << " inverse=" << c.inverse << " scale=" << scale;

  for (int parts : {1, 3}) {
    std::fill(walk.begin(), walk.end(), T(0));
    row_c2c_parts<T>(x.data(), walk.data(), 1, n, pl, c.inverse, scale, s.data(), parts);
    EXPECT_TRUE(std::equal(y.begin(), y.end(), walk.begin()))
        << "codelet and walk differ: n=" << n << " inverse=" << c.inverse << " parts=" << parts;
  }

  std::vector<T> in_place = x;  // all inputs are read before the first store
  row_c2c<T>(in_place.data(), in_place.data(), n, pl, c.inverse, scale, s.data(),
             s.data() + rs);
  EXPECT_TRUE(std::equal(y.begin(), y.end(), in_place.begin())) << "in place n=" << n;

  // Two real rows in, two real rows out, a value off alignment.
  std::vector<T> a(nn + 1), b(nn + 1), ra(nn + 1), rb(nn + 1), got(2 * nn);
  for (size_t k = 0; k < nn; ++k) {
    a[k + 1] = x[2 * k];
    b[k + 1] = x[2 * k + 1];
  }
  row_c2c_io<T>(PairIn<T>{a.data() + 1, b.data() + 1}, RowOut<T>{got.data()}, n, pl, c.inverse,
                scale, s.data(), s.data() + rs);
  EXPECT_TRUE(std::equal(y.begin(), y.end(), got.begin())) << "PairIn n=" << n;
  row_c2c_io<T>(RowIn<T>{x.data()}, PairOut<T>{ra.data() + 1, rb.data() + 1}, n, pl, c.inverse,
                scale, s.data(), s.data() + rs);
  bool same = ra[0] == T(0) && rb[0] == T(0);
  for (size_t k = 0; k < nn; ++k) same = same && ra[k + 1] == y[2 * k] && rb[k + 1] == y[2 * k + 1];
  EXPECT_TRUE(same) << "PairOut n=" << n;
}

}  // namespace

TEST(SmallRows, MatchDirectDftAndTheTwoPassWalk) {
  for (const SmallCase& c : kSmall) check_small<float>(c, 1e-6);
}

// A unit impulse at 1 gives the roots of unity themselves: every bin within float rounding of
// exp(-+2 pi i k / n), so a twiddle at the wrong column or a lane out of place shows as an
// error of order 1.
TEST(SmallRows, ImpulseGivesTheRoots) {
  for (bool inverse : {false, true}) {
    const int n = 64;
    const size_t rs = row_span(n);
    std::vector<float> x(2 * n, 0.f), y(2 * n), s(2 * rs);
    x[2] = 1.f;
    row_c2c<float>(x.data(), y.data(), n, row_plan<float>(n, inverse), inverse, 1.f, s.data(),
                   s.data() + rs);
    double worst = 0;
    for (int k = 0; k < n; ++k) {
      const double ang = (inverse ? 2.0 : -2.0) * M_PI * k / n;
      worst = std::max(worst, std::abs(cdbl(y[2 * k], y[2 * k + 1]) - std::polar(1.0, ang)));
    }
    EXPECT_LT(worst, 3e-7) << "inverse=" << inverse;
  }
}

// Batches of odd row counts through the batched entry: every row its own DFT, scaled by 1/n
// on the inverse.
TEST(SmallRows, OddBatches) {
  for (int rows : {1, 3, 7}) {
    for (bool inverse : {false, true}) {
      const int n = 64;
      const size_t len = 2 * static_cast<size_t>(rows) * n;
      const std::vector<float> x = noise<float>(len, static_cast<unsigned>(rows) * 7 + inverse);
      std::vector<float> y(len);
      fft_c2c<float>(reinterpret_cast<const std::complex<float>*>(x.data()),
                     reinterpret_cast<std::complex<float>*>(y.data()), rows, n, inverse);
      EXPECT_LT(dft_error(x, y.data(), static_cast<size_t>(rows), n, inverse,
                          inverse ? 1.0 / n : 1.0),
                1e-6)
          << "rows=" << rows << " inverse=" << inverse;
    }
  }
}
