#include "cpu/fft/twiddle.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tavrin::cpu_engine {

namespace {
constexpr double kMinusTwoPi = -6.283185307179586;
}

const std::vector<std::complex<double>>& twiddle_cache(int n) {
  static std::mutex mu;
  static std::unordered_map<int, std::vector<std::complex<double>>> cache;
  std::lock_guard<std::mutex> lk(mu);
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::vector<std::complex<double>> t(static_cast<size_t>(n));
  const double r = 1.0 / n;
  for (int k = 0; k < n; ++k) {
    double s, c;
    sincos(static_cast<double>(k) * kMinusTwoPi * r, &s, &c);
    t[static_cast<size_t>(k)] = {c, s};
  }
  return cache.emplace(n, std::move(t)).first->second;
}

template <class T>
const SplitTw<T>& split_tw(int n) {
  static std::mutex mu;
  static std::unordered_map<int, std::unique_ptr<SplitTw<T>>> cache;
  std::lock_guard<std::mutex> lk(mu);
  auto it = cache.find(n);
  if (it != cache.end()) return *it->second;
  const int m = n / 2;
  auto st = std::make_unique<SplitTw<T>>();
  const size_t len = 2 * static_cast<size_t>(m) + 2;
  st->cr.resize(len);
  st->si.resize(len);
  st->nsi.resize(len);
  const double r = 1.0 / n;
  for (int k = 0; k <= m; ++k) {
    double s, c;
    sincos(static_cast<double>(k) * kMinusTwoPi * r, &s, &c);
    const T cc = static_cast<T>(c), ss = static_cast<T>(s);
    st->cr[2 * k] = st->cr[2 * k + 1] = cc;
    st->si[2 * k] = st->si[2 * k + 1] = ss;
    st->nsi[2 * k] = st->nsi[2 * k + 1] = -ss;
  }
  return *cache.emplace(n, std::move(st)).first->second;
}

template const SplitTw<float>& split_tw<float>(int);
template const SplitTw<double>& split_tw<double>(int);

}  // namespace tavrin::cpu_engine
