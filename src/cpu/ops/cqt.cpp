#include "cpu/ops/cqt.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/host_pool.h"
#include "core/sizes.h"
#include "core/threadpool.h"
#include "cpu/fft/c2c.h"
#include "cpu/ops/adjoint.h"
#include "cpu/ops/range_guard.h"
#include "cpu/ops/stft.h"
#include "dsp/simd.h"

namespace tavrin::cpu {
namespace {

// Outputs per piece of the decimation loops: a block of the row and its deinterleaved
// samples stay in L1.
constexpr int64_t kBlock = 2048;
// Odd taps on each side of the centre: h[u] = taps[2u + 1] (u = 0 .. 31) reads odd sample
// 2(j + u - 16) + 1 for output j.
constexpr int kSide = 16;
// Deepest pyramid level an octave may read.
constexpr int kMaxLevel = 63;

template <class T>
void odd_taps(const std::vector<T>& taps, T* h) {
  for (int u = 0; u < 2 * kSide; ++u) h[u] = taps[2 * u + 1];
}

// out[j] = c * first[j] (0 without `first`) + sum over u < 32 of h[u] * src[j + u], the terms
// added in increasing u; vector and scalar lanes round alike, so a value does not depend on
// where it falls in the block.
template <class T>
void fir_block(const T* first, T c, const T* src, const T* h, int64_t count, T* out) {
  using V = typename simd::wide_of<T>::type;
  constexpr int64_t W = 64 / sizeof(T);
  auto start = [&](int64_t at) {
    return first ? V::bcast(c) * V::load(first + at) : V::bcast(T(0));
  };
  int64_t j = 0;
  // Four vectors at a time: independent chains hide the latency of the multiply-adds.
  for (; j + 4 * W <= count; j += 4 * W) {
    V a0 = start(j), a1 = start(j + W), a2 = start(j + 2 * W), a3 = start(j + 3 * W);
    for (int u = 0; u < 2 * kSide; ++u) {
      const V hu = V::bcast(h[u]);
      const T* s = src + j + u;
      a0 = V::fma(hu, V::load(s), a0);
      a1 = V::fma(hu, V::load(s + W), a1);
      a2 = V::fma(hu, V::load(s + 2 * W), a2);
      a3 = V::fma(hu, V::load(s + 3 * W), a3);
    }
    a0.store(out + j);
    a1.store(out + j + W);
    a2.store(out + j + 2 * W);
    a3.store(out + j + 3 * W);
  }
  for (; j + W <= count; j += W) {
    V acc = start(j);
    for (int u = 0; u < 2 * kSide; ++u) acc = V::fma(V::bcast(h[u]), V::load(src + j + u), acc);
    acc.store(out + j);
  }
  for (; j < count; ++j) {
    T acc = first ? c * first[j] : T(0);
    for (int u = 0; u < 2 * kSide; ++u) acc = std::fma(h[u], src[j + u], acc);
    out[j] = acc;
  }
}

std::vector<int64_t> level_lengths(int64_t L, int n_levels) {
  std::vector<int64_t> lens(static_cast<size_t>(n_levels));
  for (int l = 0; l < n_levels; ++l) lens[l] = l == 0 ? L : (lens[l - 1] + 1) / 2;
  return lens;
}

std::string octave_name(size_t i) { return "octaves[" + std::to_string(i) + "]"; }

// Level 0 is the input itself; levels 1 .. top (the highest level an octave reads) are built
// by successive decimation.
template <class T>
struct Pyramid {
  const T* x;
  std::vector<int64_t> lens;
  std::vector<HostBufT<T>> levels;  // cached blocks: no page faults on repeated calls
  const T* level(int l) const { return l == 0 ? x : levels[l].data(); }
};

template <class T>
Pyramid<T> build_pyramid(const T* x, int64_t B, int64_t L, int top,
                         const std::vector<T>& taps) {
  Pyramid<T> p{x, level_lengths(L, top + 1), {}};
  p.levels.resize(static_cast<size_t>(top + 1));
  for (int l = 1; l <= top; ++l) {
    p.levels[l] = HostBufT<T>(static_cast<size_t>(B * p.lens[l]));
    hb_decimate(p.level(l - 1), B, p.lens[l - 1], taps, p.levels[l].data());
  }
  return p;
}

template <class T>
std::vector<T> taps_of(const double* taps64) {
  return std::vector<T>(taps64, taps64 + 65);
}

// The octave computing each row: the last one listed that covers it (its values stand).
std::vector<int> row_owners(const std::vector<CqtOctaveHost>& octs, int n_bins) {
  std::vector<int> owner(static_cast<size_t>(n_bins), -1);
  for (size_t i = 0; i < octs.size(); ++i)
    for (int k = 0; k < octs[i].rows; ++k) owner[octs[i].row_lo + k] = static_cast<int>(i);
  return owner;
}

// The rows of one octave's kernel that the octave owns, converted to T, in two layouts: each
// row cut to the span of its non-zero values (for the transpose of the adjoint), and blocks
// of W rows side by side, bin by bin over the union of their spans (for the product, one
// vector lane per row).
template <class T>
struct Kernel {
  static constexpr int W = 64 / sizeof(T);
  int half = 0;
  std::vector<int> rows;  // owned kernel rows, ascending
  std::vector<int> start, len;
  std::vector<size_t> off;
  std::vector<T> re, im;
  std::vector<int> blo, bhi;  // bins [blo, bhi) of each block of rows
  std::vector<size_t> boff;   // block g's values start at boff[g], W per bin
  std::vector<T> bre, bim;
};

template <class T>
Kernel<T> owned_kernel(const CqtOctaveHost& o, int index, const std::vector<int>& owner) {
  Kernel<T> k;
  constexpr int W = Kernel<T>::W;
  k.half = o.n_fft / 2 + 1;
  for (int r = 0; r < o.rows; ++r) {
    if (owner[o.row_lo + r] != index) continue;
    const double* wr = o.re + static_cast<size_t>(r) * k.half;
    const double* wi = o.im + static_cast<size_t>(r) * k.half;
    int lo = k.half, hi = -1;
    for (int q = 0; q < k.half; ++q)
      if (wr[q] != 0.0 || wi[q] != 0.0) {
        lo = std::min(lo, q);
        hi = q;
      }
    if (hi < lo) {  // an all-zero row
      lo = 0;
      hi = -1;
    }
    k.rows.push_back(r);
    k.start.push_back(lo);
    k.len.push_back(hi - lo + 1);
    k.off.push_back(k.re.size());
    k.re.insert(k.re.end(), wr + lo, wr + hi + 1);
    k.im.insert(k.im.end(), wi + lo, wi + hi + 1);
  }
  const int n = static_cast<int>(k.rows.size());
  for (int g = 0; g < n; g += W) {
    const int g1 = std::min(n, g + W);
    int lo = k.half, hi = 0;
    for (int j = g; j < g1; ++j)
      if (k.len[j] > 0) {
        lo = std::min(lo, k.start[j]);
        hi = std::max(hi, k.start[j] + k.len[j]);
      }
    lo = std::min(lo, hi);
    k.blo.push_back(lo);
    k.bhi.push_back(hi);
    k.boff.push_back(k.bre.size());
    k.bre.resize(k.bre.size() + static_cast<size_t>(hi - lo) * W, T(0));
    k.bim.resize(k.bim.size() + static_cast<size_t>(hi - lo) * W, T(0));
    T* br = k.bre.data() + k.boff.back();
    T* bi = k.bim.data() + k.boff.back();
    for (int j = g; j < g1; ++j)
      for (int q = 0; q < k.len[j]; ++q) {
        const size_t at = static_cast<size_t>(k.start[j] + q - lo) * W + (j - g);
        br[at] = k.re[k.off[j] + q];
        bi[at] = k.im[k.off[j] + q];
      }
  }
  return k;
}

// v[j] = sum over bins q of (re + i im)[row j][q] * X[q] for every owned row j: one vector
// lane per row, the four real products in separate accumulators, bins in increasing order.
template <class T>
inline void kernel_product(const Kernel<T>& K, const cpx<T>* X, cpx<T>* v) {
  using V = typename simd::wide_of<T>::type;
  constexpr int W = Kernel<T>::W;
  const int n = static_cast<int>(K.rows.size());
  for (size_t g = 0; g < K.blo.size(); ++g) {
    const T* br = K.bre.data() + K.boff[g];
    const T* bi = K.bim.data() + K.boff[g];
    V rr = V::bcast(T(0)), ii = rr, ri = rr, ir = rr;
    for (int q = K.blo[g]; q < K.bhi[g]; ++q, br += W, bi += W) {
      const V xr = V::bcast(X[q].real()), xi = V::bcast(X[q].imag());
      const V wr = V::load(br), wi = V::load(bi);
      rr = V::fma(wr, xr, rr);
      ii = V::fma(wi, xi, ii);
      ri = V::fma(wr, xi, ri);
      ir = V::fma(wi, xr, ir);
    }
    alignas(64) T re[W], im[W];
    (rr - ii).store(re);
    (ri + ir).store(im);
    const int j0 = static_cast<int>(g) * W;
    for (int j = j0; j < std::min(n, j0 + W); ++j) v[j] = {re[j - j0], im[j - j0]};
  }
}

// An octave that owns rows, with its kernel and its rectangular window.
template <class T>
struct Octave {
  const CqtOctaveHost* o;
  Kernel<T> K;
  std::vector<T> boxcar;
};

template <class T>
std::vector<Octave<T>> active_octaves(const std::vector<CqtOctaveHost>& octs,
                                      const std::vector<int>& owner) {
  std::vector<Octave<T>> active;
  for (size_t i = 0; i < octs.size(); ++i) {
    Kernel<T> K = owned_kernel<T>(octs[i], static_cast<int>(i), owner);
    if (K.rows.empty()) continue;
    active.push_back({&octs[i], std::move(K), std::vector<T>(octs[i].n_fft, T(1))});
  }
  return active;
}

// Calls fn(item, b) for every item < n_items and batch row b < B. With a pair for every thread
// of the pool they share one parallel region (each call then runs its frames inline);
// otherwise they run one after another, each splitting its own frames over the pool. Every
// call frames one row, so the results do not depend on which way they ran. The region hands
// each thread a run of consecutive pairs, so the items vary fastest, every row starting at
// another item: a low level's rows are long and cost more than a high level's, and all of
// them on a few threads, or on all threads at once, would leave threads waiting.
template <class Fn>
void for_each_octave_row(int64_t n_items, int64_t B, const Fn& fn) {
  const int64_t total = n_items * B;
  auto call = [&](int64_t q) {
    const int64_t b = q / n_items;
    fn((q + b) % n_items, b);
  };
  if (total >= max_parallelism()) {
    parallel_for(total, 1, [&](int64_t begin, int64_t end) {
      for (int64_t q = begin; q < end; ++q) call(q);
    });
    return;
  }
  for (int64_t q = 0; q < total; ++q) call(q);
}

template <class T>
inline T db_of(T p, T eps) {
  return T(10) * std::log10(p + eps);
}

// Highest level whose octaves own a row: levels above it are never read.
int top_level(const std::vector<CqtOctaveHost>& octs, const std::vector<int>& owner) {
  int top = 0;
  for (int r : owner)
    if (r >= 0) top = std::max(top, octs[r].level);
  return top;
}

// Rows of the result that no octave covers are zero.
template <class E>
void clear_uncovered(E* out, int64_t B, int n_bins, int64_t nf, const std::vector<int>& owner) {
  for (int64_t b = 0; b < B; ++b)
    for (int r = 0; r < n_bins; ++r)
      if (owner[r] < 0) std::fill_n(out + (b * n_bins + r) * nf, nf, E(0));
}

}  // namespace

template <class T>
void hb_decimate(const T* x, int64_t rows, int64_t n, const std::vector<T>& taps, T* out) {
  const int64_t on = (n + 1) / 2;
  if (rows <= 0 || on <= 0) return;
  const int64_t blocks = (on + kBlock - 1) / kBlock;
  T h[2 * kSide];
  odd_taps(taps, h);
  const T c = taps[32];
  parallel_for(rows * blocks, 1, [&](int64_t begin, int64_t end) {
    std::vector<T> xe(kBlock), xo(kBlock + 2 * kSide);
    for (int64_t q = begin; q < end; ++q) {
      const int64_t r = q / blocks, j0 = (q % blocks) * kBlock, j1 = std::min(on, j0 + kBlock);
      const T* xr = x + r * n;
      for (int64_t j = j0; j < j1; ++j) xe[j - j0] = xr[2 * j];
      // xo[m - j0 + 16] = x[2m + 1] for m in [j0 - 16, j1 + 16), zero outside the row.
      const int64_t m_lo = std::max<int64_t>(j0 - kSide, 0);
      const int64_t m_hi = std::min<int64_t>(j1 + kSide, n / 2);
      T* xw = xo.data() + kSide - j0;
      std::fill(xo.begin(), xo.end(), T(0));
      for (int64_t m = m_lo; m < m_hi; ++m) xw[m] = xr[2 * m + 1];
      fir_block(xe.data(), c, xo.data(), h, j1 - j0, out + r * on + j0);
    }
  });
}

template <class T>
void hb_decimate_adj(const T* gout, int64_t rows, int64_t n, const std::vector<T>& taps,
                     T* gin, bool accumulate) {
  const int64_t on = (n + 1) / 2, n_odd = n / 2;
  if (rows <= 0 || on <= 0) return;
  const int64_t blocks = (on + kBlock - 1) / kBlock;
  T h[2 * kSide], hr[2 * kSide];
  odd_taps(taps, h);
  for (int u = 0; u < 2 * kSide; ++u) hr[u] = h[2 * kSide - 1 - u];
  const T c = taps[32];
  using V = typename simd::wide_of<T>::type;
  constexpr int64_t W = 64 / sizeof(T);
  parallel_for(rows * blocks, 1, [&](int64_t begin, int64_t end) {
    std::vector<T> go(kBlock + 2 * kSide), acc(kBlock);
    for (int64_t q = begin; q < end; ++q) {
      const int64_t r = q / blocks, j0 = (q % blocks) * kBlock, j1 = std::min(on, j0 + kBlock);
      const T* g = gout + r * on;
      T* gi = gin + r * n;
      // Odd sample 2m + 1 receives tap 2u + 1 of output m + 16 - u, so with the taps reversed
      // it is a correlation over go[k - j0 + 15] = gout[k], k in [j0 - 15, j1 + 16).
      const int64_t k_lo = std::max<int64_t>(j0 - kSide + 1, 0);
      const int64_t k_hi = std::min<int64_t>(j1 + kSide, on);
      std::fill(go.begin(), go.end(), T(0));
      std::copy(g + k_lo, g + k_hi, go.data() + (k_lo - j0 + kSide - 1));
      const int64_t m1 = std::min(j1, n_odd);
      fir_block<T>(nullptr, T(0), go.data(), hr, m1 - j0, acc.data());
      // Even samples c*g[j] (added with one rounding), odd ones acc, a vector of each
      // interleaved at a time; the scalar loop below rounds alike and ends the block.
      int64_t j = j0;
      for (; j + W <= m1; j += W) {
        T* d = gi + 2 * j;
        const V gj = V::load(g + j), aj = V::load(acc.data() + (j - j0));
        V lo, hi;
        if (accumulate) {
          V d_even, d_odd;  // the even and odd samples of d, as zip's inverse
          simd::unzip(V::load(d), V::load(d + W), d_even, d_odd);
          simd::zip(V::fma(V::bcast(c), gj, d_even), d_odd + aj, lo, hi);
        } else {
          simd::zip(V::bcast(c) * gj, aj, lo, hi);
        }
        lo.store(d);
        hi.store(d + W);
      }
      if (accumulate) {
        for (; j < m1; ++j) {
          gi[2 * j] = std::fma(c, g[j], gi[2 * j]);
          gi[2 * j + 1] += acc[j - j0];
        }
        if (m1 < j1) gi[2 * m1] = std::fma(c, g[m1], gi[2 * m1]);
      } else {
        for (; j < m1; ++j) {
          gi[2 * j] = c * g[j];
          gi[2 * j + 1] = acc[j - j0];
        }
        if (m1 < j1) gi[2 * m1] = c * g[m1];  // an odd n ends on an even sample
      }
    }
  });
}

void check_cqt_plan(int64_t L, int n_levels, const std::vector<CqtOctaveHost>& octs, int n_bins,
                    int64_t nf, bool forward) {
  auto fail = [](const std::string& s) { throw std::invalid_argument(s); };
  auto str = [](int64_t v) { return std::to_string(v); };
  if (n_levels < 1) fail("n_levels must be at least 1, got " + str(n_levels));
  if (n_bins < 0) fail("n_bins must be non-negative, got " + str(n_bins));
  if (nf < 0) fail("frames must be non-negative, got " + str(nf));
  if (L < 0) fail("signal length must be non-negative, got " + str(L));
  const std::vector<int64_t> lens = level_lengths(L, std::min(n_levels, kMaxLevel + 1));
  for (size_t i = 0; i < octs.size(); ++i) {
    const CqtOctaveHost& o = octs[i];
    const std::string name = octave_name(i);
    if (o.level < 0 || o.level >= n_levels)
      fail(name + ": level " + str(o.level) + " is outside [0, n_levels) = [0, " + str(n_levels) +
           ")");
    // 63 halvings leave one sample of any signal; a deeper level would only cost memory.
    if (o.level > kMaxLevel)
      fail(name + ": level " + str(o.level) + " is deeper than " + str(kMaxLevel) +
           " halvings of the signal");
    if (o.hop < 1) fail(name + ": hop must be at least 1, got " + str(o.hop));
    if (o.n_fft < 1) fail(name + ": n_fft must be at least 1, got " + str(o.n_fft));
    if (o.row_lo < 0 || o.rows < 0 || int64_t(o.row_lo) + o.rows > n_bins)
      fail(name + ": rows [" + str(o.row_lo) + ", " + str(int64_t(o.row_lo) + o.rows) +
           ") are outside [0, n_bins) = [0, " + str(n_bins) + ")");
    const int64_t slen = lens[o.level];
    const int64_t plen = slen + 2 * (o.n_fft / 2);
    if (forward && plen < o.n_fft)
      fail("input of " + str(plen) + " samples is shorter than n_fft with center=False");
    const int64_t nfl = cqt_octave_frames(o, slen);
    if (nf > nfl)
      fail("frames = " + str(nf) + " exceeds the " + str(nfl) + " frames of " + name +
           " (level " + str(o.level) + ", hop " + str(o.hop) + ", n_fft " + str(o.n_fft) + ")");
    if (o.rows > 0) cpu_engine::check_length(o.n_fft);
  }
}

namespace {

template <class T>
void cqt_forward_plain(const T* x, int64_t B, int64_t L, int n_levels,
                       const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                       int64_t nf, Output mode, double eps, void* out_,
                       const RangeGuard<T>* scaled = nullptr, HotSamples<T>* lost = nullptr) {
  check_cqt_plan(L, n_levels, octs, n_bins, nf, true);
  // An empty result returns at once: the row table below is only built when the result has
  // at least as many elements as it has entries.
  if (B <= 0 || nf <= 0 || n_bins <= 0) return;
  const std::vector<int> owner = row_owners(octs, n_bins);
  if (mode == Output::Complex)
    clear_uncovered(static_cast<cpx<T>*>(out_), B, n_bins, nf, owner);
  else
    clear_uncovered(static_cast<T*>(out_), B, n_bins, nf, owner);
  const std::vector<T> taps = taps_of<T>(taps64);
  const Pyramid<T> pyr = build_pyramid(x, B, L, top_level(octs, owner), taps);
  const std::vector<Octave<T>> active = active_octaves<T>(octs, owner);
  const T epsT = static_cast<T>(eps);
  for_each_octave_row(static_cast<int64_t>(active.size()), B, [&](int64_t a, int64_t b) {
    const Octave<T>& oc = active[a];
    const CqtOctaveHost& o = *oc.o;
    const Kernel<T>& K = oc.K;
    const int64_t slen = pyr.lens[o.level];
    auto make_emit = [&] {
      return [&, v = std::vector<cpx<T>>(K.rows.size())](int64_t t, const cpx<T>* X) mutable {
        kernel_product(K, X, v.data());
        auto at = [&](size_t k) { return (b * n_bins + o.row_lo + K.rows[k]) * nf + t; };
        if (mode == Output::DB) {
          T* out = static_cast<T*>(out_);
          if (const int e = scaled ? scaled->shift(b) : 0) {  // dB values at the true level
            for (size_t k = 0; k < K.rows.size(); ++k)
              db_of_scaled(&v[k], 1, e, epsT, &out[at(k)]);
            return;
          }
          bool off = false;
          for (size_t k = 0; k < K.rows.size(); ++k) {
            const T p = power_of(v[k]);
            out[at(k)] = db_of(p, epsT);
            off |= db_power_off(p, epsT);
          }
          if (off)  // values whose power left the range, formed again
            for (size_t k = 0; k < K.rows.size(); ++k)
              if (db_power_off(power_of(v[k]), epsT)) {
                out[at(k)] = wide_db_of(v[k], epsT);
                note_lost_db(lost, &out[at(k)], 1);
              }
          return;
        }
        for (size_t k = 0; k < K.rows.size(); ++k) {
          const int64_t idx = at(k);
          if (mode == Output::Complex) {
            static_cast<cpx<T>*>(out_)[idx] = v[k];
            continue;
          }
          T* out = static_cast<T*>(out_);
          if (mode == Output::Magnitude) {
            out[idx] = magnitude_of(v[k]);
            continue;
          }
          out[idx] = power_of(v[k]);
        }
      };
    };
    // Centred frames with zero padding are the frames of the level padded by n_fft/2 zeros.
    for_each_frame_spectrum<T>(pyr.level(o.level) + b * slen, 1, slen, nf, oc.boxcar, o.n_fft,
                               o.hop, true, PadMode::Constant, make_emit);
  });
}

template <class T>
void cqt_adjoint_plain(const T* x, const void* g_, int64_t B, int64_t L, int n_levels,
                       const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                       int64_t nf, Output mode, double eps, T* gx,
                       const RangeGuard<T>* scaled = nullptr) {
  check_cqt_plan(L, n_levels, octs, n_bins, nf, false);
  if (B <= 0 || L <= 0) return;
  // Without frames or rows nothing reaches gx; otherwise g holds at least n_bins values, so
  // the row table costs no more than reading g.
  if (nf <= 0 || n_bins <= 0) {
    std::fill(gx, gx + B * L, T(0));
    return;
  }
  const std::vector<int> owner = row_owners(octs, n_bins);
  if (std::none_of(owner.begin(), owner.end(), [](int r) { return r >= 0; })) {
    std::fill(gx, gx + B * L, T(0));
    return;
  }
  const int top = top_level(octs, owner);
  const std::vector<T> taps = taps_of<T>(taps64);
  const Pyramid<T> pyr = build_pyramid(x, B, L, top, taps);
  const std::vector<Octave<T>> active = active_octaves<T>(octs, owner);
  const T epsT = static_cast<T>(eps);
  const bool cplx = mode == Output::Complex;
  std::vector<HostBufT<T>> glev(static_cast<size_t>(top + 1));
  for (int l = 1; l <= top; ++l) glev[l] = HostBufT<T>(static_cast<size_t>(B * pyr.lens[l]));
  auto level_grad = [&](int l) { return l == 0 ? gx : glev[l].data(); };
  // The levels that carry octaves, and whether each does.
  std::vector<int> levels;
  std::vector<char> has(static_cast<size_t>(top + 1), 0);
  for (const Octave<T>& oc : active)
    if (!has[oc.o->level]) {
      has[oc.o->level] = 1;
      levels.push_back(oc.o->level);
    }
  // A level's own octaves on row b (the first octave written straight into its gradient,
  // later ones added).
  auto level_octaves = [&](int l, int64_t b) {
    const int64_t slen = pyr.lens[l];
    T* gl = level_grad(l) + b * slen;
    bool written = false;
    HostBufT<T> more;
    // A dB row used scaled by 2^-e: its chain with eps at that level, the gradient times 2^e.
    const int e = scaled && mode == Output::DB ? scaled->shift(b) : 0;
    const wide_t<T> eps_scaled = std::ldexp(wide_t<T>(epsT), -2 * e);
    for (const Octave<T>& oc : active) {
      if (oc.o->level != l) continue;
      const CqtOctaveHost& o = *oc.o;
      const Kernel<T>& K = oc.K;
      const int half = K.half;
      auto make_emit = [&] {
        return [&, v = std::vector<cpx<T>>(K.rows.size())](int64_t t, const cpx<T>* X, T* gre,
                                                           T* gim) mutable {
          std::fill(gre, gre + half, T(0));
          std::fill(gim, gim + half, T(0));
          if (!cplx) kernel_product(K, X, v.data());
          for (size_t k = 0; k < K.rows.size(); ++k) {
            const T* wr = K.re.data() + K.off[k];
            const T* wi = K.im.data() + K.off[k];
            const int s = K.start[k], len = K.len[k];
            const int64_t idx = (b * n_bins + o.row_lo + K.rows[k]) * nf + t;
            const T* gs = static_cast<const T*>(g_);
            const cpx<T> gv = cplx ? static_cast<const cpx<T>*>(g_)[idx]
                              : e  ? db_chain_wide<T>(gs[idx], v[k], eps_scaled)
                                   : mode_chain<T>(mode, gs[idx], v[k], epsT);
            const T gr = gv.real(), gg = gv.imag();
            if (gr == T(0) && gg == T(0)) continue;
            // conj(kernel) applied to the row gradient
            T* ore = gre + s;
            T* oim = gim + s;
            for (int q = 0; q < len; ++q) {
              ore[q] = std::fma(wr[q], gr, std::fma(wi[q], gg, ore[q]));
              oim[q] = std::fma(wr[q], gg, std::fma(-wi[q], gr, oim[q]));
            }
          }
        };
      };
      if (written && !more.data()) more = HostBufT<T>(static_cast<size_t>(slen));
      T* dst = written ? more.data() : gl;
      stft_adjoint_frames<T>(pyr.level(l) + b * slen, 1, nf, oc.boxcar, o.n_fft, o.hop, true,
                             PadMode::Constant, slen, !cplx, dst, make_emit);
      if (written)
        for (int64_t q = 0; q < slen; ++q) gl[q] += dst[q];
      written = true;
    }
  };
  // The gradient carried down through the decimation, added to the level's own octaves: rows
  // [b0, b0 + rows) of level l from level l + 1.
  auto carry_down = [&](int l, int64_t b0, int64_t rows) {
    hb_decimate_adj(glev[l + 1].data() + b0 * pyr.lens[l + 1], rows, pyr.lens[l], taps,
                    level_grad(l) + b0 * pyr.lens[l], has[l] != 0);
  };
  // Rows are independent. With about as many rows for every thread, each thread takes whole
  // rows, all their levels from the top down, so a row's levels are still in cache when the
  // decimation adjoint reads them, and no thread waits for another between levels.
  const int64_t threads = max_parallelism();
  if (B >= threads && 4 * ((B + threads - 1) / threads) * threads <= 5 * B) {
    parallel_for(B, 1, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b)
        for (int l = top; l >= 0; --l) {
          if (has[l]) level_octaves(l, b);
          if (l < top) carry_down(l, b, 1);
        }
    });
    return;
  }
  // Otherwise first every level's octaves, pairs of level and row split over the pool ...
  for_each_octave_row(static_cast<int64_t>(levels.size()), B,
                      [&](int64_t li, int64_t b) { level_octaves(levels[li], b); });
  // ... then, from the top down, the decimation adjoint of all rows at a time.
  for (int l = top - 1; l >= 0; --l) carry_down(l, 0, B);
}

