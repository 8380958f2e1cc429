#include "cpu/fft/real.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "cpu/fft/bluestein.h"
#include "cpu/fft/butterfly.h"
#include "cpu/fft/c2c.h"
#include "cpu/fft/large_row.h"
#include "cpu/fft/long_row.h"
#include "cpu/fft/pair_rows.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/row_io.h"
#include "cpu/fft/split_kernel.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/simd.h"
#include "dsp/simd.h"

namespace tavrin::cpu_engine {

bool real_row_ok(int n) { return n >= 32 && n % 8 == 0 && row_engine_ok(n / 2); }

bool real_row_path(int n) { return real_row_ok(n) && n / 2 < kLargeRowEngine; }

namespace {
// Lengths the complex row engine takes whole but not by halves (n = 4 mod 8, like 44100):
// two real rows per complex row transform beat a tile or split transform of the half.
bool pair_row_path(int n) {
  return n >= 128 && n < kLargeRowEngine && !real_row_ok(n) && row_engine_ok(n);
}
}  // namespace

namespace {
template <class T>
constexpr int lanes() {
  return sizeof(T) == 4 ? 16 : 8;
}
int job_count(int64_t items, int64_t per) { return static_cast<int>((items + per - 1) / per); }

// Real rows (or row pairs) of length n in pool jobs of max(1, 16384/n): runs fn(i, s0, s1, z)
// for every item i, s0 and s1 being row_c2c's scratch rows for length len and z a third row,
// all of the running thread. Three rows stay in cache better than four.
template <class T, class F>
void for_row_items(int64_t items, int n, int len, F&& fn) {
  const size_t rs = row_span(len);
  for_items<T>(items, std::max(1, 16384 / n), 3 * rs,
               [&](int64_t i, T* s) { fn(i, s, s + rs, s + 2 * rs); });
}

// Two real rows side by side as one complex row: out[2k] = a[k], out[2k+1] = sb b[k].
template <class T>
void interleave(const T* a, const T* b, T* out, size_t n, T sb) {
  using W = typename simd::wide_of<T>::type;
  constexpr size_t L = lanes<T>();
  const W s = W::bcast(sb);
  size_t k = 0;
  for (; k + L <= n; k += L) {
    W lo, hi;
    simd::zip(W::load(a + k), W::load(b + k) * s, lo, hi);
    lo.store(out + 2 * k);
    hi.store(out + 2 * k + L);
  }
  for (; k < n; ++k) {
    out[2 * k] = a[k];
    out[2 * k + 1] = sb * b[k];
  }
}

// The inverse: real parts of a complex row to a, imaginary parts to b.
template <class T>
void deinterleave(const T* in, T* a, T* b, size_t n) {
  using W = typename simd::wide_of<T>::type;
  constexpr size_t L = lanes<T>();
  size_t k = 0;
  for (; k + L <= n; k += L) {
    W ea, ob;
    simd::unzip(W::load(in + 2 * k), W::load(in + 2 * k + L), ea, ob);
    ea.store(a + k);
    ob.store(b + k);
  }
  for (; k < n; ++k) {
    a[k] = in[2 * k];
    b[k] = in[2 * k + 1];
  }
}

// Four buffers of `chunk` bins for every lane of a tile job: the odd real paths stage bins
// there a chunk at a time, kept per thread so they stay in L1.
template <class T, int V>
std::array<T*, 4> lane_chunks(size_t chunk) {
  thread_local std::vector<T> buf;
  buf.resize(4 * chunk * V);
  T* p = buf.data();
  return {p, p + chunk * V, p + 2 * chunk * V, p + 3 * chunk * V};
}

// Half spectra of A and B (yb null: no B row) from Z = DFT(A + iB), an interleaved row of n
// bins: bin k of A is (Z[k] + conj Z[n-k]) / 2, of B -i (Z[k] - conj Z[n-k]) / 2.
template <class T>
void unpack_pair(const T* Z, T* ya, T* yb, size_t n) {
  using C = cvec<T>;
  constexpr size_t VC = C::VC;
  unpack_bin(Z[0], Z[1], Z[0], Z[1], ya, yb);
  size_t k = 1;
  if (yb) {
    for (; k + VC - 1 <= n / 2; k += VC) {
      C A, B;
      unpack_vec(C::load(Z + 2 * k), C::load(Z + 2 * (n - k - VC + 1)).rev().conj(), A, B);
      A.store(ya + 2 * k);
      B.store(yb + 2 * k);
    }
  }
  for (; k <= n / 2; ++k)
    unpack_bin(Z[2 * k], Z[2 * k + 1], Z[2 * (n - k)], Z[2 * (n - k) + 1], ya + 2 * k,
               yb ? yb + 2 * k : nullptr);
}

// unpack_pair in place, n even: Z (n values at R) becomes A's n/2 + 1 bins at R and B's at
// R + n/2 + 1 (R holds n + 2 values). Bins k and j = n/2 - 1 - k read Z at k, n - k, j and
// n - j and write exactly those places, so each such pair is finished before its places are
// reused; k = 0 goes with j = n/2 - 1, and bin n/2 writes its B past Z.
template <class T>
void unpack_pair_in_place(T* R, size_t n) {
  using C = cvec<T>;
  constexpr size_t VC = C::VC;
  const size_t hf = n / 2, nb = hf + 1;
  auto both = [&](size_t k, size_t j) {  // scalar pair, k <= j
    const T pr = R[2 * k], pi = R[2 * k + 1], qr = R[2 * (n - k)], qi = R[2 * (n - k) + 1];
    const T ur = R[2 * j], ui = R[2 * j + 1], vr = R[2 * (n - j)], vi = R[2 * (n - j) + 1];
    unpack_bin(pr, pi, qr, qi, R + 2 * k, R + 2 * (nb + k));
    if (j != k) unpack_bin(ur, ui, vr, vi, R + 2 * j, R + 2 * (nb + j));
  };
  {
    const T zr = R[0], zi = R[1], mr = R[2 * hf], mi = R[2 * hf + 1];
    const T jr = R[2 * (hf - 1)], ji = R[2 * (hf - 1) + 1], qr = R[2 * (hf + 1)],
            qi = R[2 * (hf + 1) + 1];
    unpack_bin(zr, zi, zr, zi, R, R + 2 * nb);
    unpack_bin(mr, mi, mr, mi, R + 2 * hf, R + 2 * (nb + hf));
    unpack_bin(jr, ji, qr, qi, R + 2 * (hf - 1), R + 2 * (nb + hf - 1));
  }
  size_t k = 1;
  // VC bins k.. and VC bins ..j per step while the two runs stay apart.
  for (; k + 2 * VC <= hf - 1 - k + 1; k += VC) {
    const size_t j0 = hf - 1 - k - (VC - 1);  // the run j0 .. hf - 1 - k
    C A, B, U, V;
    unpack_vec(C::load(R + 2 * k), C::load(R + 2 * (n - k - VC + 1)).rev().conj(), A, B);
    unpack_vec(C::load(R + 2 * j0), C::load(R + 2 * (n - j0 - VC + 1)).rev().conj(), U, V);
    A.store(R + 2 * k);
    B.store(R + 2 * (nb + k));
    U.store(R + 2 * j0);
    V.store(R + 2 * (nb + j0));
  }
  for (; k <= hf - 1 - k; ++k) both(k, hf - 1 - k);
}

// The spectrum of A + i sb B for two real rows of length n from their half spectra Xa, Xb
// (n/2 + 1 bins), Hermitian-extended; the imaginary parts of bins 0 and n/2 are dropped.
template <class T>
void merge_pair(const T* Xa, const T* Xb, T* zin, size_t n, T sb) {
  using C = cvec<T>;
  constexpr size_t VC = C::VC;
  zin[0] = Xa[0] - T(0);
  zin[1] = T(0) + sb * Xb[0];
  size_t s = 1;
  // Bins s.. below n/2 and their mirrors n-s.. above it, VC at a time.
  for (; s + VC - 1 <= (n - 1) / 2; s += VC) {
    const C A = C::load(Xa + 2 * s), B = C::load(Xb + 2 * s).scaled(sb);
    (A + B.muli()).store(zin + 2 * s);
    (A.conj() + B.conj().muli()).rev().store(zin + 2 * (n - s - VC + 1));
  }
  for (; s <= (n - 1) / 2; ++s) {
    const T ar = Xa[2 * s], ai = Xa[2 * s + 1], br = sb * Xb[2 * s], bi = sb * Xb[2 * s + 1];
    zin[2 * s] = ar - bi;
    zin[2 * s + 1] = ai + br;
    zin[2 * (n - s)] = ar - -bi;
    zin[2 * (n - s) + 1] = -ai + br;
  }
  if (n % 2 == 0) {
    zin[n] = Xa[n] - T(0);
    zin[n + 1] = T(0) + sb * Xb[n];
  }
}

// The strategies that take real rows in pairs through one complex transform of length n:
// Bluestein's and the split of long odd rows (the row engine's pairs, n = 4 mod 8, read and
// write their rows in its first and last passes instead). For every pair p, pair(p, z, Z,
// xf) fills the interleaved row z and calls xf() (once per fill) to transform it (scaled,
// inverse when asked) into Z. False, having done nothing, when none of them takes n.
template <class T, class Pair>
bool paired_rows(int64_t pairs, int n, bool inverse, T scale, Pair&& pair) {
  const size_t nn = static_cast<size_t>(n);
  if (needs_bluestein(n)) {
    const BluesteinPlan<T>& bp = bluestein_plan<T>(n, inverse);
    const size_t M2 = 2 * static_cast<size_t>(bp.M);
    for_bluestein_items<T>(bp, pairs, std::max(1, 16384 / n), 4 * nn, [&](int64_t p, T* a) {
      T* z = a + 4 * M2;
      T* Z = z + 2 * nn;
      pair(p, z, static_cast<const T*>(Z),
           [&] { bluestein_row<T>(z, Z, bp, scale, a, a + M2, a + 2 * M2, a + 3 * M2); });
    });
    return true;
  }
  int n1, n2;
  if (n % 2 == 1 && large_row_split(n, n1, n2)) {
    for_large_rows<T>(pairs, 3 * nn, [&](int64_t p, std::complex<T>* z) {
      pair(p, reinterpret_cast<T*>(z), reinterpret_cast<const T*>(z + nn),
           [&] { large_row_c2c<T>(z, z + nn, n1, n2, inverse, scale, z + 2 * nn); });
    });
    return true;
  }
  return false;
}

// One lane of a tile job in the odd tile strategies: rows a and b (b zeros when none) in as
// a + i sb b, results out to oa and ob (a scratch row when b has none), b's times ib.
template <class T>
struct PairLane {
  const T* a;
  const T* b;
  T* oa;
  T* ob;
  T sb, ib;
};

// The lanes of the pairs pair0 .. pair0 + npv - 1 (rows a(r) in, out(r) for their results,
// kind(r) as pair_rows.h): one lane per joint pair, one per row going alone; a Zero row's
// out(r) is zero-filled (`outlen` values). none: zeros to read or a row to write and drop.
// Returns the lane count (at most 2 V).
template <class T, class A, class O, class K>
int pair_lanes_of(int64_t rows, int64_t pair0, int npv, A&& a, O&& out, K&& kind,
                  size_t outlen, const T* zeros, T* drop, PairLane<T>* lanes) {
  int nl = 0;
  for (int v = 0; v < npv; ++v) {
    const int64_t r = 2 * (pair0 + v);
    const bool hasb = r + 1 < rows;
    const PairWay<T> w = pair_way<T>(kind(r), hasb ? kind(r + 1) : RowKind{RowKind::Zero, 0});
    if (w.joint) {
      lanes[nl++] = {a(r), a(r + 1), out(r), out(r + 1), w.sb, w.ib};
      continue;
    }
    for (int i = 0; i < (hasb ? 2 : 1); ++i) {
      if ((i == 0 ? w.a : w.b) == RowKind::Zero) std::fill(out(r + i), out(r + i) + outlen, T(0));
      else lanes[nl++] = {a(r + i), zeros, out(r + i), drop, T(1), T(1)};
    }
  }
  return nl;
}

// One tile's worth of lanes as pointer arrays (lanes past the nv-th repeat the last) and
// per-lane scales; scaled when any b scale differs from 1.
template <class T>
struct TileRound {
  static constexpr int V = lanes<T>();
  const T* a[V];
  const T* b[V];
  T* oa[V];
  T* ob[V];
  alignas(64) T sb[V];
  alignas(64) T ib[V];
  int nv;
  bool scaled;
};

// The odd tile strategies' lanes for the pairs of tile job pair0 (pair_lanes_of; inlen and
// outlen values per input and output row), round(tr) for every tile of them: one, or two when
// rows go alone.
template <class T, class A, class O, class K, class F>
void pair_tile_rounds(int64_t rows, int64_t pair0, int npv, A&& a, O&& out, K&& kind,
                      size_t inlen, size_t outlen, F&& round) {
  constexpr int V = lanes<T>();
  thread_local std::vector<T> zero, drop;
  if (zero.size() < inlen) zero.assign(inlen, T(0));
  if (drop.size() < outlen) drop.resize(outlen);
  PairLane<T> ls[2 * V];
  const int nl =
      pair_lanes_of<T>(rows, pair0, npv, a, out, kind, outlen, zero.data(), drop.data(), ls);
  for (int l0 = 0; l0 < nl; l0 += V) {
    TileRound<T> tr;
    tr.nv = std::min(V, nl - l0);
    tr.scaled = false;
    for (int v = 0; v < V; ++v) {
      const PairLane<T>& l = ls[std::min(l0 + v, nl - 1)];
      tr.a[v] = l.a;
      tr.b[v] = l.b;
      tr.oa[v] = l.oa;
      tr.ob[v] = l.ob;
      tr.sb[v] = l.sb;
      tr.ib[v] = l.ib;
      tr.scaled |= l.sb != T(1);
    }
    round(tr);
  }
}

// count values of lane-interleaved t (V lanes per value) times the per-lane scales s.
template <class T>
void scale_lanes(T* t, size_t count, const T* s) {
  using W = typename simd::wide_of<T>::type;
  constexpr size_t V = lanes<T>();
  const W sv = W::load(s);
  for (size_t k = 0; k < count; ++k) (W::load(t + k * V) * sv).store(t + k * V);
}
}  // namespace

namespace {
// VC bins k.. with their mirrors m-k.. per step. For even m the step holding bin m/2 writes it
// from both sides, the mirror side last. All bins up to m/2 go in vector steps: a last step
// that would pass m/2 is moved back to end there, redoing a few bins with the same values,
// which costs less than the bins one at a time. Needs m/2 >= VC.
template <class T>
inline void split_step(const T* z, T* y, int m, int k, const std::complex<double>* tw,
                       const SplitTw<T>& st, bool nt) {
  using C = cvec<T>;
  constexpr int VC = C::VC;
  C lo, hi;
  split_vec<T>(C::load(z + 2 * k), C::load(z + 2 * (m - k - VC + 1)).rev().conj(), tw, st,
               static_cast<size_t>(k), lo, hi);
  if (nt) {
    lo.store_nt(y + 2 * k);
    hi.store_nt(y + 2 * (m - k - VC + 1));
  } else {
    lo.store(y + 2 * k);
    hi.store(y + 2 * (m - k - VC + 1));
  }
}
// With CLAIM (cached stores only), trips of two steps (64 bytes on each side) that also claim
// for writing the lines one output row further on, where a batch's next row lands, so those
// stores do not wait on the lines' reads. Otherwise one step per trip: the two-step loop
// without claims timed slower on batches.
template <class T, bool CLAIM>
void split_steps(const T* z, T* y, int m, const std::complex<double>* tw, const SplitTw<T>& st,
                 bool nt) {
  constexpr int VC = cvec<T>::VC;
  const int last = m / 2 - VC + 1;
  int k = 1;
  if constexpr (CLAIM) {
    const size_t next = 2 * (static_cast<size_t>(m) + 1);
    for (; k + VC <= last; k += 2 * VC) {
      _mm_prefetch(reinterpret_cast<const char*>(y + next + 2 * k), _MM_HINT_ET0);
      _mm_prefetch(reinterpret_cast<const char*>(y + next + 2 * (m - k - 2 * VC + 1)),
                   _MM_HINT_ET0);
      split_step<T>(z, y, m, k, tw, st, false);
      split_step<T>(z, y, m, k + VC, tw, st, false);
    }
  }
  for (; k <= last; k += VC) split_step<T>(z, y, m, k, tw, st, nt);
  if (k > m / 2) return;
  if (z != y) {
    split_step<T>(z, y, m, last, tw, st, nt);
    return;
  }
  // In place, the bins a moved-back step would redo already hold results: the rest one by one.
  for (; k <= m / 2; ++k)
    split_bin(z[2 * k], z[2 * k + 1], z[2 * (m - k)], z[2 * (m - k) + 1], tw[k], y + 2 * k,
              y + 2 * (m - k));
}
}  // namespace

template <class T>
void rfft_split(const T* z, std::complex<T>* yr, int m, const std::complex<double>* tw,
                const SplitTw<T>& st) {
  constexpr int VC = cvec<T>::VC;
  T* y = reinterpret_cast<T*>(yr);
  const T z0 = z[0], z1 = z[1];  // in place, y[0] and y[1] overwrite them
  y[0] = z0 + z1;
  y[1] = T(0);
  y[2 * m] = z0 - z1;
  y[2 * m + 1] = T(0);
  const bool nt = nt_stores_on();
  if (m / 2 >= VC) {
    // Claims where the half-length row is short, as in the row engine's last pass: on rows
    // of 8 KiB they timed slower.
    if (!nt && m * sizeof(std::complex<T>) <= 4096) split_steps<T, true>(z, y, m, tw, st, nt);
    else split_steps<T, false>(z, y, m, tw, st, nt);
  } else {
    for (int k = 1; k <= m / 2; ++k)
      split_bin(z[2 * k], z[2 * k + 1], z[2 * (m - k)], z[2 * (m - k) + 1], tw[k], y + 2 * k,
                y + 2 * (m - k));
  }
  if (nt) _mm_sfence();
}

namespace {
// Bins k in [k0, k1) of irfft_merge and their mirrors m - k (merge_bins over the stored X).
template <class T>
struct StoredBins {
  const T* X;
  cvec<T> vec(int k) const { return cvec<T>::load(X + 2 * k); }
  T at(int i) const { return X[i]; }
};
template <class T>
void irfft_merge_bins(const T* X, T* zin, int m, const SplitTw<T>& st, T pre, int k0, int k1,
                      bool whole = false) {
  merge_bins(StoredBins<T>{X}, zin, m, st, pre, k0, k1, whole);
}

template <class T>
void irfft_merge_edge(const T* X, T* zin, int m, T pre) {
  const T h = T(0.5);
  zin[0] = h * (pre * X[0] + pre * X[2 * m]);
  zin[1] = h * (pre * X[0] - pre * X[2 * m]);
}

// irfft_merge of one long row spread over the engine pool in fixed chunks of bins.
template <class T>
void irfft_merge_pooled(const std::complex<T>* Xr, T* zin, int m, const SplitTw<T>& st) {
  constexpr int kChunk = 1 << 14;  // a multiple of every VC
  const T* X = reinterpret_cast<const T*>(Xr);
  irfft_merge_edge(X, zin, m, T(1));
  const int last = m / 2 + 1;
  Pool::get().run((last - 1 + kChunk - 1) / kChunk, [&](int c) {
    const int k0 = 1 + c * kChunk;
    irfft_merge_bins(X, zin, m, st, T(1), k0, std::min(last, k0 + kChunk));
  });
}
}  // namespace

template <class T>
void irfft_merge(const std::complex<T>* Xr, T* zin, int m, const SplitTw<T>& st, T pre) {
  const T* X = reinterpret_cast<const T*>(Xr);
  irfft_merge_edge(X, zin, m, pre);
  irfft_merge_bins(X, zin, m, st, pre, 1, m / 2 + 1, true);
}

template <class T>
void rfft(const T* x, std::complex<T>* y, int64_t rows, int n) {
  check_length(n);
  constexpr int V = lanes<T>();
  const size_t nn = static_cast<size_t>(n);
  const size_t nb = nn / 2 + 1;
  const int64_t pairs = (rows + 1) / 2;
  T* ys = reinterpret_cast<T*>(y);

  if (long_real_ok(n)) {
    long_rows_rfft<T>(x, y, rows, n);
    return;
  }
  if (real_row_path(n) && n >= kLongRealRow) {
    rfft_long_rows<T>(x, y, rows, n);
    return;
  }
  if (real_row_path(n)) {
    const int m = n / 2;
    const RowPlan<T>& pl = row_plan<T>(m, false);
    const cd* tw = twiddle_cache(n).data();
    const SplitTw<T>& st = split_tw<T>(n);
    const TailTw<T>* tt = tail_tw<T>(m);
    nt_hint().store(false);
    // The half-length spectrum, when the last pass cannot split it, lands in a scratch row of
    // the transform: one row of cache less per job.
    for_row_items<T>(rows, n, m, [&](int64_t r, T* s0, T* s1, T*) {
      if (tt) {
        row_rfft<T>(x + r * nn, reinterpret_cast<T*>(y + r * nb), m, *tt, tw, st, s0, s1);
        return;
      }
      row_c2c<T>(x + r * nn, s0, m, pl, false, T(1), s0, s1);
      rfft_split<T>(s0, y + r * nb, m, tw, st);
    });
    return;
  }

  // Rows in pairs (pair_rows.h): the pair of rows 2p, 2p + 1 goes as one complex row when
  // pair_way joins them, else each row alone (zeros beside it) or, all zeros, not at all.
  auto row_in = [&](int64_t r) { return x + r * nn; };
  auto row_out = [&](int64_t r) { return ys + 2 * r * nb; };
  auto kind = [&](int64_t r) { return real_row_kind(row_in(r), nn); };
  auto way = [&](int64_t p) {
    return pair_way<T>(kind(2 * p), 2 * p + 1 < rows ? kind(2 * p + 1) : RowKind{RowKind::Zero, 0});
  };
  // Row r with zero imaginary parts into the interleaved row z.
  auto pack_alone = [&](int64_t r, T* z) {
    const T* A = row_in(r);
    for (size_t k = 0; k < nn; ++k) {
      z[2 * k] = A[k];
      z[2 * k + 1] = T(0);
    }
  };
  // Each row of a pair that is not joint: zeros, or pack, xf() (Z from z), unpack.
  auto rows_alone = [&](int64_t p, const PairWay<T>& w, T* z, const T* Z, auto&& xf) {
    for (int i = 0; i < (2 * p + 1 < rows ? 2 : 1); ++i) {
      const int64_t r = 2 * p + i;
      if ((i == 0 ? w.a : w.b) == RowKind::Zero) {
        std::fill(row_out(r), row_out(r) + 2 * nb, T(0));
        continue;
      }
      pack_alone(r, z);
      xf();
      unpack_pair<T>(Z, row_out(r), nullptr, nn);
    }
  };

  // Rows paired on the row engine: the first pass reads the two real rows as one complex row,
  // and the last pass writes the two half spectra where it can (row_rfft_pair); otherwise the
  // pair's two output rows (n + 2 bins in a row) take the transform and then the unpacked
  // bins, so a thread keeps two scratch rows in cache. Rows alone are packed (with zeros)
  // into a third.
  if (pair_row_path(n)) {
    const RowPlan<T>& pl = row_plan<T>(n, false);
    // Shorter rows, with fewer columns to a block pair and (500) an unrolled walk, timed
    // faster unpacking after the transform.
    const TailTw<T>* tt = n >= 1024 ? pair_tail_tw<T>(n) : nullptr;
    const size_t rs = row_span(n);
    for_items<T>(pairs, std::max(1, 16384 / n), 3 * rs, [&](int64_t p, T* s) {
      const PairWay<T> w = way(p);
      if (!w.joint) {
        T* z = s + 2 * rs;
        rows_alone(p, w, z, z, [&] { row_c2c<T>(z, z, n, pl, false, T(1), s, s + rs); });
        return;
      }
      const T* A = row_in(2 * p);
      T* z = row_out(2 * p);
      if (tt) {  // the last pass unpacks
        row_rfft_pair<T>(A, A + nn, z, row_out(2 * p + 1), n, pl, *tt, s, s + rs, w.sb);
      } else {
        row_c2c_io<T>(PairIn<T>{A, A + nn, w.sb}, RowOut<T>{z}, n, pl, false, T(1), s, s + rs);
        unpack_pair_in_place(z, nn);
      }
      scale_values(row_out(2 * p + 1), 2 * nb, w.ib);
    });
    return;
  }
  if (paired_rows<T>(pairs, n, false, T(1), [&](int64_t p, T* z, const T* Z, auto&& xf) {
        const PairWay<T> w = way(p);
        if (!w.joint) {
          rows_alone(p, w, z, Z, xf);
          return;
        }
        interleave(row_in(2 * p), row_in(2 * p + 1), z, nn, w.sb);
        xf();
        unpack_pair<T>(Z, row_out(2 * p), row_out(2 * p + 1), nn);
        scale_values(row_out(2 * p + 1), 2 * nb, w.ib);
      }))
    return;

  if (n % 2 == 1) {
    const std::vector<int> sched = factorize_cpu(n);
    prepare_schedule<T>(sched, false);
    const cd* twn = twiddle_cache(n).data();
    Pool::get().run(job_count(pairs, V), [&](int t) {
      TileJob<T> tj(nn);
      T *ar = tj.ar, *ai = tj.ai;
      const int64_t pair0 = static_cast<int64_t>(t) * V;
      const int npv = static_cast<int>(std::min<int64_t>(V, pairs - pair0));
      // Row streams go through register transposes into and out of the tile; a missing B
      // row reads zeros, and results of none go to a scratch row.
      pair_tile_rounds<T>(rows, pair0, npv, row_in, row_out, kind, nn, 2 * nb, [&](TileRound<T>& tr) {
        const int nv = tr.nv;
        T* const* ya = tr.oa;
        T* const* yb = tr.ob;
        lanes_in(tr.a, nn, ar);
        lanes_in(tr.b, nn, ai);
        if (tr.scaled) scale_lanes(ai, nn, tr.sb);
        const auto [zr, zi] = tj.fft(n, sched, twn, false);
        // Bins of A and B a chunk at a time into a buffer that stays in L1, then out to the
        // rows.
        constexpr size_t kChunk = 64;
        const auto [ur, ui, vr, vi] = lane_chunks<T, V>(kChunk);
        using W = typename simd::wide_of<T>::type;
        const W h = W::bcast(T(0.5)), hb = h * W::load(tr.ib), mhb = W::bcast(T(-0.5)) * W::load(tr.ib);
        T* at[V];
        T* bt[V];
        for (size_t k0 = 0; k0 < nb; k0 += kChunk) {
          const size_t c = std::min(kChunk, nb - k0);
          for (size_t j = 0; j < c; ++j) {
            const size_t k = k0 + j, kn = k == 0 ? 0 : nn - k;
            const W ar_ = W::load(zr + k * V), ai_ = W::load(zi + k * V);
            const W br_ = W::load(zr + kn * V), bi_ = W::load(zi + kn * V);
            (h * (ar_ + br_)).store(ur + j * V);
            (h * (ai_ - bi_)).store(ui + j * V);
            (hb * (ai_ + bi_)).store(vr + j * V);
            (mhb * (ar_ - br_)).store(vi + j * V);
          }
          for (int v = 0; v < nv; ++v) {
            at[v] = ya[v] + 2 * k0;
            bt[v] = yb[v] + 2 * k0;
          }
          tile_out_rows(ur, ui, at, nv, c, T(1));
          tile_out_rows(vr, vi, bt, nv, c, T(1));
        }
      });
    });
    return;
  }

  // Even tile: half-length tile transform, then the split per lane.
  const int m = n / 2;
  const size_t mm = static_cast<size_t>(m);
  int n1, n2;
  if (large_row_split(m, n1, n2) && row_engine_ok(n1) && row_engine_ok(n2)) {
    for_large_rows<T>(rows, mm, [&](int64_t r, std::complex<T>* work) {
      large_row_rfft<T>(x + r * nn, y + r * nb, n1, n2, work);
    });
    return;
  }
  if (large_row_split(m, n1, n2)) {
    const cd* tw = twiddle_cache(n).data();
    const SplitTw<T>& st = split_tw<T>(n);
    for_large_rows<T>(rows, 2 * mm, [&](int64_t r, std::complex<T>* buf) {
      large_row_c2c<T>(reinterpret_cast<const std::complex<T>*>(x + r * nn), buf, n1, n2, false,
                       T(1), buf + mm);
      rfft_split<T>(reinterpret_cast<const T*>(buf), y + r * nb, m, tw, st);
    });
    return;
  }
  const std::vector<int> sched = factorize_cpu(m);
  prepare_schedule<T>(sched, false);
  const cd* twm = twiddle_cache(m).data();
  const cd* twn = twiddle_cache(n).data();
  Pool::get().run(job_count(rows, V), [&](int t) {
    TileJob<T> tj(mm);
    T *ar = tj.ar, *ai = tj.ai;
    const int64_t row0 = static_cast<int64_t>(t) * V;
    const int nv = static_cast<int>(std::min<int64_t>(V, rows - row0));
    tile_in(reinterpret_cast<const std::complex<T>*>(x), row0, nv, m, ar, ai);
    const auto [zr, zi] = tj.fft(m, sched, twm, false);
    for (int v = 0; v < nv; ++v) {
      T* yo = ys + 2 * (row0 + v) * nb;
      for (size_t k = 0; k <= mm / 2; ++k) {
        const size_t kn = (mm - k) % mm;
        split_bin(zr[k * V + v], zi[k * V + v], zr[kn * V + v], zi[kn * V + v], twn[k],
                  yo + 2 * k, yo + 2 * (mm - k));
      }
    }
  });
}

template <class T>
void irfft_rows(const std::complex<T>* X, std::ptrdiff_t xstride, T pre, T* y,
                std::ptrdiff_t ystride, int64_t rows, int n) {
  const int m = n / 2;
  const RowPlan<T>& pl = row_plan<T>(m, true);
  const SplitTw<T>& st = split_tw<T>(n);
  const T inv = static_cast<T>(1.0 / m);
  // The merged spectrum is staged in s0, which only the transform's first pass reads: one
  // row of cache less per job.
  for_row_items<T>(rows, n, m, [&](int64_t r, T* s0, T* s1, T*) {
    irfft_merge<T>(X + r * xstride, s0, m, st, pre);
    row_c2c<T>(s0, y + r * ystride, m, pl, true, inv, s0, s1);
  });
}

template <class T>
void irfft(const std::complex<T>* X, T* y, int64_t rows, int n) {
  check_length(n);
  constexpr int V = lanes<T>();
  const size_t nn = static_cast<size_t>(n);
  const size_t nb = nn / 2 + 1;
  const int64_t pairs = (rows + 1) / 2;
  const T* Xs = reinterpret_cast<const T*>(X);

  if (long_ihalf_ok(n)) {
    long_rows_irfft<T>(X, y, rows, n);
    return;
  }
  if (real_row_path(n)) {
    irfft_rows<T>(X, static_cast<std::ptrdiff_t>(nb), T(1), y, n, rows, n);
    return;
  }

  // Rows in pairs as in rfft (pair_rows.h), the kinds read from the spectra.
  auto row_in = [&](int64_t r) { return Xs + 2 * r * nb; };
  auto row_out = [&](int64_t r) { return y + r * nn; };
  auto kind = [&](int64_t r) { return spectrum_row_kind(row_in(r), nn); };
  auto way = [&](int64_t p) {
    return pair_way<T>(kind(2 * p), 2 * p + 1 < rows ? kind(2 * p + 1) : RowKind{RowKind::Zero, 0});
  };
  // The Hermitian extension of row r alone into the interleaved row zin, imaginary parts of
  // bins 0 and n/2 dropped.
  auto merge_alone = [&](int64_t r, T* zin) {
    const T* row = row_in(r);
    for (size_t k = 0; k < nn; ++k) {
      const bool hi = k > nn / 2;
      const size_t ks = hi ? nn - k : k;
      zin[2 * k] = row[2 * ks] - T(0);
      zin[2 * k + 1] =
          (ks == 0 || 2 * ks == nn) ? T(0) : (hi ? -row[2 * ks + 1] : row[2 * ks + 1]) + T(0);
    }
  };
  // Each row of a pair that is not joint: zeros, or merge, xf() (rout from zin), real parts out.
  auto rows_alone = [&](int64_t p, const PairWay<T>& w, T* zin, const T* rout, auto&& xf) {
    for (int i = 0; i < (2 * p + 1 < rows ? 2 : 1); ++i) {
      const int64_t r = 2 * p + i;
      T* yr = row_out(r);
      if ((i == 0 ? w.a : w.b) == RowKind::Zero) {
        std::fill(yr, yr + nn, T(0));
        continue;
      }
      merge_alone(r, zin);
      xf();
      for (size_t k = 0; k < nn; ++k) yr[k] = rout[2 * k];
    }
  };

  const T invn = static_cast<T>(1.0 / n);
  // Paired on the row engine: the last pass writes the two real rows, and on rows of 1024 and
  // more the first pass reads the merged spectrum straight from the two half spectra (shorter
  // rows, whose first pass has a larger share of scalar columns, timed faster merging first).
  // Merged rows go to the scratch row the first pass reads (it writes the other).
  if (pair_row_path(n)) {
    const RowPlan<T>& pl = row_plan<T>(n, true);
    const size_t rs = row_span(n);
    for_items<T>(pairs, std::max(1, 16384 / n), 2 * rs, [&](int64_t p, T* s0) {
      T* s1 = s0 + rs;
      const PairWay<T> w = way(p);
      if (!w.joint) {
        rows_alone(p, w, s0, s0, [&] { row_c2c<T>(s0, s0, n, pl, true, invn, s0, s1); });
        return;
      }
      T* ya = row_out(2 * p);
      if (n >= 1024) {
        const T* xa = row_in(2 * p);
        row_c2c_io<T>(MergeIn<T>{xa, xa + 2 * nb, nn, w.sb}, PairOut<T>{ya, ya + nn}, n, pl, true,
                      invn, s0, s1);
      } else {
        merge_pair<T>(row_in(2 * p), row_in(2 * p + 1), s0, nn, w.sb);
        row_c2c_io<T>(RowIn<T>{s0}, PairOut<T>{ya, ya + nn}, n, pl, true, invn, s0, s1);
      }
      scale_values(ya + nn, nn, w.ib);
    });
    return;
  }
  if (paired_rows<T>(pairs, n, true, invn, [&](int64_t p, T* zin, const T* rout, auto&& xf) {
        const PairWay<T> w = way(p);
        if (!w.joint) {
          rows_alone(p, w, zin, rout, xf);
          return;
        }
        merge_pair<T>(row_in(2 * p), row_in(2 * p + 1), zin, nn, w.sb);
        xf();
        T* ya = row_out(2 * p);
        deinterleave(rout, ya, ya + nn, nn);
        scale_values(ya + nn, nn, w.ib);
      }))
    return;

  if (n % 2 == 1) {
    const std::vector<int> sched = factorize_cpu(n);
    prepare_schedule<T>(sched, true);
    const cd* twn = twiddle_cache(n).data();
    Pool::get().run(job_count(pairs, V), [&](int t) {
      TileJob<T> tj(nn);
      T *ar = tj.ar, *ai = tj.ai;
      const int64_t pair0 = static_cast<int64_t>(t) * V;
      const int npv = static_cast<int>(std::min<int64_t>(V, pairs - pair0));
      // As in rfft, through register transposes, a chunk of bins at a time into a buffer that
      // stays in L1: bins k and n - k of every lane from the same four values of its A and B
      // rows (zeros for a missing B row, a scratch row for its results).
      constexpr size_t kChunk = 64;
      const auto [pr, pi, qr, qi] = lane_chunks<T, V>(kChunk);
      using W = typename simd::wide_of<T>::type;
      pair_tile_rounds<T>(rows, pair0, npv, row_in, row_out, kind, 2 * nb, nn, [&](TileRound<T>& tr) {
        const T* const* A = tr.a;
        const T* const* B = tr.b;
        const T* at[V];
        const T* bt[V];
        for (size_t k0 = 0; k0 < nb; k0 += kChunk) {
          const size_t c = std::min(kChunk, nb - k0);
          for (int v = 0; v < V; ++v) {
            at[v] = A[v] + 2 * k0;
            bt[v] = B[v] + 2 * k0;
          }
          tile_in_rows(at, c, pr, pi);
          tile_in_rows(bt, c, qr, qi);
          if (tr.scaled) {
            scale_lanes(qr, c, tr.sb);
            scale_lanes(qi, c, tr.sb);
          }
          size_t j = 0;
          if (k0 == 0) {  // bin 0 keeps only its real parts
            const W z = W::bcast(T(0));
            (W::load(pr) - z).store(ar);
            (z + W::load(qr)).store(ai);
            j = 1;
          }
          for (; j < c; ++j) {
            const size_t k = k0 + j;
            const W are = W::load(pr + j * V), aim = W::load(pi + j * V);
            const W bre = W::load(qr + j * V), bim = W::load(qi + j * V);
            (are - bim).store(ar + k * V);
            (aim + bre).store(ai + k * V);
            (are + bim).store(ar + (nn - k) * V);
            (bre - aim).store(ai + (nn - k) * V);
          }
        }
        const auto [rr, ri] = tj.fft(n, sched, twn, true);
        // The result is the job's own tile.
        if (tr.scaled) scale_lanes(const_cast<T*>(ri), nn, tr.ib);
        lanes_out(rr, tr.oa, tr.nv, nn, invn);
        lanes_out(ri, tr.ob, tr.nv, nn, invn);
      });
    });
    return;
  }

  // Even tile: forward half-length transform of the conjugated merged spectrum.
  const int m = n / 2;
  const size_t mm = static_cast<size_t>(m);
  int n1, n2;
  if (large_row_split(m, n1, n2)) {
    const SplitTw<T>& st = split_tw<T>(n);
    const T inv = static_cast<T>(1.0 / m);
    for_large_rows<T>(rows, 2 * mm, [&](int64_t r, std::complex<T>* buf) {
      irfft_merge_pooled<T>(X + r * nb, reinterpret_cast<T*>(buf), m, st);
      large_row_c2c<T>(buf, reinterpret_cast<std::complex<T>*>(y + r * nn), n1, n2, true, inv,
                       buf + mm);
    });
    return;
  }
  const std::vector<int> sched = factorize_cpu(m);
  prepare_schedule<T>(sched, false);
  const cd* twm = twiddle_cache(m).data();
  const cd* twn = twiddle_cache(n).data();
  const T inv = static_cast<T>(1.0 / m);
  Pool::get().run(job_count(rows, V), [&](int t) {
    TileJob<T> tj(mm);
    T *ar = tj.ar, *ai = tj.ai;
    const int64_t row0 = static_cast<int64_t>(t) * V;
    const int nv = static_cast<int>(std::min<int64_t>(V, rows - row0));
    const T h = T(0.5);
    for (int v = 0; v < V; ++v) {
      const T* Xr = Xs + 2 * (row0 + std::min(v, nv - 1)) * nb;
      ar[v] = h * (Xr[0] + Xr[2 * mm]);
      ai[v] = -h * (Xr[0] - Xr[2 * mm]);
      for (size_t k = 1; k < mm; ++k) {
        const T pr = Xr[2 * k], pi = Xr[2 * k + 1], qr = Xr[2 * (mm - k)], qi = Xr[2 * (mm - k) + 1];
        const T c = static_cast<T>(twn[k].real()), s = static_cast<T>(-twn[k].imag());
        const T hh = h * (pr - qr), g = h * (pi + qi);
        ar[k * V + v] = h * (pr + qr) - g * c - hh * s;
        ai[k * V + v] = -(h * (pi - qi) + hh * c - g * s);
      }
    }
    const auto [rr, ri] = tj.fft(m, sched, twm, false);
    for (int v = 0; v < nv; ++v) {
      T* yo = y + (row0 + v) * static_cast<int64_t>(nn);
      for (size_t j = 0; j < mm; ++j) {
        yo[2 * j] = rr[j * V + v] * inv;
        yo[2 * j + 1] = -ri[j * V + v] * inv;
      }
    }
  });
}

template void rfft<float>(const float*, std::complex<float>*, int64_t, int);
template void rfft<double>(const double*, std::complex<double>*, int64_t, int);
template void irfft<float>(const std::complex<float>*, float*, int64_t, int);
template void irfft<double>(const std::complex<double>*, double*, int64_t, int);
template void rfft_split<float>(const float*, std::complex<float>*, int, const cd*,
                                const SplitTw<float>&);
template void rfft_split<double>(const double*, std::complex<double>*, int, const cd*,
                                 const SplitTw<double>&);
template void irfft_merge<float>(const std::complex<float>*, float*, int, const SplitTw<float>&,
                                 float);
template void irfft_merge<double>(const std::complex<double>*, double*, int,
                                  const SplitTw<double>&, double);
template void irfft_rows<float>(const std::complex<float>*, std::ptrdiff_t, float, float*,
                                std::ptrdiff_t, int64_t, int);
template void irfft_rows<double>(const std::complex<double>*, std::ptrdiff_t, double, double*,
                                 std::ptrdiff_t, int64_t, int);

}  // namespace tavrin::cpu_engine
