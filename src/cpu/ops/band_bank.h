// A filter bank of compressed bands applied both ways: forward (bins -> bands) and adjoint
// (bands -> bins), as dense tiles walked with broadcast multiply-adds.
//
// Forward: neighbouring bands go together, one vector lane each, over the union of their
// spans; per bin one broadcast of the spectrum value and one multiply-add with the tile's row
// of weights (zero where a band does not reach). A bank of 128 bands thus takes 8 or 16 loops
// of tens of bins per frame instead of 128 loops of a few bins, whose exits the branch
// predictor misses. Adjoint: the bins go in blocks of one vector, each block summing the
// bands that reach it, so every bin is written once, without the read-modify-write chains
// of spreading band after band onto shared bins.
//
// Every bank is served, whatever its overlaps or order; a band that would stretch its group
// far beyond its own weights starts a new group, so no bank costs much more than its weights.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "dsp/simd.h"

namespace tavrin::cpu {

// One filter-bank row: weights w of bins start, start+1, ...; an all-zero row is {0, {}}.
template <class T>
struct Band {
  int start = 0;
  std::vector<T> w;
};

template <class T>
class BandBank {
  // The forward's group of bands fills one register; the adjoint's block is 8 bins in either
  // precision (two registers of doubles), which measured fastest for both.
  using V = simd::Strip<T>;
  using VB = std::conditional_t<std::is_same_v<T, float>, simd::Strip<float>, simd::v8d>;

 public:
  static constexpr int kLanes = V::N;
  static constexpr int kBins = 8;
  // Bins summed at once by the forward, each into its own sum, so the multiply-adds overlap.
  static constexpr int kUnroll = 4;

  // Requires start + w.size() <= half for every band.
  BandBank(const std::vector<Band<T>>& bands, int half)
      : n_bands_(static_cast<int>(bands.size())), half_(half) {
    build_groups(bands);
    build_blocks(bands);
  }

  int bands() const { return n_bands_; }
  // Values of s the forward reads: the half bins, then zeros the caller provides.
  int reads() const { return reads_; }
  // Values of g the adjoint writes: the half bins rounded up to whole blocks.
  int writes() const { return static_cast<int>(blocks_.size()) * kBins; }

  // out[m] = sum over band m's bins k of w[k - start] * s[k], for m < bands().
  void forward(const T* s, T* out) const {
    const T* wt = fw_.data();
    for (const Group& g : groups_) {
      // Bin k of the span goes into sum k mod 4.
      V a0 = V::bcast(T(0)), a1 = a0, a2 = a0, a3 = a0;
      const T* p = s + g.lo;
      for (int k = 0; k < g.span; k += kUnroll, wt += kUnroll * kLanes) {
        a0 = V::fma(V::bcast(p[k]), V::load(wt), a0);
        a1 = V::fma(V::bcast(p[k + 1]), V::load(wt + kLanes), a1);
        a2 = V::fma(V::bcast(p[k + 2]), V::load(wt + 2 * kLanes), a2);
        a3 = V::fma(V::bcast(p[k + 3]), V::load(wt + 3 * kLanes), a3);
      }
      const V r = (a0 + a1) + (a2 + a3);
      if (g.count == kLanes) {
        r.store(out + g.first);
      } else {
        alignas(32) T lane[kLanes];
        r.store(lane);
        std::copy(lane, lane + g.count, out + g.first);
      }
    }
  }

  // g[k] = sum over the bands m reaching bin k, in increasing m, of c[m] * w_m[k], for all
  // writes() bins (zeros past the last band).
  void adjoint(const T* c, T* g) const {
    const T* wt = aw_.data();
    const int* id = ids_.data();
    for (const int count : blocks_) {
      // Bands alternate between two sums, so the multiply-adds overlap.
      VB a0 = VB::bcast(T(0)), a1 = a0;
      for (int j = 0; j < count; j += 2, wt += 2 * kBins) {
        a0 = VB::fma(VB::bcast(c[id[j]]), VB::load(wt), a0);
        a1 = VB::fma(VB::bcast(c[id[j + 1]]), VB::load(wt + kBins), a1);
      }
      id += count;
      (a0 + a1).store(g);
      g += kBins;
    }
  }

