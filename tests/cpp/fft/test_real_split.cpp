// The even-length real steps on their own, against direct double-precision DFTs: the forward
// split (half-length spectrum -> half spectrum of the real row) and the inverse merge (half
// spectrum -> half-length spectrum), at half lengths that take only single bins, only whole
// vector steps, and whole steps plus a last step moved back over bins already done; with and
// without non-temporal stores; the split out of place and in place. Then the split folded into
// the row engine's last pass, at every kind of last pass it serves.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "cpu/fft/real.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/fft/twiddle.h"
#include "dft_ref.h"

using namespace tavrin::cpu_engine;
using cdbl = std::complex<double>;

namespace {

// Half lengths m (real rows of 2m): below one vector step, exact multiples of the steps of
// both precisions, steps plus a moved-back last step, odd, and the row lengths 500 and 1000
// (short half rows also claim the next row's output lines, longer ones do not; the claims
// must leave the bins alone).
const int kHalf[] = {1, 2, 3, 4, 6, 8, 10, 12, 16, 20, 21, 24, 32, 36, 250, 500, 1000};

template <class T>
double tol() {
  return sizeof(T) == 4 ? 1e-6 : 1e-14;
}

double rms_rel(const std::vector<cdbl>& got, const std::vector<cdbl>& want) {
  double num = 0, den = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    num += std::norm(got[k] - want[k]);
    den += std::norm(want[k]);
  }
  return std::sqrt(num / den);
}

// A real row of 2m samples, its spectrum (bins 0..m) and the length-m spectrum of its sample
// pairs, all in double.
struct Row {
  std::vector<double> x;
  std::vector<cdbl> half;  // DFT of the real row, bins 0..m
  std::vector<cdbl> pairs;  // DFT of x[2j] + i x[2j+1], j < m
  explicit Row(int m) {
    std::mt19937 rng(static_cast<unsigned>(m) * 13 + 1);
    std::normal_distribution<double> nd;
    const size_t mm = static_cast<size_t>(m);
    x.resize(2 * mm);
    for (double& v : x) v = nd(rng);
    std::vector<cdbl> xr(2 * mm), xp(mm);
    for (size_t j = 0; j < 2 * mm; ++j) xr[j] = x[j];
    for (size_t j = 0; j < mm; ++j) xp[j] = {x[2 * j], x[2 * j + 1]};
    half = dft_ref::dft(xr.data(), 2 * mm, false);
    half.resize(mm + 1);
    pairs = dft_ref::dft(xp.data(), mm, false);
  }
};

// in_place: z is the start of the output row itself.
template <class T>
void check_split(int m, bool nt, bool in_place) {
  const Row row(m);
  const size_t mm = static_cast<size_t>(m);
  const T nan = std::numeric_limits<T>::quiet_NaN();
  std::vector<std::complex<T>> y(mm + 2, {nan, nan});
  std::vector<T> zs(2 * mm);
  T* z = in_place ? reinterpret_cast<T*>(y.data()) : zs.data();
  for (size_t k = 0; k < mm; ++k) {
    z[2 * k] = static_cast<T>(row.pairs[k].real());
    z[2 * k + 1] = static_cast<T>(row.pairs[k].imag());
  }
  nt_hint().store(nt);
  rfft_split<T>(z, y.data(), m, twiddle_cache(2 * m).data(), split_tw<T>(2 * m));
  nt_hint().store(false);
  std::vector<cdbl> got(mm + 1);
  for (size_t k = 0; k <= mm; ++k) got[k] = {y[k].real(), y[k].imag()};
  EXPECT_LT(rms_rel(got, row.half), tol<T>())
      << "m=" << m << " nt=" << nt << " in place=" << in_place;
  EXPECT_EQ(y[0].imag(), T(0)) << m;
  EXPECT_EQ(y[mm].imag(), T(0)) << m;
  EXPECT_TRUE(std::isnan(y[mm + 1].real())) << "wrote past bin m, m=" << m;
}

