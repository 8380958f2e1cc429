// A filter bank of compressed bands applied both ways: forward (bins -> bands) and adjoint
// (bands -> bins), with fixed vector steps instead of one short loop per band.
//
// Forward: bands go in groups of one register, one lane each. Narrow neighbours are summed as
// a tile over the union of their spans: per bin one broadcast of the spectrum value and one
// multiply-add with the tile's row of weights (zero where a band does not reach). Wide or
// scattered bands are summed band by band in chunks of a register of bins, and each band's
// lanes added across at the end. A bank of 128 bands thus takes 16 or 32 loops per frame
// instead of 128 loops of a few bins, whose exits the branch predictor misses.
// Adjoint: the bins go in blocks of 8, each block summing the bands that reach it, so every
// bin is written once, without the read-modify-write chains of spreading band after band
// onto shared bins.
//
// Every bank is served, whatever its overlaps, gaps or order. Sums run in a fixed order set by
// the bank alone, so results do not depend on how frames are split between threads.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <immintrin.h>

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
      : n_bands_(static_cast<int>(bands.size())), half_(half), spans_(bands) {
    build_groups(bands);
    build_blocks(bands);
  }

  int bands() const { return n_bands_; }
  const Band<T>& band(int m) const { return spans_[m]; }
  // Values of s the forward reads: the half bins, then zeros the caller provides.
  int reads() const { return reads_; }
  // Values of g the adjoint writes: the half bins rounded up to whole blocks.
  int writes() const { return static_cast<int>(blocks_.size()) * kBins; }

  // out[m] = sum over band m's bins k of w[k - start] * s[k], for m < bands().
  void forward(const T* s, T* out) const {
    const T* wt = fw_.data();
    const int* at = starts_.data();
    for (size_t gi = 0; gi < groups_.size(); ++gi) {
      const Group& g = groups_[gi];
      V r;
      if (g.chunks == 0) {
        // Tile: bin k of the span goes into sum k mod 4.
        V a0 = V::bcast(T(0)), a1 = a0, a2 = a0, a3 = a0;
        const T* p = s + g.lo;
        for (int k = 0; k < g.span; k += kUnroll, wt += kUnroll * kLanes) {
          a0 = V::fma(V::bcast(p[k]), V::load(wt), a0);
          a1 = V::fma(V::bcast(p[k + 1]), V::load(wt + kLanes), a1);
          a2 = V::fma(V::bcast(p[k + 2]), V::load(wt + 2 * kLanes), a2);
          a3 = V::fma(V::bcast(p[k + 3]), V::load(wt + 3 * kLanes), a3);
        }
        r = (a0 + a1) + (a2 + a3);
      } else {
        // Chunks: each band's own bins a vector at a time, then the lanes of each band's sum
        // added across.
        V a[kLanes];
        for (V& v : a) v = V::bcast(T(0));
        for (int q = 0; q < g.chunks; ++q)
          for (int j = 0; j < kLanes; ++j, wt += kLanes)
            a[j] = V::fma(V::load(s + at[j] + q * kLanes), V::load(wt), a[j]);
        at += kLanes;
        r = lane_sums(a);
      }
      const int first = static_cast<int>(gi) * kLanes;
      if (first + kLanes <= n_bands_) {
        r.store(out + first);
      } else {
        alignas(32) T lane[kLanes];
        r.store(lane);
        std::copy(lane, lane + (n_bands_ - first), out + first);
      }
    }
    // Tiles and chunks multiply zero weights by their neighbours' values, and 0 * inf is NaN:
    // where a spectrum holds an infinite or NaN value (a power that overflowed), the bands are
    // summed again one at a time over their own spans, so those that do not reach it stay
    // finite. Checking the bands rather than the bins reads far fewer values per frame.
    if (!all_finite(out, n_bands_)) forward_spans(s, out);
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
  // A group of kLanes consecutive bands (the last one may have fewer), summed as a tile over
  // the union of their spans (chunks == 0), or band by band in chunks of kLanes bins.
  struct Group {
    int lo, span;  // tile: bins lo ... lo + span - 1, whole unrolled steps
    int chunks;
  };

  static int end_of(const Band<T>& b) { return b.start + static_cast<int>(b.w.size()); }

  // Whether s[0 .. n) is all finite: x * 0 is 0 for a finite x and NaN for any other.
  static bool all_finite(const T* s, int n) {
    const V zero = V::bcast(T(0));
    V acc = zero;
    int k = 0;
    for (; k + kLanes <= n; k += kLanes) acc = acc + V::load(s + k) * zero;
    alignas(32) T lane[kLanes];
    acc.store(lane);
    T sum = T(0);
    for (; k < n; ++k) sum = sum + s[k] * T(0);
    for (const T v : lane) sum = sum + v;
    return sum == T(0);
  }

  // The forward one band at a time over its own bins, in increasing bin order.
  void forward_spans(const T* s, T* out) const {
    for (int m = 0; m < n_bands_; ++m) {
      const Band<T>& b = spans_[m];
      T acc = T(0);
      for (size_t j = 0; j < b.w.size(); ++j) acc = acc + b.w[j] * s[b.start + j];
      out[m] = acc;
    }
  }

  // Lane j of the result: the sum of the lanes of a[j].
  static V lane_sums(const V* a) {
    if constexpr (std::is_same_v<T, double>) {
      const __m256d t0 = _mm256_hadd_pd(a[0].v, a[1].v), t1 = _mm256_hadd_pd(a[2].v, a[3].v);
      return {_mm256_add_pd(_mm256_permute2f128_pd(t0, t1, 0x20),
                            _mm256_permute2f128_pd(t0, t1, 0x31))};
    } else {
      const __m256 u0 = _mm256_hadd_ps(_mm256_hadd_ps(a[0].v, a[1].v),
                                       _mm256_hadd_ps(a[2].v, a[3].v));
      const __m256 u1 = _mm256_hadd_ps(_mm256_hadd_ps(a[4].v, a[5].v),
                                       _mm256_hadd_ps(a[6].v, a[7].v));
      return {_mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20),
                            _mm256_permute2f128_ps(u0, u1, 0x31))};
    }
  }

  void build_groups(const std::vector<Band<T>>& bands) {
    reads_ = half_;
    for (int first = 0; first < n_bands_; first += kLanes) {
      const int last = std::min(first + kLanes, n_bands_);
      int lo = half_, hi = 0, widest = 0;
      for (int m = first; m < last; ++m) {
        const Band<T>& b = bands[m];
        if (b.w.empty()) continue;
        lo = std::min(lo, b.start);
        hi = std::max(hi, end_of(b));
        widest = std::max(widest, static_cast<int>(b.w.size()));
      }
      if (hi <= lo) lo = hi = 0;  // no weights at all: the sums are zeros
      const int span = (hi - lo + kUnroll - 1) / kUnroll * kUnroll;
      const int chunks = (widest + kLanes - 1) / kLanes;
      // A tile step is a broadcast and a multiply-add, as is a chunk step; the chunks' lane
      // sums cost about one step per band. Neighbouring narrow bands go by tile, wide or
      // scattered ones by chunks.
      const bool tile = span <= (chunks + 1) * kLanes;
      groups_.push_back({lo, span, tile ? 0 : chunks});
      const size_t at = fw_.size();
      if (tile) {
        reads_ = std::max(reads_, lo + span);
        fw_.resize(at + static_cast<size_t>(span) * kLanes, T(0));
        for (int m = first; m < last; ++m) {
          const Band<T>& b = bands[m];
          for (size_t q = 0; q < b.w.size(); ++q)
            fw_[at + (b.start + q - lo) * kLanes + (m - first)] = b.w[q];
        }
        continue;
      }
      fw_.resize(at + static_cast<size_t>(chunks) * kLanes * kLanes, T(0));
      for (int j = 0; j < kLanes; ++j) {
        const int m = first + j;
        const Band<T>* b = m < last ? &bands[m] : nullptr;
        const int start = b ? b->start : 0;
        starts_.push_back(start);
        reads_ = std::max(reads_, start + chunks * kLanes);
        for (size_t q = 0; b && q < b->w.size(); ++q)
          fw_[at + ((q / kLanes) * kLanes + j) * kLanes + q % kLanes] = b->w[q];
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
  std::vector<Band<T>> spans_;  // the bands as given, for spectra with non-finite values
  int reads_ = 0;
  std::vector<Group> groups_;
  std::vector<T> fw_;       // per group: its tile's rows (bin after bin) or its chunks
  std::vector<int> starts_;  // per chunked group: its bands' first bins
  std::vector<int> blocks_;  // per block of kBins bins: how many bands it sums (even)
  std::vector<int> ids_;     // those bands, block after block, in increasing order
  std::vector<T> aw_;        // per block and band: kBins weights, one per bin
};

}  // namespace tavrin::cpu