// How much an octave's transform can grow the signal's samples (the half-band filter's gain
// at most 2 on the way down the pyramid); 4 n_fft more for the gradient of a squared value.
double cqt_gain(const std::vector<CqtOctaveHost>& octs, bool squared) {
  int n_fft = 1;
  for (const CqtOctaveHost& o : octs) n_fft = std::max(n_fft, o.n_fft);
  return 4.0 * n_fft * (squared ? 4.0 * n_fft : 1.0);
}

}  // namespace

// Rows whose frames' sums would overflow (the plain form then gives inf or NaN where the
// result fits) are computed scaled down by a power of two and their results scaled back.
template <class T>
void cqt_forward(const T* x, int64_t B, int64_t L, int n_levels,
                 const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                 int64_t nf, Output mode, double eps, void* out_) {
  if (L <= 0)
    return cqt_forward_plain(x, B, L, n_levels, octs, taps64, n_bins, nf, mode, eps, out_);
  if (mode == Output::DB) {
    // Frames note a dB value that stayed out of range (their bins did); only then are the
    // rows whose sums may overflow run scaled, their dB values formed at the true level.
    HotSamples<T> lost{T(0)};
    cqt_forward_plain<T>(x, B, L, n_levels, octs, taps64, n_bins, nf, mode, eps, out_, nullptr,
                         &lost);
    if (!lost.found.load()) return;
    const RangeGuard<T> g(x, B, L, cqt_gain(octs, false));
    if (g.scaled())
      cqt_forward_plain(g.rows(), B, L, n_levels, octs, taps64, n_bins, nf, mode, eps, out_, &g);
    return;
  }
  const RangeGuard<T> g(x, B, L, cqt_gain(octs, false));
  cqt_forward_plain(g.rows(), B, L, n_levels, octs, taps64, n_bins, nf, mode, eps, out_);
  const int64_t count = static_cast<int64_t>(n_bins) * nf;
  if (mode == Output::Complex)
    g.restore(static_cast<cpx<T>*>(out_), count, 1);
  else
    g.restore(static_cast<T*>(out_), count, mode == Output::Power ? 2 : 1);
}

