#include "cpu/fft/row_engine.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "cpu/fft/butterfly.h"
#include "cpu/fft/plan_cache.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/real.h"
#include "cpu/fft/row_io.h"
#include "cpu/fft/small_rows.h"
#include "cpu/fft/split_kernel.h"
#include "cpu/frame_in.h"
#include "cpu/simd.h"

namespace tavrin::cpu_engine {

namespace {

// The power of two 2^e goes in radix-8 passes (the fewest passes whose butterflies still fit
// the registers). One bit over a multiple of three turns the last 8 into a fused 4x4 pair;
// two bits over make the first pass radix 16 and end on the 4x4 pair as well. Of the
// schedules timed (all radix 4, radix 16 throughout, mixes with 2), this one was fastest or
// level from 64 to 4096 in both precisions; twiddled radix-16 passes lost, most at 4096
// (sixteen streams of power-of-two stride). Odd primes follow. The first radix is 4, 8 or
// 16: only those have a first pass. constexpr so that fixed-length rows unroll the same
// schedule.
struct Sched {
  int r[40] = {};
  int len = 0;
  constexpr void push(int x) { r[len++] = x; }
};

constexpr Sched schedule_of(int n) {
  Sched s;
  int e = 0;
  while ((n >> e) % 2 == 0) ++e;
  if (e == 2) {
    s.push(4);
  } else if (e == 4) {
    // n = 16 alone would be a single radix-16 column, which runs scalar
    s.push(n == 16 ? 4 : 16);
    if (n == 16) s.push(4);
  } else if (e == 5) {
    s.push(8);
    s.push(4);
  } else {
    int rest = e;
    if (e % 3 == 2) {
      s.push(16);
      rest -= 4;
    }
    const bool pair = rest % 3 == 1;
    for (int k = 0; k < (pair ? rest - 4 : rest) / 3; ++k) s.push(8);
    if (pair) {
      s.push(4);
      s.push(4);
    }
  }
  int m = n >> e;
  for (int p : {3, 5, 7}) {
    while (m % p == 0) {
      s.push(p);
      m /= p;
    }
  }
  return s;
}

// Pairs of equal radices 3, 4 or 5 run fused, taken greedily from the front. In double a
// 5 x 5 pair's 25 vectors spill the 16 registers: rows that stay in L1 (n <= 1024) run it as
// two plain passes, which timed faster there; longer rows keep the sweep the pair saves.
template <class T>
constexpr bool fused_at(const int* sched, int len, int p, int n) {
  const int r = sched[p];
  const bool pairs = r == 3 || r == 4 || (r == 5 && (sizeof(T) == 4 || n > 1024));
  return pairs && p + 1 < len && sched[p + 1] == r;
}

// The half-length rows of the real transforms may take a schedule of their own, one whose
// last pass is a single stage that the real split folds into, where that times faster than
// c2c's schedule plus a split pass. Rows of 1024 (the 2048-point real transform, the STFT's
// usual frame) would end on the fused 4x4 pair, which spills the registers with the split
// folded in: they take [16, 8, 8] (the stft of 2048 points one thread: float 37 -> 29-31 ms,
// [8, 4x4, 8] 30-32 ms; double 69-77 -> 62-66 ms). Elsewhere no such schedule won: float
// rows of 2048 with [4, 8, 8, 8] timed level to 10 % slower (double 17 % slower), rows of
// 256 with [4, 8, 8] or [8, 4, 8] 15 % slower. c2c keeps schedule_of.
template <class T>
constexpr Sched real_schedule_of(int m) {
  if (m == 1024) {
    Sched s;
    for (int r : {16, 8, 8}) s.push(r);
    return s;
  }
  return schedule_of(m);
}

template <class T>
constexpr bool own_real_schedule(int m) {
  const Sched a = schedule_of(m), b = real_schedule_of<T>(m);
  if (a.len != b.len) return true;
  for (int i = 0; i < a.len; ++i)
    if (a.r[i] != b.r[i]) return true;
  return false;
}

// Writes the R outputs of VC consecutive first-pass columns tt..: y[k] holds output k of
// each column; column t's outputs go to dst[R*(tt+t) + k] (complex index).
template <int R, bool HALVES>
inline void transpose_store(const cvec<double>* y, double* dst) {
  for (int k = 0; k < R; k += 2) {
    _mm256_storeu_pd(dst + 2 * k, _mm256_permute2f128_pd(y[k].v, y[k + 1].v, 0x20));
    _mm256_storeu_pd(dst + 2 * (R + k), _mm256_permute2f128_pd(y[k].v, y[k + 1].v, 0x31));
  }
}
// float rows of 256 and more (HALVES) end the transpose in 16-byte stores of register halves
// instead of lane-crossing shuffles: storing an upper half takes no shuffle port, which the
// butterflies keep busy. Shorter rows, whose next pass soon reloads these values 32 bytes at
// a time, keep whole stores, which forward to those loads.
template <int R, bool HALVES>
inline void transpose_store(const cvec<float>* y, float* dst) {
  double* o = reinterpret_cast<double*>(dst);
  for (int k = 0; k < R; k += 4) {
    if constexpr (HALVES) {
      const __m256d a = _mm256_castps_pd(y[k].v), b = _mm256_castps_pd(y[k + 1].v);
      const __m256d c = _mm256_castps_pd(y[k + 2].v), d = _mm256_castps_pd(y[k + 3].v);
      const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
      const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
      // t0 = (column 0 of k, k+1 | column 2 of k, k+1); t1 likewise columns 1 and 3
      const __m256d t[4] = {t0, t1, t2, t3};
      for (int j = 0; j < 4; ++j) {
        double* lo = o + (j % 2) * R + k + 2 * (j / 2);
        _mm_storeu_pd(lo, _mm256_castpd256_pd128(t[j]));
        _mm_storeu_pd(lo + 2 * R, _mm256_extractf128_pd(t[j], 1));
      }
    } else {
      cvec<float> t[4];
      transpose_block(y + k, t);
      for (int j = 0; j < 4; ++j) t[j].store(dst + 2 * (j * R + k));
    }
  }
}

template <int R, class X, class T>
inline void dft_first(const X* x, X* y, T sgn) {
  if constexpr (R == 16) dft16(x, y, sgn);
  else if constexpr (R == 8) dft8(x, y, sgn);
  else dft4(x, y, sgn);
}

// Batches lay rows end to end, so the memory just past a row is the next row to come (two
// ahead for rows under 2 KiB). The first pass pulls it in, a slice per step, while this row
// computes: the hardware prefetcher leaves the first pass's many strided streams waiting on
// cache misses, worst on short rows. Rows up to 4 KiB go to L1, longer ones to L2 so this
// row's scratch keeps L1; past 16 KiB the second stream costs more than it hides. A
// prefetch never faults, so reading past the last row is harmless.
struct AheadRow {
  const char* p;
  bool l1, on;
  template <class T>
  AheadRow(const T* row, int n) {
    const size_t bytes = 2 * sizeof(T) * static_cast<size_t>(n);
    p = reinterpret_cast<const char*>(row) + bytes * ((2047 + bytes) / bytes);
    l1 = bytes <= 4096;
    on = bytes <= 16384;
  }
  void fetch(size_t from, size_t len) const {
    if (!on) return;
    for (size_t o = from; o < from + len; o += 64) {
      if (l1) _mm_prefetch(p + o, _MM_HINT_T0);
      else _mm_prefetch(p + o, _MM_HINT_T1);
    }
  }
};

// Part `part` of `parts` of a pass's loop nest (outer count `outer`, inner count `inner` in
// steps of `step`): the outer loop is cut when it has a piece for every part, else the
// inner. Pieces cover the nest once and every element is computed as in the whole pass, so a
// row split over threads gives the same bits as one thread.
struct Piece {
  size_t o0, o1, i0, i1;
  Piece(size_t outer, size_t inner, size_t step, int part, int parts) {
    const size_t k = static_cast<size_t>(part), m = static_cast<size_t>(parts);
    o0 = 0, o1 = outer, i0 = 0, i1 = inner;
    if (m == 1) return;
    if (outer >= m) {
      o0 = outer * k / m;
      o1 = outer * (k + 1) / m;
    } else {
      const size_t steps = inner / step;
      i0 = steps * k / m * step;
      i1 = steps * (k + 1) / m * step;
    }
  }
};

// First stage (Ls = 1): VC columns per step, read through in (a reader of row_io.h), results
// transposed into place.
template <class T, int R, bool INV, bool HALVES, class In>
void rpass_first(const In in, T* dst, int n, int part = 0, int parts = 1) {
  using C = cvec<T>;
  constexpr int VC = C::VC;
  constexpr T sgn = INV ? T(1) : T(-1);
  const size_t Nt = static_cast<size_t>(n / R);
  const size_t nv = Nt / VC * VC;
  const AheadRow ahead(in.base(), n);
  const Piece pc(1, nv, VC, part, parts);
  for (size_t tt = pc.i0; tt < pc.i1; tt += VC) {
    C x[R], y[R];
    ahead.fetch(2 * R * tt * sizeof(T), 2 * R * VC * sizeof(T));
    for (int a = 0; a < R; ++a) {
      x[a] = in.load(tt + a * Nt);
      // When the R loads cover one contiguous block (n = R * VC), GCC otherwise copies the
      // block through the stack in 16-byte halves and reloads it whole: a failed store
      // forward per input.
      asm("" : "+x"(x[a].v));
    }
    dft_first<R>(x, y, sgn);
    transpose_store<R, HALVES>(y, dst + 2 * R * tt);
    if constexpr (requires { in.step(); }) in.step();  // a reader's side work, spread
  }
  for (size_t tt = part + 1 == parts ? nv : Nt; tt < Nt; ++tt) {
    SC<T> x[R], y[R];
    for (int a = 0; a < R; ++a) in.load1(tt + a * Nt, x[a].re, x[a].im);
    dft_first<R>(x, y, sgn);
    for (int k = 0; k < R; ++k) {
      dst[2 * (R * tt + k)] = y[k].re;
      dst[2 * (R * tt + k) + 1] = y[k].im;
    }
  }
}

// Twiddle entry of input a >= 1 at column idx (a multiple of VC) of a radix-R stage: the
// tables keep the R-1 factors of VC consecutive columns together, VC complex values each, so
// one pointer walks them. Stored once as (cos, sin) and duplicated by the load itself (twmul),
// half the size of pre-duplicated tables: at n >= 512 the tables of a pass otherwise push its
// two rows out of L1.
template <class T, int R>
inline const T* tw_at(const T* tab, size_t idx, int a) {
  constexpr int VC = cvec<T>::VC;
  return tab + 2 * VC * ((idx / VC) * (R - 1) + static_cast<size_t>(a - 1));
}

// A double stage whose full table would be large keeps only the factors w^c .. w^(Kc) of each
// column (K = R/2, half the table) and forms the others in registers, each one product of
// two stored factors: at 44100 and 65536 the full tables of the last stages are as large as a
// row and push the two scratch rows out of L2, while the passes there wait on memory more
// than on arithmetic. The products stay as duplicated (re, re) / (im, im) vectors so that
// forming them takes no shuffles. Float tables are half the size: there it timed level and
// cost accuracy, so float keeps them whole.
template <int R>
struct PowTw {
  static constexpr int K = R / 2;
  using C = cvec<double>;
  C re[R], im[R];
  // Factor a (1 <= a <= K) at w + (a - 1) * stride.
  PowTw(const double* w, size_t stride) {
    for (int a = 1; a <= K; ++a) {
      re[a] = {_mm256_movedup_pd(_mm256_loadu_pd(w + (a - 1) * stride))};
      im[a] = {_mm256_movedup_pd(_mm256_loadu_pd(w + (a - 1) * stride + 1))};
    }
    for (int a = K + 1; a < R; ++a) {  // w^a = w^p * w^q, p = a/2, q = a - p, both <= K
      const int p = a / 2, q = a - p;
      re[a] = {_mm256_fmsub_pd(re[p].v, re[q].v, _mm256_mul_pd(im[p].v, im[q].v))};
      im[a] = {_mm256_fmadd_pd(re[p].v, im[q].v, _mm256_mul_pd(im[p].v, re[q].v))};
    }
  }
  C apply(C x, int a) const {
    return {_mm256_fmaddsub_pd(x.v, re[a].v, _mm256_mul_pd(x.swapri().v, im[a].v))};
  }
};

// Stored factors per column of a stage of radix r.
inline int stored_factors(int r, bool pow) { return pow ? r / 2 : r - 1; }

template <int R, class X, class T>
inline void dft_stage(const X* x, X* y, T sgn) {
  if constexpr (R == 2) dft2(x, y, sgn);
  else if constexpr (R == 3) dft3(x, y, sgn);
  else if constexpr (R == 4) dft4(x, y, sgn);
  else if constexpr (R == 5) dft5(x, y, sgn);
  else if constexpr (R == 7) dft7(x, y, sgn);
  else dft8(x, y, sgn);
}

// The last pass of a short row in a batch (ahead set) also claims, for writing, the line
// one row past each it stores: the next row's output, whose first stores then do not wait on
// the line's read. Short rows only: on longer ones the claims evict more than they save.
template <class T>
inline void prefetch_out(const T* at, int n) {
  _mm_prefetch(reinterpret_cast<const char*>(at + 2 * static_cast<size_t>(n)), _MM_HINT_ET0);
}

// A later stage of radix R with stride Ls (a multiple of VC). Direction and scaling are
// template arguments so the butterflies carry no run-time choices. out is a writer of
// row_io.h, passed by value: a plain pointer held in memory would be reloaded after every
// store (vector stores may alias anything).
// POW: tab holds K = R/2 factors per column, laid out as tw_at's with K for R - 1 (PowTw).
template <class T, int R, bool INV, bool SC, bool POW = false, class Out>
void rpass(const T* src, const Out out, int n, int Ls, const T* tab, T scale, bool ahead = false,
           int part = 0, int parts = 1) {
  using C = cvec<T>;
  constexpr int VC = C::VC;
  constexpr T sgn = INV ? T(1) : T(-1);
  constexpr bool sc = SC;
  const size_t Nt = static_cast<size_t>(n / R);
  const size_t L = static_cast<size_t>(Ls);
  const size_t groups = Nt / L;
  const Piece pc(groups, L, VC, part, parts);
  for (size_t jj = pc.o0; jj < pc.o1; ++jj) {
    const T* s = src + 2 * jj * L;
    const Out d = out.at(jj * R * L);
    for (size_t ii = pc.i0; ii < pc.i1; ii += VC) {
      C x[R], y[R];
      x[0] = C::load(s + 2 * ii);
      if constexpr (POW) {
        const PowTw<R> w(tab + 2 * PowTw<R>::K * ii, 2 * VC);
        for (int a = 1; a < R; ++a) x[a] = w.apply(C::load(s + 2 * (ii + a * Nt)), a);
      } else {
        for (int a = 1; a < R; ++a)
          x[a] = twmul(C::load(s + 2 * (ii + a * Nt)), tw_at<T, R>(tab, ii, a));
      }
      dft_stage<R>(x, y, sgn);
      if (ahead && ii % (2 * VC) == 0)  // one claim per 64-byte line: two vector stores
        for (int k = 0; k < R; ++k) prefetch_out(d.row() + 2 * (k * L + ii), n);
      for (int k = 0; k < R; ++k) {
        const C v = sc ? y[k].scaled(scale) : y[k];
        d.store(k * L + ii, v);
      }
      if constexpr (requires { d.step(); }) d.step();  // a writer's side work, spread
    }
  }
}

// Two stages of radix R (strides Ls and R*Ls) in one sweep, the R*R values of a column kept
// in registers: one read and one write of the row instead of two. Same operations in the same
// order as the two single passes, so the results are identical.
// POW: both tables as rpass's with POW; the first stage's factors serve all R of its
// butterflies of a column block.
template <class T, int R, bool INV, bool SC, bool POW = false, class Out>
void rpass_sq(const T* src, const Out out, int n, int Ls, const T* tabA, const T* tabB, T scale,
              bool ahead = false, int part = 0, int parts = 1) {
  using C = cvec<T>;
  constexpr int VC = C::VC;
  constexpr T sgn = INV ? T(1) : T(-1);
  constexpr bool sc = SC;
  const size_t Nt = static_cast<size_t>(n / R);
  const size_t L = static_cast<size_t>(Ls), LB = R * L;
  const size_t Q = static_cast<size_t>(n) / (R * R * L);
  const Piece pc(Q, L, VC, part, parts);
  for (size_t jj = pc.o0; jj < pc.o1; ++jj) {
    for (size_t ii = pc.i0; ii < pc.i1; ii += VC) {
      C A[R][R];
      if constexpr (POW) {
        const PowTw<R> w(tabA + 2 * PowTw<R>::K * ii, 2 * VC);
        for (int ap = 0; ap < R; ++ap) {
          const T* s = src + 2 * ((jj + ap * Q) * L + ii);
          C x[R];
          x[0] = C::load(s);
          for (int a = 1; a < R; ++a) x[a] = w.apply(C::load(s + 2 * a * Nt), a);
          dft_stage<R>(x, A[ap], sgn);
        }
      } else {
        for (int ap = 0; ap < R; ++ap) {
          const T* s = src + 2 * ((jj + ap * Q) * L + ii);
          C x[R];
          x[0] = C::load(s);
          for (int a = 1; a < R; ++a)
            x[a] = twmul(C::load(s + 2 * a * Nt), tw_at<T, R>(tabA, ii, a));
          dft_stage<R>(x, A[ap], sgn);
        }
      }
      const Out d = out.at(jj * R * R * L + ii);
      for (int bo = 0; bo < R; ++bo) {
        C x[R], z[R];
        x[0] = A[0][bo];
        if constexpr (POW) {
          const PowTw<R> w(tabB + 2 * PowTw<R>::K * (bo * L + ii), 2 * VC);
          for (int b = 1; b < R; ++b) x[b] = w.apply(A[b][bo], b);
        } else {
          for (int b = 1; b < R; ++b)
            x[b] = twmul(A[b][bo], tw_at<T, R>(tabB, bo * L + ii, b));
        }
        dft_stage<R>(x, z, sgn);
        if (ahead && ii % (2 * VC) == 0)
          for (int q = 0; q < R; ++q) prefetch_out(d.row() + 2 * (q * LB + bo * L), n);
        for (int q = 0; q < R; ++q) {
          const C v = sc ? z[q].scaled(scale) : z[q];
          d.store(q * LB + bo * L, v);
        }
      }
      if constexpr (requires { d.step(); }) d.step();
    }
  }
}

// The last pass of a row of n under schedule sc: its radix, and whether it is a fused pair.
template <class T>
constexpr void last_pass(const Sched& sc, int n, int& r, bool& fuse) {
  int p = 1;
  fuse = fused_at<T>(sc.r, sc.len, p, n);
  while (p + (fuse ? 1 : 0) < sc.len - 1) {
    p += fuse ? 2 : 1;
    fuse = fused_at<T>(sc.r, sc.len, p, n);
  }
  r = sc.r[p];
}

// ---- the real split folded into the last pass -------------------------------------------
// A last single stage of radix R (L = n/R columns) puts output j of column c at bin j*L + c,
// whose mirror n - j*L - c is output R-1-j of column L - c. So a block of VC columns from c
// and its mirror block from L - c - VC + 1 hold every bin pair the split needs: the split runs
// on the butterflies' outputs in registers and the half-length spectrum is never stored and
// read back. It pays where the two blocks' outputs fit the registers: radix 3, 5 and 7, and
// radix 8 on double rows of 32 columns or more (float radix 8 timed level on short rows and
// slower on long ones) and where the real transforms' own schedule ends on it. The fused 4x4
// pair (32 live vectors) and rows of few columns lost.
template <class T>
constexpr bool folds_split(int m) {
  int r = 0;
  bool fuse = false;
  last_pass<T>(real_schedule_of<T>(m), m, r, fuse);
  const int L = m / r;
  // Column 0 goes one value at a time, and the mirror blocks meet after L / (2*VC) steps.
  if (fuse || L < (cvec<T>::VC == 4 ? 24 : 16)) return false;
  return r != 8 || (sizeof(T) == 8 && L >= 32) || own_real_schedule<T>(m);
}

template <class X, class T>
inline X ld(const T* p) {
  if constexpr (std::is_same_v<X, SC<T>>) return {p[0], p[1]};
  else return X::load(p);
}
template <class T>
inline SC<T> twmul(SC<T> x, const T* w) { return cmuls(x, w[0], w[1]); }

// Outputs y[0 .. R) of the last stage (forward) at columns c.., ta its twiddles by column
// (POW: w^c alone, see TailTw).
template <class X, int R, bool POW, class T>
inline void tail_col(const T* src, size_t L, const T* ta, size_t c, X* y) {
  X x[R];
  x[0] = ld<X>(src + 2 * c);
  if constexpr (POW && std::is_same_v<X, SC<T>>) {
    // the powers of PowTw one value at a time, the same roundings
    T wr[R], wi[R];
    for (int a = 1; a <= PowTw<R>::K; ++a) {
      wr[a] = ta[2 * ((a - 1) * L + c)];
      wi[a] = ta[2 * ((a - 1) * L + c) + 1];
    }
    for (int a = PowTw<R>::K + 1; a < R; ++a) {
      const int p = a / 2, q = a - p;
      wr[a] = std::fma(wr[p], wr[q], -(wi[p] * wi[q]));
      wi[a] = std::fma(wr[p], wi[q], wi[p] * wr[q]);
    }
    for (int a = 1; a < R; ++a) x[a] = cmuls(ld<X>(src + 2 * (c + a * L)), wr[a], wi[a]);
  } else if constexpr (POW) {
    const PowTw<R> w(ta + 2 * c, 2 * L);
    for (int a = 1; a < R; ++a) x[a] = w.apply(ld<X>(src + 2 * (c + a * L)), a);
  } else {
    for (int a = 1; a < R; ++a)
      x[a] = twmul(ld<X>(src + 2 * (c + a * L)), ta + 2 * ((a - 1) * L + c));
  }
  dft_stage<R>(x, y, T(-1));
}

// What the last pass needs to split its outputs instead of storing them.
template <class T>
struct SplitTo {
  const TailTw<T>* tt;
  const std::complex<double>* tw;
  const SplitTw<T>* st;
};

// Column 0 of rpass_split, its own mirror (output j pairs with R - j): one value at a time.
// Out of line, so that every caller runs the same code: inlined, the compiler may fuse the
// scalar products and sums differently per caller, and a frame read from the signal would no
// longer give the bits of the same frame stored.
template <class T, int R, bool POW>
[[gnu::noinline]] void split_col0(const T* src, T* y, size_t L, size_t M, const T* ta,
                                  const std::complex<double>* tw) {
  SC<T> z[R];
  tail_col<SC<T>, R, POW>(src, L, ta, 0, z);
  y[0] = z[0].re + z[0].im;
  y[1] = T(0);
  y[2 * M] = z[0].re - z[0].im;
  y[2 * M + 1] = T(0);
  for (int j = 1; 2 * j <= R; ++j) {
    const size_t k = static_cast<size_t>(j) * L;
    split_bin(z[j].re, z[j].im, z[R - j].re, z[R - j].im, tw[k], y + 2 * k, y + 2 * (M - k));
  }
}

// The last pass of a forward length-m transform read from src, split into the m + 1 bins of
// the real row out.row(); out's side work (if any) steps once per pair of blocks.
template <class T, int R, bool POW = false, class Out>
void rpass_split(const T* src, const Out& out, int m, const SplitTo<T>& so) {
  using C = cvec<T>;
  constexpr size_t VC = C::VC;
  T* const y = out.row();
  const size_t L = static_cast<size_t>(m / R), M = static_cast<size_t>(m);
  const T* ta = so.tt->tw.data();
  const std::complex<double>* tw = so.tw;
  split_col0<T, R, POW>(src, y, L, M, ta, tw);
  // Blocks from c and L - c - VC + 1 until they meet; where the last two overlap, the bins
  // both write get one value twice over, the same on every run.
  for (size_t c = 1;; c += VC) {
    const size_t cb = L - c - VC + 1;
    C ya[R], yb[R];
    tail_col<C, R, POW>(src, L, ta, c, ya);
    tail_col<C, R, POW>(src, L, ta, cb, yb);
    for (int j = 0; j < R; ++j) {
      const size_t k = static_cast<size_t>(j) * L + c;
      C lo, hi;
      split_vec<T>(ya[j], yb[R - 1 - j].rev().conj(), tw, *so.st, k, lo, hi);
      lo.store(y + 2 * k);
      hi.store(y + 2 * (M - k - VC + 1));
    }
    if constexpr (requires { out.step(); }) out.step();
    if (2 * (c + VC) > L) break;
  }
}

// ---- two real rows' spectra unpacked in the last pass ------------------------------------
// Two real rows a, b of n = 4 mod 8 go as one complex row a + ib; its last stage has an odd
// radix R, L = n/R (even) columns. As in the split above, bins k and n - k meet in the column
// blocks c.. and L-c-VC+1.., so the last pass writes the two half spectra (bins 0 .. n/2)
// instead of the complex row: no pass over the row to unpack it. Outputs j < (R-1)/2 hold bins
// below n/2 on the block's side, outputs j > (R-1)/2 on the mirror's; output (R-1)/2 holds
// bin n/2 at column L/2 and is written up to there. Serves rows whose last pass is a single
// stage with columns for a few blocks.
template <class T>
constexpr bool folds_pair(int n) {
  if (n % 8 != 4) return false;
  int r = 0;
  bool fuse = false;
  last_pass<T>(schedule_of(n), n, r, fuse);
  return !fuse && r % 2 == 1 && n / r >= 4 * cvec<T>::VC;
}

// The last pass of a forward length-n transform of a + ib read from src (ta: TailTw's table),
// unpacked into the n/2 + 1 bins of a at ya and of b at yb.
template <class T, int R, bool POW = false>
void rpass_pair(const T* src, T* ya, T* yb, int n, const T* ta) {
  using C = cvec<T>;
  constexpr size_t VC = C::VC;
  constexpr int J = (R - 1) / 2;
  const size_t L = static_cast<size_t>(n / R), N = static_cast<size_t>(n), H = L / 2;
  {
    // Column 0 pairs output j with R - j (output 0 with itself): one value at a time.
    SC<T> z[R];
    tail_col<SC<T>, R, POW>(src, L, ta, 0, z);
    unpack_bin(z[0].re, z[0].im, z[0].re, z[0].im, ya, yb);
    for (int j = 1; j <= J; ++j) {
      const size_t k = static_cast<size_t>(j) * L;
      unpack_bin(z[j].re, z[j].im, z[R - j].re, z[R - j].im, ya + 2 * k, yb + 2 * k);
    }
  }
  for (size_t c = 1;; c += VC) {
    const size_t cb = L - c - VC + 1;
    const bool end = 2 * (c + VC) > L;  // the blocks meet: c + VC - 1 >= L/2
    C u[R], v[R];
    tail_col<C, R, POW>(src, L, ta, c, u);
    tail_col<C, R, POW>(src, L, ta, cb, v);
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {  // unrolled, so u and v stay in registers
      C A, B;
      const size_t k = static_cast<size_t>(j) * L + c;
      if (j > J) {  // bins n-k-VC+1 .. n-k, from the mirror block's side
        unpack_vec(v[R - 1 - j], u[j].rev().conj(), A, B);
        const size_t kh = N - k - VC + 1;
        A.store(ya + 2 * kh);
        B.store(yb + 2 * kh);
        continue;
      }
      unpack_vec(u[j], v[R - 1 - j].rev().conj(), A, B);
      if (j < J || !end) {
        A.store(ya + 2 * k);
        B.store(yb + 2 * k);
      } else {  // columns c .. L/2 of the middle output, the last n/2
        alignas(32) T a[2 * VC], b[2 * VC];
        A.store(a);
        B.store(b);
        for (size_t i = 0; c + i <= H; ++i) {
          ya[2 * (k + i)] = a[2 * i];
          ya[2 * (k + i) + 1] = a[2 * i + 1];
          yb[2 * (k + i)] = b[2 * i];
          yb[2 * (k + i) + 1] = b[2 * i + 1];
        }
      }
    }
    if (end) break;
  }
}

// Calls f.template operator()<R, POW>() for a last stage of radix r (3, 4, 5, 7 or 8); POW
// (double only) when its table keeps half the factors.
template <class T, class F>
inline void with_tail(int r, bool pow, F&& f) {
  auto go = [&]<bool POW>() {
    switch (r) {
      case 3: f.template operator()<3, POW>(); break;
      case 4: f.template operator()<4, POW>(); break;
      case 5: f.template operator()<5, POW>(); break;
      case 7: f.template operator()<7, POW>(); break;
      default: f.template operator()<8, POW>(); break;
    }
  };
  if constexpr (std::is_same_v<T, double>)
    if (pow) return go.template operator()<true>();
  go.template operator()<false>();
}

// Calls f.template operator()<a, b>() with the two run-time flags as constants (the direction
// and, per use, whether a pass scales or a first pass stores in halves).
template <class F>
inline void with_flags(bool a, bool b, F&& f) {
  if (a) {
    if (b) f.template operator()<true, true>();
    else f.template operator()<true, false>();
  } else {
    if (b) f.template operator()<false, true>();
    else f.template operator()<false, false>();
  }
}

}  // namespace

namespace {
// A plan of schedule sc for rows of n.
template <class T>
void fill_plan(RowPlan<T>& pl, const Sched& sc, int n, bool inverse) {
  constexpr int VC = cvec<T>::VC;
  pl.sched.assign(sc.r, sc.r + sc.len);
  const double sigma = inverse ? 6.283185307179586 : -6.283185307179586;
  const int P = sc.len;
  pl.pow.assign(static_cast<size_t>(P), 0);
  // Which double stages keep half their factors (PowTw): those whose full table passes
  // kPowBytes (a fused pair goes by its second, larger stage), but not radix 8, whose
  // butterfly already fills the registers: there the products timed slower (rfft 65536). The
  // lengths unrolled at compile time stay below kPowBytes.
  constexpr size_t kPowBytes = 64 * 1024;
  {
    int64_t L = pl.sched[0];
    for (int p = 1; p < P; ++p) {
      const bool fuse = fused_at<T>(sc.r, P, p, n);
      const int r = sc.r[p];
      const int64_t Lb = fuse ? L * r : L;
      const bool big = sizeof(T) == 8 && n > 4096 && r != 8 && 2 * static_cast<size_t>(r - 1) * static_cast<size_t>(Lb) *
                                           sizeof(T) > kPowBytes;
      pl.pow[static_cast<size_t>(p)] = big;
      if (fuse) pl.pow[static_cast<size_t>(++p)] = big;
      L = (fuse ? Lb : L) * r;
    }
  }
  int64_t Ls = pl.sched[0];
  pl.off.push_back(0);
  for (size_t p = 1; p < pl.sched.size(); ++p) {
    const int r = pl.sched[p];
    pl.off.push_back(pl.tab.size());
    const size_t base = pl.tab.size();
    const double rh = 1.0 / static_cast<double>(Ls * r);
    const int K = stored_factors(r, pl.pow[p]);
    pl.tab.resize(base + 2 * static_cast<size_t>(K) * static_cast<size_t>(Ls));
    for (int64_t ii = 0; ii < Ls; ++ii) {
      for (int a = 1; a <= K; ++a) {
        const double phi = static_cast<double>(ii) * (a * sigma) * rh;
        const size_t at = base + 2 * VC * (static_cast<size_t>(ii / VC) * K + (a - 1)) +
                          2 * static_cast<size_t>(ii % VC);
        pl.tab[at] = static_cast<T>(std::cos(phi));
        pl.tab[at + 1] = static_cast<T>(std::sin(phi));
      }
    }
    Ls *= r;
  }
  pl.tab.resize(pl.tab.size() + 2);  // the sine load of the last entry reads one past it
}
}  // namespace

template <class T>
const RowPlan<T>& row_plan(int n, bool inverse) {
  static PlanCache<RowPlan<T>> cache;
  const int64_t key = 2 * static_cast<int64_t>(n) + (inverse ? 1 : 0);
  return cache.get(key, [&](RowPlan<T>& pl) { fill_plan<T>(pl, schedule_of(n), n, inverse); });
}

template <class T>
const RowPlan<T>& real_row_plan(int m) {
  if (!own_real_schedule<T>(m)) return row_plan<T>(m, false);
  static PlanCache<RowPlan<T>> cache;
  return cache.get(m, [&](RowPlan<T>& pl) { fill_plan<T>(pl, real_schedule_of<T>(m), m, false); });
}

namespace {
// The factors of inputs 1 .. inputs-1 of a stage of radix r and stride Ls in the plan's own
// arithmetic, columns side by side (see TailTw).
template <class T>
std::vector<T> flat_stage(int inputs, size_t Ls, int r) {
  const double sigma = -6.283185307179586;
  // the last sine load reads one past
  std::vector<T> t(2 * static_cast<size_t>(inputs - 1) * Ls + 2);
  const double rh = 1.0 / static_cast<double>(static_cast<int64_t>(Ls) * r);
  for (int a = 1; a < inputs; ++a) {
    for (size_t ii = 0; ii < Ls; ++ii) {
      const double phi = static_cast<double>(ii) * (a * sigma) * rh;
      const size_t at = 2 * ((static_cast<size_t>(a) - 1) * Ls + ii);
      t[at] = static_cast<T>(std::cos(phi));
      t[at + 1] = static_cast<T>(std::sin(phi));
    }
  }
  return t;
}

// The last stage of pl, a forward plan of a row of n, as a TailTw.
template <class T>
void fill_tail(const RowPlan<T>& pl, int n, TailTw<T>& t) {
  t.plan = &pl;
  const int r = pl.sched.back();
  t.pow = pl.pow.back();
  t.tw = flat_stage<T>(stored_factors(r, t.pow) + 1, static_cast<size_t>(n / r), r);
}
}  // namespace

template <class T>
const TailTw<T>* tail_tw(int m) {
  if (!folds_split<T>(m)) return nullptr;
  static PlanCache<TailTw<T>> cache;
  return &cache.get(m, [&](TailTw<T>& t) { fill_tail<T>(real_row_plan<T>(m), m, t); });
}

template <class T>
const TailTw<T>* pair_tail_tw(int n) {
  if (!folds_pair<T>(n)) return nullptr;
  static PlanCache<TailTw<T>> cache;
  return &cache.get(n, [&](TailTw<T>& t) { fill_tail<T>(row_plan<T>(n, false), n, t); });
}

namespace {

// A pass before the last writes the scratch row buf, through a writer that keeps out's side
// work (if out has any) so that it runs through every pass.
template <class T, class Out>
inline auto scratch_out(const Out& out, T* buf) {
  if constexpr (requires { out.over(buf); }) return out.over(buf);
  else return RowOut<T>{buf};
}

// The last pass writes to out, the others to the scratch row bufs[c].
template <bool LAST, class T, class Out>
inline auto pass_out(const Out& out, T* const* bufs, int c) {
  if constexpr (LAST) return out;
  else return scratch_out<T>(out, bufs[c]);
}

// Passes p.. of a length N known at compile time: the same passes as the general walk in
// row_c2c_io, in the same order, so the results are identical; constant strides and pass
// counts let the compiler unroll the short loops of small rows and drop their bookkeeping.
// With SPLIT, the last pass splits into a real row's bins instead (see rpass_split).
template <class T, int N, bool INV, bool SC, int p, int Ls, bool SPLIT, class Out>
inline void fixed_passes(const RowPlan<T>& pl, const Out& y, T scale, T* const* bufs, int cur,
                         const SplitTo<T>* so) {
  constexpr Sched S = SPLIT ? real_schedule_of<T>(N) : schedule_of(N);
  if constexpr (p < S.len) {
    constexpr int r = S.r[p];
    constexpr bool fuse = fused_at<T>(S.r, S.len, p, N);
    constexpr bool last = p + (fuse ? 1 : 0) == S.len - 1;
    // Claims on short rows only, and not when the output is a scratch row (a caller staging
    // its result there has no next row behind it) or no plain row.
    const bool ahead = last && 2 * N * sizeof(T) <= 4096 && y.row() && y.row() != bufs[0] &&
                       y.row() != bufs[1];
    const T* src = bufs[cur];
    const auto d = pass_out<last>(y, bufs, cur ^ 1);
    const T* tab = pl.tab.data() + pl.off[p];
    if constexpr (SPLIT && last && !fuse) {
      rpass_split<T, r>(src, y, N, *so);
    } else if constexpr (fuse) {
      rpass_sq<T, r, INV, last && SC>(src, d, N, Ls, tab, pl.tab.data() + pl.off[p + 1], scale,
                                       ahead);
      fixed_passes<T, N, INV, SC, p + 2, Ls * r * r, SPLIT>(pl, y, scale, bufs, cur ^ 1, so);
    } else {
      rpass<T, r, INV, last && SC>(src, d, N, Ls, tab, scale, ahead);
      fixed_passes<T, N, INV, SC, p + 1, Ls * r, SPLIT>(pl, y, scale, bufs, cur ^ 1, so);
    }
  }
}

// A row of small_rows.h, with the first pass's prefetch of the next input row. Unlike the
// last pass of the two-pass walk it does not claim the next output row: its 16 stores come in
// one burst at the end, and the claims made 64-point float batches 8 % slower, not faster.
template <class T, int N, bool INV, bool SC, class In, class Out>
inline void row_small(const In& x, const Out& y, const RowPlan<T>& pl, T scale) {
  AheadRow(x.base(), N).fetch(0, 2 * N * sizeof(T));
  row64<T, INV, SC>(x, y, pl.tab.data() + pl.off[1], scale);
}

template <class T, int N, bool INV, bool SC, bool SPLIT, class In, class Out>
[[gnu::flatten, gnu::aligned(64)]] void row_fixed(const In& x, const Out& y, const RowPlan<T>& pl, T scale, T* s0,
                                T* s1, const SplitTo<T>* so = nullptr) {
  constexpr Sched S = SPLIT ? real_schedule_of<T>(N) : schedule_of(N);
  static_assert(S.len >= 2);
  T* const bufs[2] = {s0, s1};
  if constexpr (small_row<T>(N) && !SPLIT) {
    row_small<T, N, INV, SC>(x, y, pl, scale);
    return;
  }
  rpass_first<T, S.r[0], INV, sizeof(T) == 4 && N >= 256>(x, s1, N);
  fixed_passes<T, N, INV, SC, 1, S.r[0], SPLIT>(pl, y, scale, bufs, 1, so);
}

// Rows short enough that the general walk's per-pass overhead shows run unrolled: the
// powers of two the real transforms and the STFT meet most, and the common frames 500, 1000.
// At 4096 constant strides keep the eight stream pointers of a pass out of the stack (about
// 3 % fewer instructions, 4 % faster).
// Calls f.template operator()<n>() for those n; false when n is none of them.
template <class F>
bool with_fixed_length(int n, F&& f) {
  switch (n) {
    case 32: f.template operator()<32>(); return true;
    case 64: f.template operator()<64>(); return true;
    case 128: f.template operator()<128>(); return true;
    case 256: f.template operator()<256>(); return true;
    case 512: f.template operator()<512>(); return true;
    case 1024: f.template operator()<1024>(); return true;
    case 2048: f.template operator()<2048>(); return true;
    case 4096: f.template operator()<4096>(); return true;
    case 500: f.template operator()<500>(); return true;
    case 1000: f.template operator()<1000>(); return true;
    default: return false;
  }
}

template <class T, class In, class Out>
bool try_row_fixed(const In& x, const Out& y, int n, const RowPlan<T>& pl, bool inverse, T scale,
                   T* s0, T* s1) {
  bool done = true;
  with_flags(inverse, scale != T(1), [&]<bool INV, bool SC>() {
    done = with_fixed_length(
        n, [&]<int N>() { row_fixed<T, N, INV, SC, false>(x, y, pl, scale, s0, s1); });
  });
  return done;
}

}  // namespace

namespace {

// One row of the general walk: where its first pass reads, where its last pass writes, and its
// two scratch rows.
template <class T, class In, class Out>
struct WalkRow {
  In x;
  Out y;
  T* s[2];
};

// The general walk over the plan's passes for rows at(0), at(1), ... each(pass) calls
// pass(row, part, parts) for every row and every part of the split it chooses, and returns
// once all are done, so the passes stay in order.
// With SPLIT (one row, one part), tail(src, r) runs the last pass instead, splitting or
// unpacking into real rows' bins (a template flag: the plain walk compiles as if it were not
// there).
template <class T, bool SPLIT, class At, class Each, class Tail = std::nullptr_t>
void row_walk(int n, const RowPlan<T>& pl, bool inverse, T scale, At&& at, Each&& each,
              const Tail& tail = nullptr) {
  const int P = static_cast<int>(pl.sched.size());
  // Every length row_engine_ok takes has two passes or more; a lone pass writes a plain row.
  auto first_out = [&](const auto& w) { return P == 1 && w.y.row() ? w.y.row() : w.s[1]; };
  with_flags(inverse, sizeof(T) == 4 && n >= 256, [&]<bool INV, bool HALVES>() {
    each([&](int64_t row, int part, int parts) {
      const auto w = at(row);
      T* dst = first_out(w);
      if (pl.sched[0] == 16) rpass_first<T, 16, INV, HALVES>(w.x, dst, n, part, parts);
      else if (pl.sched[0] == 8) rpass_first<T, 8, INV, HALVES>(w.x, dst, n, part, parts);
      else rpass_first<T, 4, INV, HALVES>(w.x, dst, n, part, parts);
    });
  });
  int cur = 1;
  int Ls = pl.sched[0];
  for (int p = 1; p < P; ++p) {
    const int r = pl.sched[p];
    const int from = cur;
    cur ^= 1;
    const bool fuse = fused_at<T>(pl.sched.data(), P, p, n);
    const bool last = p + (fuse ? 1 : 0) == P - 1;
    const T sc = last ? scale : T(1);
    const T* tab = pl.tab.data() + pl.off[p];
    if constexpr (SPLIT) {
      if (last) {  // a plain stage (folds_split, folds_pair): tail(src, r) takes it
        tail(at(0).s[from], r);
        return;
      }
    }
    // The same pass to the scratch row or, last, to the output.
    const bool pw = pl.pow[static_cast<size_t>(p)];
    auto run_tw = [&]<bool POW>(const T* src, const auto& d, int part, int parts) {
      if (fuse) {
        const T* tabB = pl.tab.data() + pl.off[p + 1];
        with_flags(inverse, sc != T(1), [&]<bool INV, bool SC>() {
          if (r == 3)
            rpass_sq<T, 3, INV, SC, POW>(src, d, n, Ls, tab, tabB, sc, false, part, parts);
          else if (r == 4)
            rpass_sq<T, 4, INV, SC, POW>(src, d, n, Ls, tab, tabB, sc, false, part, parts);
          else
            rpass_sq<T, 5, INV, SC, POW>(src, d, n, Ls, tab, tabB, sc, false, part, parts);
        });
        return;
      }
      with_flags(inverse, sc != T(1), [&]<bool INV, bool SC>() {
        switch (r) {
          case 3: rpass<T, 3, INV, SC, POW>(src, d, n, Ls, tab, sc, false, part, parts); break;
          case 4: rpass<T, 4, INV, SC, POW>(src, d, n, Ls, tab, sc, false, part, parts); break;
          case 5: rpass<T, 5, INV, SC, POW>(src, d, n, Ls, tab, sc, false, part, parts); break;
          case 7: rpass<T, 7, INV, SC, POW>(src, d, n, Ls, tab, sc, false, part, parts); break;
          default: rpass<T, 8, INV, SC, POW>(src, d, n, Ls, tab, sc, false, part, parts); break;
        }
      });
    };
    auto run = [&](const T* src, const auto& d, int part, int parts) {
      if constexpr (std::is_same_v<T, double>)
        if (pw) return run_tw.template operator()<true>(src, d, part, parts);
      run_tw.template operator()<false>(src, d, part, parts);
    };
    each([&](int64_t row, int part, int parts) {
      const auto w = at(row);
      const T* src = w.s[from];
      if constexpr (std::is_same_v<std::decay_t<decltype(w.y)>, RowOut<T>>)
        run(src, last ? w.y : RowOut<T>{w.s[cur]}, part, parts);
      else if (last)
        run(src, w.y, part, parts);
      else
        run(src, scratch_out<T>(w.y, w.s[cur]), part, parts);
    });
    if (fuse) {
      Ls *= r * r;
      ++p;
    } else {
      Ls *= r;
    }
  }
  if (P == 1) {
    each([&](int64_t row, int part, int) {
      const auto w = at(row);
      if (part != 0 || (w.y.row() && scale == T(1))) return;
      const T* dst = first_out(w);
      for (size_t k = 0; k < static_cast<size_t>(n); ++k)
        w.y.store1(k, dst[2 * k] * scale, dst[2 * k + 1] * scale);
    });
  }
}

}  // namespace

template <class T, class In, class Out>
void row_c2c_io(const In& x, const Out& y, int n, const RowPlan<T>& pl, bool inverse, T scale,
                T* s0, T* s1) {
  if (try_row_fixed(x, y, n, pl, inverse, scale, s0, s1)) return;
  const WalkRow<T, In, Out> w{x, y, {s0, s1}};
  row_walk<T, false>(n, pl, inverse, scale, [&](int64_t) { return w; },
                     [](auto&& pass) { pass(0, 0, 1); });
}

template <class T>
void row_c2c_parts(const T* x, T* y, int64_t rows, int n, const RowPlan<T>& pl, bool inverse,
                   T scale, T* scratch, int parts) {
  const size_t nn = 2 * static_cast<size_t>(n), rs = row_span(n);
  auto at = [&](int64_t r) {
    const size_t i = static_cast<size_t>(r);
    T* s = scratch + 2 * i * rs;
    return WalkRow<T, RowIn<T>, RowOut<T>>{{x + i * nn}, {y + i * nn}, {s, s + rs}};
  };
  Pool& pool = Pool::get();
  row_walk<T, false>(n, pl, inverse, scale, at, [&](auto&& pass) {
    pool.run(static_cast<int>(rows) * parts, [&](int j) { pass(j / parts, j % parts, parts); });
  });
}

template <class T>
void row_c2c(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse, T scale, T* s0,
             T* s1) {
  row_c2c_io<T>(RowIn<T>{xrow}, RowOut<T>{yrow}, n, pl, inverse, scale, s0, s1);
}

template <class T, class In, class Out>
void row_rfft_io(const In& x, const Out& y, int m, const TailTw<T>& tt,
                 const std::complex<double>* tw, const SplitTw<T>& st, T* s0, T* s1) {
  const RowPlan<T>& pl = *tt.plan;
  const SplitTo<T> so{&tt, tw, &st};
  // A fixed length whose split does not fold goes by the walk below, never skipped.
  bool fixed = false;
  with_fixed_length(m, [&]<int N>() {
    if constexpr (folds_split<T>(N)) {
      row_fixed<T, N, false, false, true>(x, y, pl, T(1), s0, s1, &so);
      fixed = true;
    }
  });
  if (fixed) return;
  const WalkRow<T, In, Out> w{x, y, {s0, s1}};
  row_walk<T, true>(
      m, pl, false, T(1), [&](int64_t) { return w; }, [](auto&& pass) { pass(0, 0, 1); },
      [&](const T* src, int r) {
        with_tail<T>(r, tt.pow, [&]<int R, bool POW>() {
          rpass_split<T, R, POW>(src, y, m, so);
        });
      });
}

template <class T>
void row_rfft(const T* xrow, T* yrow, int m, const TailTw<T>& tt, const std::complex<double>* tw,
              const SplitTw<T>& st, T* s0, T* s1) {
  row_rfft_io<T>(RowIn<T>{xrow}, RowOut<T>{yrow}, m, tt, tw, st, s0, s1);
}

template <class T>
void row_rfft_pair(const T* a, const T* b, T* ya, T* yb, int n, const RowPlan<T>& pl,
                   const TailTw<T>& tt, T* s0, T* s1, T sb) {
  const WalkRow<T, PairIn<T>, RowOut<T>> w{{a, b, sb}, {ya}, {s0, s1}};
  row_walk<T, true>(
      n, pl, false, T(1), [&](int64_t) { return w; }, [](auto&& pass) { pass(0, 0, 1); },
      [&](const T* src, int r) {
        with_tail<T>(r, tt.pow, [&]<int R, bool POW>() {
          if constexpr (R % 2 == 1) rpass_pair<T, R, POW>(src, ya, yb, n, tt.tw.data());
        });
      });
}

template const RowPlan<float>& row_plan<float>(int, bool);
template const RowPlan<double>& row_plan<double>(int, bool);
template void row_c2c<float>(const float*, float*, int, const RowPlan<float>&, bool, float, float*,
                             float*);
template void row_c2c<double>(const double*, double*, int, const RowPlan<double>&, bool, double,
                              double*, double*);
template void row_c2c_parts<float>(const float*, float*, int64_t, int, const RowPlan<float>&,
                                   bool, float, float*, int);
template void row_c2c_parts<double>(const double*, double*, int64_t, int, const RowPlan<double>&,
                                    bool, double, double*, int);
#define TAVRIN_ROW_IO(T, In, Out)                                                          \
  template void row_c2c_io<T, In<T>, Out<T>>(const In<T>&, const Out<T>&, int,            \
                                             const RowPlan<T>&, bool, T, T*, T*);
// The frame readers of the spectral operators (cpu/frame_in.h).
TAVRIN_ROW_IO(float, cpu::FrameIn, RowOut)
TAVRIN_ROW_IO(double, cpu::FrameIn, RowOut)
TAVRIN_ROW_IO(float, cpu::FrameIn, cpu::PacedRowOut)
TAVRIN_ROW_IO(double, cpu::FrameIn, cpu::PacedRowOut)
TAVRIN_ROW_IO(float, cpu::PacedRowIn, RowOut)
TAVRIN_ROW_IO(double, cpu::PacedRowIn, RowOut)
TAVRIN_ROW_IO(float, PairIn, RowOut)
TAVRIN_ROW_IO(double, PairIn, RowOut)
TAVRIN_ROW_IO(float, RowIn, PairOut)
TAVRIN_ROW_IO(double, RowIn, PairOut)
TAVRIN_ROW_IO(float, MergeIn, PairOut)
TAVRIN_ROW_IO(double, MergeIn, PairOut)
#undef TAVRIN_ROW_IO
template const TailTw<float>* tail_tw<float>(int);
template const TailTw<double>* tail_tw<double>(int);
template const RowPlan<float>& real_row_plan<float>(int);
template const RowPlan<double>& real_row_plan<double>(int);
template void row_rfft<float>(const float*, float*, int, const TailTw<float>&,
                              const std::complex<double>*, const SplitTw<float>&, float*, float*);
template void row_rfft<double>(const double*, double*, int, const TailTw<double>&,
                               const std::complex<double>*, const SplitTw<double>&, double*,
                               double*);
#define TAVRIN_RFFT_IO(T, In, Out)                                                            \
  template void row_rfft_io<T, In<T>, Out<T>>(const In<T>&, const Out<T>&, int,               \
                                              const TailTw<T>&, const std::complex<double>*, \
                                              const SplitTw<T>&, T*, T*);
// A frame read straight from the signal, its bins paced like its passes (cpu/frame_in.h).
TAVRIN_RFFT_IO(float, cpu::FrameIn, cpu::PacedRowOut)
TAVRIN_RFFT_IO(double, cpu::FrameIn, cpu::PacedRowOut)
#undef TAVRIN_RFFT_IO
template const TailTw<float>* pair_tail_tw<float>(int);
template const TailTw<double>* pair_tail_tw<double>(int);
template void row_rfft_pair<float>(const float*, const float*, float*, float*, int,
                                   const RowPlan<float>&, const TailTw<float>&, float*, float*,
                                   float);
template void row_rfft_pair<double>(const double*, const double*, double*, double*, int,
                                    const RowPlan<double>&, const TailTw<double>&, double*,
                                    double*, double);

}  // namespace tavrin::cpu_engine
