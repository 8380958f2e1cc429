// Overlap-add of frames straight from the parallel chunks that produce them, with no buffer
// holding every frame. A chunk sums the positions that only its own frames cover and keeps the
// few frames that reach positions a neighbouring chunk's frames also cover; finish() sums
// those afterwards. Every position is the sum of its frames by increasing t, started from 0,
// so the result is the same however the items fall into chunks.
//
// Into a large result whose memory is already backed (stream_worthwhile), a chunk sums its
// positions in a small buffer of its own and writes each one out once, past the caches, when
// its last frame is in: summed in place, every line of the result would first be read from
// memory, only to be overwritten. Smaller results, which stay in cache, are summed in place.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu/framing.h"
#include "cpu/ops/range_scan.h"
#include "cpu/stream_out.h"
#include "dsp/simd.h"

namespace tavrin::cpu {

// Factors of the padded positions [lo, hi) of a frame grid, the same for every row. Where
// every frame covering a position is present, the frames and the offsets they cover it at
// repeat with period hop, so a factor computed from them does too: those positions read a
// table of one period, the rest (near either end) a table of their own. Either table is
// small where a table of every position would be read from memory for each row.
template <class T>
class PositionScale {
 public:
  // fill(p0, p1, out) writes the factors of positions [p0, p1) to out.
  template <class Fill>
  PositionScale(int64_t nf, int n_fft, int hop, int64_t lo, int64_t hi, const Fill& fill)
      : lo_(lo), hop_(hop), cap_(n_fft) {
    // Frames 0 ... nf-1 all lie on either side of the positions [n_fft - hop, nf*hop).
    a_ = std::clamp<int64_t>(static_cast<int64_t>(n_fft) - hop, lo, hi);
    b_ = std::clamp<int64_t>(nf * hop, a_, hi);
    if (b_ - a_ < hop) a_ = b_ = hi;  // too short to be worth a period of its own
    ends_.resize(static_cast<size_t>((a_ - lo) + (hi - b_)));
    fill(lo, a_, ends_.data());
    fill(b_, hi, ends_.data() + (a_ - lo));
    if (b_ > a_) {
      std::vector<T> one(static_cast<size_t>(hop));
      fill(a_, a_ + hop, one.data());
      // period_[k] holds the factor of the positions equal to k modulo hop, for k up to
      // hop + n_fft, so that a run of up to n_fft positions reads it in one piece.
      period_.resize(static_cast<size_t>(hop) + n_fft);
      for (int64_t k = 0; k < hop + n_fft; ++k)
        period_[k] = one[static_cast<size_t>(((k - a_) % hop + hop) % hop)];
    }
  }

  // The factors of positions p, p + 1, ... at the pointer returned, as many as len, cut
  // where the run would leave its table. p must lie in [lo, hi) and len be at least 1.
  const T* run(int64_t p, int64_t& len) const {
    if (p < a_) {
      len = std::min(len, a_ - p);
      return ends_.data() + (p - lo_);
    }
    if (p >= b_) return ends_.data() + (a_ - lo_) + (p - b_);
    len = std::min({len, b_ - p, cap_});
    return period_.data() + p % hop_;
  }

  T at(int64_t p) const {
    int64_t one = 1;
    return *run(p, one);
  }

 private:
  int64_t lo_, a_ = 0, b_ = 0;
  int64_t hop_, cap_;
  std::vector<T> ends_;    // positions [lo, a) then [b, hi)
  std::vector<T> period_;
};

template <class T>
class FrameOverlapAdd {
 public:
  // Frame t of row b (item b*nf + t, of `batch` rows) covers positions t*hop ... t*hop +
  // n_fft - 1 of row b. Positions [lo, hi) of every row are stored, p of row b at
  // out[b*stride + p - lo], with 0 <= lo <= hi <= hop*(nf - 1) + n_fft. A position no frame
  // covers gets 0. With `scale` (covering [lo, hi)), each stored sum is multiplied by its
  // position's factor. With `win` (n_fft values), every frame value is multiplied by the window
  // value at its offset, fused into the sum (fma(f, w, sum)), in place of a pass over the frame
  // of its own; with `rounded` too, the product is rounded before it is summed, the bits of
  // frames multiplied by the window first. Scaled values are tested for inf and NaN as they
  // are stored, while still in cache (nonfinite()).
  FrameOverlapAdd(int64_t batch, int64_t nf, int n_fft, int hop, int64_t lo, int64_t hi, T* out,
                  int64_t stride, const PositionScale<T>* scale = nullptr,
                  const T* win = nullptr, bool rounded = false)
      : nf_(nf), n_fft_(n_fft), hop_(hop), lo_(lo), hi_(hi), out_(out), stride_(stride),
        scale_(scale), win_(win), rounded_(rounded) {
    const int64_t extent = batch > 0 && hi > lo ? (batch - 1) * stride + (hi - lo) : 0;
    stream_ = extent > 0 && stream_worthwhile(out, sizeof(T) * static_cast<size_t>(extent));
  }

