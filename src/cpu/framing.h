// The frame grid shared by every framed operator: frame counts, the windowed frame loader
// with zero or mirror padding, the frames covering a position, and the adjoint packing of
// the real DFT.
#pragma once
#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/threadpool.h"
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
    if (start > -n && start + n_fft <= 2 * n - 1) {
      // At most one mirror on either side (every centred frame of a signal longer than half
      // a frame): three plain runs, the middle one vectorised, no index arithmetic per value.
      const int64_t j0 = std::clamp<int64_t>(-start, 0, n_fft);
      const int64_t j1 = std::clamp<int64_t>(n - start, j0, n_fft);
      for (int64_t j = 0; j < j0; ++j) out[j] = y[-(start + j)] * window[j];
      for (int64_t j = j0; j < j1; ++j) out[j] = y[start + j] * window[j];
      for (int64_t j = j1; j < n_fft; ++j) out[j] = y[2 * n - 2 - (start + j)] * window[j];
      return;
    }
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

// Overlap-add of frames onto padded positions [p0, p1): out[p - p0] = sum over the frames t
// covering p of frame(t)[p - t*hop], frames by increasing t, so every position's sum has the
// same order whatever the range; frame(t) gives frame t's n_fft values.
template <class T, class FrameOf>
inline void overlap_add_range(const FrameOf& frame, int64_t nf, int n_fft, int hop, int64_t p0,
                              int64_t p1, T* out) {
  std::fill(out, out + (p1 - p0), T(0));
  if (nf <= 0 || p1 <= p0) return;
  const int64_t t_lo = frame_range(p0, n_fft, hop, nf).first;
  const int64_t t_hi = frame_range(p1 - 1, n_fft, hop, nf).second;
  for (int64_t t = t_lo; t <= t_hi; ++t) {
    const int64_t s = std::max(p0, t * hop), e = std::min(p1, t * hop + n_fft);
    const T* f = frame(t) + (s - t * hop);
    T* o = out + (s - p0);
    for (int64_t j = 0; j < e - s; ++j) o[j] += f[j];
  }
}

// Splits the flat index range [begin, end) over rows of `width` positions and calls
// fn(row, first position, last position + 1) for each piece.
template <class Fn>
inline void for_row_pieces(int64_t begin, int64_t end, int64_t width, const Fn& fn) {
  while (begin < end) {
    const int64_t b = begin / width, p0 = begin % width;
    const int64_t p1 = std::min(width, p0 + (end - begin));
    fn(b, p0, p1);
    begin += p1 - p0;
  }
}

// parallel_for over frame items with every chunk starting at an even item. The FFT engine
// transforms some lengths two rows at a time (one as the real, one as the imaginary part), so
// a frame's last bit depends on the frame that shares its transform: with groups that start
// at even items, and an odd last group padded with a zero row, the partners are the same
// whatever the thread count.
template <class Fn>
inline void parallel_for_frames(int64_t total, int n_fft, const Fn& fn) {
  if (total <= 0) return;
  const int64_t pairs = (total + 1) / 2;
  const int64_t grain = std::max<int64_t>(1, chunk_grain(n_fft, total) / 2);
  parallel_for(pairs, grain,
               [&](int64_t b, int64_t e) { fn(2 * b, std::min(total, 2 * e)); });
}

// Half spectrum whose unnormalised inverse real DFT is the adjoint of the forward real DFT
// applied to the gradient pairs (gre, gim): interior bins halved, imaginary DC/Nyquist dropped.
// put(k, re, im) receives bin k.
template <class T, class Put>
inline void pack_rfft_adjoint_to(const T* gre, const T* gim, int half, int n_fft, const Put& put) {
  const int last = half - 1;
  const bool even = n_fft % 2 == 0;
  const int interior_end = even ? last : half;
  put(0, gre[0], T(0));
  for (int k = 1; k < interior_end; ++k) put(k, T(0.5) * gre[k], T(0.5) * gim[k]);
  if (even && last > 0) put(last, gre[last], T(0));
}

// The same into split rows hre, him.
template <class T>
inline void pack_rfft_adjoint(const T* gre, const T* gim, int half, int n_fft, T* hre, T* him) {
  pack_rfft_adjoint_to(gre, gim, half, n_fft, [&](int k, T a, T b) {
    hre[k] = a;
    him[k] = b;
  });
}

// The same into interleaved bins h.
template <class T>
inline void pack_rfft_adjoint(const T* gre, const T* gim, int half, int n_fft,
                              std::complex<T>* h) {
  pack_rfft_adjoint_to(gre, gim, half, n_fft, [&](int k, T a, T b) { h[k] = {a, b}; });
}

}  // namespace tavrin::cpu
