#include "cpu/fft/large_row.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "cpu/fft/pool.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/fft/twiddle.h"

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
// w_n^e in double, e < n, from the table of n: past L2 read as w^(e - e mod B) * w^(e mod B),
// two reads from a few cache lines instead of one cache miss per point.
struct SplitTwiddle {
  const cd* tw;
  size_t mask;
  bool two_level;
  explicit SplitTwiddle(int n) : tw(twiddle_cache(n).data()), mask(1), two_level(n > (1 << 18)) {
    while (mask * mask < static_cast<size_t>(n)) mask *= 2;
    --mask;
  }
  // Calls body(tw_at) with tw_at(e) = w_n^e, one instance per table layout so that the inner
  // loops stay free of the choice.
  template <class F>
  void apply(F&& body) const {
    if (two_level)
      body([this](size_t e) {
        const cd p = tw[e & ~mask], q = tw[e & mask];
        return cd(p.real() * q.real() - p.imag() * q.imag(),
                  p.real() * q.imag() + p.imag() * q.real());
      });
    else
      body([this](size_t e) { return tw[e]; });
  }
};

// Column block j0 .. j0 + nv - 1 after its length-n1 transforms: work[k1][j0 + v] =
// at(v, k1) * w_n^((j0 + v)*k1) for every k1 < n1 (conjugate twiddles inverse).
template <class T, class At>
void twiddle_block(const SplitTwiddle& st, T* ws, size_t N1, size_t N2, size_t j0, size_t nv,
                   bool inverse, At&& at) {
  st.apply([&](auto tw_at) {
    for (size_t k1 = 0; k1 < N1; ++k1) {
      T* dst = ws + 2 * (k1 * N2 + j0);
      for (size_t v = 0; v < nv; ++v) {
        const cd w = tw_at((j0 + v) * k1);
        const T wr = static_cast<T>(w.real());
        const T wi = static_cast<T>(inverse ? -w.imag() : w.imag());
        const auto [a, b] = at(v, k1);
        dst[2 * v] = std::fma(a, wr, -b * wi);
        dst[2 * v + 1] = std::fma(a, wi, b * wr);
      }
    }
  });
}

// Both factors row-engine lengths: each column block is gathered into rows and transformed
// in L1 by the row engine, then written back transposed (B points of a row per cache line).
template <class T>
void large_row_by_rows(const T* xs, T* ys, int n1, int n2, bool inverse, T scale, T* ws) {
  constexpr size_t B = 8;
  const size_t N1 = static_cast<size_t>(n1), N2 = static_cast<size_t>(n2);
  const RowPlan<T>& p1 = row_plan<T>(n1, inverse);
  const RowPlan<T>& p2 = row_plan<T>(n2, inverse);
  const SplitTwiddle st(n1 * n2);
  const size_t most = std::max(N1, N2);
  auto scratch = [&](T*& rows, T*& s0, T*& s1) {
    const size_t rs = row_span(static_cast<int>(most));
    rows = tile_scratch<T>().grow(2 * B * most + 2 * rs);
    s0 = rows + 2 * B * most;
    s1 = s0 + rs;
  };
  // Columns j0.. : length-n1 transforms, times w_n^(j*k1), into work[k1][j].
  Pool::get().run(static_cast<int>((N2 + B - 1) / B), [&](int c) {
    T *rows, *s0, *s1;
    scratch(rows, s0, s1);
    const size_t j0 = static_cast<size_t>(c) * B, nv = std::min(B, N2 - j0);
    for (size_t j1 = 0; j1 < N1; ++j1)
      for (size_t v = 0; v < nv; ++v) {
        rows[2 * (v * N1 + j1)] = xs[2 * (j1 * N2 + j0 + v)];
        rows[2 * (v * N1 + j1) + 1] = xs[2 * (j1 * N2 + j0 + v) + 1];
      }
    for (size_t v = 0; v < nv; ++v)
      row_c2c<T>(rows + 2 * v * N1, rows + 2 * v * N1, n1, p1, inverse, T(1), s0, s1);
    twiddle_block<T>(st, ws, N1, N2, j0, nv, inverse, [&](size_t v, size_t k1) {
      return std::pair<T, T>(rows[2 * (v * N1 + k1)], rows[2 * (v * N1 + k1) + 1]);
    });
  });
  // Rows k1.. of work: length-n2 transforms into y[k1 + n1*k2].
  Pool::get().run(static_cast<int>((N1 + B - 1) / B), [&](int r) {
    T *rows, *s0, *s1;
    scratch(rows, s0, s1);
    const size_t k0 = static_cast<size_t>(r) * B, nv = std::min(B, N1 - k0);
    for (size_t v = 0; v < nv; ++v)
      row_c2c<T>(ws + 2 * (k0 + v) * N2, rows + 2 * v * N2, n2, p2, inverse, scale, s0, s1);
    for (size_t k2 = 0; k2 < N2; ++k2) {
      T* dst = ys + 2 * (k0 + N1 * k2);
      for (size_t v = 0; v < nv; ++v) {
        dst[2 * v] = rows[2 * (v * N2 + k2)];
        dst[2 * v + 1] = rows[2 * (v * N2 + k2) + 1];
      }
    }
  });
}
}  // namespace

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
    twiddle_block<T>(st, ws, N1, N2, j0, static_cast<size_t>(nv), inverse,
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
