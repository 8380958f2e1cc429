// The row engine's passes one at a time: every first-pass radix (4, 8, 16), every later radix
// (4, 8, 3, 5, 7 and the fused 4x4, 3x3 and 5x5 pairs), both directions, both precisions,
// in place and out of place, against a direct double-precision DFT. The lengths cover both the
// general pass walk and the lengths unrolled at compile time (32 to 4096, 500, 1000). The
// first pass reading two real rows and the last pass writing two real rows go through the same
// lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "cpu/fft/row_engine.h"
#include "cpu/fft/row_io.h"
#include "dft_ref.h"

using namespace tavrin::cpu_engine;
using cdbl = std::complex<double>;

namespace {

template <class T>
void check_row(int n, bool inverse, bool in_place, double tol) {
  std::mt19937 rng(n * 7 + inverse);
  std::normal_distribution<double> nd;
  std::vector<cdbl> ref_in(static_cast<size_t>(n));
  std::vector<T> x(2 * static_cast<size_t>(n)), y(x.size()), s(2 * row_span(n));
  for (int k = 0; k < n; ++k) {
    x[2 * k] = static_cast<T>(nd(rng));
    x[2 * k + 1] = static_cast<T>(nd(rng));
    ref_in[k] = {x[2 * k], x[2 * k + 1]};
  }
  const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
  T* out = in_place ? x.data() : y.data();
  row_c2c<T>(x.data(), out, n, row_plan<T>(n, inverse), inverse, scale, s.data(),
             s.data() + row_span(n));
  const std::vector<cdbl> ref = dft_ref::dft(ref_in.data(), ref_in.size(), inverse);
  double num = 0, den = 0;
  for (int k = 0; k < n; ++k) {
    const cdbl want = ref[k] * static_cast<double>(scale);
    num += std::norm(cdbl(out[2 * k], out[2 * k + 1]) - want);
    den += std::norm(want);
  }
  EXPECT_LT(std::sqrt(num / den), tol) << "n=" << n << " inverse=" << inverse
                                       << " in_place=" << in_place;
}

struct RowCase {
  int n;
  std::vector<int> sched;  // the passes this length must reach
};

const RowCase kCases[] = {
    {16, {4, 4}},          {32, {8, 4}},          {64, {8, 8}},           {128, {8, 4, 4}},
    {256, {16, 4, 4}},   {512, {8, 8, 8}},      {1024, {8, 8, 4, 4}},   {2048, {16, 8, 4, 4}},
    {4096, {8, 8, 8, 8}}, {20, {4, 5}},         {28, {4, 7}},           {36, {4, 3, 3}},
    {100, {4, 5, 5}},    {196, {4, 7, 7}},      {1000, {8, 5, 5, 5}},   {2940, {4, 3, 5, 7, 7}},
    {240, {16, 3, 5}},   {448, {8, 8, 7}},      {500, {4, 5, 5, 5}},    {96, {8, 4, 3}},
    {384, {8, 4, 4, 3}}, {768, {16, 4, 4, 3}}, {1600, {8, 8, 5, 5}},
};

}  // namespace

TEST(RowEngine, ScheduleReachesEveryPass) {
  for (const RowCase& c : kCases) {
    EXPECT_TRUE(row_engine_ok(c.n)) << c.n;
    EXPECT_EQ(row_plan<double>(c.n, false).sched, c.sched) << c.n;
    EXPECT_EQ(row_plan<float>(c.n, true).sched, c.sched) << c.n;
  }
}

TEST(RowEngine, EveryPassMatchesDirectDft) {
  for (const RowCase& c : kCases) {
    for (bool inverse : {false, true}) {
      for (bool in_place : {false, true}) {
        check_row<double>(c.n, inverse, in_place, 4e-15);
        check_row<float>(c.n, inverse, in_place, 1e-6);
      }
    }
  }
}

