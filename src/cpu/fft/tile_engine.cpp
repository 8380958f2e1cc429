#include "cpu/fft/tile_engine.h"

#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "cpu/fft/butterfly.h"
#include "cpu/fft/plan_cache.h"
#include "cpu/fft/twiddle.h"
#include "dsp/simd.h"

namespace tavrin::cpu_engine {

// ---- non-temporal stores -------------------------------------------------------------------

std::atomic<bool>& nt_hint() {
  static std::atomic<bool> v{false};
  return v;
}

bool nt_stores_on() {
  static const int env = [] {
    const char* e = std::getenv("TAVRIN_NT");
    if (!e) return -1;
    return e[0] == '0' ? 0 : 1;
  }();
  return env >= 0 ? env != 0 : nt_hint().load(std::memory_order_relaxed);
}

void nt_store8(std::complex<float>* dst, float re, float im) {
  long long bits;
  const float pair[2] = {re, im};
  __builtin_memcpy(&bits, pair, 8);
  _mm_stream_si64(reinterpret_cast<long long*>(dst), bits);
}

namespace {
inline void nt_store_d(double* dst, double v) {
  long long bits;
  __builtin_memcpy(&bits, &v, 8);
  _mm_stream_si64(reinterpret_cast<long long*>(dst), bits);
}

// In-register transposes: row i of the input becomes column i of the output.
inline void transpose8(__m256* r) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}
inline void transpose4(__m256d* r) {
  const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
  const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
  r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Register blocks of the gather/scatter: G rows by K complex values, one transpose each.
template <class T>
struct Block;
template <>
struct Block<float> {
  using R = __m256;
  static constexpr int G = 8, K = 4;
  static R load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, R v) { _mm256_storeu_ps(p, v); }
  static R mul(R v, float s) { return _mm256_mul_ps(v, _mm256_set1_ps(s)); }
  static void transpose(R* r) { transpose8(r); }
};
template <>
struct Block<double> {
  using R = __m256d;
  static constexpr int G = 4, K = 2;
  static R load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, R v) { _mm256_storeu_pd(p, v); }
  static R mul(R v, double s) { return _mm256_mul_pd(v, _mm256_set1_pd(s)); }
  static void transpose(R* r) { transpose4(r); }
};

// Calls fn(k, g) for the blocks at k = 0, K, .. < nk of the row groups g = 0, G, .. < ng. All
// groups go at one k before the next, so each 64-byte line of the tile is filled (or drained)
// whole, not half now and half after the whole tile has gone by; only the shortest rows
// (tiles of a few KB, measured) do better a group at a time.
// Real rows step K = G values at a time.
template <class T, int V, int K = Block<T>::K, class F>
inline void each_block(size_t nk, int ng, F&& fn) {
  using B = Block<T>;
  if (2 * nk * V * sizeof(T) > 4096) {
    for (size_t k = 0; k < nk; k += K)
      for (int g = 0; g < ng; g += B::G) fn(k, g);
  } else {
    for (int g = 0; g < ng; g += B::G)
      for (size_t k = 0; k < nk; k += K) fn(k, g);
  }
}

template <class T, int V>
void tile_in_rows_impl(const T* const* rows, size_t nn, T* ar, T* ai) {
  using B = Block<T>;
  const size_t nk = nn / B::K * B::K;
  each_block<T, V>(nk, V, [&](size_t k, int g) {
    typename B::R r[2 * B::K];
    for (int i = 0; i < B::G; ++i) r[i] = B::load(rows[g + i] + 2 * k);
    B::transpose(r);
    for (int c = 0; c < B::K; ++c) {
      B::store(ar + (k + c) * V + g, r[2 * c]);
      B::store(ai + (k + c) * V + g, r[2 * c + 1]);
    }
  });
  for (size_t k = nk; k < nn; ++k) {
    for (int v = 0; v < V; ++v) {
      ar[k * V + v] = rows[v][2 * k];
      ai[k * V + v] = rows[v][2 * k + 1];
    }
  }
}

template <class T, int V>
void tile_out_rows_impl(const T* rr, const T* ri, T* const* rows, int nv, size_t nn, T scale,
                        bool nt) {
  using B = Block<T>;
  const size_t nk = nt ? 0 : nn / B::K * B::K;
  each_block<T, V>(nk, nv, [&](size_t k, int g) {
    typename B::R r[2 * B::K];
    for (int c = 0; c < B::K; ++c) {
      r[2 * c] = B::mul(B::load(rr + (k + c) * V + g), scale);
      r[2 * c + 1] = B::mul(B::load(ri + (k + c) * V + g), scale);
    }
    B::transpose(r);
    for (int i = 0; i < B::G && g + i < nv; ++i) B::store(rows[g + i] + 2 * k, r[i]);
  });
  for (int v = 0; v < nv; ++v) {
    T* out = rows[v];
    for (size_t k = nk; k < nn; ++k) {
      const T re = rr[k * V + v] * scale, im = ri[k * V + v] * scale;
      if (!nt) {
        out[2 * k] = re;
        out[2 * k + 1] = im;
      } else if constexpr (sizeof(T) == 4) {
        nt_store8(reinterpret_cast<std::complex<float>*>(out + 2 * k), re, im);
      } else {
        nt_store_d(out + 2 * k, re);
        nt_store_d(out + 2 * k + 1, im);
      }
    }
  }
  if (nt) _mm_sfence();
}

