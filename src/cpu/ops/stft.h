// Forward STFT, and the framing loop that every spectrogram operator runs its frames through.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/threadpool.h"
#include "cpu/db.h"
#include "cpu/framing.h"
#include "cpu/ops/db_range.h"
#include "cpu/ops/range_guard.h"
#include "cpu/real_fft.h"
#include "cpu/stream_out.h"
#include "cpu/types.h"

namespace tavrin::cpu {

// Loads the m frames of items [i, i + m) into the plan's slots (a zero frame after an odd
// count, see parallel_for_frames) and transforms the group; slot g's half bins land at
// spec + g*half.
template <class T>
inline void load_and_transform(RealFFT<T>& fft, const T* y, int64_t n, int64_t nf, int64_t i,
                               int64_t m, const T* win, int n_fft, int hop, int64_t pad,
                               PadMode pad_mode, cpx<T>* spec, int half) {
  for (int64_t g = 0; g < m; ++g) {
    const int64_t item = i + g, b = item / nf, t = item % nf;
    load_frame(y + b * n, n, t * hop - pad, win, n_fft, pad_mode, fft.in(static_cast<int>(g)));
  }
  if (m % 2 && m < fft.group()) {
    T* partner = fft.in(static_cast<int>(m));
    std::fill(partner, partner + n_fft, T(0));
  }
  // While the group transforms, fetch the samples that the next group of this row adds (its
  // frames overlap these, so the rest is in cache already); its loads then do not wait.
  if (const int64_t next = i + m; next % nf != 0) {
    const int64_t b = next / nf, t = next % nf;
    const int64_t s0 = std::clamp<int64_t>((t - 1) * hop - pad + n_fft, 0, n);
    const int64_t s1 = std::clamp<int64_t>(s0 + m * hop, 0, n);
    if (s1 > s0) prefetch_range(y + b * n + s0, sizeof(T) * (s1 - s0));
  }
  fft.forward_group(spec, half);
}

// Steps of an emit's stream per frame of length n_fft (see for_each_spectrum_group): on
// frames that go one at a time, one per column block of the transform's passes; else one
// per 128 samples loaded, at most 16.
template <class T>
inline int steps_per_frame(int n_fft) {
  RealFFT<T>& fft = thread_plan<T>(n_fft);
  return fft.by_row() ? std::max(fft.frame_steps(), 1) : std::clamp(n_fft / 128, 1, 16);
}

// Half bins of the windowed frame at `start` of the row yr (n samples) into out, on a plan
// that goes by_row(). A frame inside the row goes straight from yr into the transform, whose
// passes meanwhile step `stream` (if any) and fetch the `ahead` samples after the frame
// (those the row's next frame adds). A padded frame is loaded into row() first, in `parts`
// pieces, each after a step of `stream`: the loads and products then run while the stores
// drain.
// With out null, the frame's unsplit half-length transform goes to fft.half_row() instead
// (RealFFT::forward_half).
template <class T>
inline void transform_frame(RealFFT<T>& fft, const T* yr, int64_t n, int64_t start,
                            const T* win, PadMode pad_mode, int64_t ahead, LineStream* stream,
                            int parts, cpx<T>* out) {
  const int n_fft = fft.n();
  if (start >= 0 && start + n_fft <= n) {
    const int64_t a0 = std::min(start + n_fft, n), a1 = std::min(a0 + ahead, n);
    Pace pace;
    pace.stream = stream;
    pace.fetch_over(yr + a0, sizeof(T) * static_cast<size_t>(a1 - a0),
                    out ? fft.frame_steps() : fft.half_steps());
    if (out) fft.forward_frame(yr + start, win, &pace, out);
    else fft.forward_half(yr + start, win, &pace);
    return;
  }
  T* const row = fft.row();
  for (int q = 0; q < parts; ++q) {
    if (stream) stream->step();
    const int j0 = q * n_fft / parts, j1 = (q + 1) * n_fft / parts;
    load_frame(yr, n, start + j0, win + j0, j1 - j0, pad_mode, row + j0);
  }
  if (out) fft.forward_row(out);
  else fft.forward_half(nullptr, nullptr, nullptr);
}

// The samples that a row's frames read (FrameWatch), each tested once against lim.
template <class T>
struct HotSamples {
  T lim;
  std::atomic<bool> found{false};
};

// Tests, frame item by frame item in increasing order, the samples of row y + b*n that frame
// (b, t) reads and the earlier frames of the run did not: its own span, and under padding
// the samples its margins mirror (the whole row, for a row shorter than a frame).
template <class T>
struct FrameWatch {
  HotSamples<T>* hot;
  const T* y;
  int64_t n, nf, pad;
  int n_fft, hop;
  int64_t row = -1, lo = 0, hi = 0;  // [lo, hi) of `row` tested

