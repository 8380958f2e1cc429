// Bluestein's algorithm: a DFT of any length as a circular convolution with a chirp,
// evaluated with power-of-two row transforms of padded length M.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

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

inline int bluestein_M(int n) {
  int M = 16;
  while (M < 2 * static_cast<int64_t>(n) - 1) M *= 2;
  return M;
}

template <class T>
struct BluesteinPlan {
  int n = 0;
  int M = 0;
  std::vector<T> bch;  // chirp exp(i*s*pi*(k^2 mod 2n)/n), n complex
  std::vector<T> F;    // forward DFT of the padded conjugate chirp, M complex
};

template <class T>
const BluesteinPlan<T>& bluestein_plan(int n, bool inverse);

// y = finalscale * DFT_n(x) in the plan's direction; a, A, s0, s1: scratch of M complex each.
template <class T>
void bluestein_row(const T* x, T* y, const BluesteinPlan<T>& bp, const RowPlan<T>& pmf,
                   const RowPlan<T>& pmi, T finalscale, T* a, T* A, T* s0, T* s1);

}  // namespace tavrin::cpu_engine
