// Seeded standard-normal inputs of the engine tests: real values, or complex values made of
// consecutive pairs of the same sequence.
#pragma once
#include <complex>
#include <cstddef>
#include <random>
#include <vector>

template <class T>
std::vector<T> noise(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd;
  std::vector<T> v(count);
  for (T& x : v) x = static_cast<T>(nd(rng));
  return v;
}

template <class T>
std::vector<std::complex<T>> cnoise(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd;
  std::vector<std::complex<T>> v(count);
  for (auto& z : v) z = {static_cast<T>(nd(rng)), static_cast<T>(nd(rng))};
  return v;
}