template <class T>
void check_merge(int m, T pre) {
  const Row row(m);
  const size_t mm = static_cast<size_t>(m);
  std::vector<std::complex<T>> X(mm + 1);
  for (size_t k = 0; k <= mm; ++k)
    X[k] = {static_cast<T>(row.half[k].real()), static_cast<T>(row.half[k].imag())};
  // Bins 0 and m of a real row are real: whatever their imaginary parts hold is ignored.
  X[0].imag(T(7));
  X[mm].imag(T(-3));
  std::vector<T> zin(2 * mm + 2, std::numeric_limits<T>::quiet_NaN());
  irfft_merge<T>(X.data(), zin.data(), m, split_tw<T>(2 * m), pre);
  std::vector<cdbl> got(mm), want(mm);
  for (size_t k = 0; k < mm; ++k) {
    got[k] = {zin[2 * k], zin[2 * k + 1]};
    want[k] = row.pairs[k] * static_cast<double>(pre);
  }
  EXPECT_LT(rms_rel(got, want), tol<T>()) << "m=" << m << " pre=" << pre;
  EXPECT_TRUE(std::isnan(zin[2 * mm])) << "wrote past bin m-1, m=" << m;
}

}  // namespace

TEST(RealSplit, ForwardSplitMatchesDirectDft) {
  for (int m : kHalf) {
    for (bool nt : {false, true}) {
      for (bool in_place : {false, true}) {
        check_split<float>(m, nt, in_place);
        check_split<double>(m, nt, in_place);
      }
    }
  }
}

TEST(RealSplit, InverseMergeMatchesDirectDft) {
  for (int m : kHalf) {
    for (double pre : {1.0, 0.25}) {
      check_merge<float>(m, static_cast<float>(pre));
      check_merge<double>(m, pre);
    }
  }
}

namespace {

// Half lengths whose real transforms fold the split into the last pass of the half-length
// row (last radix and columns in brackets), and some that must not fold. Compile-time
// lengths and the general pass walk; the fewest columns folded; blocks that meet exactly
// and blocks that overlap in the middle.
struct FoldCase {
  int m;
  bool folds_f, folds_d;
};
const FoldCase kFold[] = {
    {80, false, true},     // [16, 5], 16 columns: the fewest for double, too few for float
    {96, true, true},      // [8, 4, 3], 32
    {200, false, true},    // [8, 5, 5], 40 (float: a 5x5 pair ends the row)
    {500, true, true},     // fixed [4, 5, 5, 5], 100
    {1000, true, true},    // fixed [8, 5, 5, 5], 200
    {384, true, true},     // [8, 4x4, 3], 128
    {784, true, true},     // [16, 7, 7], 112
    {1500, true, true},    // [4, 3, 5x5, 5], 300
    {4500, true, true},    // [4, 3x3, 5x5, 5], 900
    {120, true, true},     // [8, 3, 5], 24 (the fewest for float): blocks overlap in the middle
    {336, true, true},     // [16, 3, 7], 48
    {512, false, true},    // fixed [8, 8, 8]: radix 8 folds on double rows only
    {1024, true, true},    // fixed: the real transforms' own schedule [16, 8, 8], 128 columns
    {4096, false, true},   // fixed [8, 8, 8, 8], 512 (longer rows: an engine reference)
    {32768, false, true},  // [8, 8, 8, 8, 8], the general walk, 4096
    {256, false, false},   // [16, 4x4]: a pair ends the row
    {56, false, false},    // [8, 7], 8 columns
};

// A longer row's reference: the half-length transform and the split pass, in double (each
// checked against direct DFTs above and in the row engine's tests), where a direct DFT
// would take seconds under the sanitizers.
Row engine_row(int m) {
  Row row(1);
  const size_t mm = static_cast<size_t>(m), rs = row_span(m);
  std::mt19937 rng(static_cast<unsigned>(m) * 13 + 1);
  std::normal_distribution<double> nd;
  row.x.resize(2 * mm);
  for (double& v : row.x) v = nd(rng);
  std::vector<double> z(2 * mm), s(2 * rs);
  std::vector<std::complex<double>> y(mm + 1);
  row_c2c<double>(row.x.data(), z.data(), m, row_plan<double>(m, false), false, 1.0, s.data(),
                  s.data() + rs);
  rfft_split<double>(z.data(), y.data(), m, twiddle_cache(2 * m).data(), split_tw<double>(2 * m));
  row.half.assign(y.begin(), y.end());
  return row;
}

template <class T>
void check_folded(const FoldCase& c) {
  const int m = c.m;
  const TailTw<T>* tt = tail_tw<T>(m);
  ASSERT_EQ(tt != nullptr, sizeof(T) == 4 ? c.folds_f : c.folds_d) << "m=" << m;
  if (!tt) return;
  const Row row = m > 1024 ? engine_row(m) : Row(m);
  const size_t mm = static_cast<size_t>(m), rs = row_span(m);
  const T nan = std::numeric_limits<T>::quiet_NaN();
  std::vector<T> x(2 * mm), s(2 * rs);
  for (size_t j = 0; j < 2 * mm; ++j) x[j] = static_cast<T>(row.x[j]);
  std::vector<std::complex<T>> y(mm + 2, {nan, nan});
  row_rfft<T>(x.data(), reinterpret_cast<T*>(y.data()), m, *tt, twiddle_cache(2 * m).data(),
              split_tw<T>(2 * m), s.data(), s.data() + rs);
  std::vector<cdbl> got(mm + 1);
  for (size_t k = 0; k <= mm; ++k) got[k] = {y[k].real(), y[k].imag()};
  EXPECT_LT(rms_rel(got, row.half), tol<T>()) << "m=" << m;
  // Every bin on its own too: a bin left unwritten or taken from the wrong mirror shows here
  // even where the rms over the row would hide it.
  double worst = 0;
  for (size_t k = 0; k <= mm; ++k) worst = std::max(worst, std::abs(got[k] - row.half[k]));
  EXPECT_LT(worst, 50 * tol<T>() * std::sqrt(2.0 * m)) << "m=" << m;
  EXPECT_EQ(y[0].imag(), T(0)) << m;
  EXPECT_EQ(y[mm].imag(), T(0)) << m;
  EXPECT_TRUE(std::isnan(y[mm + 1].real())) << "wrote past bin m, m=" << m;
}

}  // namespace

