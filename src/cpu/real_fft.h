// Per-thread real-FFT plan: a group of input slots of one length, transformed in one batched
// call that always runs on the calling thread (the engine is marked serial inside).
#pragma once
#include <complex>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "cpu/fft/c2c.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/real.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/row_io.h"
#include "cpu/fft/twiddle.h"
#include "cpu/frame_in.h"

namespace tavrin::cpu {

template <class T>
using cpx = std::complex<T>;

template <class T>
class RealFFT {
 public:
  explicit RealFFT(int n);

  int n() const { return n_; }
  int half() const { return half_; }
  int group() const { return group_; }
  T* in(int g) { return slots_.data() + static_cast<size_t>(g) * n_; }

  // Lengths the half-length row engine takes also go one frame at a time: the caller fills
  // row() (n values) and forward_row() transforms it in place, so a frame, its transform's
  // scratch and its spectrum stay in the first-level cache together. Bins equal those of
  // forward_group.
  bool by_row() const { return fwd_ != nullptr; }
  T* row() { return work_.data(); }
  // Half bins of the real DFT of row() to out; row() is overwritten. Requires by_row().
  void forward_row(cpx<T>* out);
  // The same for the frame y[j] * w[j], j < n, read straight from the signal (no row()); the
  // transform's passes step pace (if not null) frame_steps() times.
  void forward_frame(const T* y, const T* w, Pace* pace, cpx<T>* out);
  int frame_steps() const { return frame_steps_; }
  // The length-n/2 DFT of the frame y[j] * w[j] (y null: of row()), the row read as complex
  // pairs and left unsplit, to half_row() (n/2 complex values); the passes step pace (if not
  // null) half_steps() times. For a caller that takes the half spectrum on itself: it stays
  // there until the next transform. Requires by_row().
  void forward_half(const T* y, const T* w, Pace* pace);
  const T* half_row() const { return work_.data() + cpu_engine::row_span(n_ / 2); }
  int half_steps() const { return half_steps_; }
  // Whether a caller that can take either should go by forward_half rather than a split
  // spectrum: everywhere but double rows whose split rides on the last pass, where that
  // transform beats the plain half-length one by more than the caller saves (the 'power'
  // gradient of 2048 points, one thread, over eight heap layouts: 126-143 against 131-141 ms).
  bool half_pays() const { return sizeof(T) == 4 || tt_ == nullptr; }
  // step() calls of the first pass per frame. Requires by_row().
  int row_steps() const;
  // x = irfft(pre * Z) (n values, scaled by 1/n like irfft) of one half spectrum; the first
  // pass steps pace (if not null) row_steps() times. Requires by_row().
  void inverse_row(const cpx<T>* Z, T* x, T pre = T(1), Pace* pace = nullptr);
  // The same with the merge step done by merge(zin, split_table) (the m = n/2 complex values
  // irfft_merge would write), for a caller that forms the spectrum as it merges it.
  template <class Merge>
  void inverse_row_merged(const Merge& merge, T* x, Pace* pace = nullptr) {
    const int m = n_ / 2;
    const size_t rs = cpu_engine::row_span(m);
    T* z = work_.data();
    merge(z, *st_);
    cpu_engine::row_c2c_io<T>(PacedRowIn<T>{z, pace}, cpu_engine::RowOut<T>{x}, m, *inv_, true,
                              static_cast<T>(1.0 / m), z + rs, z + 2 * rs);
  }

  // Room for two groups of spectra (2 * group() * half() bins), kept with the plan: a block
  // allocated per call would be returned to the system and come back as fresh pages.
  cpx<T>* blocks() {
    blocks_.resize(static_cast<size_t>(2 * group_) * half_);
    return blocks_.data();
  }

  // Room for two groups of real results (2 * group() * half() values), kept as blocks().
  T* real_blocks() {
    real_blocks_.resize(static_cast<size_t>(2 * group_) * half_);
    return real_blocks_.data();
  }

  // Unscaled forward transform of every slot; slot g's half_ bins go to out + g*stride.
  void forward_group(cpx<T>* out, std::ptrdiff_t stride) const;
  // Unnormalised inverse (n times irfft) of group_ spectra given as split re/im rows.
  void inverse_group(const T* re, const T* im, std::ptrdiff_t sstride, T* x,
                     std::ptrdiff_t xstride) const;
  // The same for count interleaved spectra (count <= group_).
  void inverse_group(const cpx<T>* Z, std::ptrdiff_t sstride, T* x, std::ptrdiff_t xstride,
                     int count) const;

 private:
  void inverse_rows(int count, T* x, std::ptrdiff_t xstride) const;

  int n_;
  int half_;
  int group_;
  std::vector<T> slots_;
  mutable std::vector<cpx<T>> spec_;
  mutable std::vector<T> real_;
  // The one-frame path: row(), then the row engine's two scratch rows.
  const cpu_engine::RowPlan<T>* fwd_ = nullptr;
  const cpu_engine::RowPlan<T>* inv_ = nullptr;
  const std::complex<double>* tw_ = nullptr;
  const cpu_engine::SplitTw<T>* st_ = nullptr;
  const cpu_engine::TailTw<T>* tt_ = nullptr;  // where the split rides on the last pass
  std::vector<T> work_;
  std::vector<cpx<T>> blocks_;
  std::vector<T> real_blocks_;
  int frame_steps_ = 0;
  int half_steps_ = 0;
};

// The calling thread's plan for length n, created on first use, kept until the thread exits.
template <class T>
RealFFT<T>& thread_plan(int n);

}  // namespace tavrin::cpu
