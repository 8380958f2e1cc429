// The row engine's passes one at a time: every first-pass radix (4, 8, 16), every later radix
// (4, 8, 3, 5, 7 and the fused 4x4, 3x3 and 5x5 pairs), both directions, both precisions,
// in place and out of place, against a direct double-precision DFT. The lengths cover both the
// general pass walk and the lengths unrolled at compile time (32 to 4096, 500, 1000).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "cpu/fft/row_engine.h"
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
