#include "cpu/fft/long_row.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/host_pool.h"
#include "cpu/fft/butterfly.h"
#include "cpu/fft/pair_rows.h"
#include "cpu/fft/plan_cache.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/real.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/row_io.h"
#include "cpu/fft/split_kernel.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/fft/twiddle.h"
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

// Radix of the splitting pass of n. 65536: sub-rows of 4096 run through the engine's unrolled
// length and fit L2 with room to spare (radix 8, sub-rows of 8192 on the general walk, timed
// slower); the real rows' halves (multiples of 128) take 16 as well. 44100 (4 mod 8: every
// split leaves an odd radix, as the engine needs sub-rows of 4k): five sub-rows of 8820,
// 141 KiB each. Radix 7, 9 and 25 (sub-rows of 6300, 4900, 1764) timed 3 %, 11 % and 30 %
// slower on pairs of rows: their wider splitting pass and sweep cost more than the
// sub-rows' passes they save.
int split_radix(int n) { return n % 8 == 0 ? 16 : 5; }

template <class T>
const LongPlan<T>& long_plan(int n, bool inverse) {
  static PlanCache<LongPlan<T>> cache;
  const int64_t key = 2 * static_cast<int64_t>(n) + (inverse ? 1 : 0);
  return cache.get(key, [&](LongPlan<T>& pl) {
    constexpr size_t VC = cvec<T>::VC;
    pl.R = split_radix(n);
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
    const size_t highs = (M + kLow - 1) / kLow;  // M need not be a multiple of kLow
    pl.hi.resize(highs * (R - 1) * 2);
    for (size_t h = 0; h < highs; ++h)
      for (size_t k = 1; k < R; ++k) {
        T* at = pl.hi.data() + 2 * (h * (R - 1) + k - 1);
        factor(h * kLow * k, at[0], at[1]);
      }
  });
}

// Calls f.template operator()<R>() with the plan's radix as a constant.
template <class F>
void with_radix(int R, F&& f) {
  switch (R) {
    case 16: f.template operator()<16>(); break;
    case 5: f.template operator()<5>(); break;
    default: throw std::logic_error("long rows: no splitting radix " + std::to_string(R));
  }
}