// Real rows: the same register blocks hold G rows by G values (one full transpose).
template <class T, int V>
void lanes_in_impl(const T* const* rows, size_t nn, T* dst) {
  using B = Block<T>;
  constexpr int G = B::G;
  const size_t nk = nn / G * G;
  each_block<T, V, G>(nk, V, [&](size_t k, int g) {
    typename B::R r[G];
    for (int i = 0; i < G; ++i) r[i] = B::load(rows[g + i] + k);
    B::transpose(r);
    for (int c = 0; c < G; ++c) B::store(dst + (k + c) * V + g, r[c]);
  });
  for (size_t k = nk; k < nn; ++k)
    for (int v = 0; v < V; ++v) dst[k * V + v] = rows[v][k];
}

template <class T, int V>
void lanes_out_impl(const T* src, T* const* rows, int nv, size_t nn, T scale) {
  using B = Block<T>;
  constexpr int G = B::G;
  const size_t nk = nn / G * G;
  each_block<T, V, G>(nk, nv, [&](size_t k, int g) {
    typename B::R r[G];
    for (int c = 0; c < G; ++c) r[c] = B::mul(B::load(src + (k + c) * V + g), scale);
    B::transpose(r);
    for (int i = 0; i < G && g + i < nv; ++i) B::store(rows[g + i] + k, r[i]);
  });
  for (int v = 0; v < nv; ++v)
    for (size_t k = nk; k < nn; ++k) rows[v][k] = src[k * V + v] * scale;
}

template <class T, int V>
void tile_in_impl(const std::complex<T>* x, int64_t row0, int nv, int n, T* ar, T* ai) {
  const size_t nn = static_cast<size_t>(n);
  const T* rows[V];
  for (int v = 0; v < V; ++v)
    rows[v] = reinterpret_cast<const T*>(x + static_cast<size_t>(row0 + (v < nv ? v : nv - 1)) * nn);
  tile_in_rows_impl<T, V>(rows, nn, ar, ai);
}

template <class T, int V>
void tile_out_impl(const T* rr, const T* ri, std::complex<T>* y, int64_t row0, int nv, int n,
                   T scale) {
  const size_t nn = static_cast<size_t>(n);
  T* rows[V];
  for (int v = 0; v < V; ++v)
    rows[v] = reinterpret_cast<T*>(y + static_cast<size_t>(row0 + std::min(v, nv - 1)) * nn);
  tile_out_rows_impl<T, V>(rr, ri, rows, nv, nn, scale, nt_stores_on());
}
}  // namespace

void tile_in(const std::complex<float>* x, int64_t row0, int nv, int n, float* ar, float* ai) {
  tile_in_impl<float, 16>(x, row0, nv, n, ar, ai);
}
void tile_in(const std::complex<double>* x, int64_t row0, int nv, int n, double* ar, double* ai) {
  tile_in_impl<double, 8>(x, row0, nv, n, ar, ai);
}
void tile_out(const float* rr, const float* ri, std::complex<float>* y, int64_t row0, int nv,
              int n, float scale) {
  tile_out_impl<float, 16>(rr, ri, y, row0, nv, n, scale);
}
void tile_out(const double* rr, const double* ri, std::complex<double>* y, int64_t row0, int nv,
              int n, double scale) {
  tile_out_impl<double, 8>(rr, ri, y, row0, nv, n, scale);
}
void tile_in_rows(const float* const* rows, size_t nk, float* ar, float* ai) {
  tile_in_rows_impl<float, 16>(rows, nk, ar, ai);
}
void tile_in_rows(const double* const* rows, size_t nk, double* ar, double* ai) {
  tile_in_rows_impl<double, 8>(rows, nk, ar, ai);
}
void tile_out_rows(const float* rr, const float* ri, float* const* rows, int nv, size_t nk,
                   float scale) {
  tile_out_rows_impl<float, 16>(rr, ri, rows, nv, nk, scale, false);
}
void tile_out_rows(const double* rr, const double* ri, double* const* rows, int nv, size_t nk,
                   double scale) {
  tile_out_rows_impl<double, 8>(rr, ri, rows, nv, nk, scale, false);
}
void lanes_in(const float* const* rows, size_t nk, float* dst) {
  lanes_in_impl<float, 16>(rows, nk, dst);
}
void lanes_in(const double* const* rows, size_t nk, double* dst) {
  lanes_in_impl<double, 8>(rows, nk, dst);
}
void lanes_out(const float* src, float* const* rows, int nv, size_t nk, float scale) {
  lanes_out_impl<float, 16>(src, rows, nv, nk, scale);
}
void lanes_out(const double* src, double* const* rows, int nv, size_t nk, double scale) {
  lanes_out_impl<double, 8>(src, rows, nv, nk, scale);
}