 private:
  struct Group {
    int first, count;  // bands first ... first + count - 1
    int lo, span;      // bins lo ... lo + span - 1 (whole unrolled steps; zero weights past the bands)
  };

  static int end_of(const Band<T>& b) { return b.start + static_cast<int>(b.w.size()); }

  void build_groups(const std::vector<Band<T>>& bands) {
    reads_ = half_;
    for (int m = 0; m < n_bands_;) {
      const int first = m;
      int lo = half_, hi = 0;
      int64_t weights = 0;
      for (; m < n_bands_ && m - first < kLanes; ++m) {
        const Band<T>& b = bands[m];
        if (b.w.empty()) continue;  // joins any group for free
        const int l = std::min(lo, b.start), h = std::max(hi, end_of(b));
        // Every bin of the span costs one vector step: stop where the span would outgrow the
        // group's own weights by more than one vector's worth.
        if (m > first && h - l > weights + static_cast<int64_t>(b.w.size()) + kLanes) break;
        lo = l;
        hi = h;
        weights += static_cast<int64_t>(b.w.size());
      }
      if (hi <= lo) lo = hi = 0;  // no weights at all: the sums are zeros
      const int span = (hi - lo + kUnroll - 1) / kUnroll * kUnroll;
      groups_.push_back({first, m - first, lo, span});
      reads_ = std::max(reads_, lo + span);
      const size_t at = fw_.size();
      fw_.resize(at + static_cast<size_t>(span) * kLanes, T(0));
      for (int j = first; j < m; ++j) {
        const Band<T>& b = bands[j];
        for (size_t q = 0; q < b.w.size(); ++q)
          fw_[at + (b.start + q - lo) * kLanes + (j - first)] = b.w[q];
      }
    }
  }

  void build_blocks(const std::vector<Band<T>>& bands) {
    const int n_blocks = (half_ + kBins - 1) / kBins;
    std::vector<std::vector<int>> reach(static_cast<size_t>(n_blocks));
    for (int m = 0; m < n_bands_; ++m) {
      const Band<T>& b = bands[m];
      if (b.w.empty()) continue;
      for (int k = b.start / kBins; k * kBins < end_of(b); ++k) reach[k].push_back(m);
    }
    for (int k = 0; k < n_blocks; ++k) {
      std::vector<int>& r = reach[k];
      // An even count for the two sums; the pad repeats a band with zero weights.
      const int count = r.empty() ? 0 : static_cast<int>(r.size() + 1) / 2 * 2;
      blocks_.push_back(count);
      const size_t at = aw_.size();
      aw_.resize(at + static_cast<size_t>(count) * kBins, T(0));
      for (size_t j = 0; j < r.size(); ++j) {
        const Band<T>& b = bands[r[j]];
        for (int q = 0; q < kBins; ++q) {
          const int bin = k * kBins + q;
          if (bin >= b.start && bin < end_of(b))
            aw_[at + j * kBins + q] = b.w[static_cast<size_t>(bin - b.start)];
        }
      }
      if (static_cast<int>(r.size()) < count) r.push_back(r.back());
      ids_.insert(ids_.end(), r.begin(), r.end());
    }
  }

  int n_bands_, half_;
  int reads_ = 0;
  std::vector<Group> groups_;
  std::vector<T> fw_;       // per group: span rows of kLanes weights, bin after bin
  std::vector<int> blocks_;  // per block of kBins bins: how many bands it sums
  std::vector<int> ids_;     // those bands, block after block, in increasing order
  std::vector<T> aw_;        // per block and band: kBins weights, one per bin
};

}  // namespace tavrin::cpu