template <int R, class X, class T>
inline void dft_r(const X* x, X* y, T sgn) {
  if constexpr (R == 16) dft16(x, y, sgn);
  else dft5(x, y, sgn);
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

// The length-m spectrum whose inverse DFT, scaled by 1/m, gives a real row's (even, odd)
// sample pairs (irfft_merge), read value by value from the row's m + 1 bins X for the
// splitting pass: value k < m/2 from bins k and m - k (irfft_merge's low side), value k > m/2
// from bins m - k and k (its high side, conjugated), 0 and m/2 alone. A vector that holds
// value 0 or crosses m/2 goes one value at a time.
template <class T>
struct HalfMergeIn {
  const T* X;
  size_t m;
  const SplitTw<T>* st;
  [[gnu::always_inline]] cvec<T> load(size_t k) const {
    using C = cvec<T>;
    constexpr size_t VC = C::VC;
    C lo, hi;
    if (k >= 1 && k + VC - 1 <= m / 2) {
      const C P = C::load(X + 2 * k), Qc = C::load(X + 2 * (m - k - VC + 1)).rev().conj();
      merge_vec(P, Qc, C::load(st->cr.data() + 2 * k), C::load(st->nsi.data() + 2 * k), lo, hi);
      return lo;
    }
    if (k > m / 2) {  // lanes are the mirrors K = m-k, m-k-1, .. of the low side
      const size_t K0 = m - k - VC + 1;
      const C P = C::load(X + 2 * K0).rev(), Qc = C::load(X + 2 * k).conj();
      merge_vec(P, Qc, C::load(st->cr.data() + 2 * K0).rev(),
                C::load(st->nsi.data() + 2 * K0).rev(), lo, hi);
      return hi.conj();
    }
    return load_edge(k);
  }
  [[gnu::noinline]] cvec<T> load_edge(size_t k) const {
    alignas(32) T v[2 * cvec<T>::VC];
    for (size_t j = 0; j < cvec<T>::VC; ++j) load1(k + j, v[2 * j], v[2 * j + 1]);
    return cvec<T>::load(v);
  }
  void load1(size_t k, T& re, T& im) const {
    if (k == 0) {
      const T h = T(0.5);
      re = h * (X[0] + X[2 * m]);
      im = h * (X[0] - X[2 * m]);
      return;
    }
    const bool low = 2 * k <= m;
    const size_t K = low ? k : m - k;  // the low-side bin this value comes from
    T lo[2], hi[2];
    merge_bin(X[2 * K], X[2 * K + 1], X[2 * (m - K)], X[2 * (m - K) + 1], st->cr[2 * K],
              st->nsi[2 * K], lo, hi);
    re = low ? lo[0] : hi[0];
    im = low ? lo[1] : hi[1];
  }
};

// Columns [j0, j1) (multiples of VC) of the splitting pass: sub-row k (at sub + k*span) gets
// w^(j*k) * sum_a x[j + M*a] w_R^(a*k) at column j, x read through `in` (row_io.h).
template <class T, int R, bool INV, class In>
void split_pass(const In& in, T* sub, size_t span, const LongPlan<T>& pl, size_t j0, size_t j1) {
  using C = cvec<T>;
  constexpr size_t VC = C::VC;
  constexpr T sgn = INV ? T(1) : T(-1);
  const size_t M = static_cast<size_t>(pl.M);
  for (size_t j = j0; j < j1; j += VC) {
    C a[R], y[R];
    for (int q = 0; q < R; ++q) a[q] = in.load(j + q * M);
    dft_r<R>(a, y, sgn);
    y[0].store(sub + 2 * j);
    const T* lo = pl.lo.data() + (j % kLow) / VC * (R - 1) * 4 * VC;
    const T* hi = pl.hi.data() + j / kLow * (R - 1) * 2;
    for (int k = 1; k < R; ++k)
      twiddled(y[k], lo + (k - 1) * 4 * VC, hi[2 * (k - 1)], hi[2 * (k - 1) + 1])
          .store(sub + k * span + 2 * j);
  }
}

// One part of `parts` of the splitting pass of the row read through in, into sub-rows at sub.
template <class T, class In>
void split_part(const In& in, T* sub, size_t span, const LongPlan<T>& pl, bool inverse, int part,
                int parts) {
  constexpr size_t VC = cvec<T>::VC;
  const size_t steps = static_cast<size_t>(pl.M) / VC;
  const size_t j0 = steps * part / parts * VC, j1 = steps * (part + 1) / parts * VC;
  with_radix(pl.R, [&]<int R>() {
    if (inverse) split_pass<T, R, true>(in, sub, span, pl, j0, j1);
    else split_pass<T, R, false>(in, sub, span, pl, j0, j1);
  });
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
// sub-rows of the next row stay in L2); y then starts on 32 bytes. R a multiple of 4 (16).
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

// The transpose of the real rows' sweeps below: v[k] holds values k + R*j of a block of R*VC
// outputs (lane j), o[q] gets its values VC*q .. VC*q + VC-1. Double: each output vector is
// the two 16-byte lanes it needs (odd R too, where sub-rows do not pair up); float: 4 x 4
// transposes of four sub-rows at a time (R a multiple of 4).
template <int R, int Q>
inline __m256d pick2(const cvec<double>* v) {
  constexpr int p0 = 2 * Q, p1 = 2 * Q + 1;
  return _mm256_permute2f128_pd(v[p0 % R].v, v[p1 % R].v, (p0 / R) | ((2 + p1 / R) << 4));
}
template <int R, size_t... Q>
inline void gather_seq(const cvec<double>* v, cvec<double>* o, std::index_sequence<Q...>) {
  ((o[Q].v = pick2<R, Q>(v)), ...);
}
template <class T, int R>
inline void gather_block(const cvec<T>* v, cvec<T>* o) {
  if constexpr (sizeof(T) == 4 && R % 4 == 0) {
    // four sub-rows at a time by a 4 x 4 transpose, as in interleave
    for (int g = 0; g < R / 4; ++g) {
      const __m256d v0 = _mm256_castps_pd(v[4 * g].v), v1 = _mm256_castps_pd(v[4 * g + 1].v);
      const __m256d v2 = _mm256_castps_pd(v[4 * g + 2].v), v3 = _mm256_castps_pd(v[4 * g + 3].v);
      const __m256d t0 = _mm256_unpacklo_pd(v0, v1), t1 = _mm256_unpackhi_pd(v0, v1);
      const __m256d t2 = _mm256_unpacklo_pd(v2, v3), t3 = _mm256_unpackhi_pd(v2, v3);
      o[g].v = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20));
      o[g + R / 4].v = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20));
      o[g + R / 2].v = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31));
      o[g + 3 * R / 4].v = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31));
    }
  } else {
    static_assert(sizeof(T) == 8, "float blocks of odd R go through put_block's stores");
    gather_seq<R>(v, o, std::make_index_sequence<R>{});
  }
}