// Callers may stage the input in s0 and take the output in either scratch row: the result
// must be bit for bit the one of separate rows.
template <class T>
void check_scratch_rows(int n, bool inverse) {
  std::mt19937 rng(n * 5 + inverse);
  std::normal_distribution<double> nd;
  const size_t len = 2 * static_cast<size_t>(n), rs = row_span(n);
  std::vector<T> x(len), want(len), s(2 * rs);
  for (T& v : x) v = static_cast<T>(nd(rng));
  const RowPlan<T>& pl = row_plan<T>(n, inverse);
  const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
  row_c2c<T>(x.data(), want.data(), n, pl, inverse, scale, s.data(), s.data() + rs);
  T* s0 = s.data();
  T* s1 = s.data() + rs;
  for (T* out : {s0, s1}) {
    std::copy(x.begin(), x.end(), s0);
    row_c2c<T>(s0, out, n, pl, inverse, scale, s0, s1);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out))
        << "n=" << n << " inverse=" << inverse << " out=s" << (out == s1);
  }
}

TEST(RowEngine, InputAndOutputInScratchRows) {
  for (const RowCase& c : kCases) {
    for (bool inverse : {false, true}) {
      check_scratch_rows<double>(c.n, inverse);
      check_scratch_rows<float>(c.n, inverse);
    }
  }
}

// The first pass reading value k as (a[k], b[k]) from two real rows, and the last pass writing
// real and imaginary parts to two real rows: the DFT of a + ib, bit for bit the plain row's.
// The rows sit one value off 32-byte alignment and apart, as a caller's may.
template <class T>
void check_pair_rows(int n, bool inverse, double tol) {
  std::mt19937 rng(n * 3 + inverse);
  std::normal_distribution<double> nd;
  const size_t nn = static_cast<size_t>(n), rs = row_span(n);
  std::vector<T> a(nn + 1), b(nn + 3), x(2 * nn), want(2 * nn), s(2 * rs);
  std::vector<cdbl> ref_in(nn);
  for (size_t k = 0; k < nn; ++k) {
    a[k + 1] = x[2 * k] = static_cast<T>(nd(rng));
    b[k + 3] = x[2 * k + 1] = static_cast<T>(nd(rng));
    ref_in[k] = {x[2 * k], x[2 * k + 1]};
  }
  const RowPlan<T>& pl = row_plan<T>(n, inverse);
  const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
  T* s0 = s.data();
  T* s1 = s.data() + rs;
  row_c2c<T>(x.data(), want.data(), n, pl, inverse, scale, s0, s1);

  std::vector<T> got(2 * nn), ra(nn + 1), rb(nn + 2);
  row_c2c_io<T>(PairIn<T>{a.data() + 1, b.data() + 3}, RowOut<T>{got.data()}, n, pl, inverse,
                scale, s0, s1);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "PairIn n=" << n;
  row_c2c_io<T>(RowIn<T>{x.data()}, PairOut<T>{ra.data() + 1, rb.data() + 2}, n, pl, inverse,
                scale, s0, s1);
  const std::vector<cdbl> ref = dft_ref::dft(ref_in.data(), nn, inverse);
  double num = 0, den = 0;
  bool same = true;
  for (size_t k = 0; k < nn; ++k) {
    same = same && ra[k + 1] == want[2 * k] && rb[k + 2] == want[2 * k + 1];
    const cdbl w = ref[k] * static_cast<double>(scale);
    num += std::norm(cdbl(ra[k + 1], rb[k + 2]) - w);
    num += std::norm(cdbl(got[2 * k], got[2 * k + 1]) - w);
    den += 2 * std::norm(w);
  }
  EXPECT_TRUE(same) << "PairOut n=" << n;
  EXPECT_EQ(ra[0], T(0)) << "PairOut wrote before row a, n=" << n;
  EXPECT_EQ(rb[1], T(0)) << "PairOut wrote before row b, n=" << n;
  EXPECT_LT(std::sqrt(num / den), tol) << "n=" << n << " inverse=" << inverse;
}

TEST(RowEngine, PairRowsInAndOut) {
  for (const RowCase& c : kCases) {
    for (bool inverse : {false, true}) {
      check_pair_rows<double>(c.n, inverse, 4e-15);
      check_pair_rows<float>(c.n, inverse, 1e-6);
    }
  }
}

