// Long rows as R sub-rows that each fit L2. One pass of radix-R butterflies over the whole row
// splits it by decimation in frequency (inputs j + M*a, a < R, into sub-row k at column j,
// times w^(j*k), M = n/R); the row engine transforms each sub-row in place; a last sweep
// interleaves them into the caller's row (output k + R*k2 is value k2 of sub-row k).
// Each whole-row pass of the plain engine moves a row and two scratch rows through L2, which
// cannot hold them once rows reach about 1 MiB (or fewer bytes when every core streams at
// once), so its passes ran at the speed of L3; here two sweeps do, and the sub-rows' passes
// run in L2.
// Real rows of n = 4 mod 8 go two at a time as one complex row a + ib: the splitting pass
// reads both real rows, and the last sweep unpacks both half spectra as it interleaves. (The
// inverse, merging in the splitting pass and writing both real rows in the sweep, timed 14 %
// slower at 44100 than the row engine's pairs, which do both in their first and last passes:
// it stays there, as does complex 44100, 3-5 % slower here.)
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "cpu/fft/row_engine.h"

namespace tavrin::cpu_engine {

// Complex lengths this path takes. At 32768 it timed level with the whole-row passes (two
// rows of 512 KiB come nearer fitting L2); from 2^17 rows go through large_row.h.
inline bool long_row_ok(int n) { return n == 1 << 16; }

// Real lengths whose forward transforms it takes in pairs: the row engine's 4 mod 8 lengths
// whose paired rows, with their scratch rows and output, outgrow L2 (2.8 MiB at 44100).
inline bool long_pair_ok(int n) { return n == 44100; }

// Even real lengths whose half-length rows (n/2 complex values) it takes, in sixteen sub-rows
// of n/32, one row at a time. From 16384 the half rows' whole-row passes left L1 and L2 behind
// (one thread: 16384 16 %, 32768 12 %, 65536 10 %, 131072 28 % faster here); at 8192 they
// timed 15 % slower, at 48000 level, at 96000 a little faster.
inline bool long_half_ok(int n) {
  if (n < 16384 || n >= 1 << 18 || n % 256 != 0) return false;  // n/32 a multiple of 8
  return ((n & (n - 1)) == 0 || n >= 96000) && row_engine_ok(n / 32);
}

inline bool long_real_ok(int n) { return long_pair_ok(n) || long_half_ok(n); }

// Real lengths whose inverse transforms it takes: the half rows of 1 MiB (double). The
// splitting pass merges the half-length spectrum from the bins as it reads them, each bin
// pair twice (once from each side); that costs more than the L2 it saves on shorter rows
// (one thread: 16384 to 65536 and 96000 10-15 % slower, 192000 5 % slower; 131072 10 %
// faster, six threads 30 %).
inline bool long_ihalf_ok(int n) { return n == 1 << 17; }

// y = DFT_n of each of `rows` rows of x (interleaved complex, rows end to end), scaled by 1/n
// when inverse; y may equal x. Rows are spread over the engine pool; a last partial round
// runs its rows' pieces over the whole pool. Same bits on any number of threads. The output
// goes past the caches when nt_stores_on() (tile_engine.h).
template <class T>
void long_rows_c2c(const T* x, T* y, int64_t rows, int n, bool inverse);

// The n/2 + 1 bins of each of `rows` real rows of x into y (long_real_ok(n)), scheduled as
// above. long_pair_ok: rows 2p and 2p + 1 go as one complex row, a last odd row with zero
// imaginary parts. long_half_ok: each row's sample pairs as one complex row of n/2, whose
// sweep also splits it into the row's bins.
template <class T>
void long_rows_rfft(const T* x, std::complex<T>* y, int64_t rows, int n);

// The inverse for long_half_ok(n): rows of n samples from their n/2 + 1 bins, scaled by 1/n,
// blind to the imaginary parts of bins 0 and n/2. The splitting pass reads the half-length
// spectrum merged from the bins as it goes.
template <class T>
void long_rows_irfft(const std::complex<T>* X, T* y, int64_t rows, int n);

}  // namespace tavrin::cpu_engine
