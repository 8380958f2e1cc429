// The chunked overlap-add against the ordered gather it replaces, bit for bit, whatever the
// chunking; and the fold of padded rows against its ordered definition.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "cpu/framing.h"
#include "cpu/ops/adjoint.h"
#include "cpu/ops/istft.h"
#include "cpu/ops/overlap_add.h"
#include "cpu/real_fft.h"
#include "dsp/window.h"
#include "noise.h"

namespace tc = tavrin::cpu;

namespace {

struct OlaCase {
  int64_t batch, nf;
  int n_fft, hop;
  int64_t lo, hi_less;  // stored positions [lo, full - hi_less)
  bool scaled;
};

void PrintTo(const OlaCase& c, std::ostream* os) {
  *os << "batch " << c.batch << ", nf " << c.nf << ", n_fft " << c.n_fft << ", hop " << c.hop
      << ", positions [" << c.lo << ", full - " << c.hi_less << ")" << (c.scaled ? ", scaled" : "");
}

}  // namespace

class ChunkedOverlapAdd : public ::testing::TestWithParam<OlaCase> {};

// Chunks of 1, 2, 3, 7 items and one chunk: every boundary a chunk can put inside a row,
// including chunks shorter than the frames that overlap one position.
TEST_P(ChunkedOverlapAdd, EqualsOrderedGatherForEveryChunking) {
  const OlaCase c = GetParam();
  const int64_t total = c.batch * c.nf;
  const int64_t full = static_cast<int64_t>(c.hop) * (c.nf - 1) + c.n_fft;
  const int64_t lo = c.lo, hi = full - c.hi_less, width = hi - lo;
  const std::vector<float> frames = wide_noise<float>(static_cast<size_t>(total * c.n_fft), 3);
  // The factors of an inversion with a window of noise, so they differ from position to position.
  const std::vector<float> win = wide_noise<float>(static_cast<size_t>(c.n_fft), 4);
  const tc::PositionScale<float> scale = tc::istft_scale(win, c.nf, c.n_fft, c.hop, lo, width);

  // Windowed: the frames multiplied by the window first, against the product rounded inside
  // the sums.
  std::vector<float> windowed(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) windowed[i] = frames[i] * win[i % c.n_fft];
  for (bool with_win : {false, true}) {
    const std::vector<float>& src = with_win ? windowed : frames;
    std::vector<float> want(static_cast<size_t>(c.batch * width));
    for (int64_t b = 0; b < c.batch; ++b) {
      auto frame = [&](int64_t t) { return src.data() + (b * c.nf + t) * c.n_fft; };
      float* w = want.data() + b * width;
      tc::overlap_add_range(frame, c.nf, c.n_fft, c.hop, lo, hi, w);
      if (c.scaled)
        for (int64_t p = 0; p < width; ++p) w[p] = w[p] * scale.at(lo + p);
    }
    for (int64_t size : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{7}, total}) {
      std::vector<float> got(want.size(), -7.0f);
      tc::FrameOverlapAdd<float> ola(c.batch, c.nf, c.n_fft, c.hop, lo, hi, got.data(), width,
                                     c.scaled ? &scale : nullptr, with_win ? win.data() : nullptr,
                                     with_win);
      // Chunks run in reverse order, as a pool may finish them.
      for (int64_t begin = (total - 1) / size * size; begin >= 0; begin -= size) {
        const int64_t end = std::min(total, begin + size);
        tc::FrameOverlapAdd<float>::Chunk part(ola, begin, end);
        for (int64_t i = begin; i < end; ++i) part.add(i, frames.data() + i * c.n_fft);
        part.close();
      }
      ola.finish();
      for (size_t k = 0; k < want.size(); ++k)
        ASSERT_EQ(got[k], want[k])
            << "chunk " << size << " at " << k << (with_win ? " windowed" : "");
    }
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

// The factors read through runs of every length from every position equal the factors
// computed for the whole range at once, bit for bit: near the ends, in the periodic interior,
// and across the borders between them.
TEST(PositionScale, RunsEqualTheWholeTable) {
  struct G {
    int64_t nf;
    int n_fft, hop;
    int64_t lo, hi_less;
  };
  for (const G& g : {G{40, 16, 4, 8, 8}, G{30, 12, 5, 0, 0}, G{25, 9, 9, 3, 2},
                     G{50, 20, 1, 10, 10}, G{3, 16, 5, 8, 8}, G{12, 10, 3, 0, 7}}) {
    const int64_t full = static_cast<int64_t>(g.hop) * (g.nf - 1) + g.n_fft;
    const int64_t lo = g.lo, hi = full - g.hi_less;
    const std::vector<float> win = wide_noise<float>(static_cast<size_t>(g.n_fft), 5);
    const tc::PositionScale<float> ps = tc::istft_scale(win, g.nf, g.n_fft, g.hop, lo, hi - lo);
    std::vector<float> w2(win.size()), want(static_cast<size_t>(hi - lo));
    for (size_t j = 0; j < win.size(); ++j) w2[j] = win[j] * win[j];
    tc::overlap_add_range([&](int64_t) { return w2.data(); }, g.nf, g.n_fft, g.hop, lo, hi,
                          want.data());
    for (auto& e : want) e = e > std::numeric_limits<float>::min() ? 1.0f / e : 1.0f;
    for (int64_t p = lo; p < hi; ++p)
      for (int64_t len = 1; len <= std::min<int64_t>(g.n_fft, hi - p); ++len) {
        int64_t got_len = len;
        const float* f = ps.run(p, got_len);
        ASSERT_GE(got_len, 1);
        ASSERT_LE(got_len, len);
        for (int64_t k = 0; k < got_len; ++k)
          ASSERT_EQ(f[k], want[p - lo + k]) << "n_fft " << g.n_fft << " hop " << g.hop
                                            << " position " << p + k;
      }
  }
}

// The fold against its definition: positions in increasing order onto their (mirrored)
// samples, for margins that mirror once, several times, and onto a one-sample signal. Many
// rows, so that a sum taken in another order shows in some of them.
TEST(FoldPaddedRows, EqualsOrderedFold) {
  struct F {
    int64_t full, pad, n;
  };
  const int64_t rows = 64;
  for (const F f : {F{40, 4, 30}, F{40, 4, 36}, F{40, 4, 20}, F{40, 12, 5}, F{9, 4, 1},
                    F{3, 4, 10}, F{40, 0, 45}, F{20, 8, 8}, F{20, 8, 9}}) {
    const std::vector<float> gp = wide_noise<float>(static_cast<size_t>(rows * f.full), 5);
    for (tc::PadMode pm : {tc::PadMode::Constant, tc::PadMode::Reflect}) {
      std::vector<float> want(static_cast<size_t>(rows * f.n), 0.0f), got(want.size(), -7.0f);
      for (int64_t b = 0; b < rows; ++b)
        for (int64_t p = 0; p < f.full; ++p) {
          const int64_t s = p - f.pad;
          if (s >= 0 && s < f.n)
            want[b * f.n + s] += gp[b * f.full + p];
          else if (pm == tc::PadMode::Reflect)
            want[b * f.n + tc::reflect_index(s, f.n)] += gp[b * f.full + p];
        }
      tc::fold_padded_rows(gp.data(), rows, f.full, f.pad, pm, f.n, got.data());
      for (size_t k = 0; k < want.size(); ++k)
        ASSERT_EQ(got[k], want[k]) << f.full << " " << f.pad << " " << f.n << " at " << k;
    }
  }
}

// The adjoint engine, which overlap-adds its frames as they come (onto gx directly when the
// fold is simple), against every frame gradient written out and folded by fold_frames_to_gx:
// margins that mirror once, several times or are dropped, frames past the signal, gaps.
TEST(StftAdjointFrames, EqualsFoldOfEveryFrame) {
  struct G {
    int n_fft, hop;
    bool center;
    tc::PadMode pm;
    int64_t n, nf;
  };
  const auto R = tc::PadMode::Reflect, C = tc::PadMode::Constant;
  for (const G g : {G{16, 4, true, R, 50, 13}, G{16, 4, true, C, 50, 13}, G{16, 4, true, R, 5, 2},
                    G{16, 6, false, R, 40, 9}, G{16, 4, true, R, 3, 10}, G{8, 12, true, R, 40, 4},
                    G{16, 5, true, R, 1, 3}, G{16, 4, true, R, 9, 4}, G{16, 4, true, R, 8, 4},
                    G{16, 4, true, R, 8, 1}, G{16, 4, false, R, 8, 1}}) {
    const int half = g.n_fft / 2 + 1;
    const int64_t batch = 3, total = batch * g.nf;
    const auto win = tc::make_window<float>(tc::WindowSpec(tc::Window::Hamming), g.n_fft, g.n_fft);
    const std::vector<float> gr = wide_noise<float>(static_cast<size_t>(2 * total * half), 6);
    auto fill = [&](int64_t i, float* gre, float* gim) {
      for (int k = 0; k < half; ++k) {
        gre[k] = gr[2 * (i * half + k)];
        gim[k] = gr[2 * (i * half + k) + 1];
      }
    };
    // Each frame alone through the plan (even lengths transform every row by itself).
    tavrin::HostBufT<float> scratch(static_cast<size_t>(total * g.n_fft));
    tc::RealFFT<float>& fft = tc::thread_plan<float>(g.n_fft);
    const int K = fft.group();
    std::vector<float> gre(half), gim(half), re(K * half, 0.0f), im(K * half, 0.0f);
    std::vector<float> out(static_cast<size_t>(K) * g.n_fft);
    for (int64_t i = 0; i < total; ++i) {
      fill(i, gre.data(), gim.data());
      tc::pack_rfft_adjoint(gre.data(), gim.data(), half, g.n_fft, re.data(), im.data());
      fft.inverse_group(re.data(), im.data(), half, out.data(), g.n_fft);
      for (int j = 0; j < g.n_fft; ++j) scratch.data()[i * g.n_fft + j] = out[j] * win[j];
    }
    std::vector<float> want(static_cast<size_t>(batch * g.n)), got(want.size(), -7.0f);
    tc::fold_frames_to_gx(scratch, batch, g.nf, g.n_fft, g.hop, g.center, g.pm, g.n, want.data());
    auto make_emit = [&] {
      return [&](int64_t i, const std::complex<float>*, float* a, float* b) { fill(i, a, b); };
    };
    tc::stft_adjoint_frames<float>(nullptr, batch, g.nf, win, g.n_fft, g.hop, g.center, g.pm, g.n,
                                   false, got.data(), make_emit);
    for (size_t k = 0; k < want.size(); ++k)
      ASSERT_EQ(got[k], want[k]) << g.n_fft << " " << g.hop << " " << g.n << " at " << k;
  }
}