TEST(RealSplit, SplitFoldedIntoLastPassMatchesDirectDft) {
  for (const FoldCase& c : kFold) {
    check_folded<float>(c);
    check_folded<double>(c);
  }
}

// Two real rows of n = 4 mod 8 through one complex transform whose last pass writes their two
// half spectra: every kind of last pass it serves (radix 3, 5, 7; the fewest columns of each
// precision; double stages keeping half their factors at 8820 and 44100), and lengths it
// leaves to the pass over the stored row (a fused last pair, too few columns).
namespace {

struct PairCase {
  int n;
  bool folds_f, folds_d;
};
const PairCase kPair[] = {
    {60, false, true},     // [4, 3, 5], 12 columns: double only
    {84, false, true},     // [4, 3, 7], 12
    {140, true, true},     // [4, 5, 7], 20 (the fewest for float)
    {180, true, true},     // [4, 3x3, 5], 36
    {500, true, true},     // [4, 5, 5, 5] (double) / [4, 5x5, 5] (float), 100
    {588, true, true},     // [4, 3, 7, 7], 84
    {1500, true, true},    // [4, 3, 5x5, 5], 300
    {2940, true, true},    // [4, 3, 5, 7, 7], 420
    {8820, true, true},    // [4, 3x3, 5, 7, 7], 1260; double keeps half the factors
    {44100, true, true},   // [4, 3x3, 5x5, 7, 7], 6300; the same
    {900, false, true},    // [4, 3x3, 5x5] in float: a pair ends the row
    {324, false, false},   // [4, 3x3, 3x3]
    {36, false, false},    // [4, 3x3]
    {20, false, false},    // [4, 5], 4 columns
};

// The two half spectra in double: a direct DFT of each row, or for long rows the engine's
// double transform of a + ib unpacked here (the transform is checked against direct DFTs in
// the row engine's tests; a direct DFT would take minutes under the sanitizers).
void pair_reference(const std::vector<double>& a, const std::vector<double>& b,
                    std::vector<cdbl>& ha, std::vector<cdbl>& hb) {
  const size_t n = a.size(), nb = n / 2 + 1;
  std::vector<cdbl> z(n);
  for (size_t j = 0; j < n; ++j) z[j] = {a[j], b[j]};
  std::vector<cdbl> Z;
  if (n <= 3000) {
    Z = dft_ref::dft(z.data(), n, false);
  } else {
    const int ni = static_cast<int>(n);
    const size_t rs = row_span(ni);
    std::vector<double> s(2 * rs);
    Z.resize(n);
    row_c2c<double>(reinterpret_cast<const double*>(z.data()), reinterpret_cast<double*>(Z.data()),
                    ni, row_plan<double>(ni, false), false, 1.0, s.data(), s.data() + rs);
  }
  ha.resize(nb);
  hb.resize(nb);
  for (size_t k = 0; k < nb; ++k) {
    const cdbl p = Z[k], q = std::conj(Z[(n - k) % n]);
    ha[k] = 0.5 * (p + q);
    hb[k] = cdbl(0, -0.5) * (p - q);
  }
}

template <class T>
void check_pair_fold(const PairCase& c) {
  const int n = c.n;
  const TailTw<T>* tt = pair_tail_tw<T>(n);
  ASSERT_EQ(tt != nullptr, sizeof(T) == 4 ? c.folds_f : c.folds_d) << "n=" << n;
  if (!tt) return;
  const size_t nn = static_cast<size_t>(n), nb = nn / 2 + 1, rs = row_span(n);
  std::mt19937 rng(static_cast<unsigned>(n) * 7 + sizeof(T));
  std::normal_distribution<double> nd;
  std::vector<double> a(nn), b(nn);
  for (double& v : a) v = nd(rng);
  for (double& v : b) v = nd(rng);
  std::vector<cdbl> ha, hb;
  pair_reference(a, b, ha, hb);
  const T nan = std::numeric_limits<T>::quiet_NaN();
  std::vector<T> x(2 * nn), s(2 * rs, nan);
  for (size_t j = 0; j < nn; ++j) {
    x[j] = static_cast<T>(a[j]);
    x[nn + j] = static_cast<T>(b[j]);
  }
  // The two spectra with a guard bin after each: a bin written past n/2 shows as a non-NaN.
  std::vector<T> y(4 * (nb + 1), nan);
  T* ya = y.data();
  T* yb = y.data() + 2 * (nb + 1);
  row_rfft_pair<T>(x.data(), x.data() + nn, ya, yb, n, row_plan<T>(n, false), *tt, s.data(),
                   s.data() + rs);
  for (const auto& [got, want, name] :
       {std::tuple{ya, &ha, "a"}, std::tuple{static_cast<T*>(yb), &hb, "b"}}) {
    std::vector<cdbl> g(nb);
    double worst = 0;
    for (size_t k = 0; k < nb; ++k) {
      g[k] = {got[2 * k], got[2 * k + 1]};
      worst = std::max(worst, std::abs(g[k] - (*want)[k]));  // NaN: a bin left unwritten
    }
    EXPECT_LT(rms_rel(g, *want), tol<T>()) << "n=" << n << " row " << name;
    EXPECT_LT(worst, 50 * tol<T>() * std::sqrt(double(n))) << "n=" << n << " row " << name;
    EXPECT_FALSE(std::isnan(worst)) << "n=" << n << " row " << name;
    EXPECT_TRUE(std::isnan(got[2 * nb]) && std::isnan(got[2 * nb + 1]))
        << "wrote past bin n/2, n=" << n << " row " << name;
  }
  // Bins 0 and n/2 are their own mirrors: imaginary parts +0 for a, -0 for b.
  for (size_t k : {size_t{0}, nn / 2}) {
    EXPECT_TRUE(ya[2 * k + 1] == T(0) && !std::signbit(ya[2 * k + 1])) << "n=" << n << " k=" << k;
    EXPECT_TRUE(yb[2 * k + 1] == T(0) && std::signbit(yb[2 * k + 1])) << "n=" << n << " k=" << k;
  }
}

}  // namespace

TEST(RealSplit, PairUnpackedInLastPassMatchesDirectDft) {
  for (const PairCase& c : kPair) {
    check_pair_fold<float>(c);
    check_pair_fold<double>(c);
  }
}
