// Process-wide twiddle tables: the double roots of unity of a length (read by both
// precisions and both directions) and the lane-duplicated split tables of the real steps.
#pragma once
#include <complex>
#include <vector>

namespace tavrin::cpu_engine {

// Entry k is exp(-2*pi*i*k/n) in double; built once per n, never moved or freed.
const std::vector<std::complex<double>>& twiddle_cache(int n);

// The roots of n in two short tables, for lookups spread over a long row: w^e =
// coarse[e >> shift] * fine[e & (2^shift - 1)] (entries of twiddle_cache(n)), 2^shift the
// least power of two whose square reaches n. Each table holds about sqrt(n) entries, so they
// stay in cache where a lookup into the whole table would miss once per point.
struct TwoLevelTw {
  int shift = 0;
  std::vector<std::complex<double>> coarse, fine;
};
const TwoLevelTw& twiddle_two_level(int n);

// For m = n/2 and k = 0..m: cr[2k] = cr[2k+1] = cos(-2*pi*k/n), si likewise the sine,
// nsi = -si; stored twice so one vector load feeds cvec::cmul.
template <class T>
struct SplitTw {
  std::vector<T> cr;
  std::vector<T> si;
  std::vector<T> nsi;
};

template <class T>
const SplitTw<T>& split_tw(int n);

}  // namespace tavrin::cpu_engine