// The first pass reading the spectrum of a + ib from the half spectra of two real rows
// (Hermitian-extended, imaginary parts of bins 0 and n/2 ignored), the last pass writing two
// rows: bit for bit the plain row of the merged spectrum, and the DFT of it.
template <class T>
void check_merge_rows(int n, bool inverse, double tol) {
  std::mt19937 rng(n * 11 + inverse);
  std::normal_distribution<double> nd;
  const size_t nn = static_cast<size_t>(n), nb = nn / 2 + 1, rs = row_span(n);
  std::vector<T> xa(2 * nb), xb(2 * nb + 2), z(2 * nn), want(2 * nn), s(2 * rs);
  for (T& v : xa) v = static_cast<T>(nd(rng));
  for (T& v : xb) v = static_cast<T>(nd(rng));
  const T* b = xb.data() + 2;  // the second spectrum need not follow the first
  std::vector<cdbl> ref_in(nn);
  for (size_t k = 0; k < nn; ++k) {
    const size_t m = std::min(k, nn - k);
    const bool edge = m == 0 || 2 * m == nn;
    const T ai = edge ? T(0) : xa[2 * m + 1], bi = edge ? T(0) : b[2 * m + 1];
    if (k == m) {
      z[2 * k] = xa[2 * m] - bi;
      z[2 * k + 1] = ai + b[2 * m];
    } else {
      z[2 * k] = xa[2 * m] + bi;
      z[2 * k + 1] = -ai + b[2 * m];
    }
    ref_in[k] = {z[2 * k], z[2 * k + 1]};
  }
  const RowPlan<T>& pl = row_plan<T>(n, inverse);
  const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
  T* s0 = s.data();
  T* s1 = s.data() + rs;
  row_c2c<T>(z.data(), want.data(), n, pl, inverse, scale, s0, s1);
  std::vector<T> ra(nn), rb(nn);
  row_c2c_io<T>(MergeIn<T>{xa.data(), b, nn}, PairOut<T>{ra.data(), rb.data()}, n, pl, inverse,
                scale, s0, s1);
  const std::vector<cdbl> ref = dft_ref::dft(ref_in.data(), nn, inverse);
  double num = 0, den = 0;
  bool same = true;
  for (size_t k = 0; k < nn; ++k) {
    same = same && ra[k] == want[2 * k] && rb[k] == want[2 * k + 1];
    const cdbl w = ref[k] * static_cast<double>(scale);
    num += std::norm(cdbl(ra[k], rb[k]) - w);
    den += std::norm(w);
  }
  EXPECT_TRUE(same) << "MergeIn n=" << n << " inverse=" << inverse;
  EXPECT_LT(std::sqrt(num / den), tol) << "n=" << n << " inverse=" << inverse;
}

TEST(RowEngine, MergedSpectraIn) {
  for (const RowCase& c : kCases) {
    for (bool inverse : {false, true}) {
      check_merge_rows<double>(c.n, inverse, 4e-15);
      check_merge_rows<float>(c.n, inverse, 1e-6);
    }
  }
}

namespace {

// Long double rows whose large stages keep half their twiddles and form the rest on use:
// every radix and fused pair that can meet such a stage. Spot bins against the direct DFT
// (whose own rounding sets the bound at these lengths) catch a wrong factor; the round trip
// through the inverse, sample by sample, bounds the rounding the products add (the full
// tables give 4.8e-16 to 7.8e-16 here).
struct PowCase {
  int n;
  int radix;  // the radix of the last stage, which always takes the short table
};
const PowCase kPowCases[] = {
    {44100, 7}, {88200, 7}, {65536, 4}, {131072, 4},
    {48000, 5}, {62500, 5}, {26244, 3},
};

void check_pow_row(const PowCase& c) {
  const int n = c.n;
  const size_t nn = static_cast<size_t>(n), rs = row_span(n);
  std::mt19937 rng(static_cast<unsigned>(n) + 3);
  std::normal_distribution<double> nd;
  std::vector<double> x(2 * nn), y(2 * nn), back(2 * nn), s(2 * rs);
  std::vector<cdbl> xc(nn);
  for (size_t k = 0; k < nn; ++k) {
    x[2 * k] = nd(rng);
    x[2 * k + 1] = nd(rng);
    xc[k] = {x[2 * k], x[2 * k + 1]};
  }
  for (bool inverse : {false, true}) {
    const RowPlan<double>& pl = row_plan<double>(n, inverse);
    ASSERT_EQ(pl.sched.back(), c.radix) << n;
    ASSERT_TRUE(pl.pow.back()) << "n=" << n << ": the last stage keeps its full table";
    row_c2c<double>(x.data(), y.data(), n, pl, inverse, 1.0, s.data(), s.data() + rs);
    double num = 0, den = 0;
    for (size_t i = 0; i < 48; ++i) {
      const size_t k = i < 4 ? i : (i * 7919 * 131 + i * i) % nn;
      const cdbl ref = dft_ref::dft_bin(xc.data(), nn, k, inverse);
      num += std::norm(cdbl(y[2 * k], y[2 * k + 1]) - ref);
      den += std::norm(ref);
    }
    EXPECT_LT(std::sqrt(num / den), 3e-14) << "n=" << n << " inverse=" << inverse;
    row_c2c<double>(y.data(), back.data(), n, row_plan<double>(n, !inverse), !inverse, 1.0 / n,
                    s.data(), s.data() + rs);
    num = den = 0;
    for (size_t k = 0; k < 2 * nn; ++k) {
      num += (back[k] - x[k]) * (back[k] - x[k]);
      den += x[k] * x[k];
    }
    EXPECT_LT(std::sqrt(num / den), 1e-15) << "round trip n=" << n << " inverse=" << inverse;
  }
}

}  // namespace