  // Whether the chunks write their positions out past the caches.
  bool streaming() const { return stream_; }
  // Whether a scaled value stored was inf or NaN; once every chunk has closed and finish() ran.
  bool nonfinite() const { return off_; }

  // The part of one parallel chunk, items [begin, end): add() every item in increasing order,
  // then close(). With `pieces`, the positions each frame finishes are handed to stream() in
  // that many step() calls, which the caller may spread over its own work; whatever it leaves
  // goes out with the next frame's.
  class Chunk {
   public:
    Chunk(FrameOverlapAdd& o, int64_t begin, int64_t end, int pieces = 1)
        : o_(o), begin_(begin), end_(end), pieces_(pieces),
          span_(std::max(o.n_fft_, o.hop_)), cap_(span_ + 3 * int64_t{o.n_fft_}),
          buf_(o.stream_ ? static_cast<size_t>(cap_) : 0) {}

    // The stream the finished positions leave through, null unless the result streams.
    LineStream* stream() { return o_.stream_ ? &line_ : nullptr; }

    // Adds the n_fft values f of frame item i. They are taken as stored, the window (if any)
    // applied here and to a kept copy alike, so every position rounds the same way whichever
    // chunk sums it.
    void add(int64_t item, const T* f) {
      const FrameOverlapAdd& o = o_;
      const int64_t nf = o.nf_, hop = o.hop_, n_fft = o.n_fft_;
      const int64_t b = item / nf, t = item % nf;
      // This chunk's frames of row b are tb ... te; positions that frames outside it also
      // cover lie below `own_lo` and from `own_hi` on.
      const int64_t tb = b == begin_ / nf ? begin_ % nf : 0;
      const int64_t te = b == (end_ - 1) / nf ? (end_ - 1) % nf : nf - 1;
      const int64_t own_lo = tb > 0 ? (tb - 1) * hop + n_fft : 0;
      const int64_t own_hi = te < nf - 1 ? (te + 1) * hop : te * hop + n_fft;
      const int64_t p0 = t * hop;
      if (b != row_) {
        // The stored positions this chunk writes of row b, [first, last). Below frame tb
        // (a gap, with hop > n_fft) they are the previous chunk's.
        const int64_t first = std::clamp(std::max(own_lo, tb * hop), o.lo_, o.hi_);
        begin_row(b, first, std::clamp(own_hi, first, o.hi_));
      }
      // r[j] is position p0 + j, in place or in the buffer; only positions from done_ on
      // (never below lo_) are used.
      T* r = o.out_ + b * o.stride_ + (p0 - o.lo_);
      if (o.stream_) {
        // Every position this frame writes lies in [done_, reach).
        const int64_t reach = std::min(p0 + span_, last_);
        if (reach - base_ > cap_) make_room();
        open_ = std::max(open_, reach);
        r = buf_.data() + (p0 - base_);
      }
      // Positions between this frame and the next when hop > n_fft.
      if (t < nf - 1)
        for (int64_t p = std::max(p0 + n_fft, o.lo_), pe = std::min(p0 + hop, o.hi_); p < pe; ++p)
          r[p - p0] = T(0);
      if (p0 + n_fft > o.lo_ && p0 < o.hi_) {  // else nothing of the frame is stored
        if ((tb > 0 && p0 < own_lo) || (te < nf - 1 && p0 + n_fft > own_hi))
          kept_.emplace_back(item, std::vector<T>(f, f + n_fft));
        const int64_t lo = std::max(own_lo, o.lo_), hi = std::min(own_hi, o.hi_);
        const int64_t j0 = std::clamp<int64_t>(lo - p0, 0, n_fft);
        const int64_t j1 = std::clamp<int64_t>(hi - p0, j0, n_fft);
        // Positions from j_first on are first reached by this frame, those below j_last last.
        const int64_t j_first = t == 0 ? 0 : std::clamp<int64_t>(n_fft - hop, 0, n_fft);
        const int64_t j_last = t == nf - 1 ? n_fft : std::min<int64_t>(hop, n_fft);
        const int64_t ja = std::clamp(j_first, j0, j1);
        const int64_t je = o.scale_ ? std::clamp(j_last, j0, j1) : j0;  // scaled: [j0, je)
        // Runs: summed onto and scaled, summed onto, started and scaled, started.
        off_ |= o.combine(false, true, r, f, p0, j0, std::min(ja, je));
        o.combine(false, false, r, f, p0, std::min(ja, je), ja);
        off_ |= o.combine(true, true, r, f, p0, ja, std::max(ja, je));
        o.combine(true, false, r, f, p0, std::max(ja, je), j1);
      }
      // No later frame reaches the positions below the next frame's start: out they go.
      put(std::clamp(t == te ? own_hi : p0 + hop, done_, last_));
    }

