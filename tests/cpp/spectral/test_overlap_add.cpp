// The chunked overlap-add against the ordered gather it replaces, bit for bit, whatever the
// chunking; and the fold of padded rows against its ordered definition.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cpu/framing.h"
#include "cpu/ops/adjoint.h"
#include "cpu/ops/overlap_add.h"

namespace tc = tavrin::cpu;

namespace {

std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

struct OlaCase {
  int64_t batch, nf;
  int n_fft, hop;
  int64_t lo, hi_less;  // stored positions [lo, full - hi_less)
  bool divide;
};

}  // namespace

class ChunkedOverlapAdd : public ::testing::TestWithParam<OlaCase> {};

// Chunks of 1, 2, 3, 7 items and one chunk: every boundary a chunk can put inside a row,
// including chunks shorter than the frames that overlap one position.
TEST_P(ChunkedOverlapAdd, EqualsOrderedGatherForEveryChunking) {
  const OlaCase c = GetParam();
  const int64_t total = c.batch * c.nf;
  const int64_t full = static_cast<int64_t>(c.hop) * (c.nf - 1) + c.n_fft;
  const int64_t lo = c.lo, hi = full - c.hi_less, width = hi - lo;
  const std::vector<float> frames = noise(static_cast<size_t>(total * c.n_fft), 3);
  std::vector<float> div = noise(static_cast<size_t>(width), 4);
  for (auto& d : div) d = 1.5f + d * d;

  std::vector<float> want(static_cast<size_t>(c.batch * width));
  for (int64_t b = 0; b < c.batch; ++b) {
    auto frame = [&](int64_t t) { return frames.data() + (b * c.nf + t) * c.n_fft; };
    float* w = want.data() + b * width;
    tc::overlap_add_range(frame, c.nf, c.n_fft, c.hop, lo, hi, w);
    if (c.divide)
      for (int64_t p = 0; p < width; ++p) w[p] = w[p] / div[p];
  }
  for (int64_t size : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{7}, total}) {
    std::vector<float> got(want.size(), -7.0f);
    tc::FrameOverlapAdd<float> ola(c.nf, c.n_fft, c.hop, lo, hi, got.data(), width,
                                   c.divide ? div.data() : nullptr);
    // Chunks run in reverse order, as a pool may finish them.
    for (int64_t begin = (total - 1) / size * size; begin >= 0; begin -= size) {
      const int64_t end = std::min(total, begin + size);
      tc::FrameOverlapAdd<float>::Chunk part(ola, begin, end);
      for (int64_t i = begin; i < end; ++i) part.add(i, frames.data() + i * c.n_fft);
      part.close();
    }
    ola.finish();
    for (size_t k = 0; k < want.size(); ++k)
      ASSERT_EQ(got[k], want[k]) << "chunk " << size << " at " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, ChunkedOverlapAdd,
    ::testing::Values(OlaCase{3, 11, 16, 4, 0, 0, false},   // four frames on every position
                      OlaCase{2, 9, 16, 5, 8, 8, true},     // a centred inversion's window
                      OlaCase{2, 10, 12, 12, 0, 0, false},  // frames that only touch
                      OlaCase{2, 6, 6, 9, 0, 0, false},     // gaps between frames
                      OlaCase{1, 1, 8, 3, 0, 0, true},      // a single frame
                      OlaCase{2, 13, 9, 1, 3, 6, true}));  // hop 1, window inside the row

// The fold against its definition: positions in increasing order onto their (mirrored)
// samples, for margins that mirror once, several times, and onto a one-sample signal.
TEST(FoldPaddedRows, EqualsOrderedFold) {
  struct F {
    int64_t full, pad, n;
  };
  for (const F f : {F{40, 4, 30}, F{40, 4, 36}, F{40, 4, 20}, F{40, 12, 5}, F{9, 4, 1},
                    F{3, 4, 10}, F{40, 0, 45}}) {
    const std::vector<float> gp = noise(static_cast<size_t>(2 * f.full), 5);
    for (tc::PadMode pm : {tc::PadMode::Constant, tc::PadMode::Reflect}) {
      std::vector<float> want(static_cast<size_t>(2 * f.n), 0.0f), got(want.size(), -7.0f);
      for (int64_t b = 0; b < 2; ++b)
        for (int64_t p = 0; p < f.full; ++p) {
          const int64_t s = p - f.pad;
          if (s >= 0 && s < f.n)
            want[b * f.n + s] += gp[b * f.full + p];
          else if (pm == tc::PadMode::Reflect)
            want[b * f.n + tc::reflect_index(s, f.n)] += gp[b * f.full + p];
        }
      tc::fold_padded_rows(gp.data(), 2, f.full, f.pad, pm, f.n, got.data());
      for (size_t k = 0; k < want.size(); ++k)
        ASSERT_EQ(got[k], want[k]) << f.full << " " << f.pad << " " << f.n << " at " << k;
    }
  }
}