  void operator()(int64_t item) {
    const int64_t b = item / nf, start = (item % nf) * hop - pad;
    int64_t a = std::max<int64_t>(start, 0), z = std::min<int64_t>(start + n_fft, n);
    if (start < 0 || start + n_fft > n) {
      if (n <= n_fft) {
        a = 0;
        z = n;
      } else {
        if (start < 0) z = std::max(z, std::min(n, 1 - start));
        if (start + n_fft > n) a = std::min(a, std::max<int64_t>(0, 2 * n - 1 - start - n_fft));
      }
    }
    if (z <= a) return;
    if (b != row || a > hi) {  // a new row, or past a gap between frames
      row = b;
      lo = hi = a;
    }
    const T* r = y + b * n;
    bool up = false;
    if (a < lo) {
      up |= detail::any_above(r + a, lo - a, hot->lim);
      lo = a;
    }
    if (z > hi) {
      up |= detail::any_above(r + hi, z - hi, hot->lim);
      hi = z;
    }
    if (up) hot->found.store(true, std::memory_order_relaxed);
  }
};

// Calls emit(i, m, X) for consecutive frame items [i, i + m), X holding the half bins of
// each one's windowed real DFT (item i + g at X + g*half), items split over the runtime pool.
// make_emit() is called once per chunk, so an emit may own per-chunk scratch. The spectra
// land in a per-chunk block that stays in cache, even when the emit only copies them out: the
// transform writing straight into a large result is slower than this copy. Two such blocks
// take turns, so X stays as it is while the next group is formed; an emit with stream() (a
// LineStream it pushes X to) has it stepped steps_per_frame(n_fft) times per frame of that
// group, to move X out piece by piece between the frames' work, and one with finish() has
// that called after the chunk's last emit. An emit with frame(item, g, Xg) has it called on
// each frame's bins (g its place in the group) as soon as they are made, while they are in
// the first-level cache; emit(i, m, X) follows once the group is complete.
// With `hot`, every sample the frames read is also tested against hot->lim, each once, just
// before its frame loads it (from cache, then), and hot->found set where one lies above.
template <class T, class MakeEmit>
void for_each_spectrum_group(const T* y, int64_t batch, int64_t n, int64_t nf,
                             const std::vector<T>& win, int n_fft, int hop, bool center,
                             PadMode pad_mode, const MakeEmit& make_emit,
                             HotSamples<T>* hot = nullptr) {
  const int half = n_fft / 2 + 1;
  const int64_t pad = center ? n_fft / 2 : 0;
  const int64_t total = batch * nf;
  parallel_for_frames(total, n_fft, [&](int64_t begin, int64_t end) {
    FrameWatch<T> watch{hot, y, n, nf, pad, n_fft, hop};
    auto emit = make_emit();
    LineStream* stream = nullptr;
    if constexpr (requires { emit.stream(); }) stream = emit.stream();
    RealFFT<T>& fft = thread_plan<T>(n_fft);
    const int64_t K = fft.group();
    cpx<T>* const blocks = fft.blocks();
    const int parts = stream ? steps_per_frame<T>(n_fft) : 1;
    bool second = false;
    for (int64_t i = begin; i < end; i += K, second = !second) {
      const int64_t m = std::min(K, end - i);
      cpx<T>* const X = blocks + (second ? K * half : 0);
      if (fft.by_row()) {
        for (int64_t g = 0; g < m; ++g) {
          const int64_t b = (i + g) / nf, t = (i + g) % nf;
          if (hot) watch(i + g);
          transform_frame(fft, y + b * n, n, t * hop - pad, win.data(), pad_mode,
                          t + 1 < nf ? hop : 0, stream, parts, X + g * half);
          if constexpr (requires { emit.frame(i, g, X); }) emit.frame(i + g, g, X + g * half);
        }
      } else {
        if (stream)
          for (int64_t g = 0; g < m * parts; ++g) stream->step();
        if (hot)
          for (int64_t g = 0; g < m; ++g) watch(i + g);
        load_and_transform(fft, y, n, nf, i, m, win.data(), n_fft, hop, pad, pad_mode, X, half);
        if constexpr (requires { emit.frame(i, i, X); })
          for (int64_t g = 0; g < m; ++g) emit.frame(i + g, g, X + g * half);
      }
      emit(i, m, static_cast<const cpx<T>*>(X));
    }
    if constexpr (requires { emit.finish(); }) emit.finish();
  });
}

// The same with emit(item, X) called per frame.
template <class T, class MakeEmit>
void for_each_frame_spectrum(const T* y, int64_t batch, int64_t n, int64_t nf,
                             const std::vector<T>& win, int n_fft, int hop, bool center,
                             PadMode pad_mode, const MakeEmit& make_emit,
                             HotSamples<T>* hot = nullptr) {
  const int half = n_fft / 2 + 1;
  for_each_spectrum_group(y, batch, n, nf, win, n_fft, hop, center, pad_mode, [&] {
    return [half, emit = make_emit()](int64_t i, int64_t m, const cpx<T>* X) mutable {
      for (int64_t g = 0; g < m; ++g) emit(i + g, X + g * half);
    };
  }, hot);
}

// p = re^2 + im^2 as one fused step onto the rounded im^2.
template <class T>
inline T power_of(const cpx<T>& x) {
  return std::fma(x.real(), x.real(), x.imag() * x.imag());
}

// r[k] = power_of(X[k]) for k < count, the same bits. The loop split by hand: the compiler's
// own vector loop gathers the parts with lane permutes whose indices it reloads every turn.
inline void powers(const cpx<float>* X, size_t count, float* r) {
  const float* x = reinterpret_cast<const float*>(X);
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256 a = _mm256_loadu_ps(x + 2 * k), b = _mm256_loadu_ps(x + 2 * k + 8);
    const __m256 re = _mm256_shuffle_ps(a, b, 0x88), im = _mm256_shuffle_ps(a, b, 0xDD);
    const __m256 p = _mm256_fmadd_ps(re, re, _mm256_mul_ps(im, im));
    // p holds (a0 a1 b0 b1 | a2 a3 b2 b3): its middle pairs swap
    _mm256_storeu_ps(r + k, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(p), 0xD8)));
  }
  for (; k < count; ++k) r[k] = power_of(X[k]);
}
inline void powers(const cpx<double>* X, size_t count, double* r) {
  const double* x = reinterpret_cast<const double*>(X);
  size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d a = _mm256_loadu_pd(x + 2 * k), b = _mm256_loadu_pd(x + 2 * k + 4);
    const __m256d re = _mm256_unpacklo_pd(a, b), im = _mm256_unpackhi_pd(a, b);
    const __m256d p = _mm256_fmadd_pd(re, re, _mm256_mul_pd(im, im));  // (p0 p2 p1 p3)
    _mm256_storeu_pd(r + k, _mm256_permute4x64_pd(p, 0xD8));
  }
  for (; k < count; ++k) r[k] = power_of(X[k]);
}