    // Hands the kept frames over; call once, after the last add().
    void close() {
      end_row();
      std::lock_guard<std::mutex> lk(o_.mu_);
      o_.off_ |= off_;
      o_.begins_.push_back(begin_);
      for (auto& k : kept_) o_.kept_.push_back(std::move(k));
    }

   private:
    void begin_row(int64_t b, int64_t first, int64_t last) {
      end_row();
      row_ = b;
      base_ = done_ = open_ = first;
      last_ = last;
      if (o_.stream_) line_ = LineStream(o_.out_ + b * o_.stride_ + (first - o_.lo_));
    }
    void end_row() {
      if (o_.stream_ && row_ >= 0) line_.finish();  // its fence: others read the row next
    }
    // Writes the finished positions [done_, to) out of the buffer.
    void put(int64_t to) {
      if (to <= done_) return;
      if (o_.stream_)
        line_.push(buf_.data() + (done_ - base_), sizeof(T) * static_cast<size_t>(to - done_),
                   pieces_);
      done_ = to;
    }
    // Moves the open positions [done_, open_) to the buffer's start (streaming only).
    void make_room() {
      line_.settle();  // it reads what was handed over from the buffer
      const T* from = buf_.data() + (done_ - base_);
      std::memmove(buf_.data(), from, sizeof(T) * static_cast<size_t>(open_ - done_));
      base_ = done_;
    }

    FrameOverlapAdd& o_;
    int64_t begin_, end_;
    int pieces_;
    int64_t span_, cap_;  // positions one frame writes at most; the buffer's size
    std::vector<T> buf_;  // position p of the current row at buf_[p - base_]
    // The current row, and its positions: written out below done_, summed so far below open_,
    // this chunk's below last_.
    int64_t row_ = -1, base_ = 0, done_ = 0, open_ = 0, last_ = 0;
    LineStream line_{nullptr};
    std::vector<std::pair<int64_t, std::vector<T>>> kept_;
    bool off_ = false;  // a scaled value stored was inf or NaN
  };

  // Sums the positions shared by neighbouring chunks, once every chunk has closed.
  void finish() {
    std::sort(begins_.begin(), begins_.end());
    std::sort(kept_.begin(), kept_.end(),
              [](const auto& a, const auto& c) { return a.first < c.first; });
    auto frame = [&](int64_t item) {
      auto it = std::lower_bound(kept_.begin(), kept_.end(), item,
                                 [](const auto& a, int64_t v) { return a.first < v; });
      return it->second.data();
    };
    int64_t done_row = -1, done_to = 0;  // the shared positions of a row summed so far
    for (int64_t c : begins_) {
      if (c % nf_ == 0) continue;  // a row starts here: no position is shared
      const int64_t b = c / nf_, tc = c % nf_;
      if (b != done_row) done_row = b, done_to = 0;
      const int64_t pe = std::min<int64_t>((tc - 1) * hop_ + n_fft_, hi_);
      T* row = out_ + b * stride_;
      for (int64_t p = std::max({tc * hop_, lo_, done_to}); p < pe; ++p) {
        const auto [t0, t1] = frame_range(p, n_fft_, hop_, nf_);
        T acc = T(0);
        for (int64_t t = t0; t <= t1; ++t) {
          const int64_t j = p - t * hop_;
          const T f = frame(b * nf_ + t)[j];
          if (!win_)
            acc = acc + f;
          else
            acc = rounded_ ? acc + rounded_product(f, win_[j]) : std::fma(f, win_[j], acc);
        }
        row[p - lo_] = scale_ ? acc * scale_->at(p) : acc;
        if (scale_) off_ |= !(std::fabs(row[p - lo_]) <= std::numeric_limits<T>::max());
      }
      done_to = std::max(done_to, pe);
    }
  }

