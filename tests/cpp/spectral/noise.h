// Seeded standard-normal samples, the shared input of the spectral operator tests.
#pragma once
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

inline std::vector<double> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d;
  std::vector<double> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Standard-normal values scaled by powers of two from 2^-12 to 2^12: magnitudes so far apart
// that summing them in another order changes bits, which tests of a fixed order need.
template <class T>
std::vector<T> wide_noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d;
  std::uniform_int_distribution<int> e(-12, 12);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(std::ldexp(d(rng), e(rng)));
  return v;
}
