#include "cpu/fft/large_row.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "cpu/fft/pool.h"
#include "cpu/fft/real.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/fft/twiddle.h"
#include "cpu/simd.h"

namespace tavrin::cpu_engine {

bool large_row_split(int n, int& n1, int& n2) {
  if (n < kLargeRow) return false;
  const double root = std::sqrt(static_cast<double>(n));
  // Nearest to sqrt(n), preferring factor pairs the row engine takes (the faster path).
  int best = 0;
  bool best_rows = false;
  for (int d = 16; static_cast<int64_t>(d) * 16 <= n; ++d) {
    if (n % d != 0) continue;
    const bool rows = row_engine_ok(d) && row_engine_ok(n / d);
    if (best == 0 || rows > best_rows ||
        (rows == best_rows && std::abs(d - root) < std::abs(best - root))) {
      best = d;
      best_rows = rows;
    }
    if (d > root) break;
  }
  if (best == 0) return false;
  n2 = best;
  n1 = n / best;
  return true;
}

namespace {
// w_n^e in double, e < n: past L2 as a product from the two short tables of n, a few cache
// lines instead of one cache miss per point.
struct SplitTwiddle {
  const cd* tw;
  const cd* coarse = nullptr;
  const cd* fine = nullptr;
  int shift = 0;
  size_t mask = 0;
  explicit SplitTwiddle(int n) : tw(twiddle_cache(n).data()) {
    if (n > (1 << 18)) {
      const TwoLevelTw& t = twiddle_two_level(n);
      coarse = t.coarse.data();
      fine = t.fine.data();
      shift = t.shift;
      mask = (size_t{1} << shift) - 1;
    }
  }
  // Calls body(tw_at) with tw_at(e) = w_n^e, one instance per table layout so that the inner
  // loops stay free of the choice.
  template <class F>
  void apply(F&& body) const {
    if (coarse)
      body([this](size_t e) {
        const cd p = coarse[e >> shift], q = fine[e & mask];
        return cd(p.real() * q.real() - p.imag() * q.imag(),
                  p.real() * q.imag() + p.imag() * q.real());
      });
    else
      body([this](size_t e) { return tw[e]; });
  }
};

// Column block j0 .. j0 + nv - 1 after its length-n1 transforms: dst[k1*ld + v] =
// at(v, k1) * w_n^((j0 + v)*k1) for every k1 < n1 (conjugate twiddles inverse), dst and ld
// counting complex values.
template <class T, class At>
void twiddle_block(const SplitTwiddle& st, T* dst, size_t ld, size_t N1, size_t j0, size_t nv,
                   bool inverse, At&& at) {
  st.apply([&](auto tw_at) {
    for (size_t k1 = 0; k1 < N1; ++k1) {
      T* d = dst + 2 * k1 * ld;
      for (size_t v = 0; v < nv; ++v) {
        const cd w = tw_at((j0 + v) * k1);
        const T wr = static_cast<T>(w.real());
        const T wi = static_cast<T>(inverse ? -w.imag() : w.imag());
        const auto [a, b] = at(v, k1);
        d[2 * v] = std::fma(a, wr, -b * wi);
        d[2 * v + 1] = std::fma(a, wi, b * wr);
      }
    }
  });
}

// Columns (or rows) per job: each strided access moves 512 contiguous bytes, so a page is
// visited once per block rather than once per cache line pair; narrower (down to 8) while
// that leaves fewer than four jobs per thread. Results do not depend on it.
constexpr size_t kMaxBlock = 64;

template <class T>
size_t block_width(size_t lines) {
  size_t b = 512 / (2 * sizeof(T));  // at most kMaxBlock
  const size_t threads = fft_serial_flag() ? 1 : static_cast<size_t>(Pool::get().threads());
  while (b > 8 && lines < 4 * threads * b) b /= 2;
  return b;
}

// dst[c*dld + r] = src[r*sld + c] for r < nr, c < nc, in complex values (nr and nc multiples
// of 4): VC x VC blocks through registers, so every load and store moves 32 bytes. Rows of
// dst outer: each is written contiguously, whole cache lines at a time, when dst is the
// strided side out in memory. NT: streaming stores (dst 32-byte aligned), which skip reading
// the destination lines first.
template <bool NT = false>
inline void put32(double* p, __m256d v) {
  if constexpr (NT) _mm256_stream_pd(p, v);
  else _mm256_storeu_pd(p, v);
}
template <bool NT = false>
inline void transpose_cplx(const double* src, size_t sld, double* dst, size_t dld, size_t nr,
                           size_t nc) {
  for (size_t c = 0; c < nc; c += 2) {
    double* o = dst + 2 * c * dld;
    for (size_t r = 0; r < nr; r += 2) {
      const double* a = src + 2 * (r * sld + c);
      const __m256d x = _mm256_loadu_pd(a), y = _mm256_loadu_pd(a + 2 * sld);
      put32<NT>(o + 2 * r, _mm256_permute2f128_pd(x, y, 0x20));
      put32<NT>(o + 2 * (dld + r), _mm256_permute2f128_pd(x, y, 0x31));
    }
  }
}
// A complex float is one 64-bit lane: the same as a 4 x 4 transpose of doubles.
template <bool NT = false>
inline void transpose_cplx(const float* src, size_t sld, float* dst, size_t dld, size_t nr,
                           size_t nc) {
  for (size_t c = 0; c < nc; c += 4) {
    double* o = reinterpret_cast<double*>(dst) + c * dld;
    for (size_t r = 0; r < nr; r += 4) {
      const double* a = reinterpret_cast<const double*>(src) + r * sld + c;
      const __m256d r0 = _mm256_loadu_pd(a), r1 = _mm256_loadu_pd(a + sld);
      const __m256d r2 = _mm256_loadu_pd(a + 2 * sld), r3 = _mm256_loadu_pd(a + 3 * sld);
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
      const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
      put32<NT>(o + r, _mm256_permute2f128_pd(t0, t2, 0x20));
      put32<NT>(o + dld + r, _mm256_permute2f128_pd(t1, t3, 0x20));
      put32<NT>(o + 2 * dld + r, _mm256_permute2f128_pd(t0, t2, 0x31));
      put32<NT>(o + 3 * dld + r, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
  }
}

// x * t for interleaved complex vectors.
inline cvec<double> cmulv(cvec<double> x, cvec<double> t) {
  const __m256d u = _mm256_mul_pd(x.swapri().v, _mm256_permute_pd(t.v, 0xF));
  return {_mm256_fmaddsub_pd(x.v, _mm256_movedup_pd(t.v), u)};
}
inline cvec<float> cmulv(cvec<float> x, cvec<float> t) {
  const __m256 u = _mm256_mul_ps(x.swapri().v, _mm256_movehdup_ps(t.v));
  return {_mm256_fmaddsub_ps(x.v, _mm256_moveldup_ps(t.v), u)};
}

// Multiplies row k1 = 0 .. n1 - 1 of column j by w_n^(j*k1) (conjugate inverse), the row
// being contiguous: the factor is w^(j*lb*h) * w^(j*l) for k1 = lb*h + l, two short tables
// per column read from the roots of n, and products in registers instead of a lookup per point.
template <class T>
class ColumnTwiddle {
 public:
  ColumnTwiddle(const SplitTwiddle& st, size_t n1, bool inverse)
      : st_(st), n1_(n1), lb_(n1 % 16 == 0 ? 16 : 4), inverse_(inverse), hi_(2 * (n1 / lb_)) {}

  void apply(T* row, size_t j) {
    using C = cvec<T>;
    constexpr size_t VC = C::VC;
    st_.apply([&](auto tw_at) {
      for (size_t l = 0; l < lb_; ++l) put(lo_ + 2 * l, tw_at(j * l));
      for (size_t h = 0; h < hi_.size() / 2; ++h) put(hi_.data() + 2 * h, tw_at(j * lb_ * h));
    });
    for (size_t h = 0; h < n1_ / lb_; ++h) {
      T* p = row + 2 * lb_ * h;
      const T c = hi_[2 * h], d = hi_[2 * h + 1];
      for (size_t l = 0; l < lb_; l += VC)
        cmulv(C::load(p + 2 * l), C::cmuls(C::load(lo_ + 2 * l), c, d)).store(p + 2 * l);
    }
  }

 private:
  void put(T* dst, cd w) const {
    dst[0] = static_cast<T>(w.real());
    dst[1] = static_cast<T>(inverse_ ? -w.imag() : w.imag());
  }
  const SplitTwiddle& st_;
  size_t n1_, lb_;
  bool inverse_;
  std::vector<T> hi_;
  T lo_[32];
};

// Both factors row-engine lengths: each column block is gathered into rows and transformed
// in cache by the row engine, then the rows of the twiddled matrix likewise. The block's
// rows sit row_span apart, not a power of two: rows 2^k bytes apart share one L1 set, and a
// transpose touching 32 of them per step would evict every line before it is complete.
// Rows-pass job j transforms the `count` rows row_of(j, list) (at most 2 * kMaxBlock) and
// hands them to sink(list, count, rows, ld), row v at rows + v*ld.
template <class T, class RowsOf, class Sink>
void split_by_rows(const T* xs, int n1, int n2, bool inverse, T scale, T* ws, int jobs2,
                   RowsOf&& row_of, Sink&& sink) {
  const size_t N1 = static_cast<size_t>(n1), N2 = static_cast<size_t>(n2);
  const RowPlan<T>& p1 = row_plan<T>(n1, inverse);
  const RowPlan<T>& p2 = row_plan<T>(n2, inverse);
  const SplitTwiddle st(n1 * n2);
  const size_t B1 = block_width<T>(N2);
  // B rows of length len, ld apart, then the row engine's two scratch rows.
  auto scratch = [&](size_t B, size_t len, T*& rows, T*& s0, T*& s1) {
    const size_t ld = row_span(static_cast<int>(len));
    rows = tile_scratch<T>().grow((B + 2) * ld);
    s0 = rows + B * ld;
    s1 = s0 + ld;
    return ld;
  };
  // Columns j0 .. j0 + nv - 1: length-n1 transforms, times w_n^(j*k1), into the block's own
  // stretch of work, work[j0*n1 + k1*nv + j - j0]: every job writes one contiguous region and
  // the rows pass reads nv contiguous values per block and row.
  Pool::get().run(static_cast<int>((N2 + B1 - 1) / B1), [&](int c) {
    T *rows, *s0, *s1;
    const size_t ld = scratch(B1, N1, rows, s0, s1);
    const size_t j0 = static_cast<size_t>(c) * B1, nv = std::min(B1, N2 - j0);
    constexpr size_t VC = cvec<T>::VC;
    for (size_t j1 = 0; j1 < N1; j1 += VC) {
      const T* src = xs + 2 * (j1 * N2 + j0);
      // Rows are pages apart, out of the hardware prefetcher's reach: fetch a few ahead.
      if (j1 + 2 * VC < N1)
        for (size_t r = 0; r < VC; ++r)
          for (size_t b = 0; b < 2 * nv * sizeof(T); b += 64)
            _mm_prefetch(reinterpret_cast<const char*>(src + 2 * (2 * VC + r) * N2) + b,
                         _MM_HINT_T0);
      transpose_cplx(src, N2, rows + 2 * j1, ld / 2, VC, nv);
    }
    ColumnTwiddle<T> ct(st, N1, inverse);
    for (size_t v = 0; v < nv; ++v) {
      T* row = rows + v * ld;
      row_c2c<T>(row, row, n1, p1, inverse, T(1), s0, s1);
      ct.apply(row, j0 + v);
    }
    transpose_cplx(rows, ld / 2, ws + 2 * j0 * N1, nv, nv, N1);
  });
  // Rows of the twiddled matrix: gathered block by block, length-n2 transforms, to the sink.
  Pool::get().run(jobs2, [&](int j) {
    size_t list[2 * kMaxBlock];
    const size_t count = row_of(j, list);
    T *rows, *s0, *s1;
    const size_t ld = scratch(count, N2, rows, s0, s1);
    for (size_t j0 = 0; j0 < N2; j0 += B1) {
      const size_t w = std::min(B1, N2 - j0);
      for (size_t v = 0; v < count; ++v) {
        const T* src = ws + 2 * (j0 * N1 + list[v] * w);
        std::copy(src, src + 2 * w, rows + v * ld + 2 * j0);
      }
    }
    for (size_t v = 0; v < count; ++v)
      row_c2c<T>(rows + v * ld, rows + v * ld, n2, p2, inverse, scale, s0, s1);
    sink(list, count, static_cast<const T*>(rows), ld);
  });
}

// The complex split: rows k0 .. k0 + B2 - 1 per job, written back transposed, y[k1 + n1*k2].
template <class T>
void large_row_by_rows(const T* xs, T* ys, int n1, int n2, bool inverse, T scale, T* ws) {
  const size_t N1 = static_cast<size_t>(n1), N2 = static_cast<size_t>(n2);
  const size_t B2 = block_width<T>(N1);
  // Streaming stores under the engine's policy for outputs past the caches; every store
  // address is then a multiple of 32 bytes from ys.
  const bool nt = nt_stores_on() && reinterpret_cast<uintptr_t>(ys) % 32 == 0;
  split_by_rows<T>(
      xs, n1, n2, inverse, scale, ws, static_cast<int>((N1 + B2 - 1) / B2),
      [&](int j, size_t* list) {
        const size_t k0 = static_cast<size_t>(j) * B2, nv = std::min(B2, N1 - k0);
        for (size_t v = 0; v < nv; ++v) list[v] = k0 + v;
        return nv;
      },
      [&](const size_t* list, size_t nv, const T* rows, size_t ld) {
        if (!nt) {
          transpose_cplx(rows, ld / 2, ys + 2 * list[0], N1, nv, N2);
          return;
        }
        transpose_cplx<true>(rows, ld / 2, ys + 2 * list[0], N1, nv, N2);
        _mm_sfence();  // streamed lines reach memory before the job counts as done
      });
}
}  // namespace

template <class T>
void large_row_rfft(const T* x, std::complex<T>* y, int n1, int n2, std::complex<T>* work) {
  const size_t N1 = static_cast<size_t>(n1), N2 = static_cast<size_t>(n2), m = N1 * N2;
  const size_t half = N1 / 2;
  // Rows 0 .. n1/2 lead, in blocks; rows 0 and n1/2 are their own mirrors.
  const size_t B = block_width<T>(half + 1);
  const SplitTwiddle stn(2 * n1 * n2);
  T* ys = reinterpret_cast<T*>(y);
  split_by_rows<T>(
      x, n1, n2, false, T(1), reinterpret_cast<T*>(work), static_cast<int>((half + B) / B),
      [&](int j, size_t* list) {
        const size_t a = static_cast<size_t>(j) * B, b = std::min(a + B, half + 1);
        size_t c = 0;
        for (size_t k1 = a; k1 < b; ++k1) list[c++] = k1;
        for (size_t k1 = std::max<size_t>(a, 1); k1 < std::min(b, half); ++k1) list[c++] = N1 - k1;
        return c;
      },
      [&](const size_t* list, size_t count, const T* rows, size_t ld) {
        // Z[k1 + n1*k2] is row v's element k2 for list[v] = k1; each bin pair (k, m - k) is
        // split once, by the job holding the lead row of k. Lead rows (k1 <= n1/2) come first,
        // then the mirrors n1 - k1 of lead rows 1 <= k1 < n1/2, in order.
        size_t lead = 0;
        while (lead < count && list[lead] <= half) ++lead;
        const size_t first = std::max<size_t>(list[0], 1);
        stn.apply([&](auto tw_at) {
          size_t v0 = 0, v1 = lead;  // the lead rows 1 <= k1 < n1/2
          if (list[0] == 0) {
            const T* P = rows;
            ++v0;
            ys[0] = P[0] + P[1];
            ys[1] = T(0);
            ys[2 * m] = P[0] - P[1];
            ys[2 * m + 1] = T(0);
            for (size_t k2 = 1; k2 <= N2 / 2; ++k2) {
              const size_t k = N1 * k2;
              split_bin(P[2 * k2], P[2 * k2 + 1], P[2 * (N2 - k2)], P[2 * (N2 - k2) + 1],
                        tw_at(k), ys + 2 * k, ys + 2 * (m - k));
            }
          }
          if (v1 > v0 && list[v1 - 1] == half) {
            const T* P = rows + --v1 * ld;
            for (size_t k2 = 0; k2 < N2 / 2; ++k2) {
              const size_t k = half + N1 * k2, q2 = N2 - 1 - k2;
              split_bin(P[2 * k2], P[2 * k2 + 1], P[2 * q2], P[2 * q2 + 1], tw_at(k), ys + 2 * k,
                        ys + 2 * (m - k));
            }
          }
          // Bins k1 + n1*k2 of consecutive k1 are neighbours, as are their mirrors: k2 outer.
          for (size_t k2 = 0; k2 < N2; ++k2) {
            const size_t q2 = N2 - 1 - k2;
            for (size_t v = v0; v < v1; ++v) {
              const size_t k1 = list[v], k = k1 + N1 * k2;
              const T* P = rows + v * ld;
              const T* Q = rows + (lead + k1 - first) * ld;  // row n1 - k1
              split_bin(P[2 * k2], P[2 * k2 + 1], Q[2 * q2], Q[2 * q2 + 1], tw_at(k), ys + 2 * k,
                        ys + 2 * (m - k));
            }
          }
        });
      });
}

template void large_row_rfft<float>(const float*, std::complex<float>*, int, int,
                                    std::complex<float>*);
template void large_row_rfft<double>(const double*, std::complex<double>*, int, int,
                                     std::complex<double>*);

template <class T>
void rfft_long_rows(const T* x, std::complex<T>* y, int64_t rows, int n) {
  const int m = n / 2;
  const size_t nn = static_cast<size_t>(n), nb = nn / 2 + 1;
  const RowPlan<T>& pl = row_plan<T>(m, false);
  const cd* tw = twiddle_cache(n).data();
  const SplitTw<T>& st = split_tw<T>(n);
  const size_t rs = row_span(m);
  const TailTw<T>* tt = tail_tw<T>(m);
  nt_hint().store(false);
  for_items<T>(rows, std::max(1, 16384 / n), 2 * rs, [&](int64_t r, T* s) {
    T* z = reinterpret_cast<T*>(y + static_cast<size_t>(r) * nb);
    if (tt) {  // the split rides on the last pass
      row_rfft<T>(x + static_cast<size_t>(r) * nn, z, m, *tt, tw, st, s, s + rs);
      return;
    }
    row_c2c<T>(x + static_cast<size_t>(r) * nn, z, m, pl, false, T(1), s, s + rs);
    rfft_split<T>(z, y + static_cast<size_t>(r) * nb, m, tw, st);  // in place
  });
}

template void rfft_long_rows<float>(const float*, std::complex<float>*, int64_t, int);
template void rfft_long_rows<double>(const double*, std::complex<double>*, int64_t, int);

template <class T>
void large_row_c2c(const std::complex<T>* x, std::complex<T>* y, int n1, int n2, bool inverse,
                   T scale, std::complex<T>* work) {
  if (row_engine_ok(n1) && row_engine_ok(n2)) {
    large_row_by_rows<T>(reinterpret_cast<const T*>(x), reinterpret_cast<T*>(y), n1, n2, inverse,
                         scale, reinterpret_cast<T*>(work));
    return;
  }
  constexpr int V = sizeof(T) == 4 ? 16 : 8;
  const int n = n1 * n2;
  const std::vector<int> s1 = factorize_cpu(n1), s2 = factorize_cpu(n2);
  prepare_schedule<T>(s1, inverse);
  prepare_schedule<T>(s2, inverse);
  const cd* tw1 = twiddle_cache(n1).data();
  const cd* tw2 = twiddle_cache(n2).data();
  const SplitTwiddle st(n);
  const size_t N1 = static_cast<size_t>(n1), N2 = static_cast<size_t>(n2);
  const size_t most = std::max(N1, N2);
  const T* xs = reinterpret_cast<const T*>(x);
  T* ws = reinterpret_cast<T*>(work);
  T* ys = reinterpret_cast<T*>(y);

  // Columns j2 (V per tile): length-n1 transforms, times w_n^(j2*k1), into work[k1][j2].
  Pool::get().run(static_cast<int>((N2 + V - 1) / V), [&](int c) {
    TileJob<T> tj(most);
    T *ar = tj.ar, *ai = tj.ai;
    const size_t j0 = static_cast<size_t>(c) * V;
    const int nv = static_cast<int>(std::min<size_t>(V, N2 - j0));
    for (size_t j1 = 0; j1 < N1; ++j1) {
      const T* src = xs + 2 * (j1 * N2 + j0);
      for (int v = 0; v < V; ++v) {
        const int s = std::min(v, nv - 1);
        ar[j1 * V + v] = src[2 * s];
        ai[j1 * V + v] = src[2 * s + 1];
      }
    }
    const auto [rr, ri] = tj.fft(n1, s1, tw1, inverse);
    twiddle_block<T>(st, ws + 2 * j0, N2, N1, j0, static_cast<size_t>(nv), inverse,
                     [&](size_t v, size_t k1) {
                       return std::pair<T, T>(rr[k1 * V + v], ri[k1 * V + v]);
                     });
  });

  // Rows k1 of work (V per tile): length-n2 transforms into y[k1 + n1*k2].
  Pool::get().run(static_cast<int>((N1 + V - 1) / V), [&](int r) {
    TileJob<T> tj(most);
    T *ar = tj.ar, *ai = tj.ai;
    const int64_t k0 = static_cast<int64_t>(r) * V;
    const int nv = static_cast<int>(std::min<int64_t>(V, n1 - k0));
    tile_in(work, k0, nv, n2, ar, ai);
    const auto [rr, ri] = tj.fft(n2, s2, tw2, inverse);
    for (size_t k2 = 0; k2 < N2; ++k2) {
      T* dst = ys + 2 * (static_cast<size_t>(k0) + N1 * k2);
      for (int v = 0; v < nv; ++v) {
        dst[2 * v] = rr[k2 * V + v] * scale;
        dst[2 * v + 1] = ri[k2 * V + v] * scale;
      }
    }
  });
}

template void large_row_c2c<float>(const std::complex<float>*, std::complex<float>*, int, int,
                                   bool, float, std::complex<float>*);
template void large_row_c2c<double>(const std::complex<double>*, std::complex<double>*, int, int,
                                    bool, double, std::complex<double>*);

}  // namespace tavrin::cpu_engine
