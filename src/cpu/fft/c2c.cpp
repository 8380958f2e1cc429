#include "cpu/fft/c2c.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/host_pool.h"
#include "cpu/fft/bluestein.h"
#include "cpu/fft/large_row.h"
#include "cpu/fft/long_row.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/fft/twiddle.h"

namespace tavrin::cpu_engine {

void check_length(int n) {
  if (n < 1) throw std::invalid_argument("FFT length must be at least 1, got " + std::to_string(n));
  if (n > kBluesteinMaxN && needs_bluestein(n))
    throw std::invalid_argument("FFT length " + std::to_string(n) +
                                " is too large for Bluestein's algorithm (at most 2^29)");
}

namespace {
// Row-engine rows at least this long may run split over the pool, a pass at a time.
constexpr int kSplitRow = 1 << 15;

// Rows of the last, partial round of one-row jobs, which run together with every pass split
// over the pool instead: there the other threads would wait for one row. Long rows only (a
// pass must outweigh a fork), and only while the round would leave enough threads idle.
int64_t split_tail_rows(int64_t rows, int n) {
  if (n < kSplitRow || fft_serial_flag()) return 0;
  const int64_t threads = Pool::get().threads();
  const int64_t tail = rows % threads;
  return threads > 1 && 2 * tail <= threads ? tail : 0;
}
}  // namespace

template <class T>
void fft_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n, bool inverse) {
  check_length(n);
  constexpr int V = sizeof(T) == 4 ? 16 : 8;
  const size_t nn = static_cast<size_t>(n);
  const int64_t rpj = std::max(1, 16384 / n);
  const T* xs = reinterpret_cast<const T*>(x);
  T* ys = reinterpret_cast<T*>(y);

  if (needs_bluestein(n)) {
    const BluesteinPlan<T>& bp = bluestein_plan<T>(n, inverse);
    const T fs = inverse ? static_cast<T>(1.0 / n) : T(1);
    const size_t M2 = 2 * static_cast<size_t>(bp.M);
    for_bluestein_items<T>(bp, rows, rpj, 0, [&](int64_t r, T* a) {
      bluestein_row<T>(xs + 2 * r * nn, ys + 2 * r * nn, bp, fs, a, a + M2, a + 2 * M2, a + 3 * M2);
    });
    return;
  }
  if (long_row_ok(n)) {
    // Streamed past the caches from 8 MiB of output, which fills L2 several times over (3 %
    // faster at 16 rows of 65536, level below).
    nt_hint().store(static_cast<uint64_t>(rows) * nn * sizeof(std::complex<T>) >= (8u << 20));
    long_rows_c2c<T>(xs, ys, rows, n, inverse);
    return;
  }
  if (row_engine_ok(n) && n < kLargeRowEngine) {
    const RowPlan<T>& pl = row_plan<T>(n, inverse);
    const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
    const size_t rs = row_span(n);
    const int64_t tail = split_tail_rows(rows, n);
    for_items<T>(rows - tail, rpj, 2 * rs, [&](int64_t r, T* s) {
      row_c2c<T>(xs + 2 * r * nn, ys + 2 * r * nn, n, pl, inverse, scale, s, s + rs);
    });
    if (tail == 0) return;
    const int threads = Pool::get().threads();
    const int parts = threads / std::gcd(static_cast<int>(tail), threads);
    HostBufT<T> scratch(2 * static_cast<size_t>(tail) * rs);
    row_c2c_parts<T>(xs + 2 * (rows - tail) * nn, ys + 2 * (rows - tail) * nn, tail, n, pl,
                     inverse, scale, scratch.data(), parts);
    return;
  }
  const T inv = static_cast<T>(1.0 / n);
  nt_hint().store(static_cast<uint64_t>(rows) * nn * sizeof(std::complex<T>) > 25165824u);
  int n1, n2;
  if (large_row_split(n, n1, n2)) {
    for_large_rows<T>(rows, nn, [&](int64_t r, std::complex<T>* work) {
      large_row_c2c<T>(x + r * nn, y + r * nn, n1, n2, inverse, inverse ? inv : T(1), work);
    });
    return;
  }
  const std::vector<int> sched = factorize_cpu(n);
  prepare_schedule<T>(sched, inverse);
  const cd* twn = twiddle_cache(n).data();
  const int64_t tiles = (rows + V - 1) / V;
  Pool::get().run(static_cast<int>(tiles), [&](int t) {
    TileJob<T> tj(nn);
    T *ar = tj.ar, *ai = tj.ai;
    const int64_t row0 = static_cast<int64_t>(t) * V;
    const int nv = static_cast<int>(std::min<int64_t>(V, rows - row0));
    tile_in(x, row0, nv, n, ar, ai);
    const auto [rr, ri] = tj.fft(n, sched, twn, inverse);
    tile_out(rr, ri, y, row0, nv, n, inverse ? inv : T(1));
  });
}

template void fft_c2c<float>(const std::complex<float>*, std::complex<float>*, int64_t, int, bool);
template void fft_c2c<double>(const std::complex<double>*, std::complex<double>*, int64_t, int,
                              bool);

}  // namespace tavrin::cpu_engine