// ---- schedule ------------------------------------------------------------------------------

std::vector<int> factorize_cpu(int n) {
  std::vector<int> s;
  while (n % 16 == 0) { s.push_back(16); n /= 16; }
  while (n % 4 == 0) { s.push_back(4); n /= 4; }
  if (n % 2 == 0) { s.push_back(2); n /= 2; }
  // An odd power of 3 (from 27 up) would end in a radix-3 pass; a first pass of 27 (no
  // twiddles) takes its place and saves a sweep of the tile through L2 once the tile has
  // outgrown L1. Shorter tiles do better with the lighter radices.
  int e3 = 0;
  for (int m = n; m % 3 == 0; m /= 3) ++e3;
  if (s.empty() && n >= 512 && e3 >= 3 && e3 % 2 == 1) { s.push_back(27); n /= 27; }
  while (n % 9 == 0) { s.push_back(9); n /= 9; }
  while (n % 25 == 0) { s.push_back(25); n /= 25; }
  for (int64_t d = 3; d * d <= n; d += 2) {
    while (n % d == 0) { s.push_back(static_cast<int>(d)); n /= static_cast<int>(d); }
  }
  if (n > 1) s.push_back(n);
  return s;
}

// ---- twiddles in T ---------------------------------------------------------------------------

namespace {
// The roots of n as (re, im) pairs of T, the imaginary part signed for the direction, so a
// pass broadcasts its twiddles straight from memory with no conversion.
template <class T>
const std::vector<T>& tile_twiddles(int n, bool inverse, const cd* twn) {
  thread_local struct {
    int n = 0;
    bool inverse = false;
    const std::vector<T>* tab = nullptr;
  } last;
  if (last.tab && last.n == n && last.inverse == inverse) return *last.tab;
  static PlanCache<std::vector<T>> cache;
  const std::vector<T>& t = cache.get(static_cast<int64_t>(n) * 2 + (inverse ? 1 : 0),
                                      [&](std::vector<T>& w) {
    w.resize(2 * static_cast<size_t>(n));
    for (int e = 0; e < n; ++e) {
      w[2 * e] = static_cast<T>(twn[e].real());
      w[2 * e + 1] = static_cast<T>(inverse ? -twn[e].imag() : twn[e].imag());
    }
  });
  last = {n, inverse, &t};
  return t;
}
}  // namespace

