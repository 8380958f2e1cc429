// The frame grid shared by every framed operator: frame counts, the windowed frame loader
// with zero or mirror padding, the frames covering a position, and the adjoint packing of
// the real DFT.
#pragma once
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "cpu/types.h"

namespace tavrin::cpu {

// Every frame grid divides by the hop, so a hop below 1 is refused before anything counts.
inline void check_hop(int hop_length) {
  if (hop_length < 1)
    throw std::invalid_argument("hop_length must be at least 1, got " +
                                std::to_string(hop_length));
}

inline int64_t stft_frame_count(int64_t n, int n_fft, int hop_length, bool center) {
  check_hop(hop_length);
  if (center) return (n - n_fft % 2) / hop_length + 1;
  if (n < n_fft)
    throw std::invalid_argument("input of " + std::to_string(n) +
                                " samples is shorter than n_fft with center=False");
  return (n - n_fft) / hop_length + 1;
}

// Mirror of position i into [0, n) without repeating the edge sample; n = 1 maps to 0.
// n must be at least 1.
inline int64_t reflect_index(int64_t i, int64_t n) {
  if (n == 1) return 0;
  const int64_t period = 2 * n - 2;
  int64_t r = i % period;
  if (r < 0) r += period;
  return r < n ? r : period - r;
}

// out[j] = y[start + j] * window[j], with zeros (Constant) or mirrored samples (Reflect)
// outside [0, n). An empty signal has nothing to mirror and pads with zeros in both modes.
template <class T>
inline void load_frame(const T* y, int64_t n, int64_t start, const T* window, int n_fft,
                       PadMode pad_mode, T* out) {
  if (start >= 0 && start + n_fft <= n) {
    const T* src = y + start;
    for (int j = 0; j < n_fft; ++j) out[j] = src[j] * window[j];
    return;
  }
  if (pad_mode == PadMode::Reflect && n > 0) {
    for (int j = 0; j < n_fft; ++j) out[j] = y[reflect_index(start + j, n)] * window[j];
    return;
  }
  for (int j = 0; j < n_fft; ++j) {
    const int64_t s = start + j;
    out[j] = (s >= 0 && s < n) ? y[s] * window[j] : T(0);
  }
}

// Frames t (inclusive range) with t*hop <= pos < t*hop + n_fft and 0 <= t < n_frames.
inline std::pair<int64_t, int64_t> frame_range(int64_t pos, int n_fft, int hop,
                                               int64_t n_frames) {
  const int64_t t0 = std::max<int64_t>(0, (pos - n_fft + hop) / hop);
  const int64_t t1 = std::min<int64_t>(n_frames - 1, pos / hop);
  return {t0, t1};
}

// Sum over the frames covering padded position p of row b's frame rows (n_fft values each),
// frames by increasing index so the result does not depend on the chunking.
template <class T>
inline T gather_frames(const T* rows, int64_t b, int64_t nf, int n_fft, int hop, int64_t p) {
  const auto [t0, t1] = frame_range(p, n_fft, hop, nf);
  T acc = T(0);
  for (int64_t t = t0; t <= t1; ++t) acc += rows[(b * nf + t) * n_fft + (p - t * hop)];
  return acc;
}

// Half spectrum whose unnormalised inverse real DFT is the adjoint of the forward real DFT
// applied to the gradient pairs (gre, gim): interior bins halved, imaginary DC/Nyquist dropped.
template <class T>
inline void pack_rfft_adjoint(const T* gre, const T* gim, int half, int n_fft, T* hre, T* him) {
  const int last = half - 1;
  const bool even = n_fft % 2 == 0;
  const int interior_end = even ? last : half;
  hre[0] = gre[0];
  him[0] = T(0);
  for (int k = 1; k < interior_end; ++k) {
    hre[k] = T(0.5) * gre[k];
    him[k] = T(0.5) * gim[k];
  }
  if (even && last > 0) {
    hre[last] = gre[last];
    him[last] = T(0);
  }
}

}  // namespace tavrin::cpu
