// Rows whose transforms would leave the floating range part-way (a frame's sums grow by up to
// its length) although the result itself fits: such a row is run scaled down by a power of
// two, and its results scaled back, so they keep their bits and overflow only where the true
// value does. Rows that need no scaling are used as they are.
#pragma once
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/ops/range_scan.h"

namespace tavrin::cpu {

namespace detail {
// Which of B rows of count values hold a piece for which pred(piece, length) holds, the pieces
// split over the runtime pool (a pass over memory that a large input cannot hold in cache).
// Empty when none does.
template <class T, class Pred>
std::vector<char> rows_where(const T* x, int64_t B, int64_t count, const Pred& pred) {
  constexpr int64_t kPiece = 16384;
  if (B <= 0 || count <= 0) return {};
  const int64_t pieces = (count + kPiece - 1) / kPiece;
  std::vector<std::atomic<char>> hit(static_cast<size_t>(B));
  std::atomic<bool> any{false};
  parallel_for(B * pieces, 1, [&](int64_t begin, int64_t end) {
    for (int64_t q = begin; q < end; ++q) {
      const int64_t b = q / pieces, k0 = (q % pieces) * kPiece;
      if (pred(x + b * count + k0, std::min(kPiece, count - k0))) {
        hit[b].store(1, std::memory_order_relaxed);
        any.store(true, std::memory_order_relaxed);
      }
    }
  });
  if (!any.load()) return {};
  std::vector<char> rows(static_cast<size_t>(B));
  for (int64_t b = 0; b < B; ++b) rows[b] = hit[b].load(std::memory_order_relaxed);
  return rows;
}

// The largest |value| of each of B rows of count values, the pieces split over the runtime
// pool (NaN counts as no value).
template <class T>
std::vector<T> row_peaks(const T* x, int64_t B, int64_t count) {
  constexpr int64_t kPiece = 16384;
  if (B <= 0 || count <= 0) return {};
  const int64_t pieces = (count + kPiece - 1) / kPiece;
  std::vector<T> peak(static_cast<size_t>(B * pieces));
  parallel_for(B * pieces, 1, [&](int64_t begin, int64_t end) {
    for (int64_t q = begin; q < end; ++q) {
      const int64_t b = q / pieces, k0 = (q % pieces) * kPiece;
      peak[q] = peak_abs(x + b * count + k0, std::min(kPiece, count - k0));
    }
  });
  for (int64_t b = 0; b < B; ++b) {  // row b's pieces onto entry b (b <= b * pieces)
    T m = T(0);
    for (int64_t q = b * pieces; q < (b + 1) * pieces; ++q) m = std::max(m, peak[q]);
    peak[b] = m;
  }
  peak.resize(static_cast<size_t>(B));
  return peak;
}

// v[k] *= 2^n for k < count, in as few products as keep each factor a normal T: exact but
// where a result leaves the normal range (a factor past T's range would be inf or 0).
template <class E, class T>
void scale_pow2(E* v, int64_t count, int n) {
  constexpr int kStep = std::numeric_limits<T>::max_exponent - 2;
  while (n != 0) {
    const int s = std::clamp(n, -kStep, kStep);
    const T f = std::ldexp(T(1), s);
    for (int64_t k = 0; k < count; ++k) v[k] *= f;
    n -= s;
  }
}
}  // namespace detail

// B rows of `count` values of T (a complex row counts its parts) whose values, summed `gain`
// at a time, must stay in range. Row b is used scaled by 2^-shift(b): a row with a value above
// limit(gain) by the least power of two that brings its peak within it. With a floor, for
// results inverse to a row's scale (whose sums leave the range at the bottom), a row whose
// values all lie below it (not all zero) is used scaled up, its peak brought just above it.
template <class T>
class RangeGuard {
 public:
  // The largest |value| whose sums of `gain` terms stay in range (a gain that also carries
  // another operand's size can pass double's range).
  static T limit(long double gain) {
    return static_cast<T>(static_cast<long double>(std::numeric_limits<T>::max()) /
                          std::max(gain, 1.0L));
  }

