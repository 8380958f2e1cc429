// Seeded standard-normal samples, the shared input of the spectral operator tests.
#pragma once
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