// ---- passes ----------------------------------------------------------------------------------
namespace {

template <class T>
using WideT = typename simd::wide_of<T>::type;

// Loads the r inputs of butterfly tt with their twiddles (skipped where the factor is 1).
template <class T, int V, class X>
inline void load_twiddled(const T* ar, const T* ai, size_t tt, size_t Nt, int r, int ii,
                          int64_t stride, const T* twt, X* x) {
  using W = WideT<T>;
  for (int m = 0; m < r; ++m) {
    const size_t idx = (tt + static_cast<size_t>(m) * Nt) * V;
    x[m] = {W::load(ar + idx), W::load(ai + idx)};
  }
  if (ii == 0) return;
  for (int m = 1; m < r; ++m) {
    const T* w = twt + 2 * (static_cast<int64_t>(m) * ii * stride);
    const W wr = W::bcast(w[0]), wi = W::bcast(w[1]);
    x[m] = {W::fnma(x[m].im, wi, x[m].re * wr), W::fma(x[m].re, wi, x[m].im * wr)};
  }
}

template <class T, int V, class X>
inline void store_out(T* br, T* bi, size_t base, int Ls, int r, const X* y) {
  for (int q = 0; q < r; ++q) {
    const size_t idx = (base + static_cast<size_t>(q) * Ls) * V;
    y[q].re.store(br + idx);
    y[q].im.store(bi + idx);
  }
}

// The butterflies of a radix-r pass of stride Ls over n points, which every pass walks in
// order: butterfly tt reads inputs tt + m*Nt, twiddles them by w^(m*ii*stride) and writes
// outputs base + q*Ls, with ii = tt mod Ls and base = ii + (tt / Ls)*r*Ls.
struct PassShape {
  size_t Nt;
  int Ls;
  int64_t rLs, stride;
  PassShape(int n, int r, int ls, int n_tw)
      : Nt(static_cast<size_t>(n / r)), Ls(ls), rLs(static_cast<int64_t>(r) * ls),
        stride(n_tw / rLs) {}
  // Calls fn(tt, ii, base) for every butterfly.
  template <class F>
  void each(F&& fn) const {
    const size_t groups = Nt / static_cast<size_t>(Ls);
    for (size_t jj = 0; jj < groups; ++jj)
      for (int ii = 0; ii < Ls; ++ii) fn(jj * Ls + ii, ii, ii + jj * rLs);
  }
};

using simd::Strip;

// The inner roots of the square radices, built once per process rather than once per pass.
template <int R1, class T>
const InnerTab<R1, T>& inner_tab(bool inverse) {
  static const InnerTab<R1, T> fwd(T(-1)), inv(T(1));
  return inverse ? inv : fwd;
}

// The frame of the fixed passes: kernel(x, y) computes one DFT of the twiddled inputs.
// Radices 7, 9, 25 and 27 go strip by strip (their butterfly over all V lanes spills), with
// the twiddles of a butterfly converted once for all strips. The kernels of 9, 25 and 27 take
// kern(ld, st) instead of arrays: they load each input and store each output where they use
// it, so no array of all R values is copied through the stack.
template <class T, int V, int R, class K>
inline void tframe(const T* ar, const T* ai, T* br, T* bi, int n, int Ls, const T* twt,
                   int n_tw, K&& kern) {
  const PassShape ps(n, R, Ls, n_tw);
  if constexpr (R != 7 && R != 9 && R != 25 && R != 27) {
    using X = CW<WideT<T>>;
    ps.each([&](size_t tt, int ii, size_t base) {
      X x[R], y[R];
      load_twiddled<T, V>(ar, ai, tt, ps.Nt, R, ii, ps.stride, twt, x);
      kern(x, y);
      store_out<T, V>(br, bi, base, Ls, R, y);
    });
  } else {
    using S = Strip<T>;
    using X = CW<S>;
    ps.each([&](size_t tt, int ii, size_t base) {
      T wr[R], wi[R];
      for (int m = 1; m < R && ii != 0; ++m) {
        const T* w = twt + 2 * (static_cast<int64_t>(m) * ii * ps.stride);
        wr[m] = w[0];
        wi[m] = w[1];
      }
#pragma GCC unroll 1
      for (int h = 0; h < V; h += S::N) {
        if constexpr (R != 7) {
          // Addresses are captured by value: vector stores may alias any memory, so values
          // read through a reference would be read again after every store.
          const T* xr = ar + tt * V + h;
          const T* xi = ai + tt * V + h;
          T* yr = br + base * V + h;
          T* yi = bi + base * V + h;
          const size_t sx = ps.Nt * V, sy = static_cast<size_t>(Ls) * V;
          const bool tw = ii != 0;
          auto ld = [xr, xi, sx, tw, &wr, &wi](int m) {
            const size_t idx = static_cast<size_t>(m) * sx;
            const X v = {S::load(xr + idx), S::load(xi + idx)};
            return tw && m != 0 ? cmuls(v, wr[m], wi[m]) : v;
          };
          auto st = [yr, yi, sy](int q, const X& v) {
            const size_t idx = static_cast<size_t>(q) * sy;
            v.re.store(yr + idx);
            v.im.store(yi + idx);
          };
          kern(ld, st);
        } else {
          X x[R], y[R];
          for (int m = 0; m < R; ++m) {
            const size_t idx = (tt + static_cast<size_t>(m) * ps.Nt) * V + h;
            x[m] = {S::load(ar + idx), S::load(ai + idx)};
          }
          if (ii != 0)
            for (int m = 1; m < R; ++m) x[m] = cmuls(x[m], wr[m], wi[m]);
          kern(x, y);
          for (int q = 0; q < R; ++q) {
            const size_t idx = (base + static_cast<size_t>(q) * Ls) * V + h;
            y[q].re.store(br + idx);
            y[q].im.store(bi + idx);
          }
        }
      }
    });
  }
}

}  // namespace

// Roots of an R-point split, entry e = exp(sgn*2*pi*i*e/R), built once per process.
template <int R, class T>
struct SplitTab {
  T cr[R], ci[R];
  explicit SplitTab(double sgn) {
    for (int e = 0; e < R; ++e) {
      double sn, cs;
      sincos((e * (sgn * 6.283185307179586)) / R, &sn, &cs);
      cr[e] = static_cast<T>(cs);
      ci[e] = static_cast<T>(sn);
    }
  }
};
template <int R, class T>
const SplitTab<R, T>& split_tab(bool inverse) {
  static const SplitTab<R, T> fwd(-1.0), inv(1.0);
  return inverse ? inv : fwd;
}

// R = P*Q point DFT: P DFTs of Q points over the inputs a0 + P*a1, twiddled by w^(a0*k), then
// Q DFTs of P points into the outputs k + Q*k1. One such pass does the work of two, so the
// tile streams through L2 once for both. Input m is read as ld(m) and output q handed to
// st(q, value): the inputs of each Q-point part are loaded as it starts and the outputs
// stored as each P-point part ends, with no array of all R values in between.
template <int P, int Q, class X, class T, class Ld, class St, class KQ, class KP>
inline void dft_split(Ld&& ld, St&& st, const SplitTab<P * Q, T>& tab, KQ&& kq, KP&& kp) {
  X t[P * Q];
  for (int a0 = 0; a0 < P; ++a0) {
    X in[Q], q[Q];
    for (int a1 = 0; a1 < Q; ++a1) in[a1] = ld(a0 + P * a1);
    kq(in, q);
    t[a0 * Q] = q[0];
    for (int k = 1; k < Q; ++k)
      t[a0 * Q + k] = a0 == 0 ? q[k] : cmuls(q[k], tab.cr[a0 * k], tab.ci[a0 * k]);
  }
  for (int k = 0; k < Q; ++k) {
    X in[P], q[P];
    for (int a0 = 0; a0 < P; ++a0) in[a0] = t[a0 * Q + k];
    kp(in, q);
    for (int k1 = 0; k1 < P; ++k1) st(k + Q * k1, q[k1]);
  }
}

