// Tables, schedules, strategy tests and vector types of the FFT engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cpu/fft/bluestein.h"
#include "cpu/fft/c2c.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/fft/twiddle.h"
#include "cpu/simd.h"
#include "dsp/simd.h"
#include "dft_ref.h"

using namespace tavrin::cpu_engine;
namespace simd = tavrin::simd;

TEST(Schedules, TileFactorization) {
  struct Case {
    int n;
    std::vector<int> s;
  };
  for (const Case& c : {Case{1, {}}, {8, {4, 2}}, {36, {4, 9}}, {64, {16, 4}}, {75, {25, 3}},
                        {100, {4, 25}}, {210, {2, 3, 5, 7}}, {1000, {4, 2, 25, 5}},
                        {1024, {16, 16, 4}}, {2048, {16, 16, 4, 2}}, {34, {2, 17}}, {141, {3, 47}},
                        {189, {9, 3, 7}}, {1323, {27, 7, 7}}, {2187, {27, 9, 9}},
                        {6561, {9, 9, 9, 9}}})
    EXPECT_EQ(factorize_cpu(c.n), c.s) << c.n;
}

TEST(Schedules, StrategyPredicates) {
  for (int n : {16, 20, 24, 28, 36, 48, 100, 1024}) EXPECT_TRUE(row_engine_ok(n)) << n;
  for (int n : {8, 12, 18, 44, 52}) EXPECT_FALSE(row_engine_ok(n)) << n;
  for (int n : {41, 43, 101, 202, 1009}) EXPECT_TRUE(needs_bluestein(n)) << n;
  for (int n : {1, 2, 3, 37, 82, 1024, 4096}) EXPECT_FALSE(needs_bluestein(n)) << n;
  struct M {
    int n, M;
  };
  for (const M c : {M{1, 16}, {8, 16}, {9, 32}, {16, 32}, {17, 64}, {41, 128}, {101, 256},
                    {1009, 2048}, {2049, 4116}, {4099, 8232}, {65537, 131712}})
    EXPECT_EQ(bluestein_M(c.n), c.M) << c.n;
  for (int p : {17, 19, 23, 29, 31, 37, 41, 43, 53}) EXPECT_TRUE(rader_ok(p)) << p;
  for (int p : {47, 59, 83, 103, 107, 25, 21}) EXPECT_FALSE(rader_ok(p)) << p;
  EXPECT_THROW(check_length(0), std::invalid_argument);
  EXPECT_THROW(check_length(536870923), std::invalid_argument);  // prime above 2^29
  EXPECT_NO_THROW(check_length(1 << 30));                        // power of two: no Bluestein
}

TEST(Tables, PrimitiveRootsAndRaderPlan) {
  struct G {
    int p, g;
  };
  for (const G c : {G{17, 3}, {19, 2}, {23, 5}, {41, 6}, {71, 7}}) EXPECT_EQ(primitive_root(c.p), c.g);
  const RaderPlan<double>& rp = rader_plan<double>(17, false);
  EXPECT_EQ(rp.perm_in, (std::vector<int>{1, 3, 9, 10, 13, 5, 15, 11, 16, 14, 8, 7, 4, 12, 2, 6}));
  EXPECT_EQ(rp.perm_out, (std::vector<int>{1, 6, 2, 12, 4, 7, 8, 14, 16, 11, 15, 5, 13, 10, 9, 3}));
  EXPECT_EQ(rp.sched, std::vector<int>{16});
  EXPECT_NE(&rp, &rader_plan<double>(17, true));
  EXPECT_EQ(rader_plan<double>(23, false).sched, (std::vector<int>{2, 11}));
  EXPECT_EQ(rader_plan<double>(101, false).sched, (std::vector<int>{4, 25}));
  const PrimeTab<double>& t = prime_tab<double>(11);
  EXPECT_EQ(t.half, 5);
  EXPECT_EQ(t.c.size(), 25u);
  EXPECT_NEAR(t.c[(2 - 1) * 5 + (3 - 1)], std::cos(2 * M_PI * 6 / 11), 1e-15);
  EXPECT_NEAR(t.s[(2 - 1) * 5 + (3 - 1)], std::sin(2 * M_PI * 6 / 11), 1e-15);
}

