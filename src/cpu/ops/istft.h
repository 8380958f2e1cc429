// Inverse STFT by weighted overlap-add, and the NOLA check that makes it well defined.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/framing.h"
#include "cpu/real_fft.h"
#include "cpu/ops/overlap_add.h"
#include "cpu/ops/stft.h"
#include "cpu/stream_out.h"

namespace tavrin::cpu {

// Throws unless 1 <= hop <= n_fft and every hop phase of the squared window sums above 1e-11.
template <class T>
void nola_check(const std::vector<T>& win, int n_fft, int hop) {
  if (hop < 1 || hop > n_fft)
    throw std::invalid_argument("hop_length must be in [1, n_fft] for inversion, got " +
                                std::to_string(hop));
  for (int j = 0; j < hop; ++j) {
    double s = 0.0;
    for (int k = j; k < n_fft; k += hop) {
      const double v = static_cast<double>(win[k]);
      s += v * v;
    }
    if (s <= 1e-11)
      throw std::invalid_argument(
          "window/hop combination violates NOLA; inversion is not possible");
  }
}

// Signal sizes of an inversion: the leading samples of each output row that come from the
// overlap-add (the rest are zero).
inline int64_t istft_copy_len(int64_t nf, int n_fft, int hop, bool center, int64_t out_len) {
  const int64_t full = static_cast<int64_t>(hop) * (nf - 1) + n_fft;
  const int64_t off = center ? n_fft / 2 : 0;
  return std::max<int64_t>(0, std::min(out_len, full - off));
}

// The factors of the padded positions [off, off + n_copy) of an inversion (output sample s at
// position off + s), the same for every row: 1 over the squared window summed over the frames
// covering the position when that sum is a positive normal number, else 1 (the sample stays as
// summed). A product per sample where a quotient would cost several times its time.
template <class T>
PositionScale<T> istft_scale(const std::vector<T>& win, int64_t nf, int n_fft, int hop,
                             int64_t off, int64_t n_copy) {
  std::vector<T> win2(n_fft);
  for (int j = 0; j < n_fft; ++j) win2[j] = win[j] * win[j];
  auto fill = [&](int64_t p0, int64_t p1, T* e) {
    overlap_add_range([&](int64_t) { return win2.data(); }, nf, n_fft, hop, p0, p1, e);
    for (int64_t s = 0; s < p1 - p0; ++s)
      e[s] = e[s] > std::numeric_limits<T>::min() ? T(1) / e[s] : T(1);
  };
  return PositionScale<T>(nf, n_fft, hop, off, off + std::max<int64_t>(n_copy, 0), fill);
}

// y (batch x out_len) from spectra Z, bin k of frame t of row b at Z[zb*b + zt*t + zk*k]; a
// negative zt means half, then a negative zb means nf*half (dense frame-major). Requires the
// NOLA check to have passed. Returns whether an output value is inf or NaN.
template <class T>
bool istft_forward_plain(const cpx<T>* Z, int64_t batch, int64_t nf, const std::vector<T>& win,
                         int n_fft, int hop, bool center, T* y, int64_t out_len, int64_t zb,
                         int64_t zk, int64_t zt) {
  nola_check(win, n_fft, hop);
  const int half = n_fft / 2 + 1;
  const int64_t off = center ? n_fft / 2 : 0;
  const T inv_n = T(1) / static_cast<T>(n_fft);
  if (zt < 0) zt = half;
  if (zb < 0) zb = nf * half;
  const bool direct = zk == 1 && zt == half && zb == nf * zt;
  const int64_t total = batch * nf;
  const int64_t n_copy = istft_copy_len(nf, n_fft, hop, center, out_len);
  bool nonfinite = false;

  if (total > 0 && n_copy > 0) {
    // Frames are overlap-added into y as the chunks produce them, each sample scaled by its
    // envelope's reciprocal once its last frame is in.
    const PositionScale<T> scale = istft_scale(win, nf, n_fft, hop, off, n_copy);
    // The window product is fused into the sums.
    FrameOverlapAdd<T> ola(batch, nf, n_fft, hop, off, off + n_copy, y, out_len, &scale,
                           win.data());
    parallel_for_frames(total, n_fft, [&](int64_t begin, int64_t end) {
      RealFFT<T>& fft = thread_plan<T>(n_fft);
      const int64_t K = fft.group();
      std::vector<cpx<T>> zbuf(direct ? 0 : static_cast<size_t>(K) * half);
      std::vector<T> frames(static_cast<size_t>(fft.by_row() ? 1 : K) * n_fft);
      const int steps = fft.by_row() ? fft.row_steps() : 0;
      // A frame's finished samples leave over the next frame's first pass.
      typename FrameOverlapAdd<T>::Chunk part(ola, begin, end, std::max(steps, 1));
      for (int64_t idx = begin; idx < end; idx += K) {
        const int m = static_cast<int>(std::min(K, end - idx));
        if (!direct)  // a group at a time, so that strided spectra are read a line at a time
          for (int g = 0; g < m; ++g) {
            const int64_t b = (idx + g) / nf, t = (idx + g) % nf;
            const cpx<T>* src = Z + zb * b + zt * t;
            for (int k = 0; k < half; ++k) zbuf[g * half + k] = src[zk * k];
          }
        const cpx<T>* const spec = direct ? Z + idx * half : zbuf.data();
        if (fft.by_row()) {
          // Frame by frame. The merge step reads every spectrum once, from memory: the first
          // pass of each frame's transform asks for the spectrum two frames on, a few lines per
          // column block (asked for all at once, the requests would stall on the few fill
          // buffers), so that it is in the second-level cache when its merge comes.
          T* f = frames.data();
          for (int g = 0; g < m; ++g) {
            Pace pace;
            pace.to_l2 = true;
            pace.stream = part.stream();
            if (direct && idx + g + 2 < end)
              pace.fetch_over(Z + (idx + g + 2) * half, sizeof(cpx<T>) * half, steps);
            fft.inverse_row(spec + g * half, f, T(1), &pace);
            part.add(idx + g, f);
          }
          continue;
        }
        fft.inverse_group(spec, half, frames.data(), n_fft, m);
        for (int g = 0; g < m; ++g) {
          T* f = frames.data() + static_cast<size_t>(g) * n_fft;
          for (int j = 0; j < n_fft; ++j) f[j] *= inv_n;
          part.add(idx + g, f);
        }
      }
      part.close();
    });
    ola.finish();
    nonfinite = ola.nonfinite();
  }
  const int64_t written = total > 0 ? n_copy : 0;  // without frames nothing is added
  for (int64_t b = 0; b < batch; ++b)
    std::fill(y + b * out_len + written, y + (b + 1) * out_len, T(0));
  return nonfinite;
}

// The same, rows of spectra whose frames' sums overflow (each row's spectra one block, in
// either layout) redone scaled down (run_in_range), the output tested as it is stored.
template <class T>
void istft_forward(const cpx<T>* Z, int64_t batch, int64_t nf, const std::vector<T>& win,
                   int n_fft, int hop, bool center, T* y, int64_t out_len, int64_t zb,
                   int64_t zk, int64_t zt) {
  const int64_t half = n_fft / 2 + 1;
  auto run = [&](const T* z) {
    return istft_forward_plain(reinterpret_cast<const cpx<T>*>(z), batch, nf, win, n_fft, hop,
                               center, y, out_len, zb, zk, zt);
  };
  if (zb >= 0 && zb != nf * half) {
    run(reinterpret_cast<const T*>(Z));
    return;
  }
  run_in_range(reinterpret_cast<const T*>(Z), batch, 2 * nf * half, frame_gain(win, n_fft), y,
               out_len, run);
}

}  // namespace tavrin::cpu