// The R*VC values of v (layout of gather_block) to out in order. Double, or R a multiple of
// 4: transposed in registers, whole vectors stored. Float, odd R: each complex value stored
// alone (8 bytes, within the block's few lines): at 44100 the pairs ran 10 % faster so than
// building each vector from its four lanes by shuffles (7 per vector), and 4 % faster than
// the row engine's pairs. Double runs 1 % faster transposed than with 16-byte stores.
template <class T, int R>
inline void put_block(const cvec<T>* v, cvec<T>* o, T* out) {
  if constexpr (sizeof(T) == 4 && R % 2 == 1) {
    for (int k = 0; k < R; ++k) {
      const __m128 lo = _mm256_castps256_ps128(v[k].v), hi = _mm256_extractf128_ps(v[k].v, 1);
      _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * k), lo);
      _mm_storeh_pi(reinterpret_cast<__m64*>(out + 2 * (k + R)), lo);
      _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * (k + 2 * R)), hi);
      _mm_storeh_pi(reinterpret_cast<__m64*>(out + 2 * (k + 3 * R)), hi);
    }
  } else {
    gather_block<T, R>(v, o);
    for (int q = 0; q < R; ++q) o[q].store(out + 2 * cvec<T>::VC * q);
  }
}

// Column range of part `part` of `parts` over `steps` vector steps.
inline void part_range(size_t steps, size_t VC, int part, int parts, size_t& c0, size_t& c1) {
  c0 = steps * part / parts * VC;
  c1 = steps * (part + 1) / parts * VC;
}

// Part `part` of `parts` of the interleave of one row into y (interleaved complex).
template <class T>
void interleave_part(const T* sub, size_t span, const LongPlan<T>& pl, T* y, bool nt, int part,
                     int parts) {
  constexpr size_t VC = cvec<T>::VC;
  size_t c0, c1;
  part_range(static_cast<size_t>(pl.M) / VC, VC, part, parts, c0, c1);
  if (!nt) return interleave<false>(sub, span, pl.R, y, c0, c1);
  interleave<true>(sub, span, pl.R, y, c0, c1);
  _mm_sfence();  // the streamed stores land before the job counts as done
}

// The two sides of a block of the real rows' sweeps: v[k] = values c .. c+VC-1 of sub-row k
// (Z[b] for b = k + R*(c+j)), w[k] = the values Z[n - b] they pair with, lane j by lane j:
// value M-1-c-j of sub-row R-k (k > 0), value M-c-j of sub-row 0 (k = 0; value 0 for c + j = 0).
template <class T, int R>
inline void load_sides(const T* sub, size_t span, size_t M, size_t c, cvec<T>* v, cvec<T>* w) {
  using C = cvec<T>;
  constexpr size_t VC = C::VC;
  for (int k = 0; k < R; ++k) v[k] = C::load(sub + k * span + 2 * c);
  if (c == 0) {
    alignas(32) T t[2 * VC];
    t[0] = sub[0];
    t[1] = sub[1];
    for (size_t j = 1; j < VC; ++j) {
      t[2 * j] = sub[2 * (M - j)];
      t[2 * j + 1] = sub[2 * (M - j) + 1];
    }
    w[0] = C::load(t);
  } else {
    w[0] = C::load(sub + 2 * (M - c - VC + 1)).rev();
  }
  for (int k = 1; k < R; ++k) w[k] = C::load(sub + (R - k) * span + 2 * (M - c - VC)).rev();
}

// Bins R*k2 + k, k2 in [c0, c1) (multiples of VC, below M/2), of the half spectra of the two
// real rows a, b whose complex row a + ib has the interleaved transform Z (odd R, M even):
// bin m = k + R*k2 pairs with n - m (load_sides). With last, also the last
// vector step (moved back to end below M/2 where VC does not divide M/2; it redoes bins with
// the same values) and bin n/2 (value M/2 of sub-row 0). yb null: no b row.
template <class T, int R>
void unpack_pair_part(const T* sub, size_t span, size_t M, T* ya, T* yb, size_t c0, size_t c1,
                      bool last) {
  using C = cvec<T>;
  constexpr size_t VC = C::VC;
  const size_t h = M / 2;
  auto block = [&](size_t c) {
    C v[R], w[R], A[R], B[R], o[R];
    load_sides<T, R>(sub, span, M, c, v, w);
    for (int k = 0; k < R; ++k) unpack_vec(v[k], w[k].conj(), A[k], B[k]);
    put_block<T, R>(A, o, ya + 2 * R * c);
    if (yb) put_block<T, R>(B, o, yb + 2 * R * c);
  };
  for (size_t c = c0; c < c1; c += VC) block(c);
  if (!last) return;
  if (h % VC != 0) block(h - VC);
  unpack_bin(sub[2 * h], sub[2 * h + 1], sub[2 * h], sub[2 * h + 1], ya + 2 * R * h,
             yb ? yb + 2 * R * h : nullptr);
}

