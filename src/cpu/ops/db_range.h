// The dB forms at the edges of the floating range.
#pragma once
#include <cmath>
#include <complex>
#include <limits>
#include <type_traits>

#include "cpu/ops/range_scan.h"

namespace tavrin::cpu {

// A power p = |X|^2 (or a band's sum of powers) overflows long before 10*log10(p + eps) does,
// and below the normal range it loses bits that the logarithm would show when eps does not
// cover them. Values made the plain way are kept wherever p + eps lies in [kPowerFloor, max];
// the others are formed again in wide_t, whose exponent range holds the square of T's whole
// range, so ordinary values keep their bits and cost one check per vector.
template <class T>
struct WideOf {
  using type = double;
};
template <>
struct WideOf<double> {
  using type = long double;
};
template <class T>
using wide_t = typename WideOf<T>::type;

// sqrt of T's smallest normal number: a sum of powers at least this large has lost at most
// the subnormal tails of its terms, far below its own rounding.
template <class T>
inline constexpr T kPowerFloor = std::is_same_v<T, float> ? T(0x1p-63) : T(0x1p-511);
// 10*log10(kPowerFloor), a little above: plain dB values below it are formed again.
template <class T>
inline constexpr T kDbFloor = std::is_same_v<T, float> ? T(-189.6) : T(-1538.2);

template <class T>
inline wide_t<T> wide_power(const std::complex<T>& x) {
  const wide_t<T> re = x.real(), im = x.imag();
  return re * re + im * im;
}

// 10*log10(s + eps) of a wide power or band sum, rounded to T once.
template <class T>
inline T wide_db(wide_t<T> s, T eps) {
  return static_cast<T>(wide_t<T>(10) * std::log10(s + static_cast<wide_t<T>>(eps)));
}

// 10*log10(s * 2^e + eps) of a wide power or band sum s of a row used scaled by a power of two
// (e undoes it): eps keeps its meaning at the true level, where the scaled one may not.
template <class T>
inline T wide_db_scaled(wide_t<T> s, int e, T eps) {
  return wide_db<T>(std::ldexp(s, e), eps);
}

// Whether a dB value made from a plain power may be off: the power overflowed (inf, or NaN in
// a band that met it), or p + eps fell below kPowerFloor.
template <class T>
inline bool db_value_off(T v) {
  return !(v >= kDbFloor<T> && v <= std::numeric_limits<T>::max());
}

// Whether the plain dB form or its chain rule may be off at a bin (or band) of power p: p
// overflowed, or p + eps lies below kPowerFloor, where p may have lost bits and 1 / (p + eps)
// overflow.
template <class T>
inline bool db_power_off(T p, T eps) {
  return !(p + eps >= kPowerFloor<T> && p <= std::numeric_limits<T>::max());
}

// Whether some of the count dB values at r is db_value_off.
template <class T>
inline bool any_db_off(const T* r, int count) {
  return detail::any_outside<T>(r, count, kDbFloor<T>, std::numeric_limits<T>::max());
}

// Whether some of the count powers (or band sums) at s has db_power_off.
template <class T>
inline bool any_db_power_off(const T* s, int count, T eps) {
  return detail::any_outside<T>(s, count, kPowerFloor<T> - eps, std::numeric_limits<T>::max());
}

// 10*log10(|x|^2 + eps) in wide_t, out of line so that the loops calling it stay small.
template <class T>
[[gnu::cold, gnu::noinline]] T wide_db_of(const std::complex<T>& x, T eps) {
  return wide_db<T>(wide_power(x), eps);
}

// r[k] = 10*log10(|X[k]|^2 * 2^(2e) + eps), k < count: the dB values of bins X made from a
// row used scaled by 2^-e.
template <class T>
[[gnu::cold, gnu::noinline]] void db_of_scaled(const std::complex<T>* X, int64_t count, int e,
                                               T eps, T* r) {
  for (int64_t k = 0; k < count; ++k) r[k] = wide_db_scaled<T>(wide_power(X[k]), 2 * e, eps);
}

// 10*log10(|x|^2 + eps): v, its plain value, unless that left the range.
template <class T>
inline T db_checked(T v, const std::complex<T>& x, T eps) {
  return db_value_off(v) ? wide_db_of(x, eps) : v;
}

}  // namespace tavrin::cpu