// The same for the gradients of |C| (C/|C| does not change with the scale), |C|^2 (2C scales
// with it) and the dB form (inverse to the scale, eps taken at the row's own level); the
// complex form's, linear in its gradient, has that gradient's rows scaled.
template <class T>
void cqt_adjoint_forward(const T* x, const void* g_, int64_t B, int64_t L, int n_levels,
                         const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                         int64_t nf, Output mode, double eps, T* gx) {
  if (L <= 0)
    return cqt_adjoint_plain(x, g_, B, L, n_levels, octs, taps64, n_bins, nf, mode, eps, gx);
  if (mode == Output::Complex) {
    // Linear in g: rows of g whose sums overflow are redone scaled down (run_in_range).
    const int64_t count = 2 * static_cast<int64_t>(n_bins) * std::max<int64_t>(nf, 0);
    run_in_range(static_cast<const T*>(g_), B, count, cqt_gain(octs, true), gx, L,
                 [&](const T* g) {
                   cqt_adjoint_plain(x, g, B, L, n_levels, octs, taps64, n_bins, nf, mode, eps,
                                     gx);
                 });
    return;
  }
  const bool mag = mode == Output::Magnitude, db = mode == Output::DB;
  const RangeGuard<T> g(x, B, L, cqt_gain(octs, !mag && !db),
                        db ? db_grad_floor(cqt_gain(octs, true), static_cast<T>(eps)) : T(0));
  cqt_adjoint_plain(g.rows(), g_, B, L, n_levels, octs, taps64, n_bins, nf, mode, eps, gx,
                    db ? &g : nullptr);
  g.restore(gx, L, mag ? 0 : db ? -1 : 1);
}

