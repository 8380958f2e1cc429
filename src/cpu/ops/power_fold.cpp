#include "cpu/ops/power_fold.h"

#include "cpu/fft/plan_cache.h"

namespace tavrin::cpu {

template <class T>
const PowerFoldTw<T>& power_fold_tw(int n) {
  static cpu_engine::PlanCache<PowerFoldTw<T>> cache;
  return cache.get(n, [&](PowerFoldTw<T>& t) {
    // Bins up to m/2, and a vector's worth past it for the steps' full-width loads.
    const size_t count = 2 * static_cast<size_t>(n / 4 + 1 + cpu_engine::cvec<T>::VC);
    t.n = static_cast<T>(n);
    t.a.resize(count);
    t.c.resize(count);
    const double nn = n, h = 0.5 * n;
    for (size_t k = 0; 2 * k < count; ++k) {
      double s, c;
      sincos(6.283185307179586 * static_cast<double>(k) / nn, &s, &c);
      t.a[2 * k] = t.a[2 * k + 1] = static_cast<T>(h - h * s);
      t.c[2 * k] = t.c[2 * k + 1] = static_cast<T>(h * c);
    }
  });
}

template const PowerFoldTw<float>& power_fold_tw<float>(int);
template const PowerFoldTw<double>& power_fold_tw<double>(int);

}  // namespace tavrin::cpu