// Whether sqrt(power_of(x)) misses |x|: the power overflowed, or fell below the normal range
// and lost bits (or all of them) although x is not zero. NaN powers are kept as they are.
template <class T>
inline bool plain_magnitude_off(T p, const cpx<T>& x) {
  return p > std::numeric_limits<T>::max() ||
         (p < std::numeric_limits<T>::min() && (x.real() != T(0) || x.imag() != T(0)));
}

// |x|: sqrt(power_of(x)), or std::hypot (which scales) where that form overflows or underflows
// although |x| is representable.
template <class T>
inline T magnitude_of(const cpx<T>& x) {
  const T p = power_of(x);
  return plain_magnitude_off(p, x) ? std::hypot(x.real(), x.imag()) : std::sqrt(p);
}

// The lanes whose plain_magnitude_off(p, x) holds, as a mask; p = re^2 + im^2 in [lo, hi]
// with nonzero parts is the plain form's range.
inline __m256 magnitude_off_lanes(__m256 re, __m256 im, __m256 p, float lo, float hi) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 nonzero =
      _mm256_or_ps(_mm256_cmp_ps(re, zero, _CMP_NEQ_OQ), _mm256_cmp_ps(im, zero, _CMP_NEQ_OQ));
  return _mm256_or_ps(_mm256_cmp_ps(p, _mm256_set1_ps(hi), _CMP_GT_OQ),
                      _mm256_and_ps(_mm256_cmp_ps(p, _mm256_set1_ps(lo), _CMP_LT_OQ), nonzero));
}
inline __m256d magnitude_off_lanes(__m256d re, __m256d im, __m256d p, double lo, double hi) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d nonzero =
      _mm256_or_pd(_mm256_cmp_pd(re, zero, _CMP_NEQ_OQ), _mm256_cmp_pd(im, zero, _CMP_NEQ_OQ));
  return _mm256_or_pd(_mm256_cmp_pd(p, _mm256_set1_pd(hi), _CMP_GT_OQ),
                      _mm256_and_pd(_mm256_cmp_pd(p, _mm256_set1_pd(lo), _CMP_LT_OQ), nonzero));
}

