#include "cpu/fft/long_row.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/host_pool.h"
#include "cpu/fft/butterfly.h"
#include "cpu/fft/plan_cache.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/simd.h"

namespace tavrin::cpu_engine {

namespace {

// Columns of a block of low factors (a multiple of every VC).
constexpr size_t kLow = 32;

// The factors w^(j*k) of the splitting pass, j < M, 1 <= k < R, as the product of a low factor
// w^((j mod kLow)*k) and a high one w^((j - j mod kLow)*k): two tables of a few KiB that stay
// in L1, where a full table (R-1 factors per column) would be nearly as large as the row.
// Each factor is one product of two correctly rounded ones.
template <class T>
struct LongPlan {
  int R = 0, M = 0;
  // low factors: for each block of VC columns and each k, VC real parts each twice
  // (re0 re0 re1 re1 ..) then VC imaginary parts likewise, ready for the multiply
  std::vector<T> lo;
  std::vector<T> hi;  // high factors: for each block of kLow columns and each k, (cos, sin)
};

// Radix of the splitting pass: sub-rows of 4096 run through the engine's unrolled length and
// fit L2 with room to spare (radix 8, sub-rows of 8192 on the general walk, timed slower).
constexpr int kSplit = 16;

template <class T>
const LongPlan<T>& long_plan(int n, bool inverse) {
  static PlanCache<LongPlan<T>> cache;
  const int64_t key = 2 * static_cast<int64_t>(n) + (inverse ? 1 : 0);
  return cache.get(key, [&](LongPlan<T>& pl) {
    constexpr size_t VC = cvec<T>::VC;
    pl.R = kSplit;
    pl.M = n / pl.R;
    const size_t R = static_cast<size_t>(pl.R), M = static_cast<size_t>(pl.M);
    const double sigma = inverse ? 6.283185307179586 : -6.283185307179586;
    // the angle of w^e, e reduced mod n so large products lose no bits
    auto factor = [&](size_t e, T& c, T& s) {
      const double phi = sigma * static_cast<double>(e % static_cast<size_t>(n)) / n;
      c = static_cast<T>(std::cos(phi));
      s = static_cast<T>(std::sin(phi));
    };
    pl.lo.resize(kLow / VC * (R - 1) * 4 * VC);
    for (size_t b = 0; b < kLow / VC; ++b)
      for (size_t k = 1; k < R; ++k)
        for (size_t l = 0; l < VC; ++l) {
          T c, s;
          factor((b * VC + l) * k, c, s);
          T* at = pl.lo.data() + (b * (R - 1) + (k - 1)) * 4 * VC;
          at[2 * l] = at[2 * l + 1] = c;
          at[2 * VC + 2 * l] = at[2 * VC + 2 * l + 1] = s;
        }
    pl.hi.resize(M / kLow * (R - 1) * 2);
    for (size_t h = 0; h < M / kLow; ++h)
      for (size_t k = 1; k < R; ++k) {
        T* at = pl.hi.data() + 2 * (h * (R - 1) + k - 1);
        factor(h * kLow * k, at[0], at[1]);
      }
  });
}

// y * (l * h): l a block of VC low factors (layout of LongPlan::lo), h = c + i*s.
inline cvec<double> twiddled(cvec<double> y, const double* l, double c, double s) {
  const __m256d lr = _mm256_loadu_pd(l), li = _mm256_loadu_pd(l + 4);
  const __m256d vc = _mm256_set1_pd(c), vs = _mm256_set1_pd(s);
  const __m256d wr = _mm256_fmsub_pd(lr, vc, _mm256_mul_pd(li, vs));
  const __m256d wi = _mm256_fmadd_pd(lr, vs, _mm256_mul_pd(li, vc));
  return {_mm256_fmaddsub_pd(y.v, wr, _mm256_mul_pd(y.swapri().v, wi))};
}
inline cvec<float> twiddled(cvec<float> y, const float* l, float c, float s) {
  const __m256 lr = _mm256_loadu_ps(l), li = _mm256_loadu_ps(l + 8);
  const __m256 vc = _mm256_set1_ps(c), vs = _mm256_set1_ps(s);
  const __m256 wr = _mm256_fmsub_ps(lr, vc, _mm256_mul_ps(li, vs));
  const __m256 wi = _mm256_fmadd_ps(lr, vs, _mm256_mul_ps(li, vc));
  return {_mm256_fmaddsub_ps(y.v, wr, _mm256_mul_ps(y.swapri().v, wi))};
}

// Columns [j0, j1) (multiples of VC) of the splitting pass: sub-row k (at sub + k*span) gets
// w^(j*k) * sum_a x[j + M*a] w_R^(a*k) at column j.
template <class T, int R, bool INV>
void split_pass(const T* x, T* sub, size_t span, const LongPlan<T>& pl, size_t j0, size_t j1) {
  using C = cvec<T>;
  constexpr size_t VC = C::VC;
  constexpr T sgn = INV ? T(1) : T(-1);
  const size_t M = static_cast<size_t>(pl.M);
  for (size_t j = j0; j < j1; j += VC) {
    C a[R], y[R];
    for (int q = 0; q < R; ++q) a[q] = C::load(x + 2 * (j + q * M));
    dft16(a, y, sgn);
    y[0].store(sub + 2 * j);
    const T* lo = pl.lo.data() + (j % kLow) / VC * (R - 1) * 4 * VC;
    const T* hi = pl.hi.data() + j / kLow * (R - 1) * 2;
    for (int k = 1; k < R; ++k)
      twiddled(y[k], lo + (k - 1) * 4 * VC, hi[2 * (k - 1)], hi[2 * (k - 1) + 1])
          .store(sub + k * span + 2 * j);
  }
}

// One part of `parts` of the splitting pass of the row at x, into sub-rows at sub.
template <class T>
void split_part(const T* x, T* sub, size_t span, const LongPlan<T>& pl, bool inverse, int part,
                int parts) {
  constexpr size_t VC = cvec<T>::VC;
  const size_t steps = static_cast<size_t>(pl.M) / VC;
  const size_t j0 = steps * part / parts * VC, j1 = steps * (part + 1) / parts * VC;
  if (inverse) split_pass<T, kSplit, true>(x, sub, span, pl, j0, j1);
  else split_pass<T, kSplit, false>(x, sub, span, pl, j0, j1);
}

// Sub-row k transformed in place (the engine's first pass may read its first scratch row and
// its last may write either).
template <class T>
void sub_row(T* sub_k, const LongPlan<T>& pl, const RowPlan<T>& sp, bool inverse, T scale,
             T* s1) {
  row_c2c(sub_k, sub_k, pl.M, sp, inverse, scale, sub_k, s1);
}

// Output values R*k2 + k of the row at y for k2 in [k0, k1) (multiples of VC): value k2 of every
// transformed sub-row k. Blocks of VC sub-rows by VC columns are transposed in registers, so
// the row is written whole, in order, instead of every R-th value at a time from each
// sub-row's last pass (stores of 16 or 8 bytes each to another line, which stalled there).
// With NT the row goes past the caches (the output of a large batch outgrows them, and the
// sub-rows of the next row stay in L2); y then starts on 32 bytes.
template <bool NT>
inline void put(double* p, __m256d v) {
  if constexpr (NT) _mm256_stream_pd(p, v);
  else _mm256_storeu_pd(p, v);
}
template <bool NT>
inline void interleave(const double* sub, size_t span, int R, double* y, size_t k0, size_t k1) {
  const size_t r = static_cast<size_t>(R);
  for (size_t k2 = k0; k2 < k1; k2 += 2) {
    double* o = y + 2 * r * k2;
    for (size_t k = 0; k < r; k += 2) {
      const __m256d a = _mm256_loadu_pd(sub + k * span + 2 * k2);
      const __m256d b = _mm256_loadu_pd(sub + (k + 1) * span + 2 * k2);
      put<NT>(o + 2 * k, _mm256_permute2f128_pd(a, b, 0x20));
      put<NT>(o + 2 * (r + k), _mm256_permute2f128_pd(a, b, 0x31));
    }
  }
}
template <bool NT>
inline void interleave(const float* sub, size_t span, int R, float* y, size_t k0, size_t k1) {
  const size_t r = static_cast<size_t>(R);
  for (size_t k2 = k0; k2 < k1; k2 += 4) {
    double* o = reinterpret_cast<double*>(y + 2 * r * k2);
    for (size_t k = 0; k < r; k += 4) {
      __m256d v[4];
      for (size_t q = 0; q < 4; ++q)
        v[q] = _mm256_castps_pd(_mm256_loadu_ps(sub + (k + q) * span + 2 * k2));
      const __m256d t0 = _mm256_unpacklo_pd(v[0], v[1]), t1 = _mm256_unpackhi_pd(v[0], v[1]);
      const __m256d t2 = _mm256_unpacklo_pd(v[2], v[3]), t3 = _mm256_unpackhi_pd(v[2], v[3]);
      put<NT>(o + k, _mm256_permute2f128_pd(t0, t2, 0x20));
      put<NT>(o + r + k, _mm256_permute2f128_pd(t1, t3, 0x20));
      put<NT>(o + 2 * r + k, _mm256_permute2f128_pd(t0, t2, 0x31));
      put<NT>(o + 3 * r + k, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
  }
}

// Part `part` of `parts` of the interleave of one row.
template <class T>
void interleave_part(const T* sub, size_t span, const LongPlan<T>& pl, T* y, bool nt, int part,
                     int parts) {
  constexpr size_t VC = cvec<T>::VC;
  const size_t steps = static_cast<size_t>(pl.M) / VC;
  const size_t k0 = steps * part / parts * VC, k1 = steps * (part + 1) / parts * VC;
  if (!nt) return interleave<false>(sub, span, pl.R, y, k0, k1);
  interleave<true>(sub, span, pl.R, y, k0, k1);
  _mm_sfence();  // the streamed stores land before the job counts as done
}

}  // namespace

template <class T>
void long_rows_c2c(const T* x, T* y, int64_t rows, int n, bool inverse) {
  const LongPlan<T>& pl = long_plan<T>(n, inverse);
  const RowPlan<T>& sp = row_plan<T>(pl.M, inverse);
  const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
  const size_t nn = 2 * static_cast<size_t>(n), span = row_span(pl.M);
  const int R = pl.R;
  // The store mode of the call (nt_stores_on); the streamed stores need 32-byte alignment, and
  // rows are multiples of 32 bytes.
  const bool nt = nt_stores_on() && reinterpret_cast<uintptr_t>(y) % 32 == 0;
  Pool& pool = Pool::get();
  const int threads = pool.threads();
  // A last partial round runs split: its rows' pieces go to every thread instead of leaving
  // some idle while the others finish one row each.
  const int64_t tail = threads > 1 && !fft_serial_flag() ? rows % threads : 0;
  for_items<T>(rows - tail, 1, (static_cast<size_t>(R) + 1) * span, [&](int64_t r, T* s) {
    const T* xr = x + static_cast<size_t>(r) * nn;
    T* yr = y + static_cast<size_t>(r) * nn;
    split_part<T>(xr, s, span, pl, inverse, 0, 1);
    for (int k = 0; k < R; ++k)
      sub_row<T>(s + static_cast<size_t>(k) * span, pl, sp, inverse, scale, s + R * span);
    interleave_part<T>(s, span, pl, yr, nt, 0, 1);
  });
  if (tail == 0) return;
  const size_t row_sub = static_cast<size_t>(R) * span;
  HostBufT<T> subs(static_cast<size_t>(tail) * row_sub);
  const int64_t r0 = rows - tail;
  const int parts = threads;
  pool.run(static_cast<int>(tail) * parts, [&](int j) {
    const int64_t r = j / parts;
    split_part<T>(x + static_cast<size_t>(r0 + r) * nn, subs.data() + r * row_sub, span, pl,
                  inverse, j % parts, parts);
  });
  pool.run(static_cast<int>(tail) * R, [&](int j) {
    const int64_t r = j / R;
    const int k = j % R;
    T* s1 = tile_scratch<T>().grow(span);
    sub_row<T>(subs.data() + r * row_sub + static_cast<size_t>(k) * span, pl, sp, inverse, scale,
               s1);
  });
  pool.run(static_cast<int>(tail) * parts, [&](int j) {
    const int64_t r = j / parts;
    interleave_part<T>(subs.data() + r * row_sub, span, pl, y + static_cast<size_t>(r0 + r) * nn,
                       nt, j % parts, parts);
  });
}

template void long_rows_c2c<float>(const float*, float*, int64_t, int, bool);
template void long_rows_c2c<double>(const double*, double*, int64_t, int, bool);

}  // namespace tavrin::cpu_engine
