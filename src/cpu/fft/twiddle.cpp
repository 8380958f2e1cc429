#include "cpu/fft/twiddle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "cpu/fft/plan_cache.h"

namespace tavrin::cpu_engine {

namespace {
constexpr double kMinusTwoPi = -6.283185307179586;
}

const std::vector<std::complex<double>>& twiddle_cache(int n) {
  static PlanCache<std::vector<std::complex<double>>> cache;
  return cache.get(n, [&](std::vector<std::complex<double>>& t) {
    t.resize(static_cast<size_t>(n));
    const double r = 1.0 / n;
    for (int k = 0; k < n; ++k) {
      double s, c;
      sincos(static_cast<double>(k) * kMinusTwoPi * r, &s, &c);
      t[static_cast<size_t>(k)] = {c, s};
    }
  });
}

const TwoLevelTw& twiddle_two_level(int n) {
  static PlanCache<TwoLevelTw> cache;
  return cache.get(n, [&](TwoLevelTw& t) {
    const std::vector<std::complex<double>>& w = twiddle_cache(n);
    while ((int64_t{1} << (2 * t.shift)) < n) ++t.shift;
    const size_t step = size_t{1} << t.shift, nn = static_cast<size_t>(n);
    t.fine.assign(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(std::min(step, nn)));
    for (size_t e = 0; e < nn; e += step) t.coarse.push_back(w[e]);
  });
}

template <class T>
const SplitTw<T>& split_tw(int n) {
  static PlanCache<SplitTw<T>> cache;
  return cache.get(n, [&](SplitTw<T>& st) {
    const int m = n / 2;
    const size_t len = 2 * static_cast<size_t>(m) + 2;
    st.cr.resize(len);
    st.si.resize(len);
    st.nsi.resize(len);
    const double r = 1.0 / n;
    for (int k = 0; k <= m; ++k) {
      double s, c;
      sincos(static_cast<double>(k) * kMinusTwoPi * r, &s, &c);
      const T cc = static_cast<T>(c), ss = static_cast<T>(s);
      st.cr[2 * k] = st.cr[2 * k + 1] = cc;
      st.si[2 * k] = st.si[2 * k + 1] = ss;
      st.nsi[2 * k] = st.nsi[2 * k + 1] = -ss;
    }
  });
}

template const SplitTw<float>& split_tw<float>(int);
template const SplitTw<double>& split_tw<double>(int);

}  // namespace tavrin::cpu_engine