// Fixed-radix pass: the radix-R butterfly of every tile column; R = 9, 16, 25 run as two
// inner passes of 3, 4 and 5, R = 27 as nine 3-point parts, then three 9-point parts that
// store straight to the tile (fewer spills than 3 x 9, measured).
template <class T, int V, int R>
void tpass_fixed(const T* ar, const T* ai, T* br, T* bi, int n, int Ls, const T* twt, int n_tw,
                 bool inverse) {
  const T s = inverse ? T(1) : T(-1);
  auto pass = [&](auto&& kernel) { tframe<T, V, R>(ar, ai, br, bi, n, Ls, twt, n_tw, kernel); };
  if constexpr (R == 2) {
    pass([&](auto* x, auto* y) { dft2(x, y, s); });
  } else if constexpr (R == 3) {
    pass([&](auto* x, auto* y) { dft3(x, y, s); });
  } else if constexpr (R == 4) {
    pass([&](auto* x, auto* y) { dft4(x, y, s); });
  } else if constexpr (R == 5) {
    pass([&](auto* x, auto* y) { dft5(x, y, s); });
  } else if constexpr (R == 7) {
    pass([&](auto* x, auto* y) { dft7(x, y, s); });
  } else if constexpr (R == 27) {
    const InnerTab<3, T>& t9 = inner_tab<3, T>(inverse);
    const SplitTab<27, T>& t27 = split_tab<27, T>(inverse);
    pass([&t9, &t27, s](auto&& ld, auto&& st) {
      dft_split<9, 3, CW<Strip<T>>>(ld, st, t27, [s](auto* a, auto* b) { dft3(a, b, s); },
                                    [&t9, s](auto* a, auto* b) { dft_sq<3>(a, b, s, t9); });
    });
  } else if constexpr (R == 9) {
    const SplitTab<9, T>& t9 = split_tab<9, T>(inverse);
    pass([&t9, s](auto&& ld, auto&& st) {
      dft_split<3, 3, CW<Strip<T>>>(ld, st, t9, [s](auto* a, auto* b) { dft3(a, b, s); },
                                    [s](auto* a, auto* b) { dft3(a, b, s); });
    });
  } else if constexpr (R == 25) {
    const SplitTab<25, T>& t25 = split_tab<25, T>(inverse);
    pass([&t25, s](auto&& ld, auto&& st) {
      dft_split<5, 5, CW<Strip<T>>>(ld, st, t25, [s](auto* a, auto* b) { dft5(a, b, s); },
                                    [s](auto* a, auto* b) { dft5(a, b, s); });
    });
  } else {
    static_assert(R == 16, "fixed radices are 2, 3, 4, 5, 7, 9, 16, 25 and 27");
    const InnerTab<4, T>& tab = inner_tab<4, T>(inverse);
    pass([&](auto* x, auto* y) { dft_sq<4>(x, y, s, tab); });
  }
}

// Generic pass for radices up to 16 with roots computed per call.
template <class T, int V>
void tpassR(const T* ar, const T* ai, T* br, T* bi, int n, int r, int Ls, const T* twt,
            int n_tw, bool inverse) {
  using W = WideT<T>;
  using X = CW<W>;
  const double sg = inverse ? 1.0 : -1.0;
  T wcr[16], wci[16];
  for (int e = 0; e < r; ++e) {
    double s, c;
    sincos((e * (sg * 6.283185307179586)) * (1.0 / r), &s, &c);
    wcr[e] = static_cast<T>(c);
    wci[e] = static_cast<T>(s);
  }
  const PassShape ps(n, r, Ls, n_tw);
  ps.each([&](size_t tt, int ii, size_t base) {
    X g[16], y[16];
    load_twiddled<T, V>(ar, ai, tt, ps.Nt, r, ii, ps.stride, twt, g);
    for (int bo = 0; bo < r; ++bo) {
      X acc = g[0];
      for (int a = 1; a < r; ++a) {
        const int e = (a * bo) % r;
        acc = e == 0 ? acc + g[a] : acc + cmuls(g[a], wcr[e], wci[e]);
      }
      y[bo] = acc;
    }
    store_out<T, V>(br, bi, base, Ls, r, y);
  });
}