namespace {

void check_classes(const int64_t* cls, int n_bins, int n_chroma) {
  if (n_chroma < 1)
    throw std::invalid_argument("n_chroma must be at least 1, got " + std::to_string(n_chroma));
  for (int r = 0; r < n_bins; ++r)
    if (cls[r] < 0 || cls[r] >= n_chroma)
      throw std::invalid_argument("classes[" + std::to_string(r) + "] = " +
                                  std::to_string(cls[r]) + " is outside [0, n_chroma) = [0, " +
                                  std::to_string(n_chroma) + ")");
}

// Frames per piece of the chroma loops: rows are walked outside, frames inside, so every
// access runs along a contiguous row of frames.
constexpr int64_t kChromaFrames = 256;

// Class sums acc (n_chroma x span, class-major) and 1/peak (peak at least 1e-30) of the
// constant-Q magnitudes `mag` (B, n_bins, nf) for pieces of frames split over the runtime
// pool: fn(b, t0, count, span, acc, rinv). Each frame adds its rows in increasing order.
template <class T, class Fn>
void for_each_chroma_block(const T* mag, int64_t B, int n_bins, int64_t nf, const int64_t* cls,
                           int n_chroma, const Fn& fn) {
  // A piece spans at most nf frames, so a short result does not size its sums for 256.
  const int64_t span = std::min(kChromaFrames, nf);
  const int64_t blocks = span > 0 ? (nf + span - 1) / span : 0;
  parallel_for(B * blocks, 1, [&](int64_t begin, int64_t end) {
    std::vector<T> acc(buffer_count<T>({n_chroma, span}, "chroma: class-sum buffer")), rinv(span);
    for (int64_t q = begin; q < end; ++q) {
      const int64_t b = q / blocks, t0 = (q % blocks) * span;
      const int64_t count = std::min(span, nf - t0);
      std::fill(acc.begin(), acc.end(), T(0));
      const T* m = mag + b * n_bins * nf + t0;
      for (int r = 0; r < n_bins; ++r) {
        T* a = acc.data() + cls[r] * span;
        const T* row = m + r * nf;
        for (int64_t k = 0; k < count; ++k) a[k] += row[k];
      }
      for (int64_t k = 0; k < count; ++k) {
        T peak = static_cast<T>(1e-30);
        for (int c = 0; c < n_chroma; ++c) {
          const T v = acc[c * span + k];
          if (!(peak >= v)) peak = v;
        }
        rinv[k] = T(1) / peak;
      }
      fn(b, t0, count, span, acc.data(), rinv.data());
    }
  });
}

template <class T>
HostBufT<T> cqt_magnitudes(const T* x, int64_t B, int64_t L, int n_levels,
                           const std::vector<CqtOctaveHost>& octs, const double* taps64,
                           int n_bins, int64_t nf) {
  HostBufT<T> mag(buffer_count<T>({B, n_bins, nf}, "chroma: magnitude buffer"));
  cqt_forward_plain<T>(x, B, L, n_levels, octs, taps64, n_bins, nf, Output::Magnitude, 0.0,
                       mag.data());
  return mag;
}

}  // namespace

