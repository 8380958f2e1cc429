// Constant-Q transform over a half-band decimation pyramid, its adjoint, and chroma.
// Each octave frames its pyramid level without window (zero margins of n_fft/2 samples) and
// multiplies every frame's half spectrum by a dense complex kernel (rows x n_fft/2+1).
#pragma once
#include <cstdint>
#include <vector>

#include "cpu/types.h"

namespace tavrin::cpu {

// One octave of a constant-Q plan: rows row_lo .. row_lo+rows-1 of the result, computed at
// pyramid `level` from frames of n_fft samples every `hop`; re and im hold rows x (n_fft/2+1)
// float64 kernel values each (borrowed from the caller for the whole call).
struct CqtOctaveHost {
  int level;
  int hop;
  int n_fft;
  int row_lo;
  int rows;
  const double* re;
  const double* im;
};

// Filters rows of n samples with the centre and odd taps of a 65-tap half-band filter and
// keeps every other output: out[j] = sum_t taps[t] x[2j + t - 32], (n + 1)/2 values per row.
template <class T>
void hb_decimate(const T* x, int64_t rows, int64_t n, const std::vector<T>& taps, T* out);

// The transpose of hb_decimate: gout holds (n + 1)/2 values per row, gin n (overwritten, or
// added to with `accumulate`).
template <class T>
void hb_decimate_adj(const T* gout, int64_t rows, int64_t n, const std::vector<T>& taps,
                     T* gin, bool accumulate = false);

// Frames of an octave over a level of slen samples.
inline int64_t cqt_octave_frames(const CqtOctaveHost& o, int64_t slen) {
  return (slen + 2 * (o.n_fft / 2) - o.n_fft) / o.hop + 1;
}

// Rejects a plan the operators cannot run (std::invalid_argument naming the argument):
// n_levels, n_bins, frames and every octave's level, hop, n_fft, rows and frame count. The
// forward also refuses an octave whose padded level is shorter than n_fft (an empty signal
// under an odd n_fft).
void check_cqt_plan(int64_t L, int n_levels, const std::vector<CqtOctaveHost>& octs, int n_bins,
                    int64_t nf, bool forward);

// Constant-Q result of B rows of L samples: out_ is (B, n_bins, nf) in C order, complex T for
// Output::Complex, else |X|, |X|^2 or 10*log10(|X|^2 + eps). Where octaves overlap the later
// one's values stand; rows no octave covers are zero. taps64 holds 65 values.
template <class T>
void cqt_forward(const T* x, int64_t B, int64_t L, int n_levels,
                 const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                 int64_t nf, Output mode, double eps, void* out_);

// Gradient gx (B x L) of sum(g * cqt_forward(x)) for the same plan and mode; g_ is laid out
// as the forward result. The exact adjoint for any plan: every octave of a level contributes,
// and a row overwritten by a later octave carries no gradient to the earlier one.
template <class T>
void cqt_adjoint_forward(const T* x, const void* g_, int64_t B, int64_t L, int n_levels,
                         const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                         int64_t nf, Output mode, double eps, T* gx);

// Constant-Q magnitudes folded into n_chroma classes (cls[row] per row) and divided by each
// frame's largest class (at least 1e-30): out is (B, n_chroma, nf).
template <class T>
void chroma_forward(const T* x, int64_t B, int64_t L, int n_levels,
                    const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                    int64_t nf, const int64_t* cls, int n_chroma, T* out);

// Gradient of sum(g * chroma_forward(x)) with each frame's peak held constant.
template <class T>
void chroma_backward(const T* g, const T* x, int64_t B, int64_t L, int n_levels,
                     const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                     int64_t nf, const int64_t* cls, int n_chroma, T* gx);

}  // namespace tavrin::cpu
