// Rows short enough to transform in registers: a 64-point row as 8 x 8 is loaded once and
// stored once, with no scratch row between its two stages. The stages are the row engine's
// radix-8 first pass and its radix-8 second pass with the plan's own twiddles, in the same
// order, so the results are bit for bit those of the two-pass walk; what goes is the store
// and reload of the whole row between them and the loop bookkeeping of the general passes
// (a fifth of the instructions of a 64-point float row).
#pragma once
#include <cstddef>

#include "cpu/fft/butterfly.h"
#include "cpu/simd.h"

namespace tavrin::cpu_engine {

// Whether a row of n values of T runs as one register-resident codelet. A double row of 64 is
// 32 vectors, twice the registers: it spills, and timed slower than the two passes.
template <class T>
constexpr bool small_row(int n) {
  return n == 64 && sizeof(T) == 4;
}

// The 64-point row of in into out (readers and writers of row_io.h). tab: the plan's
// twiddles of its second stage (radix 8, Ls = 8), laid out by column blocks of VC as the row
// passes read them. Input n1 + 8*n2 goes through a radix-8 butterfly over n2 (VC values of n1
// side by side, as the first pass), a VC x VC transpose puts the outputs k2 along the lanes,
// and after the twiddles w^(n1*k2) a radix-8 butterfly over n1 gives bin k2 + 8*k1, stored in
// natural order. Prefetching is the caller's.
template <class T, bool INV, bool SC, class In, class Out>
[[gnu::always_inline]] inline void row64(const In& in, const Out& out, const T* tab, T scale) {
  using C = cvec<T>;
  constexpr int VC = C::VC, B = 8 / VC;
  constexpr T sgn = INV ? T(1) : T(-1);
  C w[B][8];  // w[b][k2], lanes n1 = VC*b + l
  for (int b = 0; b < B; ++b) {
    C x[8];
    for (int a = 0; a < 8; ++a) {
      x[a] = in.load(static_cast<size_t>(VC * b + 8 * a));
      asm("" : "+x"(x[a].v));  // keep the loads whole (see rpass_first)
    }
    dft8(x, w[b], sgn);
    if constexpr (requires { in.step(); }) in.step();
  }
  for (int c = 0; c < B; ++c) {
    C z[8], y[8];  // z[n1], lanes k2 = VC*c + l
    for (int b = 0; b < B; ++b) transpose_block(&w[b][VC * c], &z[VC * b]);
    for (int a = 1; a < 8; ++a) z[a] = twmul(z[a], tab + 2 * VC * (c * 7 + (a - 1)));
    dft8(z, y, sgn);
    for (int k = 0; k < 8; ++k)
      out.store(static_cast<size_t>(8 * k + VC * c), SC ? y[k].scaled(scale) : y[k]);
  }
}

}  // namespace tavrin::cpu_engine
