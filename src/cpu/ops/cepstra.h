// Cepstral coefficients (DCT of the floored dB mel spectrogram) and their gradient with
// respect to the dB mel values.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/ops/mel.h"

namespace tavrin::cpu {

namespace detail {

// The dB mel spectrogram of power 2, frame-major (batch*nf*n_in values), in a cached block
// (mel_forward writes every value).
template <class T>
HostBufT<T> db_mel(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                      const std::vector<Band<T>>& bands, int n_fft, int hop, bool center,
                      PadMode pad_mode, double eps, int64_t nf) {
  HostBufT<T> M(static_cast<size_t>(batch * nf) * bands.size());
  mel_forward(y, batch, n, win, bands, n_fft, hop, center, pad_mode, Output::DB, 2.0, eps,
              M.data());
  return M;
}

// Per batch item: the floor (item maximum - top_db) and the position of its first maximum.
// Without a clamp (top_db < 0) floors stay at the lowest value and nothing is clamped.
template <class T>
void item_floors(const HostBufT<T>& M, int64_t batch, int64_t block, double top_db,
                 std::vector<T>& floors, std::vector<int64_t>& argix) {
  floors.assign(static_cast<size_t>(batch), std::numeric_limits<T>::lowest());
  argix.assign(static_cast<size_t>(batch), 0);
  if (top_db < 0 || batch <= 0) return;
  const T top = static_cast<T>(top_db);
  parallel_for(batch, 1, [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) {
      const T* v = M.data() + b * block;
      T mx = std::numeric_limits<T>::lowest();
      int64_t a = 0;
      for (int64_t j = 0; j < block; ++j)
        if (v[j] > mx) {
          mx = v[j];
          a = j;
        }
      floors[b] = mx - top;
      argix[b] = a;
    }
  });
}

}  // namespace detail

// out[(b*nf + t)*n_out + k] = sum_m D[k*n_in + m] * max(M[b,t,m], floor_b).
template <class T>
void cepstra_forward(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                     const std::vector<Band<T>>& bands, int n_fft, int hop, bool center,
                     PadMode pad_mode, const std::vector<T>& D, int n_out, double top_db,
                     double eps, T* out) {
  const int n_in = static_cast<int>(bands.size());
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  const int64_t total = batch * nf;
  if (total <= 0 || n_out <= 0) return;
  const HostBufT<T> M =
      detail::db_mel(y, batch, n, win, bands, n_fft, hop, center, pad_mode, eps, nf);
  std::vector<T> floors;
  std::vector<int64_t> argix;
  detail::item_floors(M, batch, nf * n_in, top_db, floors, argix);
  // D transposed and padded to whole blocks of kB coefficients, so each band's weights for a
  // block are contiguous and a block's sums stay in registers across the bands; the sums
  // still run in ascending band order.
  constexpr int kB = 32 / sizeof(T) * 2;
  const int n_pad = (n_out + kB - 1) / kB * kB;
  std::vector<T> DT(static_cast<size_t>(n_pad) * n_in, T(0));
  for (int k = 0; k < n_out; ++k)
    for (int m = 0; m < n_in; ++m)
      DT[static_cast<size_t>(m) * n_pad + k] = D[static_cast<size_t>(k) * n_in + m];
  parallel_for(total, chunk_grain(std::max(n_in, 1), total), [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const T fl = floors[i / nf];
      const T* mi = M.data() + i * n_in;
      T* o = out + i * n_out;
      for (int k0 = 0; k0 < n_out; k0 += kB) {
        T acc[kB] = {};
        for (int m = 0; m < n_in; ++m) {
          const T v = fl > mi[m] ? fl : mi[m];  // the clamped log-mel; M itself is kept
          const T* dm = DT.data() + static_cast<size_t>(m) * n_pad + k0;
          for (int k = 0; k < kB; ++k) acc[k] = std::fma(dm[k], v, acc[k]);
        }
        std::copy(acc, acc + std::min(kB, n_out - k0), o + k0);
      }
    }
  });
}

// gM (batch, nf, n_in) = D^T gc per frame, with clamped positions' gradients moved onto each
// item's first maximum (the value their floor was taken from). gc is (batch, n_out, nf).
template <class T>
void cepstra_adjoint_gm(const T* gc, const T* y, int64_t batch, int64_t n,
                        const std::vector<T>& win, const std::vector<Band<T>>& bands, int n_fft,
                        int hop, bool center, PadMode pad_mode, const std::vector<T>& D,
                        int n_out, double top_db, double eps, T* gM) {
  const int n_in = static_cast<int>(bands.size());
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  const int64_t total = batch * nf;
  if (total <= 0 || n_in == 0) return;
  if (n_out <= 0) {
    std::fill(gM, gM + total * n_in, T(0));
    return;
  }
  const HostBufT<T> M =
      detail::db_mel(y, batch, n, win, bands, n_fft, hop, center, pad_mode, eps, nf);
  std::vector<T> floors;
  std::vector<int64_t> argix;
  const bool clamp = !(top_db < 0);
  detail::item_floors(M, batch, nf * n_in, top_db, floors, argix);
  // D^T applied to frame t's coefficient gradient, at band m.
  auto dt_gc = [&](int64_t b, int64_t t, int m) {
    T g = T(0);
    for (int k = 0; k < n_out; ++k)
      g += D[static_cast<size_t>(k) * n_in + m] * gc[(b * n_out + k) * nf + t];
    return g;
  };
  parallel_for(total, chunk_grain(n_in, total), [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const int64_t b = i / nf, t = i % nf;
      // D^T gc for all bands at once: each band's sum still runs over k in ascending order.
      T* g = gM + i * n_in;
      std::fill(g, g + n_in, T(0));
      for (int k = 0; k < n_out; ++k) {
        const T c = gc[(b * n_out + k) * nf + t];
        const T* dk = D.data() + static_cast<size_t>(k) * n_in;
        for (int m = 0; m < n_in; ++m) g[m] += dk[m] * c;
      }
      if (clamp)
        for (int m = 0; m < n_in; ++m)
          if (floors[b] > M.data()[i * n_in + m]) g[m] = T(0);
    }
  });
  if (!clamp) return;
  const int64_t block = nf * n_in;
  parallel_for(batch, 1, [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) {
      T total_g = T(0);
      const T* mb = M.data() + b * block;
      for (int64_t j = 0; j < block; ++j)
        if (floors[b] > mb[j]) total_g += dt_gc(b, j / n_in, static_cast<int>(j % n_in));
      gM[b * block + argix[b]] += total_g;
    }
  });
}

}  // namespace tavrin::cpu
