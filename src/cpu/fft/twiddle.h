// Process-wide twiddle tables: the double roots of unity of a length (read by both
// precisions and both directions) and the lane-duplicated split tables of the real steps.
#pragma once
#include <complex>
#include <vector>

namespace tavrin::cpu_engine {

// Entry k is exp(-2*pi*i*k/n) in double; built once per n, never moved or freed.
const std::vector<std::complex<double>>& twiddle_cache(int n);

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
