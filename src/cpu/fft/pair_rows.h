// When two real rows may share one complex transform (a + ib). Each takes the rounding of the
// whole transform, so a quiet row beside a loud one would carry the loud one's error, and a
// NaN or inf in one would spread into the other. Rows go together only when both are finite
// and nonzero, b scaled by a power of two (exact) to a's energy; its bins are scaled back
// after. A row of zeros needs no transform (its result is zeros), and a row holding a NaN or
// inf, or too large or small to measure, goes alone with zero imaginary parts beside it.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "dsp/simd.h"

namespace tavrin::cpu_engine {

// The sum of squares of p[0 .. count), vectorised; NaN or inf when p holds one, inf also when
// the sum overflows. Rows are short next to their transform, so the tail and the final sum
// stay off one long chain of dependent adds.
template <class T>
T sum_squares(const T* p, size_t count) {
  using S = simd::Strip<T>;
  constexpr size_t L = S::N;
  S s0 = S::bcast(T(0)), s1 = s0, s2 = s0, s3 = s0;
  size_t k = 0;
  for (; k + 4 * L <= count; k += 4 * L) {
    const S a = S::load(p + k), b = S::load(p + k + L), c = S::load(p + k + 2 * L),
            d = S::load(p + k + 3 * L);
    s0 = S::fma(a, a, s0);
    s1 = S::fma(b, b, s1);
    s2 = S::fma(c, c, s2);
    s3 = S::fma(d, d, s3);
  }
  for (; k + L <= count; k += L) {
    const S a = S::load(p + k);
    s0 = S::fma(a, a, s0);
  }
  alignas(32) T v[L];
  ((s0 + s1) + (s2 + s3)).store(v);
  for (size_t j = 0; k < count; ++k, ++j) v[j] += p[k] * p[k];
  for (size_t w = L / 2; w > 0; w /= 2)
    for (size_t j = 0; j < w; ++j) v[j] += v[j + w];
  return v[0];
}

// How a row may take part in a pair: with e = the binary exponent of its sum of squares when
// Paired.
struct RowKind {
  enum Kind : unsigned char { Zero, Paired, Alone } kind;
  int e;
};

// The kind of a row from the sum of squares of the values its transform reads; all_zero tells
// a true zero from an underflowed sum (called only when the sum is zero).
template <class T, class AllZero>
RowKind row_kind(T ss, AllZero&& all_zero) {
  if (ss == T(0)) return {all_zero() ? RowKind::Zero : RowKind::Alone, 0};
  if (!(ss >= std::numeric_limits<T>::min() && ss <= std::numeric_limits<T>::max()))
    return {RowKind::Alone, 0};
  // The exponent of a positive normal value, from its bits.
  using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  constexpr int mant = std::numeric_limits<T>::digits - 1;
  constexpr int bias = std::numeric_limits<T>::max_exponent - 1;
  return {RowKind::Paired, static_cast<int>(std::bit_cast<U>(ss) >> mant) - bias};
}

// A real row of n samples.
template <class T>
RowKind real_row_kind(const T* x, size_t n) {
  return row_kind(sum_squares(x, n), [&] {
    for (size_t k = 0; k < n; ++k)
      if (x[k] != T(0)) return false;
    return true;
  });
}

// A half spectrum of n/2 + 1 interleaved bins as the inverse reads it: without the imaginary
// parts of bin 0 and (even n) bin n/2.
template <class T>
RowKind spectrum_row_kind(const T* X, size_t n) {
  const size_t nb = n / 2 + 1;
  const size_t top = n % 2 == 0 ? 2 * (nb - 1) : 2 * nb;  // values from 2 up to here are read
  const T last = n % 2 == 0 && nb > 1 ? X[2 * (nb - 1)] : T(0);
  const T ss = X[0] * X[0] + sum_squares(X + 2, top > 2 ? top - 2 : 0) + last * last;
  return row_kind(ss, [&] {
    if (X[0] != T(0) || last != T(0)) return false;
    for (size_t k = 2; k < top; ++k)
      if (X[k] != T(0)) return false;
    return true;
  });
}

// What to do with rows a and b of a pair. joint: one transform of a + i sb b, b's results
// times ib = 1/sb. Otherwise each row on its own: zeros for a Zero row, a transform with zero
// imaginary parts for an Alone one (and for a Paired one whose partner is not).
template <class T>
struct PairWay {
  bool joint;
  T sb, ib;
  RowKind::Kind a, b;
};

template <class T>
PairWay<T> pair_way(RowKind a, RowKind b) {
  if (a.kind != RowKind::Paired || b.kind != RowKind::Paired)
    return {false, T(1), T(1), a.kind == RowKind::Zero ? RowKind::Zero : RowKind::Alone,
            b.kind == RowKind::Zero ? RowKind::Zero : RowKind::Alone};
  // Half the exponent difference of the energies: the amplitudes' (within a factor of two).
  const int d = (a.e - b.e) / 2;
  return {true, std::ldexp(T(1), d), std::ldexp(T(1), -d), RowKind::Paired, RowKind::Paired};
}

// p[0 .. count) *= s, skipped for s = 1.
template <class T>
void scale_values(T* p, size_t count, T s) {
  if (s == T(1)) return;
  for (size_t k = 0; k < count; ++k) p[k] *= s;
}

}  // namespace tavrin::cpu_engine