// Which convolution a Bluestein-path length gets: Rader's n - 1 for primes whose n - 1 is a
// row-engine length, else the chirp over the padded length (split over the pool when long).
TEST(Tables, BluesteinPlanConvolutionLengths) {
  struct B {
    int n, M;
    bool rader, split;
  };
  for (const B c : {B{41, 40, true, false}, {43, 128, false, false}, {1009, 1008, true, false},
                    {4099, 8232, false, false}, {65537, 65536, true, false},
                    {65539, 131712, false, true}}) {
    const BluesteinPlan<double>& bp = bluestein_plan<double>(c.n, false);
    EXPECT_EQ(bp.M, c.M) << c.n;
    EXPECT_EQ(bp.perm_in.empty(), !c.rader) << c.n;
    EXPECT_EQ(bp.bch.empty(), c.rader) << c.n;
    EXPECT_EQ(bp.n1 > 0, c.split) << c.n;
    if (c.split) {
      EXPECT_EQ(static_cast<int64_t>(bp.n1) * bp.n2, bp.M);
    }
  }
  const BluesteinPlan<float>& r = bluestein_plan<float>(41, true);
  EXPECT_EQ(r.perm_in[1], primitive_root(41));
  EXPECT_EQ(r.perm_out[1], r.perm_in[39]);
}

TEST(Tables, TwiddlesAndSplitTables) {
  const auto& t1 = twiddle_cache(1);
  ASSERT_EQ(t1.size(), 1u);
  EXPECT_EQ(t1[0], std::complex<double>(1, 0));
  const auto& t4 = twiddle_cache(4);
  EXPECT_NEAR(t4[1].imag(), -1, 1e-15);
  EXPECT_NEAR(t4[2].real(), -1, 1e-15);
  EXPECT_NEAR(t4[3].imag(), 1, 1e-15);
  EXPECT_EQ(&t4, &twiddle_cache(4));
  const SplitTw<double>& st = split_tw<double>(8);
  ASSERT_EQ(st.cr.size(), 10u);
  EXPECT_NEAR(st.cr[4], 0, 1e-15);
  EXPECT_EQ(st.cr[4], st.cr[5]);
  EXPECT_EQ(st.si[4], -1);
  EXPECT_EQ(st.nsi[5], 1);
  EXPECT_EQ(&st, &split_tw<double>(8));
}

TEST(VectorTypes, ComplexVectorOps) {
  const float a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  float out[8];
  auto x = cvec<float>::load(a);
  cvec<float>::roti(x, cvec<float>::imask(false)).store(out);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], -1);
  cvec<float>::roti(x, cvec<float>::imask(true)).store(out);
  EXPECT_EQ(out[0], -2);
  EXPECT_EQ(out[1], 1);
  x.muli().store(out);
  EXPECT_EQ(out[0], -2);
  EXPECT_EQ(out[1], 1);
  x.rev().store(out);
  EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{7, 8, 5, 6, 3, 4, 1, 2}));
  const double ones[4] = {1, 1, 1, 1}, twos[4] = {2, 2, 2, 2};
  double d[4];
  cvec<double>::addsub(cvec<double>::load(ones), cvec<double>::load(twos)).store(d);
  EXPECT_EQ(d[0], -1);
  EXPECT_EQ(d[1], 3);
  cvec<double>::load(ones).rev().conj().store(d);
  EXPECT_EQ(d[1], -1);
  // (1 + 2i) * (3 + 4i) = -5 + 10i with lane-duplicated factors.
  const double xv[4] = {1, 2, 1, 2}, wr[4] = {3, 3, 3, 3}, wi[4] = {4, 4, 4, 4};
  cvec<double>::cmul(cvec<double>::load(xv), wr, wi).store(d);
  EXPECT_EQ(d[0], -5);
  EXPECT_EQ(d[1], 10);
  cvec<double>::cmuls(cvec<double>::load(xv), 3, 4).store(d);
  EXPECT_EQ(d[2], -5);
  EXPECT_EQ(d[3], 10);
}

