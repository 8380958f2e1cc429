// Long rows, one row at a time: n = n1*n2 as n2 transforms of length n1 over columns, a
// twiddle step, then n1 transforms of length n2, both spread over the engine pool, so each
// short transform works in cache. Columns go through tiles (V per tile, read straight from
// the row), or through the row engine in blocks of rows when n1 and n2 are both row-engine
// lengths. Avoids a full V-row tile of a long length (256 bytes of scratch per point and
// V-fold work for a single row) and whole-row passes past L2.
#pragma once
#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/host_pool.h"
#include "cpu/fft/pool.h"

namespace tavrin::cpu_engine {

// Tile-strategy lengths at least this long take the split path when a split exists.
constexpr int kLargeRow = 8192;
// Row-engine lengths at least this long take it too: the row engine runs one row per thread.
constexpr int kLargeRowEngine = 1 << 17;

// Real rows at least this long that the half-length row engine takes go through
// rfft_long_rows.
constexpr int kLongRealRow = 8192;

// rfft of rows of length n (real_row_path(n)): each half-length transform is written straight
// into the row's output, whose n/2 + 1 bins hold its n/2 values, and the real split runs there
// in place, so a thread keeps three rows in cache (input, two scratch) instead of four.
template <class T>
void rfft_long_rows(const T* x, std::complex<T>* y, int64_t rows, int n);

// Picks n = n1*n2 with both factors at least 16 and n2 near sqrt(n); false when n is below
// kLargeRow or has no such split.
bool large_row_split(int n, int& n1, int& n2);

// One row: y = scale * DFT_n(x) (inverse direction when asked). work holds n complex values;
// y may equal x. Plans are built on the calling thread, then two runs fork onto the pool.
template <class T>
void large_row_c2c(const std::complex<T>* x, std::complex<T>* y, int n1, int n2, bool inverse,
                   T scale, std::complex<T>* work);

// One real row x of length n = 2*n1*n2 (n1, n2 row-engine lengths): y = its n1*n2 + 1 bins,
// by the split of the half-length complex transform with the real split folded into the
// rows pass (no separate pass over the row). work holds n1*n2 complex values.
template <class T>
void large_row_rfft(const T* x, std::complex<T>* y, int n1, int n2, std::complex<T>* work);

// Calls row(r, work) for r in [0, rows), work being n_work complex values of the thread:
// across rows, each row serial, when the rows can fill the pool; otherwise row by row with
// the pool inside each. Every row is computed alike either way.
template <class T>
void for_large_rows(int64_t rows, size_t n_work,
                    const std::function<void(int64_t, std::complex<T>*)>& row) {
  Pool& pool = Pool::get();
  if (rows >= 2 * static_cast<int64_t>(pool.threads()) && !fft_serial_flag()) {
    pool.run(static_cast<int>(rows), [&](int r) {
      SerialFFTGuard serial;
      HostBufT<std::complex<T>> work(n_work);
      row(r, work.data());
    });
    return;
  }
  HostBufT<std::complex<T>> work(n_work);
  for (int64_t r = 0; r < rows; ++r) row(r, work.data());
}

}  // namespace tavrin::cpu_engine