// Part `part` of `parts` of a real rows' sweep: body.template operator()<R>(M, c0, c1) over
// the column steps [c0, c1) (below M/2) that fall to it.
template <class T, class Body>
void sweep_part(const LongPlan<T>& pl, int part, int parts, const Body& body) {
  constexpr size_t VC = cvec<T>::VC;
  const size_t M = static_cast<size_t>(pl.M);
  size_t c0, c1;
  part_range(M / 2 / VC, VC, part, parts, c0, c1);
  with_radix(pl.R, [&]<int R>() { body.template operator()<R>(M, c0, c1); });
}

template <class T>
void unpack_part(const T* sub, size_t span, const LongPlan<T>& pl, T* ya, T* yb, int part,
                 int parts) {
  sweep_part<T>(pl, part, parts, [&]<int R>(size_t M, size_t c0, size_t c1) {
    if constexpr (R % 2 == 1)
      unpack_pair_part<T, R>(sub, span, M, ya, yb, c0, c1, part == parts - 1);
  });
}

// Bins b and m - b, b = R*k2 + k for k2 in [c0, c1) (multiples of VC, below M/2), of a real row
// of 2m samples (m = R*M) whose sample pairs have the interleaved transform Z: Z[b] pairs
// with Z[m - b] (load_sides, n = m). Both sides are transposed into runs of
// consecutive bins, so the split steps and their twiddles run as in rfft_split. With first,
// bins 0 and m are then written as real numbers; with last, bin m/2 (value M/2 of sub-row 0).
template <class T, int R>
void split_sweep_part(const T* sub, size_t span, size_t M, const std::complex<double>* tw,
                      const SplitTw<T>& st, T* y, size_t c0, size_t c1, bool first, bool last) {
  using C = cvec<T>;
  constexpr size_t VC = C::VC;
  const size_t m = R * M, h = M / 2;
  for (size_t c = c0; c < c1; c += VC) {
    C v[R], w[R], P[R], Q[R];
    load_sides<T, R>(sub, span, M, c, v, w);
    gather_block<T, R>(v, P);
    gather_block<T, R>(w, Q);
    for (int q = 0; q < R; ++q) {
      const size_t b = R * c + VC * q;
      C lo, hi;
      split_vec<T>(P[q], Q[q].conj(), tw, st, b, lo, hi);
      lo.store(y + 2 * b);
      hi.store(y + 2 * (m - b - VC + 1));
    }
  }
  if (first) {
    const T z0 = sub[0], z1 = sub[1];
    y[0] = z0 + z1;
    y[1] = T(0);
    y[2 * m] = z0 - z1;
    y[2 * m + 1] = T(0);
  }
  if (last)
    split_bin(sub[2 * h], sub[2 * h + 1], sub[2 * h], sub[2 * h + 1], tw[m / 2], y + m, y + m);
}

template <class T>
void split_sweep(const T* sub, size_t span, const LongPlan<T>& pl, const std::complex<double>* tw,
                 const SplitTw<T>& st, T* y, int part, int parts) {
  sweep_part<T>(pl, part, parts, [&]<int R>(size_t M, size_t c0, size_t c1) {
    if constexpr (R % 2 == 0)
      split_sweep_part<T, R>(sub, span, M, tw, st, y, c0, c1, part == 0, part == parts - 1);
  });
}

