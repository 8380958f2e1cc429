// Adjoints of the framed operators: the frame engine that carries per-frame spectrum
// gradients back to the signal, its overlap-add folding, the output-form chain rule, and the
// adjoint of the inverse STFT.
#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <deque>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/fft/twiddle.h"
#include "cpu/framing.h"
#include "cpu/ops/chain_merge.h"
#include "cpu/ops/istft.h"
#include "cpu/ops/overlap_add.h"
#include "cpu/ops/power_fold.h"
#include "cpu/ops/stft.h"
#include "cpu/real_fft.h"
#include "cpu/types.h"

namespace tavrin::cpu {

// 10 / ln 10: the derivative factor of 10*log10.
template <class T>
inline constexpr T kDbScale = static_cast<T>(4.342944819032518);

// The dB gradients grow as 1/|X| toward a row of tiny values (10/ln 10 * 2X / (|X|^2 + eps),
// and alike through a band's sums), held only by eps, to at most 10/ln 10 / eps. Where eps
// does not keep them `gain` (their growth on the way to the signal) below the top, a row whose
// peak lies below gain^2 / max (its gradient near 1/peak, summed up to gain times, no closer
// to the top) is run scaled up: the floor of a RangeGuard; 0 where eps holds them.
template <class T>
T db_grad_floor(long double gain, T eps) {
  const long double top = std::numeric_limits<T>::max();
  if (eps > T(0) && kDbScale<long double> * gain / eps <= top / gain) return T(0);
  return static_cast<T>(gain * gain / top);
}

// (dL/dRe X, dL/dIm X) given the gradient gs of the value that `mode` computes from X, with
// |X| taken as sqrt(p): right wherever plain_magnitude_off(p, X) is false.
template <class T>
inline cpx<T> mode_chain_plain(Output mode, T gs, cpx<T> X, T eps) {
  const T r = X.real(), q = X.imag();
  const T p = r * r + q * q;
  switch (mode) {
    case Output::Magnitude: {
      const T a = std::sqrt(p);
      if (a > T(0)) return {(gs / a) * r, (gs / a) * q};
      return {T(0), T(0)};
    }
    case Output::Power: return {(gs + gs) * r, (gs + gs) * q};
    case Output::DB: {
      const T c = kDbScale<T> * gs / (p + eps);
      return {(c + c) * r, (c + c) * q};
    }
    default: return {T(0), T(0)};
  }
}

// The dB chain with the power and its reciprocal in wide_t (db_range.h); a zero bin gets no
// gradient, whatever eps.
template <class T>
[[gnu::cold, gnu::noinline]] cpx<T> db_chain_wide(T gs, cpx<T> X, wide_t<T> eps) {
  using W = wide_t<T>;
  if (X == cpx<T>(0)) return {T(0), T(0)};
  const W c = kDbScale<W> * gs / (wide_power(X) + eps);
  return {static_cast<T>((c + c) * X.real()), static_cast<T>((c + c) * X.imag())};
}

// (dL/dRe X, dL/dIm X) given the gradient gs of the value that `mode` computes from X. Where
// the plain |X| overflows or underflows, X/|X| is formed first (at most 1 in size) with a
// scaled |X|, so the gradient of a huge or tiny X is not lost to 0; the dB form's chain is
// formed in wide_t where its plain form leaves the range.
template <class T>
inline cpx<T> mode_chain(Output mode, T gs, cpx<T> X, T eps) {
  const T p = X.real() * X.real() + X.imag() * X.imag();
  if (mode == Output::DB && db_power_off(p, eps)) return db_chain_wide(gs, X, eps);
  if (mode == Output::Magnitude && plain_magnitude_off(p, X)) {
    const T a = std::hypot(X.real(), X.imag());
    return {gs * (X.real() / a), gs * (X.imag() / a)};
  }
  return mode_chain_plain(mode, gs, X, eps);
}

// mode_chain over the half bins of one frame (bin k's gradient at gs[k*stride]) and
// pack_rfft_adjoint in one pass: the packed half spectrum h straight from a mode's gradient
// row, the same operations and bits, without the gre/gim rows between. The mode and a unit
// stride are fixed outside the loop, so the bins are computed a vector at a time, with the
// plain |X| unless some bin of the frame lies near or outside its range. The dB form's plain
// pass notes on the way whether a power passed max / 4; such a frame (and any frame when eps
// lies below kPowerFloor) is done again with the checked chain.
// With a shift, X is the spectrum of a row used scaled by 2^-shift, and h the dB chain's
// gradient times 2^shift: eps is taken at the scaled level, exactly, in wide_t.
template <class T>
inline void mode_chain_packed(Output mode, const T* gs, int64_t stride, const cpx<T>* X, T eps,
                              int half, int n_fft, cpx<T>* h, int shift = 0) {
  const wide_t<T> eps_scaled = std::ldexp(wide_t<T>(eps), -2 * shift);
  auto run = [&]<Output M, bool U, bool Plain>() {
    auto chain = [&](T g, cpx<T> x) {
      if constexpr (M == Output::DB && !Plain)
        if (shift) return db_chain_wide<T>(g, x, eps_scaled);
      return Plain ? mode_chain_plain<T>(M, g, x, eps) : mode_chain<T>(M, g, x, eps);
    };
    constexpr T lim = std::numeric_limits<T>::max() / 4;
    // whether a power of the dB form passed lim: a flag as wide as T keeps this a vector loop
    std::conditional_t<sizeof(T) == 8, int64_t, int32_t> off = 0;
    for (int k = 0; k < half; ++k) {
      const cpx<T> x = X[k];
      if constexpr (M == Output::DB && Plain)
        off |= x.real() * x.real() + x.imag() * x.imag() > lim;
      const cpx<T> g = chain(gs[U ? k : k * stride], x);
      h[k] = {T(0.5) * g.real(), T(0.5) * g.imag()};
    }
    // DC and (even lengths) Nyquist: whole real parts, no imaginary ones
    h[0] = {chain(gs[0], X[0]).real(), T(0)};
    const int last = half - 1;
    if (n_fft % 2 == 0 && last > 0) h[last] = {chain(gs[last * stride], X[last]).real(), T(0)};
    return off != 0;
  };
  auto by_mode = [&]<bool U>() {
    switch (mode) {
      case Output::Magnitude:
        if (any_magnitude_near_off(X, static_cast<size_t>(half)))
          return run.template operator()<Output::Magnitude, U, false>();
        return run.template operator()<Output::Magnitude, U, true>();
      case Output::Power: return run.template operator()<Output::Power, U, true>();
      case Output::DB:
        if (shift || !(eps >= kPowerFloor<T>) || run.template operator()<Output::DB, U, true>())
          return run.template operator()<Output::DB, U, false>();
        return false;
      default: return run.template operator()<Output::Complex, U, true>();
    }
  };
  if (stride == 1)
    by_mode.template operator()<true>();
  else
    by_mode.template operator()<false>();
}

// Frame item i's row of a dense gradient laid out (batch, nf, width), or (batch, width, nf)
// when band_major: a pointer to its entry 0 and the stride between consecutive entries.
template <class G>
inline std::pair<const G*, int64_t> grad_row(const G* g, int64_t i, int64_t nf, int width,
                                             bool band_major) {
  if (!band_major) return {g + i * width, 1};
  const int64_t b = i / nf, t = i % nf;
  return {g + b * width * nf + t, nf};
}

// Item i's rows of a dense gradient (grad_row) at unit stride, strided ones gathered into a
// buffer of the emit's own; and the memory the row of item i occupies, to be asked for early.
template <class T>
struct UnitRows {
  const T* g;
  int64_t nf;
  int width;
  bool band_major;
  std::vector<T> gather = {};

