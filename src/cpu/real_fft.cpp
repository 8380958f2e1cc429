#include "cpu/real_fft.h"

#include <algorithm>
#include <cstring>

#include "cpu/fft/row_io.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/frame_in.h"

namespace tavrin::cpu {

namespace {
template <class T>
int group_for(int n) {
  constexpr int V = sizeof(T) == 4 ? 16 : 8;
  if (n < 32) return 8 * V;
  if (cpu_engine::real_row_ok(n)) return std::clamp(16384 / n, 1, 32);
  return std::clamp((65536 / (V * n)) * V, V, 8 * V);
}
}  // namespace

template <class T>
RealFFT<T>::RealFFT(int n)
    : n_(n), half_(n / 2 + 1), group_(group_for<T>(n)),
      slots_(static_cast<size_t>(group_) * static_cast<size_t>(n > 0 ? n : 0), T(0)) {
  if (cpu_engine::real_row_path(n)) {
    fwd_ = &cpu_engine::row_plan<T>(n / 2, false);
    inv_ = &cpu_engine::row_plan<T>(n / 2, true);
    tw_ = cpu_engine::twiddle_cache(n).data();
    st_ = &cpu_engine::split_tw<T>(n);
    work_.resize(3 * cpu_engine::row_span(n / 2));
    tt_ = cpu_engine::tail_tw<T>(n / 2);
    // The passes' column blocks depend on the schedule alone: one frame of zeros counts them.
    const std::vector<T> zeros(static_cast<size_t>(n), T(0));
    std::vector<cpx<T>> bins(static_cast<size_t>(half_));
    Pace count;
    forward_frame(zeros.data(), zeros.data(), &count, bins.data());
    frame_steps_ = count.steps;
    Pace half_count;
    forward_half(zeros.data(), zeros.data(), &half_count);
    half_steps_ = half_count.steps;
  }
}

template <class T>
void RealFFT<T>::forward_row(cpx<T>* out) {
  const int m = n_ / 2;
  const size_t rs = cpu_engine::row_span(m);
  T* z = work_.data();
  // out is a block that stays in cache. A store only when needed: every thread runs this.
  if (cpu_engine::nt_hint().load(std::memory_order_relaxed))
    cpu_engine::nt_hint().store(false, std::memory_order_relaxed);
  if (tt_) {  // the split rides on the last pass
    cpu_engine::row_rfft<T>(z, reinterpret_cast<T*>(out), m, *tt_, tw_, *st_, z + rs, z + 2 * rs);
    return;
  }
  cpu_engine::row_c2c<T>(z, z, m, *fwd_, false, T(1), z + rs, z + 2 * rs);
  cpu_engine::rfft_split<T>(z, out, m, tw_, *st_);
}

template <class T>
void RealFFT<T>::forward_frame(const T* y, const T* w, Pace* pace, cpx<T>* out) {
  const int m = n_ / 2;
  const size_t rs = cpu_engine::row_span(m);
  T* z = work_.data();
  if (cpu_engine::nt_hint().load(std::memory_order_relaxed))
    cpu_engine::nt_hint().store(false, std::memory_order_relaxed);
  if (tt_) {
    const PacedRowOut<T> bins{reinterpret_cast<T*>(out), pace};
    cpu_engine::row_rfft_io<T>(FrameIn<T>{y, w, pace}, bins, m, *tt_, tw_, *st_, z + rs,
                               z + 2 * rs);
    return;
  }
  cpu_engine::row_c2c_io<T>(FrameIn<T>{y, w, pace}, PacedRowOut<T>{z, pace}, m, *fwd_, false,
                            T(1), z + rs, z + 2 * rs);
  cpu_engine::rfft_split<T>(z, out, m, tw_, *st_);
}

template <class T>
void RealFFT<T>::forward_half(const T* y, const T* w, Pace* pace) {
  const int m = n_ / 2;
  const size_t rs = cpu_engine::row_span(m);
  T* z = work_.data();
  T* const half = z + rs;  // scratch row 0 of the transform, which may take its result
  if (cpu_engine::nt_hint().load(std::memory_order_relaxed))
    cpu_engine::nt_hint().store(false, std::memory_order_relaxed);
  if (y)
    cpu_engine::row_c2c_io<T>(FrameIn<T>{y, w, pace}, PacedRowOut<T>{half, pace}, m, *fwd_,
                              false, T(1), half, z + 2 * rs);
  else
    cpu_engine::row_c2c<T>(z, half, m, *fwd_, false, T(1), half, z + 2 * rs);
}

template <class T>
int RealFFT<T>::row_steps() const {
  const int m = n_ / 2;
  const int vc = cpu_engine::cvec<T>::VC;
  return m / inv_->sched[0] / vc;
}

template <class T>
void RealFFT<T>::forward_group(cpx<T>* out, std::ptrdiff_t stride) const {
  cpu_engine::SerialFFTGuard serial;
  if (stride == half_) {
    cpu_engine::rfft<T>(slots_.data(), out, group_, n_);
    return;
  }
  spec_.resize(static_cast<size_t>(group_) * half_);
  cpu_engine::rfft<T>(slots_.data(), spec_.data(), group_, n_);
  for (int g = 0; g < group_; ++g)
    std::memcpy(static_cast<void*>(out + g * stride), spec_.data() + static_cast<size_t>(g) * half_,
                sizeof(cpx<T>) * half_);
}

template <class T>
void RealFFT<T>::inverse_row(const cpx<T>* Z, T* x, T pre, Pace* pace) {
  const int m = n_ / 2;
  const size_t rs = cpu_engine::row_span(m);
  T* z = work_.data();
  cpu_engine::irfft_merge<T>(Z, z, m, *st_, pre);
  cpu_engine::row_c2c_io<T>(PacedRowIn<T>{z, pace}, cpu_engine::RowOut<T>{x}, m, *inv_, true,
                            static_cast<T>(1.0 / m), z + rs, z + 2 * rs);
}

template <class T>
void RealFFT<T>::inverse_rows(int count, T* x, std::ptrdiff_t xstride) const {
  if (xstride == n_) {
    cpu_engine::irfft<T>(spec_.data(), x, count, n_);
    return;
  }
  real_.resize(static_cast<size_t>(count) * n_);
  cpu_engine::irfft<T>(spec_.data(), real_.data(), count, n_);
  for (int g = 0; g < count; ++g)
    std::memcpy(x + g * xstride, real_.data() + static_cast<size_t>(g) * n_, sizeof(T) * n_);
}

template <class T>
void RealFFT<T>::inverse_group(const T* re, const T* im, std::ptrdiff_t sstride, T* x,
                               std::ptrdiff_t xstride) const {
  cpu_engine::SerialFFTGuard serial;
  const T sc = static_cast<T>(n_);
  spec_.resize(static_cast<size_t>(group_) * half_);
  for (int g = 0; g < group_; ++g)
    for (int k = 0; k < half_; ++k)
      spec_[static_cast<size_t>(g) * half_ + k] = {re[g * sstride + k] * sc, im[g * sstride + k] * sc};
  inverse_rows(group_, x, xstride);
}

template <class T>
void RealFFT<T>::inverse_group(const cpx<T>* Z, std::ptrdiff_t sstride, T* x,
                               std::ptrdiff_t xstride, int count) const {
  cpu_engine::SerialFFTGuard serial;
  const T sc = static_cast<T>(n_);
  if (cpu_engine::real_row_path(n_)) {  // the merge step reads the spectra in place
    cpu_engine::irfft_rows<T>(Z, sstride, sc, x, xstride, count, n_);
    return;
  }
  spec_.resize(static_cast<size_t>(count) * half_);
  for (int g = 0; g < count; ++g) {
    cpx<T>* row = spec_.data() + static_cast<size_t>(g) * half_;
    for (int k = 0; k < half_; ++k) row[k] = Z[g * sstride + k] * sc;
    row[0].imag(T(0));
    if (n_ % 2 == 0) row[half_ - 1].imag(T(0));
  }
  inverse_rows(count, x, xstride);
}

template <class T>
RealFFT<T>& thread_plan(int n) {
  thread_local std::unordered_map<int, std::unique_ptr<RealFFT<T>>> cache;
  auto& slot = cache[n];
  if (!slot) slot = std::make_unique<RealFFT<T>>(n);
  return *slot;
}

template class RealFFT<float>;
template class RealFFT<double>;
template RealFFT<float>& thread_plan<float>(int);
template RealFFT<double>& thread_plan<double>(int);

}  // namespace tavrin::cpu