  RangeGuard(const T* x, int64_t B, int64_t count, long double gain, T floor = T(0)) : x_(x) {
    const T lim = limit(gain);
    // peak * 2^-e < 2^(ilogb(peak) + 1 - e) <= 2^ilogb(lim) <= lim; no more than a peak at
    // T's largest value needs (inf or NaN in the row).
    const int lim_exp = std::ilogb(std::max(lim, std::numeric_limits<T>::denorm_min()));
    const int top = std::ilogb(std::numeric_limits<T>::max());
    auto shift_of = [&](T peak) {
      if (peak > lim)
        return (peak <= std::numeric_limits<T>::max() ? std::ilogb(peak) : top) - lim_exp + 1;
      if (peak > T(0) && peak < floor) return std::ilogb(peak) - std::ilogb(floor) - 1;
      return 0;
    };
    // shift_ stays empty (nothing allocated, for any number of rows) unless a row needs it.
    const std::vector<T> peak = detail::row_peaks(x, B, count);
    if (std::none_of(peak.begin(), peak.end(), [&](T p) { return shift_of(p) != 0; })) return;
    shift_.assign(peak.size(), 0);
    for (size_t b = 0; b < peak.size(); ++b) shift_[b] = shift_of(peak[b]);
    copy_ = HostBufT<T>(static_cast<size_t>(B * count));
    for (int64_t b = 0; b < B; ++b) {
      const T* s = x + b * count;
      T* d = copy_.data() + b * count;
      std::copy(s, s + count, d);
      detail::scale_pow2<T, T>(d, count, -shift_[b]);
    }
  }

  bool scaled() const { return copy_.data() != nullptr; }
  // The rows to compute from.
  const T* rows() const { return scaled() ? copy_.data() : x_; }
  // Row b is used scaled by 2^-shift(b).
  int shift(int64_t b) const { return scaled() ? shift_[static_cast<size_t>(b)] : 0; }

  // Multiplies the results of each scaled row (count values, row b at out + b*count) by
  // 2^(power*shift): power 1 for values linear in the row, 2 for squares, 0 for values
  // that do not change with its scale, -1 for values inverse to it.
  template <class E>
  void restore(E* out, int64_t count, int power) const {
    if (!scaled() || power == 0) return;
    for (size_t b = 0; b < shift_.size(); ++b)
      if (shift_[b])
        detail::scale_pow2<E, T>(out + static_cast<int64_t>(b) * count, count,
                                 power * shift_[b]);
  }

 private:
  const T* x_;
  std::vector<int> shift_;
  HostBufT<T> copy_;
};

// How much a windowed frame's transform can grow its samples: n_fft times the window's peak,
// twice over for the real transform's split (at least 1).
template <class T>
inline double frame_gain(const std::vector<T>& win, int n_fft) {
  double m = 0.0;
  for (T w : win) m = std::max(m, static_cast<double>(std::fabs(w)));
  return 2.0 * n_fft * std::max(m, 1.0);
}

// The same for the gradient of a squared spectrum: the spectrum's growth, then the inverse
// transform's (unnormalised, over n_fft) of its product with the gradient.
template <class T>
inline double adjoint_gain(const std::vector<T>& win, int n_fft) {
  return 4.0 * n_fft * frame_gain(win, n_fft);
}

// For operators whose input is much larger than their output, read by them only once:
// run(rows) from x into out (B rows of out_count values of T); only when that output is not
// all finite (an overflow on the way, or a true value out of range) is it run again from a
// RangeGuard's rows and restored. A run that returns bool tells that itself (whether it
// stored a value that is not finite), so ordinary data pay nothing; otherwise they pay one
// pass over the output.
template <class T, class Run>
void run_in_range(const T* x, int64_t B, int64_t count, long double gain, T* out,
                  int64_t out_count, const Run& run) {
  if constexpr (std::is_same_v<decltype(run(x)), bool>) {
    if (!run(x)) return;
  } else {
    run(x);
    auto nonfinite = [](const T* p, int64_t len) { return detail::any_nonfinite(p, len); };
    if (detail::rows_where(out, B, out_count, nonfinite).empty()) return;
  }
  const RangeGuard<T> g(x, B, count, gain);
  if (!g.scaled()) return;
  run(g.rows());
  g.restore(out, out_count, 1);
}

}  // namespace tavrin::cpu