TEST(VectorTypes, WideVectorOps) {
  float v[16], w[16], out[16];
  for (int i = 0; i < 16; ++i) {
    v[i] = static_cast<float>(i) - 8.0f;
    w[i] = 2.0f;
  }
  v[3] = -0.0f;
  const auto a = simd::v16f::load(v), b = simd::v16f::load(w);
  a.abs().store(out);
  EXPECT_FALSE(std::signbit(out[3]));
  EXPECT_EQ(out[0], 8);
  simd::v16f::fma(a, b, b).store(out);
  EXPECT_EQ(out[15], 16);
  simd::v16f::fnma(a, b, b).store(out);
  EXPECT_EQ(out[15], -12);
  EXPECT_EQ(a.hmax(), 7);
  EXPECT_EQ(simd::v16f::bcast(1.0f).hsum(), 16.0);
  v[5] = std::numeric_limits<float>::quiet_NaN();
  const auto n = simd::v16f::load(v);
  simd::v16f::max(n, b).store(out);
  EXPECT_EQ(out[5], 2);  // NaN in x: y's lane
  simd::v16f::max(b, n).store(out);
  EXPECT_TRUE(std::isnan(out[5]));  // NaN in y: the NaN
  double dv[8] = {1, 2, 3, 4, 5, 6, 7, 8}, dout[8];
  const auto x = simd::v8d::load(dv), y = simd::v8d::bcast(0.5);
  (x * y + x - y).store(dout);
  EXPECT_EQ(dout[7], 11.5);
  simd::v8d::fnma(x, y, x).store(dout);
  EXPECT_EQ(dout[0], 0.5);
  static_assert(std::is_same_v<simd::wide_of<float>::type, simd::v16f>);
  static_assert(std::is_same_v<simd::wide_of<double>::type, simd::v8d>);
}

// Tile engine directly: partial tiles touch only their rows; NT stores change no bit.
TEST(TileEngine, PartialTileAndPassCounts) {
  const int n = 17, V = 16;
  std::vector<std::complex<float>> x(3 * n), y(5 * n, {9.0f, 9.0f});
  for (size_t i = 0; i < x.size(); ++i) x[i] = {float(i % 7), float(i % 5) - 2};
  std::vector<float> buf(4 * V * n);
  std::vector<float> prime;
  float *ar = buf.data(), *ai = ar + V * n, *br = ai + V * n, *bi = br + V * n;
  tile_in(x.data(), 0, 3, n, ar, ai);
  for (int k = 0; k < n; ++k)
    for (int v = 3; v < V; ++v) EXPECT_EQ(ar[k * V + v], ar[k * V + 2]);
  const auto sched = factorize_cpu(n);
  const int cur = tile_fft<float, 16>(ar, ai, br, bi, n, sched, twiddle_cache(n).data(), false, prime);
  EXPECT_EQ(cur, 1);
  tile_out(br, bi, y.data() + n, 0, 3, n, 1.0f);
  for (int k = 0; k < n; ++k) EXPECT_EQ(y[k], std::complex<float>(9, 9));
  for (int k = 4 * n; k < 5 * n; ++k) EXPECT_EQ(y[k], std::complex<float>(9, 9));
  std::complex<double> s = 0;
  for (int j = 0; j < n; ++j) s += std::complex<double>(x[n + j]);
  EXPECT_NEAR(y[2 * n].real(), s.real(), 1e-4);
  EXPECT_EQ(factorize_cpu(64).size() % 2, 0u);
}

