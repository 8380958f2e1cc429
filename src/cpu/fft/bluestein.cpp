#include "cpu/fft/bluestein.h"

#include <complex>
#include <memory>
#include <utility>

#include "cpu/fft/large_row.h"
#include "cpu/fft/plan_cache.h"

namespace tavrin::cpu_engine {

namespace {
// One length-M transform of the convolution, by the plan's row plans or its split.
template <class T>
void conv_c2c(const BluesteinPlan<T>& bp, const T* x, T* y, bool inverse, T scale, T* s0, T* s1) {
  using C = std::complex<T>;
  if (bp.n1 > 0)
    large_row_c2c<T>(reinterpret_cast<const C*>(x), reinterpret_cast<C*>(y), bp.n1, bp.n2,
                     inverse, scale, reinterpret_cast<C*>(s0));
  else
    row_c2c<T>(x, y, bp.M, inverse ? *bp.pmi : *bp.pmf, inverse, scale, s0, s1);
}
}  // namespace

template <class T>
const BluesteinPlan<T>& bluestein_plan(int n, bool inverse) {
  static PlanCache<BluesteinPlan<T>> cache;
  const int64_t key = 2 * static_cast<int64_t>(n) + (inverse ? 1 : 0);
  return cache.get(key, [&](BluesteinPlan<T>& bp) {
    // A prime n whose n - 1 is a row-engine length convolves over n - 1 points (Rader)
    // instead of a padded length of at least 2n - 1.
    const bool rader = n > 2 && largest_prime_factor(n) == n && row_engine_ok(n - 1);
    const int M = rader ? n - 1 : bluestein_M(n);
    bp.n = n;
    bp.M = M;
    const double s = inverse ? 1.0 : -1.0;
    const double rn = 1.0 / n;
    std::vector<T> b(2 * static_cast<size_t>(M), T(0));
    if (rader) {
      // b[m] = w^(g^-m), w = exp(s*2*pi*i/n): X(g^-k) = x(0) + sum_q x(g^q) b(k - q).
      RaderIndex ri = rader_index(n, inverse);
      bp.perm_in = std::move(ri.perm_in);
      bp.perm_out = std::move(ri.perm_out);
      for (int m = 0; m < M; ++m) {
        b[2 * m] = static_cast<T>(ri.kernel[m].real());
        b[2 * m + 1] = static_cast<T>(ri.kernel[m].imag());
      }
    } else {
      bp.bch.resize(2 * static_cast<size_t>(n));
      const int64_t two_n = 2 * static_cast<int64_t>(n);
      b[0] = T(1);
      for (int64_t k = 0; k < n; ++k) {
        const double q = static_cast<double>((k * k) % two_n);
        double sn, cs;
        sincos(q * (s * 6.283185307179586) * 0.5 * rn, &sn, &cs);
        bp.bch[2 * k] = static_cast<T>(cs);
        bp.bch[2 * k + 1] = static_cast<T>(sn);
        if (k > 0) {
          const T c = static_cast<T>(cs), ns = static_cast<T>(-sn);
          b[2 * k] = c;
          b[2 * k + 1] = ns;
          b[2 * (M - k)] = c;
          b[2 * (M - k) + 1] = ns;
        }
      }
    }
    if (M < kLargeRowEngine || !large_row_split(M, bp.n1, bp.n2)) {
      bp.n1 = bp.n2 = 0;
      bp.pmf = &row_plan<T>(M, false);
      bp.pmi = &row_plan<T>(M, true);
    }
    bp.F.resize(2 * static_cast<size_t>(M));
    std::vector<T> s0(2 * static_cast<size_t>(M)), s1(2 * static_cast<size_t>(M));
    conv_c2c(bp, b.data(), bp.F.data(), false, T(1), s0.data(), s1.data());
    // The inverse's 1/M goes into F, so the convolution's spectrum never carries the
    // padded length's gain twice: a row's values stay within its output's range.
    const T rM = static_cast<T>(1.0 / M);
    for (T& v : bp.F) v *= rM;
  });
}

template <class T>
void bluestein_row(const T* x, T* y, const BluesteinPlan<T>& bp, T finalscale, T* a, T* A, T* s0,
                   T* s1) {
  const size_t n = static_cast<size_t>(bp.n), M = static_cast<size_t>(bp.M);
  const T* ch = bp.bch.data();
  const bool rader = !bp.perm_in.empty();
  T x0r = 0, x0i = 0;
  if (rader) {
    for (size_t j = 0; j < n; ++j) {
      x0r += x[2 * j];
      x0i += x[2 * j + 1];
    }
    for (size_t q = 0; q < M; ++q) {
      const size_t j = static_cast<size_t>(bp.perm_in[q]);
      a[2 * q] = x[2 * j];
      a[2 * q + 1] = x[2 * j + 1];
    }
  } else {
    for (size_t j = 0; j < n; ++j) {
      const T xr = x[2 * j], xi = x[2 * j + 1], br = ch[2 * j], bi = ch[2 * j + 1];
      a[2 * j] = std::fma(xr, br, -xi * bi);
      a[2 * j + 1] = std::fma(xr, bi, xi * br);
    }
    for (size_t j = 2 * n; j < 2 * M; ++j) a[j] = T(0);
  }
  conv_c2c(bp, a, A, false, T(1), s0, s1);
  const T* F = bp.F.data();
  for (size_t u = 0; u < M; ++u) {
    const T xr = A[2 * u], xi = A[2 * u + 1], br = F[2 * u], bi = F[2 * u + 1];
    A[2 * u] = std::fma(xr, br, -xi * bi);
    A[2 * u + 1] = std::fma(xr, bi, xi * br);
  }
  conv_c2c(bp, A, a, true, T(1), s0, s1);
  if (rader) {
    const T fr = x[0], fi = x[1];  // read before y[0] is written: y may be x
    y[0] = x0r * finalscale;
    y[1] = x0i * finalscale;
    for (size_t k = 0; k < M; ++k) {
      const size_t o = static_cast<size_t>(bp.perm_out[k]);
      y[2 * o] = (fr + a[2 * k]) * finalscale;
      y[2 * o + 1] = (fi + a[2 * k + 1]) * finalscale;
    }
    return;
  }
  for (size_t k = 0; k < n; ++k) {
    const T xr = a[2 * k], xi = a[2 * k + 1], br = ch[2 * k], bi = ch[2 * k + 1];
    y[2 * k] = std::fma(xr, br, -xi * bi) * finalscale;
    y[2 * k + 1] = std::fma(xr, bi, xi * br) * finalscale;
  }
}

template const BluesteinPlan<float>& bluestein_plan<float>(int, bool);
template const BluesteinPlan<double>& bluestein_plan<double>(int, bool);
template void bluestein_row<float>(const float*, float*, const BluesteinPlan<float>&, float,
                                   float*, float*, float*, float*);
template void bluestein_row<double>(const double*, double*, const BluesteinPlan<double>&, double,
                                    double*, double*, double*, double*);

}  // namespace tavrin::cpu_engine