// The three steps over `items` rows: split(i, sub, part, parts) fills the sub-rows of row i
// (R of them, span apart, from sub), the row engine transforms them, sweep(i, sub, part,
// parts) writes the row out. Rows are spread over the engine pool, one whole row to a job; a
// last partial round runs split: its rows' pieces go to every thread instead of leaving some
// idle while the others finish one row each. The pieces do the same operations on the same
// columns, so the bits do not depend on the thread count.
template <class T, class Split, class Sweep>
void run_rows(const LongPlan<T>& pl, int64_t items, bool inverse, T scale, Split&& split,
              Sweep&& sweep) {
  const RowPlan<T>& sp = row_plan<T>(pl.M, inverse);
  const size_t span = row_span(pl.M);
  const int R = pl.R;
  Pool& pool = Pool::get();
  const int threads = pool.threads();
  const int64_t tail = threads > 1 && !fft_serial_flag() ? items % threads : 0;
  for_items<T>(items - tail, 1, (static_cast<size_t>(R) + 1) * span, [&](int64_t i, T* s) {
    split(i, s, 0, 1);
    for (int k = 0; k < R; ++k)
      sub_row<T>(s + static_cast<size_t>(k) * span, pl, sp, inverse, scale, s + R * span);
    sweep(i, static_cast<const T*>(s), 0, 1);
  });
  if (tail == 0) return;
  const size_t row_sub = static_cast<size_t>(R) * span;
  HostBufT<T> subs(static_cast<size_t>(tail) * row_sub);
  const int64_t i0 = items - tail;
  const int parts = threads;
  pool.run(static_cast<int>(tail) * parts, [&](int j) {
    split(i0 + j / parts, subs.data() + (j / parts) * row_sub, j % parts, parts);
  });
  pool.run(static_cast<int>(tail) * R, [&](int j) {
    T* s1 = tile_scratch<T>().grow(span);
    sub_row<T>(subs.data() + (j / R) * row_sub + static_cast<size_t>(j % R) * span, pl, sp,
               inverse, scale, s1);
  });
  pool.run(static_cast<int>(tail) * parts, [&](int j) {
    sweep(i0 + j / parts, static_cast<const T*>(subs.data() + (j / parts) * row_sub), j % parts,
          parts);
  });
}

}  // namespace

template <class T>
void long_rows_c2c(const T* x, T* y, int64_t rows, int n, bool inverse) {
  const LongPlan<T>& pl = long_plan<T>(n, inverse);
  const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
  const size_t nn = 2 * static_cast<size_t>(n), span = row_span(pl.M);
  // The store mode of the call (nt_stores_on); the streamed stores need 32-byte alignment, and
  // rows are multiples of 32 bytes.
  const bool nt = nt_stores_on() && reinterpret_cast<uintptr_t>(y) % 32 == 0;
  run_rows<T>(
      pl, rows, inverse, scale,
      [&](int64_t r, T* sub, int part, int parts) {
        split_part<T>(RowIn<T>{x + static_cast<size_t>(r) * nn}, sub, span, pl, inverse, part,
                      parts);
      },
      [&](int64_t r, const T* sub, int part, int parts) {
        interleave_part<T>(sub, span, pl, y + static_cast<size_t>(r) * nn, nt, part, parts);
      });
}