// Radices 11 and 13: inputs m and r-m meet the same cosine and opposite sines.
template <class T, int V>
void tpass_prime_real(const T* ar, const T* ai, T* br, T* bi, int n, int r, int Ls,
                      const T* twt, int n_tw, bool inverse, const PrimeTab<T>& tab,
                      std::vector<T>& scratch) {
  using W = WideT<T>;
  using X = CW<W>;
  scratch.resize(2 * static_cast<size_t>(r) * V);
  const int half = tab.half;
  const T sg = inverse ? T(-1) : T(1);
  const PassShape ps(n, r, Ls, n_tw);
  ps.each([&](size_t tt, int ii, size_t base) {
    X g[13];
    load_twiddled<T, V>(ar, ai, tt, ps.Nt, r, ii, ps.stride, twt, g);
    X A[6], D[6];
    X y0 = g[0];
    for (int m = 1; m <= half; ++m) {
      A[m - 1] = g[m] + g[r - m];
      D[m - 1] = g[m] - g[r - m];
    }
    for (int m = 0; m < half; ++m) y0 = y0 + A[m];
    y0.re.store(br + base * V);
    y0.im.store(bi + base * V);
    for (int k = 1; k <= half; ++k) {
      W Br = g[0].re, Bi = g[0].im, Er = W::bcast(0), Ei = W::bcast(0);
      const T* c = tab.c.data() + (k - 1) * half;
      const T* s = tab.s.data() + (k - 1) * half;
      for (int m = 0; m < half; ++m) {
        const W cv = W::bcast(c[m]), sv = W::bcast(s[m]);
        Br = W::fma(A[m].re, cv, Br);
        Bi = W::fma(A[m].im, cv, Bi);
        Er = W::fma(D[m].re, sv, Er);
        Ei = W::fma(D[m].im, sv, Ei);
      }
      const W sgv = W::bcast(sg);
      const size_t ok = (base + static_cast<size_t>(k) * Ls) * V;
      const size_t om = (base + static_cast<size_t>(r - k) * Ls) * V;
      W::fma(sgv, Ei, Br).store(br + ok);
      W::fnma(sgv, Er, Bi).store(bi + ok);
      W::fnma(sgv, Ei, Br).store(br + om);
      W::fma(sgv, Er, Bi).store(bi + om);
    }
  });
}

// Plain DFT for primes whose r-1 is not smooth.
template <class T, int V>
void tpass_prime(const T* ar, const T* ai, T* br, T* bi, int n, int r, int Ls, const T* twt,
                 int n_tw, bool inverse, std::vector<T>& scratch) {
  using W = WideT<T>;
  const size_t rV = static_cast<size_t>(r) * V;
  scratch.resize(2 * rV + 2 * static_cast<size_t>(r));
  T* gr = scratch.data();
  T* gi = gr + rV;
  T* wcr = gi + rV;
  T* wci = wcr + r;
  const double ang = inverse ? 6.283185307179586 : -6.283185307179586;
  for (int e = 0; e < r; ++e) {
    double s, c;
    sincos(e * ang * (1.0 / r), &s, &c);
    wcr[e] = static_cast<T>(c);
    wci[e] = static_cast<T>(s);
  }
  const PassShape ps(n, r, Ls, n_tw);
  ps.each([&](size_t tt, int ii, size_t base) {
    for (int a = 0; a < r; ++a) {
      const size_t idx = (tt + static_cast<size_t>(a) * ps.Nt) * V;
      const W xr = W::load(ar + idx), xi = W::load(ai + idx);
      const T* w = twt + 2 * ((ps.stride * a * ii) % n_tw);
      const W wr = W::bcast(w[0]), wi = W::bcast(w[1]);
      W::fnma(xi, wi, xr * wr).store(gr + a * V);
      W::fma(xr, wi, xi * wr).store(gi + a * V);
    }
    for (int k = 0; k < r; ++k) {
      W accr = W::bcast(0), acci = W::bcast(0);
      for (int a = 0; a < r; ++a) {
        const int e = static_cast<int>((static_cast<int64_t>(a) * k) % r);
        const W c = W::bcast(wcr[e]), s = W::bcast(wci[e]);
        const W xr = W::load(gr + a * V), xi = W::load(gi + a * V);
        accr = W::fnma(xi, s, W::fma(xr, c, accr));
        acci = W::fma(xi, c, W::fma(xr, s, acci));
      }
      const size_t o = (base + static_cast<size_t>(k) * Ls) * V;
      accr.store(br + o);
      acci.store(bi + o);
    }
  });
}