// Row-pointer gathers and scatters are exact copies: every value lands at k*V + v, the
// scale multiplies, lanes past nv leave their rows alone; lengths cover the register blocks
// and their scalar tails.
template <class T, int V>
void check_row_transposes() {
  for (size_t nk : {1, 3, 8, 13, 37}) {
    for (int nv : {V, V - 3, 1}) {
      std::vector<T> src(V * 2 * nk), tile(2 * V * nk), back(V * 2 * nk, T(-7));
      for (size_t i = 0; i < src.size(); ++i) src[i] = T(i % 97) - T(0.25) * T(i % 5);
      const T* in[V];
      T* out[V];
      for (int v = 0; v < V; ++v) {
        in[v] = src.data() + v * 2 * nk;
        out[v] = back.data() + v * 2 * nk;
      }
      // Complex rows of nk values.
      tile_in_rows(in, nk, tile.data(), tile.data() + V * nk);
      for (size_t k = 0; k < nk; ++k)
        for (int v = 0; v < V; ++v) {
          ASSERT_EQ(tile[k * V + v], in[v][2 * k]) << nk << " " << v;
          ASSERT_EQ(tile[V * nk + k * V + v], in[v][2 * k + 1]);
        }
      tile_out_rows(tile.data(), tile.data() + V * nk, out, nv, nk, T(2));
      for (int v = 0; v < V; ++v)
        for (size_t j = 0; j < 2 * nk; ++j)
          ASSERT_EQ(out[v][j], v < nv ? T(2) * in[v][j] : T(-7)) << nk << " " << nv << " " << v;
      // Real rows of 2*nk values.
      std::fill(back.begin(), back.end(), T(-7));
      lanes_in(in, 2 * nk, tile.data());
      for (size_t k = 0; k < 2 * nk; ++k)
        for (int v = 0; v < V; ++v) ASSERT_EQ(tile[k * V + v], in[v][k]);
      lanes_out(tile.data(), out, nv, 2 * nk, T(0.5));
      for (int v = 0; v < V; ++v)
        for (size_t j = 0; j < 2 * nk; ++j)
          ASSERT_EQ(out[v][j], v < nv ? T(0.5) * in[v][j] : T(-7));
    }
  }
}

TEST(TileEngine, RowTransposesAreExactCopies) {
  check_row_transposes<float, 16>();
  check_row_transposes<double, 8>();
}

// Radix-7 and radix-9 passes (strip by strip) at every position of the schedule, with and
// without twiddles, and the first radix-27 pass of 1323 and 2187, against a float64 DFT,
// both directions.
template <class T, int V>
void check_tile_lengths(double tol) {
  for (int n : {7, 9, 49, 63, 147, 189, 1323, 2187}) {
    for (bool inverse : {false, true}) {
      std::vector<std::complex<T>> x(static_cast<size_t>(V) * n), y(x.size());
      for (size_t i = 0; i < x.size(); ++i)
        x[i] = {T(std::sin(0.37 * i + 1.0)), T(std::cos(1.91 * i) - 0.25)};
      std::vector<T> buf(4 * static_cast<size_t>(V) * n), prime;
      T *ar = buf.data(), *ai = ar + V * n, *br = ai + V * n, *bi = br + V * n;
      tile_in(x.data(), 0, V, n, ar, ai);
      const int cur = tile_fft<T, V>(ar, ai, br, bi, n, factorize_cpu(n),
                                     twiddle_cache(n).data(), inverse, prime);
      tile_out(cur ? br : ar, cur ? bi : ai, y.data(), 0, V, n, T(1));
      for (int v : {0, 5, V - 1}) {
        const std::complex<T>* xr = x.data() + static_cast<size_t>(v) * n;
        double err = 0, mag = 0;
        for (int k = 0; k < n; ++k) {
          const std::complex<double> s = dft_ref::dft_bin(xr, size_t(n), size_t(k), inverse);
          err = std::max(err, std::abs(std::complex<double>(y[static_cast<size_t>(v) * n + k]) - s));
          mag = std::max(mag, std::abs(s));
        }
        EXPECT_LE(err, tol * mag) << n << (inverse ? " inverse" : " forward") << " lane " << v;
      }
    }
  }
}

TEST(TileEngine, OddRadixPassesMatchNaiveDft) {
  check_tile_lengths<float, 16>(2e-6);
  check_tile_lengths<double, 8>(1e-14);
}