// r[k] = magnitude_of(X[k]) for k < count, the same bits. The plain form a vector at a time
// (std::sqrt keeps its scalar call for errno, the vector form never sets it); a vector with a
// lane out of the plain form's range is redone lane by lane, which ordinary data never needs.
inline void magnitudes(const cpx<float>* X, size_t count, float* r) {
  using lim = std::numeric_limits<float>;
  const float* x = reinterpret_cast<const float*>(X);
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256 a = _mm256_loadu_ps(x + 2 * k), b = _mm256_loadu_ps(x + 2 * k + 8);
    const __m256 re = _mm256_shuffle_ps(a, b, 0x88), im = _mm256_shuffle_ps(a, b, 0xDD);
    const __m256 p = _mm256_fmadd_ps(re, re, _mm256_mul_ps(im, im));
    // the lanes as powers() orders them: the middle pairs swap
    _mm256_storeu_ps(r + k, _mm256_castpd_ps(_mm256_permute4x64_pd(
                                _mm256_castps_pd(_mm256_sqrt_ps(p)), 0xD8)));
    if (_mm256_movemask_ps(magnitude_off_lanes(re, im, p, lim::min(), lim::max())))
      for (size_t j = k; j < k + 8; ++j) r[j] = magnitude_of(X[j]);
  }
  for (; k < count; ++k) r[k] = magnitude_of(X[k]);
}
inline void magnitudes(const cpx<double>* X, size_t count, double* r) {
  using lim = std::numeric_limits<double>;
  const double* x = reinterpret_cast<const double*>(X);
  size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d a = _mm256_loadu_pd(x + 2 * k), b = _mm256_loadu_pd(x + 2 * k + 4);
    const __m256d re = _mm256_unpacklo_pd(a, b), im = _mm256_unpackhi_pd(a, b);
    const __m256d p = _mm256_fmadd_pd(re, re, _mm256_mul_pd(im, im));  // (p0 p2 p1 p3)
    _mm256_storeu_pd(r + k, _mm256_permute4x64_pd(_mm256_sqrt_pd(p), 0xD8));
    if (_mm256_movemask_pd(magnitude_off_lanes(re, im, p, lim::min(), lim::max())))
      for (size_t j = k; j < k + 4; ++j) r[j] = magnitude_of(X[j]);
  }
  for (; k < count; ++k) r[k] = magnitude_of(X[k]);
}