template <class T>
void long_rows_rfft(const T* x, std::complex<T>* y, int64_t rows, int n) {
  if (n % 8 == 0) {
    // Even halves: the row's sample pairs as one complex row of m = n/2, the split into bins
    // done in the sweep.
    const int m = n / 2;
    const LongPlan<T>& pl = long_plan<T>(m, false);
    const size_t nn = static_cast<size_t>(n), nb = nn / 2 + 1, span = row_span(pl.M);
    const std::complex<double>* tw = twiddle_cache(n).data();
    const SplitTw<T>& st = split_tw<T>(n);
    T* ys = reinterpret_cast<T*>(y);
    run_rows<T>(
        pl, rows, false, T(1),
        [&](int64_t r, T* sub, int part, int parts) {
          split_part<T>(RowIn<T>{x + static_cast<size_t>(r) * nn}, sub, span, pl, false, part,
                        parts);
        },
        [&](int64_t r, const T* sub, int part, int parts) {
          split_sweep<T>(sub, span, pl, tw, st, ys + 2 * static_cast<size_t>(r) * nb, part, parts);
        });
    return;
  }
  const LongPlan<T>& pl = long_plan<T>(n, false);
  const size_t nn = static_cast<size_t>(n), nb = nn / 2 + 1, span = row_span(pl.M);
  T* ys = reinterpret_cast<T*>(y);
  auto row_in = [&](int64_t r) { return x + static_cast<size_t>(r) * nn; };
  auto row_out = [&](int64_t r) { return ys + 2 * static_cast<size_t>(r) * nb; };
  // Pairs as the other pair strategies take them (pair_rows.h), decided before the rounds
  // since a pair's pieces may run on several threads: a joint pair is one item; of a pair
  // that is not, the first row not of zeros goes alone (the first row when both are zeros)
  // and, when both go alone, the second in a second round.
  const int64_t pairs = (rows + 1) / 2;
  std::vector<PairWay<T>> ways(static_cast<size_t>(pairs));
  Pool& pool = Pool::get();
  pool.run_items(pairs, 1, [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) {
      const RowKind b = 2 * p + 1 < rows ? real_row_kind(row_in(2 * p + 1), nn)
                                         : RowKind{RowKind::Zero, 0};
      ways[p] = pair_way<T>(real_row_kind(row_in(2 * p), nn), b);
    }
  });
  auto alone = [&](int64_t p) {
    const PairWay<T>& w = ways[p];
    return w.a == RowKind::Zero && w.b != RowKind::Zero ? 2 * p + 1 : 2 * p;
  };
  std::vector<int64_t> second;
  for (int64_t p = 0; p < pairs; ++p)
    if (!ways[p].joint && ways[p].a == RowKind::Alone && ways[p].b == RowKind::Alone)
      second.push_back(2 * p + 1);
  run_rows<T>(
      pl, pairs, false, T(1),
      [&](int64_t p, T* sub, int part, int parts) {
        const PairWay<T>& w = ways[p];
        if (w.joint)
          split_part<T>(PairIn<T>{row_in(2 * p), row_in(2 * p + 1), w.sb}, sub, span, pl, false,
                        part, parts);
        else split_part<T>(RealIn<T>{row_in(alone(p))}, sub, span, pl, false, part, parts);
      },
      [&](int64_t p, const T* sub, int part, int parts) {
        if (ways[p].joint)
          unpack_part<T>(sub, span, pl, row_out(2 * p), row_out(2 * p + 1), part, parts);
        else unpack_part<T>(sub, span, pl, row_out(alone(p)), nullptr, part, parts);
      });
  if (!second.empty())
    run_rows<T>(
        pl, static_cast<int64_t>(second.size()), false, T(1),
        [&](int64_t i, T* sub, int part, int parts) {
          split_part<T>(RealIn<T>{row_in(second[i])}, sub, span, pl, false, part, parts);
        },
        [&](int64_t i, const T* sub, int part, int parts) {
          unpack_part<T>(sub, span, pl, row_out(second[i]), nullptr, part, parts);
        });
  // b's bins back to its own scale; rows of zeros.
  pool.run_items(pairs, 1, [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) {
      const PairWay<T>& w = ways[p];
      if (w.joint) {
        scale_values(row_out(2 * p + 1), 2 * nb, w.ib);
        continue;
      }
      for (int i = 0; i < (2 * p + 1 < rows ? 2 : 1); ++i)
        if ((i == 0 ? w.a : w.b) == RowKind::Zero)
          std::fill(row_out(2 * p + i), row_out(2 * p + i) + 2 * nb, T(0));
    }
  });
}

template <class T>
void long_rows_irfft(const std::complex<T>* X, T* y, int64_t rows, int n) {
  const int m = n / 2;
  const LongPlan<T>& pl = long_plan<T>(m, true);
  const size_t nn = static_cast<size_t>(n), nb = nn / 2 + 1, span = row_span(pl.M);
  const SplitTw<T>& st = split_tw<T>(n);
  const T* xs = reinterpret_cast<const T*>(X);
  run_rows<T>(
      pl, rows, true, static_cast<T>(1.0 / m),
      [&](int64_t r, T* sub, int part, int parts) {
        const HalfMergeIn<T> in{xs + 2 * static_cast<size_t>(r) * nb, static_cast<size_t>(m), &st};
        split_part<T>(in, sub, span, pl, true, part, parts);
      },
      [&](int64_t r, const T* sub, int part, int parts) {
        interleave_part<T>(sub, span, pl, y + static_cast<size_t>(r) * nn, false, part, parts);
      });
}

template void long_rows_c2c<float>(const float*, float*, int64_t, int, bool);
template void long_rows_c2c<double>(const double*, double*, int64_t, int, bool);
template void long_rows_rfft<float>(const float*, std::complex<float>*, int64_t, int);
template void long_rows_rfft<double>(const double*, std::complex<double>*, int64_t, int);
template void long_rows_irfft<float>(const std::complex<float>*, float*, int64_t, int);
template void long_rows_irfft<double>(const std::complex<double>*, double*, int64_t, int);

}  // namespace tavrin::cpu_engine
