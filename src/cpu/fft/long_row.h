// Long rows (65536) as R = 16 sub-rows that each fit L2. One pass of radix-R butterflies over
// the whole row splits it by decimation in frequency (inputs j + M*a, a < R, into sub-row k at
// column j, times w^(j*k), M = n/R); the row engine transforms each sub-row in place; a last
// sweep interleaves them into the caller's row (output k + R*k2 is value k2 of sub-row k).
// Each whole-row pass of the plain engine moves a 1 MiB row and two scratch rows through L2,
// which cannot hold them, so the five passes of 65536 ran at the speed of L3; here two sweeps
// do, and the sub-rows' passes run in L2.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tavrin::cpu_engine {

// Lengths this path takes. At 32768 it timed level with the whole-row passes (two rows of
// 512 KiB come nearer fitting L2); from 2^17 rows go through large_row.h.
inline bool long_row_ok(int n) { return n == 1 << 16; }

// y = DFT_n of each of `rows` rows of x (interleaved complex, rows end to end), scaled by 1/n
// when inverse; y may equal x. Rows are spread over the engine pool; a last partial round
// runs its rows' pieces over the whole pool. Same bits on any number of threads. The output
// goes past the caches when nt_stores_on() (tile_engine.h).
template <class T>
void long_rows_c2c(const T* x, T* y, int64_t rows, int n, bool inverse);

}  // namespace tavrin::cpu_engine