  const T* operator()(int64_t i) {
    const auto [row, stride] = grad_row(g, i, nf, width, band_major);
    if (stride == 1) return row;
    gather.resize(static_cast<size_t>(width));
    for (int k = 0; k < width; ++k) gather[k] = row[k * stride];
    return gather.data();
  }
  std::pair<const void*, size_t> ahead(int64_t i) const {
    if (band_major) return {nullptr, 0};  // a line per value: too many to ask for
    return {g + i * width, sizeof(T) * width};
  }
};

// The emit of stft_adjoint_frames for a gradient of a real output form (mode): item i's row
// of the dense gradient gp (grad_row), its chain rule formed by mode_chain_packed, or for
// 'power' (unless `fuse` is off) inside the inverse's merge step (power_chain_merge; strided
// rows gathered first), the same bits either way. With `fold` too, 'power' skips the
// forward's split and goes from its half-length spectrum straight to the inverse's input
// (power_fold): other arithmetic, fewer operations, other last bits.
template <class T>
struct ModeGradRows {
  const T* gp;
  int64_t nf;
  int half, n_fft;
  bool band_major;
  Output mode;
  T eps;
  bool fuse = true;
  bool fold = false;
  UnitRows<T> unit_row = {gp, nf, half, band_major};
  const PowerFoldTw<T>* fold_tw = nullptr;
  RowShift<T> shift = {};  // dB rows used scaled (stft_mode_adjoint)