// Whether some X[k], k < count, lies near or outside the range of the plain |X| (a power
// within a factor 4 of the limits counts, so that any rounding of re^2 + im^2 is covered).
inline bool any_magnitude_near_off(const cpx<float>* X, size_t count) {
  using lim = std::numeric_limits<float>;
  const float lo = 4 * lim::min(), hi = lim::max() / 4;
  const float* x = reinterpret_cast<const float*>(X);
  __m256 off = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256 a = _mm256_loadu_ps(x + 2 * k), b = _mm256_loadu_ps(x + 2 * k + 8);
    const __m256 re = _mm256_shuffle_ps(a, b, 0x88), im = _mm256_shuffle_ps(a, b, 0xDD);
    const __m256 p = _mm256_fmadd_ps(re, re, _mm256_mul_ps(im, im));
    off = _mm256_or_ps(off, magnitude_off_lanes(re, im, p, lo, hi));
  }
  bool any = _mm256_movemask_ps(off) != 0;
  for (; k < count; ++k) {
    const float p = power_of(X[k]);
    any |= p > hi || (p < lo && X[k] != cpx<float>(0));
  }
  return any;
}
inline bool any_magnitude_near_off(const cpx<double>* X, size_t count) {
  using lim = std::numeric_limits<double>;
  const double lo = 4 * lim::min(), hi = lim::max() / 4;
  const double* x = reinterpret_cast<const double*>(X);
  __m256d off = _mm256_setzero_pd();
  size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d a = _mm256_loadu_pd(x + 2 * k), b = _mm256_loadu_pd(x + 2 * k + 4);
    const __m256d re = _mm256_unpacklo_pd(a, b), im = _mm256_unpackhi_pd(a, b);
    const __m256d p = _mm256_fmadd_pd(re, re, _mm256_mul_pd(im, im));
    off = _mm256_or_pd(off, magnitude_off_lanes(re, im, p, lo, hi));
  }
  bool any = _mm256_movemask_pd(off) != 0;
  for (; k < count; ++k) {
    const double p = power_of(X[k]);
    any |= p > hi || (p < lo && X[k] != cpx<double>(0));
  }
  return any;
}

// Row r (half values) of 10*log10(r + eps), in place.
template <class T>
inline void to_db(T* r, int count, T eps) {
  for (int k = 0; k < count; ++k) r[k] += eps;
  log10_inplace(r, count);
  for (int k = 0; k < count; ++k) r[k] *= T(10);
}

// The shift of the row that frame item i belongs to (nf frames a row), from a RangeGuard: 0
// without one. Only dB forms are given one; their values of a row used scaled by 2^-shift are
// those of the row as it is (db_of_scaled).
template <class T>
struct RowShift {
  const RangeGuard<T>* guard = nullptr;
  int64_t nf = 1;
  int operator()(int64_t item) const { return guard ? guard->shift(item / nf) : 0; }
};