template <class T>
void chroma_forward(const T* x, int64_t B, int64_t L, int n_levels,
                    const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                    int64_t nf, const int64_t* cls, int n_chroma, T* out) {
  check_classes(cls, n_bins, n_chroma);
  check_cqt_plan(L, n_levels, octs, n_bins, nf, true);  // before the magnitudes are sized
  // The classes' ratios do not change with a row's scale: rows out of range go scaled down.
  const RangeGuard<T> guard(x, B, L, cqt_gain(octs, false));
  x = guard.rows();
  const HostBufT<T> mag = cqt_magnitudes(x, B, L, n_levels, octs, taps64, n_bins, nf);
  for_each_chroma_block<T>(
      mag.data(), B, n_bins, nf, cls, n_chroma,
      [&](int64_t b, int64_t t0, int64_t count, int64_t span, const T* acc, const T* rinv) {
        for (int c = 0; c < n_chroma; ++c) {
          T* o = out + (b * n_chroma + c) * nf + t0;
          const T* a = acc + c * span;
          for (int64_t k = 0; k < count; ++k) o[k] = rinv[k] * a[k];
        }
      });
}

template <class T>
void chroma_backward(const T* g, const T* x, int64_t B, int64_t L, int n_levels,
                     const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                     int64_t nf, const int64_t* cls, int n_chroma, T* gx) {
  check_classes(cls, n_bins, n_chroma);
  check_cqt_plan(L, n_levels, octs, n_bins, nf, false);
  // Rows out of range go scaled down: the magnitudes' gradient does not change with the
  // scale, and the peak's inverse scales back with the gradient.
  const RangeGuard<T> guard(x, B, L, cqt_gain(octs, false));
  x = guard.rows();
  const HostBufT<T> mag = cqt_magnitudes(x, B, L, n_levels, octs, taps64, n_bins, nf);
  HostBufT<T> gmag(buffer_count<T>({B, n_bins, nf}, "chroma: magnitude gradient buffer"));
  T* gm = gmag.data();
  // Every row receives its class's gradient divided by the frame's peak, held constant.
  for_each_chroma_block<T>(
      mag.data(), B, n_bins, nf, cls, n_chroma,
      [&](int64_t b, int64_t t0, int64_t count, int64_t, const T*, const T* rinv) {
        for (int r = 0; r < n_bins; ++r) {
          const T* gc = g + (b * n_chroma + cls[r]) * nf + t0;
          T* o = gm + (b * n_bins + r) * nf + t0;
          for (int64_t k = 0; k < count; ++k) o[k] = rinv[k] * gc[k];
        }
      });
  cqt_adjoint_plain<T>(x, gm, B, L, n_levels, octs, taps64, n_bins, nf, Output::Magnitude, 0.0,
                       gx);
  guard.restore(gx, L, -1);
}

