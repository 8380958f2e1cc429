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

// Padded length: the cheapest row-engine length of at least max(16, 2n - 1). Below 2^12 that
// is the power of two; above, mixed lengths (3, 5, 7 factors) are measured to cost about 1.2
// times a power of two per point and pass, so a mixed length up to 1/1.2 of the power of two
// wins (n = 65537: 131220 instead of 262144).
inline int bluestein_M(int n) {
  const int64_t need = std::max<int64_t>(16, 2 * static_cast<int64_t>(n) - 1);
  int64_t M = 16;
  while (M < need) M *= 2;
  if (need <= 4096) return static_cast<int>(M);
  const double pow2_cost = static_cast<double>(M) * std::log2(static_cast<double>(M));
  int64_t best = M;
  double best_cost = pow2_cost;
  for (int64_t c = (need + 3) / 4 * 4; c < M; c += 4) {
    const double cost = 1.2 * static_cast<double>(c) * std::log2(static_cast<double>(c));
    if (cost >= best_cost) break;
    if (row_engine_ok(static_cast<int>(c))) {
      best = c;
      best_cost = cost;
      break;  // the first one found is the shortest and so the cheapest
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
  std::vector<T> F;    // forward DFT of the padded conjugate chirp, M complex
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
  const int jobs = static_cast<int>((items + items_per_job - 1) / items_per_job);
  Pool::get().run(jobs, [&](int j) {
    T* s = tile_scratch<T>().grow(vals);
    const int64_t i0 = j * items_per_job, i1 = std::min(items, i0 + items_per_job);
    for (int64_t i = i0; i < i1; ++i) fn(i, s);
  });
}

}  // namespace tavrin::cpu_engine