  void packed(int64_t i, const cpx<T>* X, cpx<T>* h) const {
    const auto [row, stride] = grad_row(gp, i, nf, half, band_major);
    mode_chain_packed<T>(mode, row, stride, X, eps, half, n_fft, h, shift(i));
  }
  bool merges() const { return fuse && mode == Output::Power; }
  void merged(int64_t i, const cpx<T>* X, T pre, int m, const cpu_engine::SplitTw<T>& st,
              T* zin) {
    power_chain_merge<T>(unit_row(i), X, pre, m, st, zin);
  }
  bool folds() const { return fuse && fold && mode == Output::Power; }
  // zin of power_fold (times n_fft, as merged() with pre = n_fft) from the half-length
  // spectrum Z of item i's frame.
  void folded(int64_t i, const T* Z, int m, T* zin) {
    if (!fold_tw) fold_tw = &power_fold_tw<T>(2 * m);  // once: the cache takes a lock
    power_fold<T>(Z, unit_row(i), m, *fold_tw, zin);
  }
  std::pair<const void*, size_t> ahead(int64_t i) const { return unit_row.ahead(i); }
};

// Overlap-adds the batch*nf frame rows of `scratch` (n_fft values each, frame t at t*hop of
// the padded row) and folds the padding margins onto the n signal samples of gx: mirrored
// under Reflect, dropped under Constant. Overwrites all of gx.
template <class T>
void fold_frames_to_gx(const HostBufT<T>& scratch, int64_t batch, int64_t nf, int n_fft, int hop,
                       bool center, PadMode pad_mode, int64_t n, T* gx);

// The fold alone: padded rows gp (batch x full, sample s at position s + pad) onto the n
// samples of each row of gx, every sample the sum of its positions in increasing order.
// Overwrites all of gx.
template <class T>
void fold_padded_rows(const T* gp, int64_t batch, int64_t full, int64_t pad, PadMode pad_mode,
                      int64_t n, T* gx);

// Whether every sample takes at most one mirrored position from the left margin. A sample's
// ordered sum is then its own position's value with the mirrored ones added after it: a left
// mirror commutes with the own value, and right mirrors come after it anyway. So the fold can
// start from the samples' own values.
inline bool fold_is_simple(int64_t pad, PadMode pad_mode, int64_t n) {
  return pad_mode != PadMode::Reflect || pad <= n - 1;
}

// The rest of a simple Reflect fold, once gx holds each sample's own value: adds row b's
// margins, left + b*lstride (positions 0 ... min(pad, full) - 1) and right + b*rstride
// (positions pad + n ... full - 1), onto its mirrored samples.
template <class T>
void fold_mirrors(const T* left, int64_t lstride, const T* right, int64_t rstride,
                  int64_t batch, int64_t full, int64_t pad, int64_t n, T* gx);

// Gradient gx (batch x n) of a loss whose per-frame spectrum gradients emit() supplies. Each
// chunk calls make_emit() once; the emit is called as emit(i, X, gre, gim) for its items in
// increasing order, X being the recomputed spectrum when `recompute` (else null), and writes
// dL/dRe X[k], dL/dIm X[k] of the half bins; an emit with packed(i, X, h) writes instead the
// packed bins of pack_rfft_adjoint (h, half values) itself. An emit with ahead(i) returns the
// memory (pointer, bytes; null for none) that its call for item i reads, asked for early.
template <class T, class MakeEmit>
void stft_adjoint_frames(const T* x, int64_t batch, int64_t nf, const std::vector<T>& win,
                         int n_fft, int hop, bool center, PadMode pad_mode, int64_t n,
                         bool recompute, T* gx, const MakeEmit& make_emit) {
  check_hop(hop);
  const int half = n_fft / 2 + 1;
  const int64_t pad = center ? n_fft / 2 : 0;
  const int64_t total = std::max<int64_t>(batch * nf, 0);
  const int64_t full = static_cast<int64_t>(hop) * (nf - 1) + n_fft;
  if (total == 0 || full <= 0) {  // no frame reaches gx
    if (batch > 0 && n > 0) std::fill(gx, gx + batch * n, T(0));
    return;
  }
  // The frame gradients are overlap-added as the chunks produce them: with a simple fold
  // straight onto the samples of gx, the mirrored margins into two small blocks; otherwise
  // into whole padded rows that are folded afterwards.
  const bool direct = fold_is_simple(pad, pad_mode, n);
  const bool mirror = direct && pad_mode == PadMode::Reflect;
  const int64_t own = std::clamp<int64_t>(full - pad, 0, std::max<int64_t>(n, 0));
  const int64_t n_left = mirror ? std::min(pad, full) : 0;
  const int64_t n_right = mirror ? std::max<int64_t>(full - pad - n, 0) : 0;
  HostBufT<T> gpad(static_cast<size_t>(batch * (direct ? n_left + n_right : full)));
  T* left = gpad.data();
  T* right = left + batch * n_left;
  // The window product is fused into the sums, rounded before them, as when every frame
  // gradient is written out whole. A window of ones changes nothing (the constant-Q boxcar).
  const bool unit_win = std::all_of(win.begin(), win.end(), [](T w) { return w == T(1); });
  const T* w = unit_win ? nullptr : win.data();
  std::deque<FrameOverlapAdd<T>> olas;
  if (!direct) {
    olas.emplace_back(batch, nf, n_fft, hop, 0, full, gpad.data(), full, nullptr, w, true);
  } else {
    olas.emplace_back(batch, nf, n_fft, hop, pad, pad + own, gx, n, nullptr, w, true);
    if (n_left > 0)
      olas.emplace_back(batch, nf, n_fft, hop, 0, n_left, left, n_left, nullptr, w, true);
    if (n_right > 0)
      olas.emplace_back(batch, nf, n_fft, hop, pad + n, full, right, n_right, nullptr, w, true);
  }
  parallel_for_frames(total, n_fft, [&](int64_t begin, int64_t end) {
    auto emit_grad = make_emit();
    RealFFT<T>& fft = thread_plan<T>(n_fft);
    const bool by_row = fft.by_row();
    const int64_t K = by_row ? 1 : fft.group();
    const int steps = by_row ? fft.row_steps() : 0;
    constexpr int64_t kAhead = 1;
    // An emit with merged() (and merges() true) forms a frame's packed bins inside the
    // inverse's merge step, on lengths that go by row.
    constexpr bool merges = requires(const cpu_engine::SplitTw<T>& st, T* z) {
      emit_grad.merged(int64_t(0), static_cast<const cpx<T>*>(nullptr), T(1), 0, st, z);
      emit_grad.merges();
    };
    bool use_merge = false;
    if constexpr (merges) use_merge = by_row && recompute && emit_grad.merges();
    // An emit with folded() (and folds() true) takes the forward's unsplit half spectrum
    // instead and writes the inverse's input itself.
    constexpr bool folds = requires(T* z) {
      emit_grad.folded(int64_t(0), static_cast<const T*>(nullptr), 0, z);
      emit_grad.folds();
    };
    bool use_fold = false;
    if constexpr (folds) use_fold = use_merge && emit_grad.folds() && fft.half_pays();
    std::vector<cpx<T>> spec(recompute ? static_cast<size_t>(K) * half : 0);
    // The packing writes bins 1 ... of each row a vector at a time: with bin 1 of the first
    // row on a 32-byte boundary, those stores do not straddle cache lines (one in two did).
    std::vector<cpx<T>> packed_room(static_cast<size_t>(K) * half + 32 / sizeof(cpx<T>));
    cpx<T>* packed_at = packed_room.data();
    for (size_t s = 0; s < 32 / sizeof(cpx<T>) &&
                       (reinterpret_cast<uintptr_t>(packed_at + 1) & 31) != 0;
         ++s)
      ++packed_at;
    std::vector<T> gre(half), gim(half);
    std::vector<T> frames_room(static_cast<size_t>(K) * n_fft);
    T* const frames_at = frames_room.data();
    // The samples' finished positions go out over the next frame's first pass.
    std::vector<typename FrameOverlapAdd<T>::Chunk> parts;
    for (auto& o : olas) parts.emplace_back(o, begin, end, std::max(steps, 1));
    // Lengths the thread plan takes one frame at a time go frame by frame (K = 1), everything
    // staying in cache; others a group at a time.
    for (int64_t i = begin; i < end; i += K) {
      const int64_t m = std::min(K, end - i);
      if (recompute && by_row) {
        transform_frame(fft, x + (i / nf) * n, n, (i % nf) * hop - pad, win.data(), pad_mode,
                        (i % nf) + 1 < nf ? hop : 0, nullptr, 1,
                        use_fold ? nullptr : spec.data());
      } else if (recompute) {
        load_and_transform(fft, x, n, nf, i, m, win.data(), n_fft, hop, pad, pad_mode,
                           spec.data(), half);
      }
      if (!use_merge)
        for (int64_t g = 0; g < m; ++g) {
          const cpx<T>* Xg = recompute ? spec.data() + g * half : nullptr;
          if constexpr (requires { emit_grad.packed(i, Xg, packed_at); }) {
            emit_grad.packed(i + g, Xg, packed_at + g * half);
          } else {
            emit_grad(i + g, Xg, gre.data(), gim.data());
            pack_rfft_adjoint(gre.data(), gim.data(), half, n_fft, packed_at + g * half);
          }
        }
      if (by_row) {
        // The inverse's first pass asks, a line per column block, for the gradient row the
        // next frame's emit reads (rows that cross a page boundary every time defeat the
        // hardware's own prefetch), into the second-level cache.
        Pace pace;
        pace.to_l2 = true;
        pace.stream = parts.front().stream();
        if constexpr (requires { emit_grad.ahead(i); })
          if (i + kAhead < end) {
            const auto [p, bytes] = emit_grad.ahead(i + kAhead);
            if (p) pace.fetch_over(p, bytes, steps);
          }
        const T pre = static_cast<T>(n_fft);  // unnormalised
        if constexpr (folds) {
          if (use_fold)
            fft.inverse_row_merged(
                [&](T* z, const cpu_engine::SplitTw<T>&) {
                  emit_grad.folded(i, fft.half_row(), n_fft / 2, z);
                },
                frames_at, &pace);
        }
        if constexpr (merges) {
          if (use_merge && !use_fold) {
            const cpx<T>* X0 = recompute ? spec.data() : nullptr;
            fft.inverse_row_merged(
                [&](T* z, const cpu_engine::SplitTw<T>& st) {
                  emit_grad.merged(i, X0, pre, n_fft / 2, st, z);
                },
                frames_at, &pace);
          }
        }
        if (!use_merge) fft.inverse_row(packed_at, frames_at, pre, &pace);
      } else {  // an odd last group pairs its last frame with a zero spectrum in the engine
        fft.inverse_group(packed_at, half, frames_at, n_fft, static_cast<int>(m));
      }
      for (int64_t g = 0; g < m; ++g)
        for (auto& part : parts) part.add(i + g, frames_at + g * n_fft);
    }
    for (auto& part : parts) part.close();
  });
  for (auto& o : olas) o.finish();
  if (!direct) {
    fold_padded_rows(gpad.data(), batch, full, pad, pad_mode, n, gx);
    return;
  }
  for (int64_t b = 0; b < batch; ++b) std::fill(gx + b * n + own, gx + (b + 1) * n, T(0));
  if (mirror) fold_mirrors(left, n_left, right, n_right, batch, full, pad, n, gx);
}

// stft_adjoint_frames for the gradient of a real output form of the STFT (recomputed from x)
// with rows whose spectra would overflow computed scaled down: |X|'s gradient X/|X| stays as
// it is, |X|^2's (2X) scales with the row. The dB gradient goes inverse to the row's scale
// (rows of tiny values, where eps does not hold it, run scaled up: db_grad_floor); its emits,
// made by make_emit(RowShift), take each row's chain at the true level (eps's).
template <class T, class MakeEmit>
void stft_mode_adjoint(const T* x, int64_t batch, int64_t n, int64_t nf,
                       const std::vector<T>& win, int n_fft, int hop, bool center,
                       PadMode pad_mode, Output mode, T eps, T* gx, const MakeEmit& make_emit) {
  const bool mag = mode == Output::Magnitude, db = mode == Output::DB;
  const RangeGuard<T> g(x, batch, n,
                        mag || db ? frame_gain(win, n_fft) : adjoint_gain(win, n_fft),
                        db ? db_grad_floor(adjoint_gain(win, n_fft), eps) : T(0));
  const RowShift<T> shift{db ? &g : nullptr, nf};
  stft_adjoint_frames<T>(g.rows(), batch, nf, win, n_fft, hop, center, pad_mode, n, true, gx,
                         [&] { return make_emit(shift); });
  g.restore(gx, n, mag ? 0 : db ? -1 : 1);
}

// Gradient with respect to the spectra read by istft_forward (frame-major, half bins per
// frame item) given the gradient gy (batch x out_len) of its output. Requires the NOLA check
// to have passed.
template <class T>
void istft_adjoint(const T* gy, int64_t batch, int64_t nf, const std::vector<T>& win, int n_fft,
                   int hop, bool center, int64_t out_len, cpx<T>* gZ) {
  nola_check(win, n_fft, hop);
  const int half = n_fft / 2 + 1;
  const int64_t off = center ? n_fft / 2 : 0;
  const T inv_n = T(1) / static_cast<T>(n_fft);
  const int64_t n_copy = istft_copy_len(nf, n_fft, hop, center, out_len);
  const int64_t total = batch * nf;
  const PositionScale<T> scale = istft_scale(win, nf, n_fft, hop, off, n_copy);
  if (total <= 0) return;
  const bool even = n_fft % 2 == 0;
  const int iend = even ? half - 1 : half;
  parallel_for_frames(total, n_fft, [&](int64_t begin, int64_t end) {
    RealFFT<T>& fft = thread_plan<T>(n_fft);
    const int64_t K = fft.group();
    std::vector<cpx<T>> spec(static_cast<size_t>(K) * half);
    for (int64_t idx = begin; idx < end; idx += K) {
      const int64_t m = std::min(K, end - idx);
      for (int64_t g = 0; g < m; ++g) {
        const int64_t b = (idx + g) / nf, t = (idx + g) % nf;
        const T* gb = gy + b * out_len;
        T* f = fft.in(static_cast<int>(g));
        // Samples i = t*hop - off + j in [0, n_copy) take part; the rest of the frame is 0.
        const int64_t j0 = std::clamp<int64_t>(off - t * hop, 0, n_fft);
        const int64_t j1 = std::clamp<int64_t>(n_copy + off - t * hop, j0, n_fft);
        std::fill(f, f + j0, T(0));
        std::fill(f + j1, f + n_fft, T(0));
        for (int64_t j = j0; j < j1;) {
          int64_t len = j1 - j;
          const T* sc = scale.run(t * hop + j, len);
          const T* g = gb + (t * hop - off + j);
          for (int64_t k = 0; k < len; ++k) f[j + k] = ((g[k] * sc[k]) * inv_n) * win[j + k];
          j += len;
        }
      }
      if (m % 2 && m < K)
        std::fill(fft.in(static_cast<int>(m)), fft.in(static_cast<int>(m)) + n_fft, T(0));
      fft.forward_group(spec.data(), half);
      for (int64_t g = 0; g < m; ++g) {
        const cpx<T>* s = spec.data() + g * half;
        cpx<T>* zt = gZ + (idx + g) * half;
        zt[0] = {s[0].real(), T(0)};
        for (int k = 1; k < iend; ++k) zt[k] = T(2) * s[k];
        if (even) zt[half - 1] = {s[half - 1].real(), T(0)};
      }
    }
  });
}

}  // namespace tavrin::cpu
