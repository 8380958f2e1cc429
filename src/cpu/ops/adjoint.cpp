#include "cpu/ops/adjoint.h"

namespace tavrin::cpu {

namespace {

// Adds one row's mirrored margins onto its samples g: left[p] is padded position p < pad,
// right[q] position pad + n + q, in increasing position order.
template <class T>
void mirror_row(const T* left, const T* right, int64_t full, int64_t pad, int64_t n, T* g) {
  for (int64_t p = 0, pe = std::min(pad, full); p < pe; ++p)
    g[reflect_index(p - pad, n)] += left[p];
  for (int64_t p = pad + n; p < full; ++p) g[reflect_index(p - pad, n)] += right[p - pad - n];
}

}  // namespace

template <class T>
void fold_padded_rows(const T* gp, int64_t batch, int64_t full, int64_t pad, PadMode pad_mode,
                      int64_t n, T* gx) {
  if (batch <= 0 || n <= 0) return;
  const bool reflect = pad_mode == PadMode::Reflect;
  const bool simple = fold_is_simple(pad, pad_mode, n);
  parallel_for(batch, 1, [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) {
      T* g = gx + b * n;
      const T* row = gp + b * full;
      if (!simple) {
        std::fill(g, g + n, T(0));
        for (int64_t p = 0; p < full; ++p) g[reflect_index(p - pad, n)] += row[p];
        continue;
      }
      const int64_t own = std::clamp<int64_t>(full - pad, 0, n);
      for (int64_t s = 0; s < own; ++s) g[s] = T(0) + row[s + pad];
      std::fill(g + own, g + n, T(0));
      if (reflect) mirror_row(row, row + pad + n, full, pad, n, g);
    }
  });
}

template <class T>
void fold_mirrors(const T* left, int64_t lstride, const T* right, int64_t rstride,
                  int64_t batch, int64_t full, int64_t pad, int64_t n, T* gx) {
  parallel_for(batch, 1, [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b)
      mirror_row(left + b * lstride, right + b * rstride, full, pad, n, gx + b * n);
  });
}

template <class T>
void fold_frames_to_gx(const HostBufT<T>& scratch, int64_t batch, int64_t nf, int n_fft, int hop,
                       bool center, PadMode pad_mode, int64_t n, T* gx) {
  check_hop(hop);
  if (batch <= 0 || n <= 0) return;
  const int64_t full = static_cast<int64_t>(hop) * (nf - 1) + n_fft;
  // No frames (or hop > n_fft with nf = 0, where full is negative): nothing reaches gx.
  if (nf <= 0 || full <= 0) {
    std::fill(gx, gx + batch * n, T(0));
    return;
  }
  const int64_t pad = center ? n_fft / 2 : 0;
  HostBufT<T> gpad(static_cast<size_t>(batch * full));
  T* gp = gpad.data();
  const T* rows = scratch.data();
  parallel_for(batch * full, 4096, [&](int64_t begin, int64_t end) {
    for_row_pieces(begin, end, full, [&](int64_t b, int64_t p0, int64_t p1) {
      auto frame = [&](int64_t t) { return rows + (b * nf + t) * n_fft; };
      overlap_add_range(frame, nf, n_fft, hop, p0, p1, gp + b * full + p0);
    });
  });
  fold_padded_rows(gp, batch, full, pad, pad_mode, n, gx);
}

template void fold_padded_rows<float>(const float*, int64_t, int64_t, int64_t, PadMode, int64_t,
                                      float*);
template void fold_padded_rows<double>(const double*, int64_t, int64_t, int64_t, PadMode,
                                       int64_t, double*);
template void fold_mirrors<float>(const float*, int64_t, const float*, int64_t, int64_t, int64_t,
                                  int64_t, int64_t, float*);
template void fold_mirrors<double>(const double*, int64_t, const double*, int64_t, int64_t,
                                   int64_t, int64_t, int64_t, double*);
template void fold_frames_to_gx<float>(const HostBufT<float>&, int64_t, int64_t, int, int, bool,
                                       PadMode, int64_t, float*);
template void fold_frames_to_gx<double>(const HostBufT<double>&, int64_t, int64_t, int, int,
                                        bool, PadMode, int64_t, double*);

}  // namespace tavrin::cpu