// Notes in hot->found that a dB value of a frame stayed inf or NaN once formed in wide_t: its
// bins themselves left the range (a transform's sums overflowed), for 10*log10(|X|^2 + eps) of
// finite bins is finite but for an exactly zero one with eps 0. Ordinary frames never get here.
template <class T>
[[gnu::cold, gnu::noinline]] void note_lost_db(HotSamples<T>* hot, const T* v,
                                               int count) {
  if (hot && detail::any_nonfinite(v, count)) hot->found.store(true, std::memory_order_relaxed);
}

// The real forms of m rows of half bins X into r: |X|^2 (Power), |X| (Magnitude) or
// 10*log10(|X|^2 + eps) (DB), a dB value lost with its bins noted in `lost`.
template <class T>
inline void real_form(Output mode, const cpx<T>* X, int64_t m, int half, T eps, T* r,
                      HotSamples<T>* lost = nullptr) {
  const size_t count = static_cast<size_t>(m) * half;
  if (mode == Output::Magnitude) return magnitudes(X, count, r);
  powers(X, count, r);
  if (mode == Output::DB)  // per row: where a row's tail falls must not move
    for (int64_t g = 0; g < m; ++g) {
      T* row = r + g * half;
      const cpx<T>* Xg = X + g * half;
      to_db(row, half, eps);
      if (any_db_off(row, half)) {
        for (int k = 0; k < half; ++k) row[k] = db_checked(row[k], Xg[k], eps);
        note_lost_db(lost, row, half);
      }
    }
}

// One chunk's result leaving through a LineStream: each group's spectra (or their real form,
// made frame by frame in a block that stays in cache) go out in pieces between the frames of
// the next group, the memory writes overlapping the transforms. Ordinary stores of a large
// result would also read every line they write.
template <class T>
class StreamSpectra {
 public:
  StreamSpectra(void* out, int n_fft, Output mode = Output::Complex, T eps = T(0),
                const RowShift<T>& shift = {}, HotSamples<T>* lost = nullptr)
      : out_(static_cast<char*>(out)), half_(n_fft / 2 + 1), steps_(steps_per_frame<T>(n_fft)),
        mode_(mode), eps_(eps), shift_(shift), lost_(lost) {
    if (mode != Output::Complex) {
      RealFFT<T>& fft = thread_plan<T>(n_fft);
      other_ = fft.group() * half_;
      cur_ = fft.real_blocks();
    }
  }
  void frame(int64_t item, int64_t g, const cpx<T>* Xg) {
    if (mode_ == Output::Complex) return;
    if (const int e = shift_(item)) return db_of_scaled<T>(Xg, half_, e, eps_, cur_ + g * half_);
    real_form(mode_, Xg, 1, half_, eps_, cur_ + g * half_, lost_);
  }
  void operator()(int64_t i, int64_t m, const cpx<T>* X) {
    const size_t item = mode_ == Output::Complex ? sizeof(cpx<T>) : sizeof(T);
    if (first_)  // the chunk's first item
      s_ = LineStream(out_ + static_cast<size_t>(i) * half_ * item), first_ = false;
    const void* src = X;
    if (mode_ != Output::Complex) {  // two blocks take turns, as X's
      src = cur_;
      cur_ += second_ ? -other_ : other_;
      second_ = !second_;
    }
    s_.push(src, static_cast<size_t>(m) * half_ * item, static_cast<int>(m) * steps_);
  }
  LineStream* stream() { return &s_; }
  void finish() { s_.finish(); }

 private:
  char* out_;
  int half_, steps_;
  Output mode_;
  T eps_;
  RowShift<T> shift_;
  HotSamples<T>* lost_;
  int64_t other_ = 0;  // from one block to the other
  T* cur_ = nullptr;   // the block the current group's real forms go to
  bool first_ = true, second_ = false;
  LineStream s_{nullptr};
};

