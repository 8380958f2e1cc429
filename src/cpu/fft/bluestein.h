// Bluestein's algorithm: a DFT of any length as a circular convolution with a chirp,
// evaluated with row-engine transforms of a padded length M. Primes whose n - 1 is a
// row-engine length take Rader's convolution of length n - 1 through the same plan instead.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cpu/fft/large_row.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/tile_engine.h"

namespace tavrin::cpu_engine {

// Whether the drivers take Bluestein's algorithm for n; TAVRIN_BLUE_MULT is read every call.
inline bool needs_bluestein(int n) {
  const char* e = std::getenv("TAVRIN_BLUE_MULT");
  const double mult = e ? std::strtod(e, nullptr) : 6.0;
  const int p = largest_prime_factor(n);
  return static_cast<double>(p) > std::log2(2.0 * n) * mult;
}

// Largest length whose padded length still fits an int.
constexpr int kBluesteinMaxN = 1 << 29;

// Relative cost of one transform of a row-engine length c, from one-thread timings: per
// point and pass, powers of two 1 and other lengths 1.2 in the row engine; past it the split
// path costs 1 (powers of two) or 1.15 when both factors are row-engine lengths and 1.7
// otherwise.
inline double conv_cost(int64_t c) {
  const bool pow2 = (c & (c - 1)) == 0;
  double k = pow2 ? 1.0 : 1.2;
  if (c >= kLargeRowEngine) {
    int a, b;
    const bool rows = large_row_split(static_cast<int>(c), a, b) && row_engine_ok(a) &&
                      row_engine_ok(b);
    k = rows ? (pow2 ? 1.0 : 1.15) : 1.7;
  }
  return k * static_cast<double>(c) * std::log2(static_cast<double>(c));
}

// Padded length: the cheapest row-engine length of at least max(16, 2n - 1) by conv_cost;
// below 2^12 simply the power of two. n = 65539: 131712 (a 392 x 336 split) instead of 262144.
inline int bluestein_M(int n) {
  const int64_t need = std::max<int64_t>(16, 2 * static_cast<int64_t>(n) - 1);
  int64_t M = 16;
  while (M < need) M *= 2;
  if (need <= 4096) return static_cast<int>(M);
  int64_t best = M;
  double best_cost = conv_cost(M);
  for (int64_t c = (need + 3) / 4 * 4; c < M; c += 4) {
    // Every factor is at least 1: past this bound no longer length can win.
    if (static_cast<double>(c) * std::log2(static_cast<double>(c)) >= best_cost) break;
    if (!row_engine_ok(static_cast<int>(c))) continue;
    const double cost = conv_cost(c);
    if (cost < best_cost) {
      best = c;
      best_cost = cost;
    }
  }
  return static_cast<int>(best);
}

template <class T>
struct BluesteinPlan {
  int n = 0;
  int M = 0;
  std::vector<T> bch;  // chirp exp(i*s*pi*(k^2 mod 2n)/n), n complex; empty for Rader
  // Rader plans (prime n, M = n - 1): input g^q and output g^-k of the generator g; empty
  // for chirp plans.
  std::vector<int> perm_in, perm_out;
  std::vector<T> F;    // forward DFT of the padded conjugate chirp over M, M complex
  // Length-M transforms: row plans, or for long M the split M = n1*n2 (n1 = 0: row plans).
  const RowPlan<T>* pmf = nullptr;
  const RowPlan<T>* pmi = nullptr;
  int n1 = 0, n2 = 0;
};

template <class T>
const BluesteinPlan<T>& bluestein_plan(int n, bool inverse);

// y = finalscale * DFT_n(x) in the plan's direction; a, A, s0, s1: scratch of M complex each
// (s1 unused with a split plan). A split plan's transforms fork onto the engine pool unless
// the caller is marked serial.
template <class T>
void bluestein_row(const T* x, T* y, const BluesteinPlan<T>& bp, T finalscale, T* a, T* A, T* s0,
                   T* s1);

// Calls fn(item, scratch) for every item in [0, items), scratch holding 8*M + extra values of T
// of the running thread (bluestein_row's four areas first). Split plans go through
// for_large_rows, so a batch too small to fill the pool splits each row over it; the others
// run items_per_job items per pool job.
template <class T, class F>
void for_bluestein_items(const BluesteinPlan<T>& bp, int64_t items, int64_t items_per_job,
                         size_t extra, F&& fn) {
  const size_t vals = 8 * static_cast<size_t>(bp.M) + extra;
  if (bp.n1 > 0) {
    for_large_rows<T>(items, (vals + 1) / 2, [&](int64_t i, std::complex<T>* w) {
      fn(i, reinterpret_cast<T*>(w));
    });
    return;
  }
  for_items<T>(items, items_per_job, vals, fn);
}

}  // namespace tavrin::cpu_engine
