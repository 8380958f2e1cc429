// The chunked overlap-add in both of its ways out, summed in place and summed in a chunk's own
// buffer then written past the caches (a large, backed result), against the plain in-place
// accumulation bit for bit and against a float64 sum: float and double, every window mode,
// scaled or not, every chunking, rows whose stride is not a whole number of vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <type_traits>
#include <vector>

#include "cpu/framing.h"
#include "cpu/ops/istft.h"
#include "cpu/ops/overlap_add.h"
#include "noise.h"

namespace tc = tavrin::cpu;

namespace {

enum class Win { None, Fused, Rounded };

struct Grid {
  int64_t batch, nf;
  int n_fft, hop;
  int64_t lo, hi_less;  // stored positions [lo, full - hi_less)
};

void PrintTo(const Grid& g, std::ostream* os) {
  *os << "batch " << g.batch << ", nf " << g.nf << ", n_fft " << g.n_fft << ", hop " << g.hop
      << ", positions [" << g.lo << ", full - " << g.hi_less << ")";
}

// Position p of row b: the frames covering it in increasing t, from 0, each value taken as the
// in-place accumulation takes it; then the position's factor.
template <class T>
T plain_sum(const T* frames, const Grid& g, int64_t b, int64_t p, const T* win, Win mode,
            const tc::PositionScale<T>* scale) {
  T acc = T(0);
  for (int64_t t = 0; t < g.nf; ++t) {
    const int64_t j = p - t * g.hop;
    if (j < 0 || j >= g.n_fft) continue;
    const T f = frames[(b * g.nf + t) * g.n_fft + j];
    if (mode == Win::None) {
      acc = acc + f;
    } else if (mode == Win::Fused) {
      acc = std::fma(f, win[j], acc);
    } else {
      volatile T prod = f * win[j];  // rounded on its own
      acc = acc + prod;
    }
  }
  return scale ? acc * scale->at(p) : acc;
}

// The same sum in float64, with the sum of the magnitudes of its terms and their count.
template <class T>
double wide_sum(const T* frames, const Grid& g, int64_t b, int64_t p, const T* win, Win mode,
                double& mag, int& count) {
  double acc = 0.0;
  mag = 0.0;
  count = 0;
  for (int64_t t = 0; t < g.nf; ++t) {
    const int64_t j = p - t * g.hop;
    if (j < 0 || j >= g.n_fft) continue;
    double v = static_cast<double>(frames[(b * g.nf + t) * g.n_fft + j]);
    if (mode != Win::None) v *= static_cast<double>(win[j]);
    acc += v;
    mag += std::abs(v);
    ++count;
  }
  return acc;
}

template <class T>
void check_grid(const Grid& g) {
  const int64_t total = g.batch * g.nf;
  const int64_t full = static_cast<int64_t>(g.hop) * (g.nf - 1) + g.n_fft;
  const int64_t lo = g.lo, hi = full - g.hi_less, width = hi - lo;
  ASSERT_GT(width, 0);
  const std::vector<T> frames = wide_noise<T>(static_cast<size_t>(total * g.n_fft), 3);
  const std::vector<T> win = wide_noise<T>(static_cast<size_t>(g.n_fft), 4);
  // The factors of an inversion with a window of noise (hop <= n_fft), else of ones.
  std::vector<T> sw = win;
  if (g.hop > g.n_fft) std::fill(sw.begin(), sw.end(), T(1));
  const tc::PositionScale<T> scale = tc::istft_scale(sw, g.nf, g.n_fft, g.hop, lo, width);
  const T kSentinel = T(-7.25);

  // A small destination, summed in place; and one whose rows lie over 8 MB apart, backed
  // (every page written), which streams. Both rows strides an odd number of values, and the
  // first row one value past an aligned start.
  const int64_t small_stride = width + 3;
  const int64_t big_stride = ((int64_t{8} << 20) / static_cast<int64_t>(sizeof(T))) + 5;
  std::vector<T> small_room(static_cast<size_t>(g.batch * small_stride + 8), kSentinel);
  std::vector<T> big_room(static_cast<size_t>(g.batch * big_stride + 8), kSentinel);

  for (bool big : {false, true}) {
    std::vector<T>& room = big ? big_room : small_room;
    const int64_t stride = big ? big_stride : small_stride;
    T* out = room.data() + 1;
    for (Win mode : {Win::None, Win::Fused, Win::Rounded}) {
      for (bool scaled : {false, true}) {
        const T* w = mode == Win::None ? nullptr : win.data();
        const tc::PositionScale<T>* sc = scaled ? &scale : nullptr;
        for (int64_t size : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{7}, total}) {
          const auto where = [&] {
            return ::testing::Message()
                   << (big ? "streamed" : "in place") << ", window mode "
                   << static_cast<int>(mode) << (scaled ? ", scaled" : "") << ", chunks of "
                   << size;
          };
          for (int64_t b = 0; b < g.batch; ++b)
            std::fill(out + b * stride - 1, out + b * stride + width + 2, kSentinel);
          tc::FrameOverlapAdd<T> ola(g.batch, g.nf, g.n_fft, g.hop, lo, hi, out, stride, sc, w,
                                     mode == Win::Rounded);
          ASSERT_EQ(ola.streaming(), big) << where();
          // Chunks run in reverse order, as a pool may finish them; the stream stepped
          // between frames as a caller spreads it.
          for (int64_t begin = (total - 1) / size * size; begin >= 0; begin -= size) {
            const int64_t end = std::min(total, begin + size);
            typename tc::FrameOverlapAdd<T>::Chunk part(ola, begin, end, 3);
            for (int64_t i = begin; i < end; ++i) {
              if (tc::LineStream* s = part.stream()) s->step();
              part.add(i, frames.data() + i * g.n_fft);
            }
            part.close();
          }
          ola.finish();
          for (int64_t b = 0; b < g.batch; ++b) {
            const T* row = out + b * stride;
            ASSERT_EQ(row[-1], kSentinel) << where() << ", row " << b << " written before";
            ASSERT_EQ(row[width], kSentinel) << where() << ", row " << b << " written past";
            for (int64_t p = lo; p < hi; ++p) {
              const T got = row[p - lo];
              ASSERT_EQ(got, plain_sum(frames.data(), g, b, p, w, mode, sc))
                  << where() << ", row " << b << ", position " << p;
              if (scaled) continue;
              double mag = 0.0;
              int count = 0;
              const double want = wide_sum(frames.data(), g, b, p, w, mode, mag, count);
              const double u = std::numeric_limits<T>::epsilon() / 2;
              ASSERT_LE(std::abs(static_cast<double>(got) - want), 2 * (count + 1) * u * mag)
                  << where() << ", row " << b << ", position " << p;
            }
          }
        }
      }
    }
  }
}

class OverlapAddWaysOut : public ::testing::TestWithParam<Grid> {};

TEST_P(OverlapAddWaysOut, Float) { check_grid<float>(GetParam()); }
TEST_P(OverlapAddWaysOut, Double) { check_grid<double>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Grids, OverlapAddWaysOut,
    ::testing::Values(Grid{3, 40, 64, 16, 0, 0},    // four frames on every position
                      Grid{2, 30, 64, 20, 32, 32},  // a centred inversion's positions
                      Grid{2, 25, 24, 24, 0, 0},    // frames that only touch
                      Grid{2, 9, 10, 17, 3, 2},     // gaps between frames
                      Grid{2, 1, 48, 12, 0, 0},     // one frame per row
                      Grid{2, 1, 48, 12, 5, 7},     // one frame, cut at both ends
                      Grid{2, 60, 33, 1, 9, 6},     // hop 1, positions inside the row
                      Grid{3, 50, 200, 64, 100, 100}));  // more than the buffer between moves

}  // namespace
