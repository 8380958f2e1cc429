// Scans of a run of values for the range checks of the spectral operators: a vector of lanes
// at a time, so that ordinary data pay a compare or two per vector.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp/simd.h"

namespace tavrin::cpu::detail {

// Whether some v[k], k < count, lies outside [lo, hi] or is NaN.
template <class T>
bool any_outside(const T* v, int64_t count, T lo, T hi) {
  using S = simd::Strip<T>;
  const S l = S::bcast(lo), h = S::bcast(hi), zero = S::bcast(T(0));
  S in = S::ge(zero, zero);  // every lane set
  int64_t k = 0;
  for (; k + S::N <= count; k += S::N) {
    const S x = S::load(v + k);
    in = in & S::ge(x, l) & S::le(x, h);
  }
  bool any = !in.all();
  for (; k < count; ++k) any |= !(v[k] >= lo && v[k] <= hi);
  return any;
}

// Whether some v[k], k < count, is inf or NaN.
template <class T>
bool any_nonfinite(const T* v, int64_t count) {
  constexpr T kMax = std::numeric_limits<T>::max();
  return any_outside(v, count, -kMax, kMax);
}

// Whether some |v[k]|, k < count, exceeds lim (NaN does not).
template <class T>
bool any_above(const T* v, int64_t count, T lim) {
  using S = simd::Strip<T>;
  const S l = S::bcast(lim);
  S hit = S::bcast(T(0));
  int64_t k = 0;
  for (; k + S::N <= count; k += S::N) hit = hit | S::gt(S::abs(S::load(v + k)), l);
  bool any = hit.any();
  for (; k < count; ++k) any |= std::fabs(v[k]) > lim;
  return any;
}

// The largest |v[k]|, k < count (0 for none).
template <class T>
T peak_abs(const T* v, int64_t count) {
  using S = simd::Strip<T>;
  S m = S::bcast(T(0));
  int64_t k = 0;
  for (; k + S::N <= count; k += S::N) m = S::max(m, S::abs(S::load(v + k)));
  T lanes[S::N];
  m.store(lanes);
  T r = *std::max_element(lanes, lanes + S::N);
  for (; k < count; ++k) r = std::max(r, std::fabs(v[k]));
  return r;
}

}  // namespace tavrin::cpu::detail