template <class T, int V>
void tpass_rader(const T* ar, const T* ai, T* br, T* bi, int n, int r, int Ls, const T* twt,
                 int n_tw, const RaderPlan<T>& rp, std::vector<T>& scratch) {
  using W = WideT<T>;
  using X = CW<W>;
  thread_local std::vector<T> inner;
  const int L = rp.L;
  const cd* twL = twiddle_cache(L).data();
  const size_t rV = static_cast<size_t>(r) * V, LV = static_cast<size_t>(L) * V;
  scratch.resize(2 * rV + 4 * LV);
  T* gr = scratch.data();
  T* gi = gr + rV;
  T* c0r = gi + rV;
  T* c0i = c0r + LV;
  T* c1r = c0i + LV;
  T* c1i = c1r + LV;
  const W invL = W::bcast(static_cast<T>(1.0 / L));
  const PassShape ps(n, r, Ls, n_tw);
  ps.each([&](size_t tt, int ii, size_t base) {
    // Twiddled inputs into gr/gi.
    for (int a = 0; a < r; ++a) {
      const size_t idx = (tt + static_cast<size_t>(a) * ps.Nt) * V;
      X x = {W::load(ar + idx), W::load(ai + idx)};
      if (a != 0 && ii != 0) {
        const T* w = twt + 2 * ((ps.stride * a * ii) % n_tw);
        const W wr = W::bcast(w[0]), wi = W::bcast(w[1]);
        x = {W::fnma(x.im, wi, x.re * wr), W::fma(x.re, wi, x.im * wr)};
      }
      x.re.store(gr + a * V);
      x.im.store(gi + a * V);
    }
    X y0 = {W::load(gr), W::load(gi)};
    for (int a = 1; a < r; ++a) y0 = y0 + X{W::load(gr + a * V), W::load(gi + a * V)};
    for (int q = 0; q < L; ++q) {
      const size_t s = static_cast<size_t>(rp.perm_in[q]) * V;
      W::load(gr + s).store(c0r + q * V);
      W::load(gi + s).store(c0i + q * V);
    }
    int cur = tile_fft<T, V>(c0r, c0i, c1r, c1i, L, rp.sched, twL, false, inner);
    T* Ar = cur ? c1r : c0r;
    T* Ai = cur ? c1i : c0i;
    T* Cr = cur ? c0r : c1r;
    T* Ci = cur ? c0i : c1i;
    for (int u = 0; u < L; ++u) {
      const W xr = W::load(Ar + u * V), xi = W::load(Ai + u * V);
      const W bre = W::bcast(rp.bhat_re[u]), bim = W::bcast(rp.bhat_im[u]);
      W::fnma(xi, bim, xr * bre).store(Cr + u * V);
      W::fma(xr, bim, xi * bre).store(Ci + u * V);
    }
    cur = tile_fft<T, V>(Cr, Ci, Ar, Ai, L, rp.sched, twL, true, inner);
    const T* Rr = cur ? Ar : Cr;
    const T* Ri = cur ? Ai : Ci;
    y0.re.store(br + base * V);
    y0.im.store(bi + base * V);
    const X g0 = {W::load(gr), W::load(gi)};
    for (int s = 0; s < L; ++s) {
      const size_t o = (base + static_cast<size_t>(rp.perm_out[s]) * Ls) * V;
      W::fma(W::load(Rr + s * V), invL, g0.re).store(br + o);
      W::fma(W::load(Ri + s * V), invL, g0.im).store(bi + o);
    }
  });
}

// ---- plans of the prime passes ------------------------------------------------------------

template <class T>
const PrimeTab<T>& prime_tab(int r) {
  static PlanCache<PrimeTab<T>> cache;
  return cache.get(r, [&](PrimeTab<T>& t) {
    const int half = (r - 1) / 2;
    t.half = half;
    t.c.resize(static_cast<size_t>(half) * half);
    t.s.resize(static_cast<size_t>(half) * half);
    const double rec = 1.0 / r;
    for (int k = 1; k <= half; ++k) {
      for (int m = 1; m <= half; ++m) {
        double s, c;
        sincos(((k * m) % r) * 6.283185307179586 * rec, &s, &c);
        t.c[(k - 1) * half + (m - 1)] = static_cast<T>(c);
        t.s[(k - 1) * half + (m - 1)] = static_cast<T>(s);
      }
    }
  });
}

int primitive_root(int p) {
  if (p <= 2) return 2;
  auto modpow = [p](int64_t b, int64_t e) {
    int64_t r = 1;
    b %= p;
    while (e > 0) {
      if (e & 1) r = r * b % p;
      b = b * b % p;
      e >>= 1;
    }
    return r;
  };
  const int phi = p - 1;
  std::vector<int> qs;
  int m = phi;
  for (int d = 2; static_cast<int64_t>(d) * d <= m; ++d) {
    if (m % d == 0) {
      qs.push_back(d);
      while (m % d == 0) m /= d;
    }
  }
  if (m > 1) qs.push_back(m);
  for (int g = 2; g < p; ++g) {
    bool ok = true;
    for (int q : qs)
      if (modpow(g, phi / q) == 1) { ok = false; break; }
    if (ok) return g;
  }
  return 2;
}

RaderIndex rader_index(int p, bool inverse) {
  const int L = p - 1;
  const int g = primitive_root(p);
  RaderIndex ri;
  ri.perm_in.resize(L);
  ri.perm_out.resize(L);
  ri.kernel.resize(L);
  int64_t v = 1;
  for (int q = 0; q < L; ++q) {
    ri.perm_in[q] = static_cast<int>(v);
    v = v * g % p;
  }
  ri.perm_out[0] = 1;
  for (int q = 1; q < L; ++q) ri.perm_out[q] = ri.perm_in[L - q];
  const double ang = inverse ? 6.283185307179586 : -6.283185307179586;
  for (int q = 0; q < L; ++q) {
    double s, c;
    sincos(ri.perm_out[q] * ang * (1.0 / p), &s, &c);
    ri.kernel[q] = {c, s};
  }
  return ri;
}