#define TAVRIN_CQT_INSTANCES(T)                                                                  \
  template void hb_decimate<T>(const T*, int64_t, int64_t, const std::vector<T>&, T*);          \
  template void hb_decimate_adj<T>(const T*, int64_t, int64_t, const std::vector<T>&, T*, bool); \
  template void cqt_forward<T>(const T*, int64_t, int64_t, int,                                  \
                               const std::vector<CqtOctaveHost>&, const double*, int, int64_t,  \
                               Output, double, void*);                                           \
  template void cqt_adjoint_forward<T>(const T*, const void*, int64_t, int64_t, int,             \
                                       const std::vector<CqtOctaveHost>&, const double*, int,    \
                                       int64_t, Output, double, T*);                             \
  template void chroma_forward<T>(const T*, int64_t, int64_t, int,                               \
                                  const std::vector<CqtOctaveHost>&, const double*, int,         \
                                  int64_t, const int64_t*, int, T*);                             \
  template void chroma_backward<T>(const T*, const T*, int64_t, int64_t, int,                    \
                                   const std::vector<CqtOctaveHost>&, const double*, int,        \
                                   int64_t, const int64_t*, int, T*);

TAVRIN_CQT_INSTANCES(float)
TAVRIN_CQT_INSTANCES(double)

}  // namespace tavrin::cpu