TEST(RowEngine, LargeStagesFormTwiddlePowers) {
  for (const PowCase& c : kPowCases) check_pow_row(c);
}

// Rows short enough to stay in cache, radix-8 stages and every float row keep their full
// tables.
TEST(RowEngine, ShortAndFloatRowsKeepFullTables) {
  const RowPlan<double>& r8 = row_plan<double>(1 << 18, false);
  EXPECT_EQ(std::count(r8.pow.begin(), r8.pow.end(), 1), 0);
  for (int n : {256, 1000, 1024, 2048, 2940, 4096, 44100, 65536}) {
    for (bool inverse : {false, true}) {
      const RowPlan<double>& pd = row_plan<double>(n, inverse);
      const RowPlan<float>& pf = row_plan<float>(n, inverse);
      EXPECT_EQ(std::count(pd.pow.begin(), pd.pow.end(), 1) > 0, n > 4096) << n;
      EXPECT_EQ(std::count(pf.pow.begin(), pf.pow.end(), 1), 0) << n;
    }
  }
}

// The real split folded into a last stage that keeps half its twiddles: every bin of the
// real row against the complex transform of the whole row (no split, other plan), and spot
// bins against the direct DFT.
TEST(RowEngine, RealSplitOnTwiddlePowers) {
  for (int m : {26460, 44100, 48000}) {
    const size_t mm = static_cast<size_t>(m), nn = 2 * mm;
    const TailTw<double>* tt = tail_tw<double>(m);
    ASSERT_NE(tt, nullptr) << m;
    ASSERT_TRUE(tt->pow) << m;
    std::mt19937 rng(static_cast<unsigned>(m));
    std::normal_distribution<double> nd;
    std::vector<double> x(nn), y(nn + 2), xc(2 * nn), full(2 * nn);
    std::vector<cdbl> xr(nn);
    for (size_t k = 0; k < nn; ++k) xr[k] = xc[2 * k] = x[k] = nd(rng);
    const size_t rs = row_span(2 * m);
    std::vector<double> s(2 * rs);
    row_rfft<double>(x.data(), y.data(), m, *tt, twiddle_cache(2 * m).data(),
                     split_tw<double>(2 * m), s.data(), s.data() + row_span(m));
    row_c2c<double>(xc.data(), full.data(), 2 * m, row_plan<double>(2 * m, false), false, 1.0,
                    s.data(), s.data() + rs);
    double num = 0, den = 0;
    for (size_t k = 0; k <= mm; ++k) {
      num += std::norm(cdbl(y[2 * k], y[2 * k + 1]) - cdbl(full[2 * k], full[2 * k + 1]));
      den += std::norm(cdbl(full[2 * k], full[2 * k + 1]));
    }
    EXPECT_LT(std::sqrt(num / den), 2e-15) << "m=" << m;
    num = den = 0;
    for (size_t i = 0; i < 32; ++i) {
      const size_t k = i < 2 ? i * mm : (i * 7919 * 131 + i * i) % (mm + 1);
      const cdbl ref = dft_ref::dft_bin(xr.data(), nn, k, false);
      num += std::norm(cdbl(y[2 * k], y[2 * k + 1]) - ref);
      den += std::norm(ref);
    }
    EXPECT_LT(std::sqrt(num / den), 3e-14) << "m=" << m;
  }
}