template <class T>
const RaderPlan<T>& rader_plan(int p, bool inverse) {
  static PlanCache<RaderPlan<T>> cache;
  const int64_t key = static_cast<int64_t>(p) * 2 + (inverse ? 1 : 0);
  return cache.get(key, [&](RaderPlan<T>& rp) {
    rp.p = p;
    const int L = p - 1;
    rp.L = L;
    RaderIndex ri = rader_index(p, inverse);
    rp.perm_in = std::move(ri.perm_in);
    rp.perm_out = std::move(ri.perm_out);
    rp.sched = factorize_cpu(L);
    rp.bhat_re.resize(L);
    rp.bhat_im.resize(L);
    for (int u = 0; u < L; ++u) {
      double sre = 0, sim = 0;
      for (int m = 0; m < L; ++m) {
        double s, c;
        sincos(((static_cast<int64_t>(m) * u) % L) * -6.283185307179586 * (1.0 / L), &s, &c);
        const double fr = ri.kernel[m].real(), fi = ri.kernel[m].imag();
        sre += fr * c - fi * s;
        sim += fr * s + fi * c;
      }
      rp.bhat_re[u] = static_cast<T>(sre);
      rp.bhat_im[u] = static_cast<T>(sim);
    }
  });
}

// ---- stage loop ------------------------------------------------------------------------------

template <class T, int V>
int tile_fft(T* ar, T* ai, T* br, T* bi, int n, const std::vector<int>& sched, const cd* twn,
             bool inverse, std::vector<T>& prime_scratch) {
  const T* twt = tile_twiddles<T>(n, inverse, twn).data();
  int cur = 0;
  int Ls = 1;
  for (int r : sched) {
    const T* sr = cur ? br : ar;
    const T* si = cur ? bi : ai;
    T* dr = cur ? ar : br;
    T* di = cur ? ai : bi;
    switch (r) {
      case 2: tpass_fixed<T, V, 2>(sr, si, dr, di, n, Ls, twt, n, inverse); break;
      case 3: tpass_fixed<T, V, 3>(sr, si, dr, di, n, Ls, twt, n, inverse); break;
      case 4: tpass_fixed<T, V, 4>(sr, si, dr, di, n, Ls, twt, n, inverse); break;
      case 5: tpass_fixed<T, V, 5>(sr, si, dr, di, n, Ls, twt, n, inverse); break;
      case 7: tpass_fixed<T, V, 7>(sr, si, dr, di, n, Ls, twt, n, inverse); break;
      case 9: tpass_fixed<T, V, 9>(sr, si, dr, di, n, Ls, twt, n, inverse); break;
      case 16: tpass_fixed<T, V, 16>(sr, si, dr, di, n, Ls, twt, n, inverse); break;
      case 25: tpass_fixed<T, V, 25>(sr, si, dr, di, n, Ls, twt, n, inverse); break;
      case 27: tpass_fixed<T, V, 27>(sr, si, dr, di, n, Ls, twt, n, inverse); break;
      case 11:
      case 13:
        tpass_prime_real<T, V>(sr, si, dr, di, n, r, Ls, twt, n, inverse, prime_tab<T>(r),
                               prime_scratch);
        break;
      default:
        if (r <= 15) {
          tpassR<T, V>(sr, si, dr, di, n, r, Ls, twt, n, inverse);
        } else if (rader_ok(r)) {
          tpass_rader<T, V>(sr, si, dr, di, n, r, Ls, twt, n, rader_plan<T>(r, inverse),
                            prime_scratch);
        } else {
          tpass_prime<T, V>(sr, si, dr, di, n, r, Ls, twt, n, inverse, prime_scratch);
        }
    }
    cur ^= 1;
    Ls *= r;
  }
  return cur;
}

template <class T>
void prepare_schedule(const std::vector<int>& sched, bool inverse) {
  for (int r : sched) {
    if (r == 11 || r == 13) {
      prime_tab<T>(r);
    } else if (r > 16 && r != 25 && rader_ok(r)) {
      const RaderPlan<T>& rp = rader_plan<T>(r, inverse);
      twiddle_cache(rp.L);
      prepare_schedule<T>(rp.sched, inverse);  // inner radices: 11 and 13 at most
    }
  }
}

template int tile_fft<float, 16>(float*, float*, float*, float*, int, const std::vector<int>&,
                                 const cd*, bool, std::vector<float>&);
template int tile_fft<double, 8>(double*, double*, double*, double*, int,
                                 const std::vector<int>&, const cd*, bool, std::vector<double>&);
template void prepare_schedule<float>(const std::vector<int>&, bool);
template void prepare_schedule<double>(const std::vector<int>&, bool);
template const PrimeTab<float>& prime_tab<float>(int);
template const PrimeTab<double>& prime_tab<double>(int);
template const RaderPlan<float>& rader_plan<float>(int, bool);
template const RaderPlan<double>& rader_plan<double>(int, bool);

}  // namespace tavrin::cpu_engine