 private:
  // r[j] for j in [a, b) (position p0 + j): first ? 0 : r[j], plus f[j] (times the window),
  // times the position's factor when scaled; a loop per case, each one vectorised. Returns
  // whether a scaled value is inf or NaN.
  bool combine(bool first, bool scaled, T* r, const T* f, int64_t p0, int64_t a,
               int64_t b) const {
    if (a >= b) return false;
    if (rounded_ && win_) {
      if (first)
        add_rounded<true>(r + a, f + a, win_ + a, b - a);
      else
        add_rounded<false>(r + a, f + a, win_ + a, b - a);
      if (scaled) {
        for (int64_t j = a; j < b;) {
          int64_t len = b - j;
          const T* sc = scale_->run(p0 + j, len);
          for (int64_t k = 0; k < len; ++k) r[j + k] = r[j + k] * sc[k];
          j += len;
        }
      }
      return scaled && detail::any_nonfinite(r + a, b - a);
    }
    if (!scaled) return pick(first, false, r + a, f + a, win_ ? win_ + a : nullptr, nullptr, b - a);
    bool off = false;
    for (int64_t j = a; j < b;) {
      int64_t len = b - j;
      const T* sc = scale_->run(p0 + j, len);
      off |= pick(first, true, r + j, f + j, win_ ? win_ + j : nullptr, sc, len);
      j += len;
    }
    return off;
  }
  static bool pick(bool first, bool scaled, T* r, const T* f, const T* w, const T* sc,
                   int64_t len) {
    return w ? pick_of<true>(first, scaled, r, f, w, sc, len)
             : pick_of<false>(first, scaled, r, f, w, sc, len);
  }
  template <bool Win>
  static bool pick_of(bool first, bool scaled, T* r, const T* f, const T* w, const T* sc,
                      int64_t len) {
    if (first && scaled) return run<true, Win, true>(r, f, w, sc, len);
    if (first && !scaled) return run<true, Win, false>(r, f, w, sc, len);
    if (!first && scaled) return run<false, Win, true>(r, f, w, sc, len);
    return run<false, Win, false>(r, f, w, sc, len);
  }
  // The values, and for Scaled whether one is inf or NaN: tested in the register it is
  // stored from, a vector at a time, where a pass over them afterwards would load them again.
  template <bool First, bool Win, bool Scaled>
  static bool run(T* r, const T* f, const T* w, const T* sc, int64_t len) {
    auto one = [&](int64_t k) {
      const T base = First ? T(0) : r[k];
      T v;
      if constexpr (Win)
        v = std::fma(f[k], w[k], base);
      else
        v = base + f[k];
      if constexpr (Scaled) v = v * sc[k];
      r[k] = v;
      return v;
    };
    constexpr T kMax = std::numeric_limits<T>::max();
    if constexpr (!Scaled) {
      for (int64_t k = 0; k < len; ++k) one(k);
      return false;
    } else {
      using S = simd::Strip<T>;
      const S zero = S::bcast(T(0)), top = S::bcast(kMax);
      S in = S::ge(zero, zero);  // every lane set
      int64_t k = 0;
      for (; k + S::N <= len; k += S::N) {
        const S base = First ? zero : S::load(r + k);
        const S x = S::load(f + k);
        const S v = (Win ? S::fma(x, S::load(w + k), base) : base + x) * S::load(sc + k);
        v.store(r + k);
        in = in & S::le(S::abs(v), top);
      }
      bool off = !in.all();
      for (; k < len; ++k) off |= !(std::fabs(one(k)) <= kMax);
      return off;
    }
  }

  // f * w rounded on its own: the barrier keeps the compiler from fusing it into the sum.
  static T rounded_product(T f, T w) {
    T p = f * w;
    asm("" : "+x"(p));
    return p;
  }
  // r[k] = (First ? 0 : r[k]) + rounded_product(f[k], w[k]), a vector at a time.
  template <bool First>
  static void add_rounded(T* r, const T* f, const T* w, int64_t len) {
    int64_t k = 0;
    if constexpr (std::is_same_v<T, float>) {
      for (; k + 8 <= len; k += 8) {
        __m256 p = _mm256_mul_ps(_mm256_loadu_ps(f + k), _mm256_loadu_ps(w + k));
        asm("" : "+x"(p));
        const __m256 base = First ? _mm256_setzero_ps() : _mm256_loadu_ps(r + k);
        _mm256_storeu_ps(r + k, _mm256_add_ps(base, p));
      }
    } else {
      for (; k + 4 <= len; k += 4) {
        __m256d p = _mm256_mul_pd(_mm256_loadu_pd(f + k), _mm256_loadu_pd(w + k));
        asm("" : "+x"(p));
        const __m256d base = First ? _mm256_setzero_pd() : _mm256_loadu_pd(r + k);
        _mm256_storeu_pd(r + k, _mm256_add_pd(base, p));
      }
    }
    for (; k < len; ++k) r[k] = (First ? T(0) : r[k]) + rounded_product(f[k], w[k]);
  }

  int64_t nf_;
  int n_fft_, hop_;
  int64_t lo_, hi_;
  T* out_;
  int64_t stride_;
  const PositionScale<T>* scale_;
  const T* win_;
  bool rounded_;
  bool stream_;
  std::mutex mu_;
  bool off_ = false;
  std::vector<int64_t> begins_;
  std::vector<std::pair<int64_t, std::vector<T>>> kept_;
};

}  // namespace tavrin::cpu
