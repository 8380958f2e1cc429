// Row engine: one interleaved complex row at a time, a self-sorting (Stockham) mixed-radix
// FFT vectorised along the row with cvec, ping-ponging between two scratch rows. Serves
// lengths n >= 16 that are multiples of 4 with no odd prime factor but 3, 5 and 7.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu/fft/twiddle.h"

namespace tavrin::cpu_engine {

inline bool row_engine_ok(int n) {
  if (n < 16 || n % 4 != 0) return false;
  while (n % 2 == 0) n /= 2;
  for (int p : {3, 5, 7})
    while (n % p == 0) n /= p;
  return n == 1;
}

template <class T>
struct RowPlan {
  std::vector<int> sched;     // radix of every stage
  std::vector<size_t> off;    // start of each stage's twiddles in tab
  std::vector<T> tab;         // twiddles of the stages after the first, (cos, sin) pairs
  std::vector<char> pow;      // per stage: tab holds w^c .. w^(rc/2), the rest formed on use
};

// Cached plan of (n, direction); n must satisfy row_engine_ok (or be a power of two >= 16).
template <class T>
const RowPlan<T>& row_plan(int n, bool inverse);

// Distance in T between consecutive scratch rows of length n. The pad staggers the rows so
// equal offsets in two rows never share their low 12 address bits, which would make loads
// from one row wait on stores to the other (4K aliasing) in every pass.
inline size_t row_span(int n) { return 2 * static_cast<size_t>(n) + 48; }

// yrow = scale * DFT(xrow) in the plan's direction. s0 and s1 are scratch rows of n complex
// values, distinct from each other and from xrow/yrow; xrow may equal yrow.
// Two exceptions save a row of cache where a caller stages its data in scratch: xrow may be
// s0 (only the first pass reads xrow, and it writes s1), and yrow may be s0 or s1 (the last
// pass reads exactly the positions of each column it writes, all before writing them).
template <class T>
void row_c2c(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse, T scale, T* s0,
             T* s1);

// row_c2c with the first pass reading its input through x and the last pass writing the
// result through y (readers and writers in row_io.h), so a caller whose rows are laid out
// otherwise skips a copy into and out of an interleaved row. Same passes, same results; the
// scratch rules above hold for plain rows. Built for (PairIn, RowOut), (RowIn, PairOut) and
// (MergeIn, PairOut).
template <class T, class In, class Out>
void row_c2c_io(const In& x, const Out& y, int n, const RowPlan<T>& pl, bool inverse, T scale,
                T* s0, T* s1);

// row_c2c of `rows` consecutive rows of x into y, every pass of every row cut into `parts`
// pieces, one fork-join run of the engine pool per pass: for long rows when fewer are left
// than threads. scratch holds 2 * rows * row_span(n) values (two scratch rows per row).
// Same bits as row_c2c, on any number of threads.
template <class T>
void row_c2c_parts(const T* x, T* y, int64_t rows, int n, const RowPlan<T>& pl, bool inverse,
                   T scale, T* scratch, int parts);
// Plan of the forward length-m transform under the real transforms of 2m: row_plan(m, false)
// except where a schedule whose last pass the real split folds into times faster (see
// real_schedule_of in row_engine.cpp). Cached.
template <class T>
const RowPlan<T>& real_row_plan(int m);

// Twiddles of a forward length-m transform's last stage laid out for the real split folded
// into it: entry (a-1)*L + c (L columns) holds the factor of input a at column c as (cos,
// sin), columns side by side, so that blocks of columns may start anywhere. With pow (long
// double rows, as RowPlan::pow) only inputs 1 .. r/2. plan: the transform's plan, whose last
// stage this is.
template <class T>
struct TailTw {
  std::vector<T> tw;
  bool pow = false;
  const RowPlan<T>* plan = nullptr;
};

// Cached; null where folding the split into the last pass does not pay (see row_engine.cpp).
template <class T>
const TailTw<T>* tail_tw(int m);

// The m + 1 bins of a real row of 2m samples from xrow, its samples read as m complex values:
// the forward length-m transform (plan *tt.plan, tt = *tail_tw(m)) whose last pass does the
// real split in registers, so the half-length spectrum is never stored and read back. tw: the
// roots of 2m (twiddle_cache), st: split_tw(2m). s0 and s1 as for row_c2c; yrow is none of
// xrow, s0, s1.
template <class T>
void row_rfft(const T* xrow, T* yrow, int m, const TailTw<T>& tt, const std::complex<double>* tw,
              const SplitTw<T>& st, T* s0, T* s1);

// row_rfft with the first pass reading through x and the passes after it writing through y
// (row_io.h): the scratch rows through y.over() where y has it, so y's side work runs in
// every pass, and the bins to y.row(). Built for (FrameIn, PacedRowOut).
template <class T, class In, class Out>
void row_rfft_io(const In& x, const Out& y, int m, const TailTw<T>& tt,
                 const std::complex<double>* tw, const SplitTw<T>& st, T* s0, T* s1);

// Cached, as tail_tw, for the pairs of real rows below; null where the last pass of a row of n
// cannot unpack them (n not 4 mod 8, a fused last pair, too few columns).
template <class T>
const TailTw<T>* pair_tail_tw(int n);

// The n/2 + 1 bins of each of two real rows a and b of n samples (n = 4 mod 8) into ya and yb:
// the forward length-n transform of a + ib (plan pl, tt = *pair_tail_tw(n)) whose last pass
// unpacks the two spectra in registers. s0 and s1 as for row_c2c; ya and yb are none of a, b,
// s0, s1. b is read times sb (PairIn), so yb holds sb times b's bins.
template <class T>
void row_rfft_pair(const T* a, const T* b, T* ya, T* yb, int n, const RowPlan<T>& pl,
                   const TailTw<T>& tt, T* s0, T* s1, T sb = T(1));

}  // namespace tavrin::cpu_engine