// The same result written in place with ordinary stores: small results, which stay in cache.
template <class T>
struct PlaceSpectra {
  void* out;
  int half;
  Output mode;
  T eps;
  RowShift<T> shift;
  HotSamples<T>* lost;
  void frame(int64_t item, int64_t, const cpx<T>* Xg) const {
    if (mode == Output::Complex) return;
    T* r = static_cast<T*>(out) + item * half;
    if (const int e = shift(item)) return db_of_scaled<T>(Xg, half, e, eps, r);
    real_form(mode, Xg, 1, half, eps, r, lost);
  }
  void operator()(int64_t i, int64_t m, const cpx<T>* X) const {
    if (mode == Output::Complex)
      std::memcpy(static_cast<void*>(static_cast<cpx<T>*>(out) + i * half), X,
                  static_cast<size_t>(m) * half * sizeof(cpx<T>));
  }
};

// Frame-major STFT: bin k of frame t of row b at element (b*nf + t)*half + k of out_, complex
// for Output::Complex, else |X|, |X|^2 or 10*log10(|X|^2 + eps). A group's frames are
// consecutive in out_, so a group's result goes out in one copy, past the caches (and spread
// over the next group's frames) when stream_worthwhile says so.
template <class T>
void stft_forward_plain(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                        int n_fft, int hop, bool center, PadMode pad_mode, Output mode,
                        double eps, void* out_, HotSamples<T>* hot = nullptr,
                        const RangeGuard<T>* scaled = nullptr) {
  const int half = n_fft / 2 + 1;
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  const T epsT = static_cast<T>(eps);
  const size_t item = mode == Output::Complex ? sizeof(cpx<T>) : sizeof(T);
  const size_t bytes = static_cast<size_t>(batch * nf) * half * item;
  const RowShift<T> shift{scaled, nf};
  // dB frames note a loss themselves, at no cost to ordinary ones; other forms test the samples
  HotSamples<T>* const lost = mode == Output::DB ? hot : nullptr;
  if (lost) hot = nullptr;
  if (stream_worthwhile(out_, bytes)) {
    for_each_spectrum_group(y, batch, n, nf, win, n_fft, hop, center, pad_mode, [&] {
      return StreamSpectra<T>(out_, n_fft, mode, epsT, shift, lost);
    }, hot);
    return;
  }
  for_each_spectrum_group(
      y, batch, n, nf, win, n_fft, hop, center, pad_mode,
      [&] { return PlaceSpectra<T>{out_, half, mode, epsT, shift, lost}; }, hot);
}

// The same, rows whose frames' sums would overflow (the plain form then gives inf or NaN
// where |X| fits) computed scaled down by a power of two and their results scaled back.
template <class T>
void stft_forward(const T* y, int64_t batch, int64_t n, const std::vector<T>& win, int n_fft,
                  int hop, bool center, PadMode pad_mode, Output mode, double eps, void* out_) {
  // The frames test their samples as they load them; only when one lies out of range is the
  // whole done again, its rows through a RangeGuard.
  const double gain = frame_gain(win, n_fft);
  HotSamples<T> hot{RangeGuard<T>::limit(gain)};
  stft_forward_plain(y, batch, n, win, n_fft, hop, center, pad_mode, mode, eps, out_, &hot);
  if (!hot.found.load()) return;
  const RangeGuard<T> g(y, batch, n, gain);
  if (!g.scaled()) return;  // a dB loss of eps 0 at a zero bin: the true value
  // dB values do not scale: a scaled row's are formed from its bins at the true level.
  stft_forward_plain<T>(g.rows(), batch, n, win, n_fft, hop, center, pad_mode, mode, eps, out_,
                     nullptr, mode == Output::DB ? &g : nullptr);
  if (mode == Output::DB) return;
  const int64_t count = stft_frame_count(n, n_fft, hop, center) * (n_fft / 2 + 1);
  if (mode == Output::Complex)
    g.restore(static_cast<cpx<T>*>(out_), count, 1);
  else
    g.restore(static_cast<T*>(out_), count, mode == Output::Power ? 2 : 1);
}

}  // namespace tavrin::cpu
