// The band bank both ways, on a table of banks, against a float64 dense matrix product, and
// the adjoint against the forward by the dot-product identity. Buffers are sized exactly as
// the bank declares, so a read or write past them shows under the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu/ops/band_bank.h"
#include "noise.h"

namespace tc = tavrin::cpu;

namespace {

using Dense = std::vector<std::vector<double>>;  // rows of half weights

// Triangles between edges spaced evenly on a mel-like warp of [0, half - 1]: with many bands
// on few bins the low ones get one bin or none.
Dense triangles(int n_mels, int half) {
  auto warp = [](double f) { return std::log1p(f / 7.0); };
  auto unwarp = [](double m) { return 7.0 * std::expm1(m); };
  const double top = warp(half - 1.0);
  std::vector<double> edge(n_mels + 2);
  for (int i = 0; i < n_mels + 2; ++i) edge[i] = unwarp(top * i / (n_mels + 1));
  Dense fb(n_mels, std::vector<double>(half, 0.0));
  for (int m = 0; m < n_mels; ++m)
    for (int k = 0; k < half; ++k) {
      const double up = (k - edge[m]) / (edge[m + 1] - edge[m]);
      const double down = (edge[m + 2] - k) / (edge[m + 2] - edge[m + 1]);
      fb[m][k] = std::max(0.0, std::min(up, down));
    }
  return fb;
}

// Bands of `width` bins every `step` bins (width / step of them share a bin), with signed
// weights and a zero inside each.
Dense overlapping(int n_mels, int half, int width, int step) {
  Dense fb(n_mels, std::vector<double>(half, 0.0));
  const auto v = noise(static_cast<size_t>(n_mels) * width, 3);
  for (int m = 0; m < n_mels; ++m)
    for (int j = 0; j < width && m * step + j < half; ++j)
      fb[m][m * step + j] = j == width / 2 ? 0.0 : v[m * width + j];
  return fb;
}

// One band over every bin, one on bin 0 alone, one on the last bin alone, then triangles.
Dense edges(int half) {
  Dense fb = triangles(6, half);
  fb.insert(fb.begin(), std::vector<double>(half, 0.5));
  fb.push_back(std::vector<double>(half, 0.0));
  fb.back()[0] = 2.0;
  fb.push_back(std::vector<double>(half, 0.0));
  fb.back()[half - 1] = -3.0;
  return fb;
}

// Narrow bands in no order, far apart: groups must not stretch over the gaps.
Dense scattered(int half) {
  Dense fb(11, std::vector<double>(half, 0.0));
  for (int m = 0; m < 11; ++m) {
    const int at = (m * 37) % (half - 2);
    fb[m][at] = 1.0 + m;
    fb[m][at + 1] = 0.25 * m;
  }
  return fb;
}

template <class T>
std::vector<tc::Band<T>> compress(const Dense& fb) {
  std::vector<tc::Band<T>> bands(fb.size());
  for (size_t m = 0; m < fb.size(); ++m) {
    const auto& r = fb[m];
    const auto nz = [](double w) { return w != 0.0; };
    const auto lo = std::find_if(r.begin(), r.end(), nz);
    if (lo == r.end()) continue;
    const auto hi = std::find_if(r.rbegin(), r.rend(), nz).base();
    bands[m].start = static_cast<int>(lo - r.begin());
    bands[m].w.assign(lo, hi);
  }
  return bands;
}

struct BankCase {
  std::string name;
  Dense fb;
};

std::vector<BankCase> bank_cases() {
  return {
      {"tri_257x128", triangles(128, 257)},   // n_fft 512, 128 bands
      {"tri_1025x128", triangles(128, 1025)},  // n_fft 2048
      {"tri_33x40", triangles(40, 33)},        // n_fft 64: one-bin and empty bands
      {"tri_9x3", triangles(3, 9)},            // fewer bins than a vector
      {"tri_2x1", triangles(1, 2)},            // n_fft 2
      {"overlap5_257", overlapping(60, 257, 10, 2)},
      {"overlap3_20", overlapping(9, 20, 7, 2)},
      {"edges_129", edges(129)},
      {"edges_3", edges(3)},
      {"zeros_257", Dense(128, std::vector<double>(257, 0.0))},
      {"scattered_257", scattered(257)},
      {"none_257", Dense{}},
  };
}

template <class T>
void check_bank(const BankCase& c) {
  SCOPED_TRACE(c.name);
  const int n_mels = static_cast<int>(c.fb.size());
  const int half = n_mels ? static_cast<int>(c.fb[0].size()) : 257;
  const tc::BandBank<T> bank(compress<T>(c.fb), half);
  ASSERT_EQ(bank.bands(), n_mels);
  ASSERT_GE(bank.reads(), half);
  ASSERT_GE(bank.writes(), half);
  // Weights as the bank holds them (rounded to T), applied in float64.
  auto w = [&](int m, int k) { return static_cast<double>(static_cast<T>(c.fb[m][k])); };
  const double tol = std::is_same_v<T, float> ? 1e-5 : 5e-14;

  // Forward: s >= 0 like a spectrum, then signed like anything else.
  for (int sign = 0; sign < 2; ++sign) {
    const auto r = noise(static_cast<size_t>(half), 11 + sign);
    std::vector<T> s(static_cast<size_t>(bank.reads()), T(0));
    for (int k = 0; k < half; ++k) s[k] = static_cast<T>(sign ? r[k] : r[k] * r[k]);
    std::vector<T> out(static_cast<size_t>(n_mels), T(-7));
    bank.forward(s.data(), out.data());
    for (int m = 0; m < n_mels; ++m) {
      double ref = 0, mag = 0;
      for (int k = 0; k < half; ++k) {
        ref += w(m, k) * s[k];
        mag += std::abs(w(m, k) * s[k]);
      }
      EXPECT_NEAR(out[m], ref, tol * mag) << "band " << m;
    }
  }

  // Adjoint: every bin written, zeros past half and where no band reaches.
  const auto cr = noise(static_cast<size_t>(n_mels), 21);
  const std::vector<T> cv(cr.begin(), cr.end());
  std::vector<T> g(static_cast<size_t>(bank.writes()), T(-7));
  bank.adjoint(cv.data(), g.data());
  for (int k = 0; k < bank.writes(); ++k) {
    double ref = 0, mag = 0;
    for (int m = 0; m < n_mels && k < half; ++m) {
      ref += w(m, k) * cv[m];
      mag += std::abs(w(m, k) * cv[m]);
    }
    EXPECT_NEAR(g[k], ref, tol * mag) << "bin " << k;
  }

  // <forward(s), c> = <s, adjoint(c)>, both sides summed in float64 from the T results.
  const auto r = noise(static_cast<size_t>(half), 31);
  std::vector<T> s(static_cast<size_t>(bank.reads()), T(0));
  std::copy(r.begin(), r.end(), s.begin());
  std::vector<T> out(static_cast<size_t>(n_mels));
  bank.forward(s.data(), out.data());
  double lhs = 0, rhs = 0, mag = 0;
  for (int m = 0; m < n_mels; ++m) lhs += static_cast<double>(out[m]) * cv[m];
  for (int k = 0; k < half; ++k) {
    rhs += static_cast<double>(s[k]) * g[k];
    for (int m = 0; m < n_mels; ++m) mag += std::abs(w(m, k) * s[k] * cv[m]);
  }
  EXPECT_NEAR(lhs, rhs, 2 * tol * mag);
}

// An infinite or NaN spectrum value reaches only the bands whose span holds it; every other
// band is its finite sum (tiles and chunks must not multiply it by a zero weight).
template <class T>
void check_non_finite(const BankCase& c) {
  SCOPED_TRACE(c.name);
  const int n_mels = static_cast<int>(c.fb.size());
  const int half = static_cast<int>(c.fb[0].size());
  const auto bands = compress<T>(c.fb);
  const tc::BandBank<T> bank(bands, half);
  const T inf = std::numeric_limits<T>::infinity(), nan = std::numeric_limits<T>::quiet_NaN();
  for (const auto& [bin, bad] : {std::pair{half / 3, inf}, {half / 2, nan}, {half - 1, inf}}) {
    const auto r = noise(static_cast<size_t>(half), 41);
    std::vector<T> s(static_cast<size_t>(bank.reads()), T(0));
    for (int k = 0; k < half; ++k) s[k] = static_cast<T>(r[k] * r[k]);
    s[bin] = bad;
    std::vector<T> out(static_cast<size_t>(n_mels), T(-7));
    bank.forward(s.data(), out.data());
    for (int m = 0; m < n_mels; ++m) {
      const auto& b = bands[m];
      const bool reaches = bin >= b.start && bin < b.start + static_cast<int>(b.w.size());
      if (!reaches) {
        EXPECT_TRUE(std::isfinite(out[m])) << "band " << m << ", bad bin " << bin;
      } else if (std::isnan(bad) || b.w[bin - b.start] == T(0)) {
        EXPECT_TRUE(std::isnan(out[m])) << "band " << m << ", bad bin " << bin;
      } else {
        EXPECT_TRUE(std::isinf(out[m])) << "band " << m << ", bad bin " << bin;
      }
    }
  }
}

TEST(BandBank, NonFiniteValuesReachOnlyTheirBands) {
  for (const BankCase& c : bank_cases()) {
    if (c.fb.empty()) continue;
    check_non_finite<double>(c);
    check_non_finite<float>(c);
  }
}

TEST(BandBank, DoubleMatchesDenseProductBothWays) {
  for (const BankCase& c : bank_cases()) check_bank<double>(c);
}

TEST(BandBank, FloatMatchesDenseProductBothWays) {
  for (const BankCase& c : bank_cases()) check_bank<float>(c);
}

}  // namespace
