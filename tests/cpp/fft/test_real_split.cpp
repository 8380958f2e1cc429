// The even-length real steps on their own, against direct double-precision DFTs: the forward
// split (half-length spectrum -> half spectrum of the real row) and the inverse merge (half
// spectrum -> half-length spectrum), at half lengths that take only single bins, only whole
// vector steps, and whole steps plus a last step moved back over bins already done; with and
// without non-temporal stores; the split out of place and in place.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "cpu/fft/real.h"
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
