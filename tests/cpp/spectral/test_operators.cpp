// The framed operators on small sizes against a direct DFT, adjoint identities, and the edge
// cases that must neither crash nor read out of bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/threadpool.h"
#include "cpu/ops/adjoint.h"
#include "cpu/ops/cepstra.h"
#include "cpu/ops/istft.h"
#include "cpu/ops/mel.h"
#include "cpu/ops/stft.h"
#include "dsp/dct.h"
#include "dsp/window.h"
#include "error_of.h"
#include "noise.h"

namespace tc = tavrin::cpu;
using cd = std::complex<double>;

namespace {

// Direct windowed DFT of frame t of row b, padded as the operators pad.
std::vector<cd> ref_frame(const std::vector<double>& y, int64_t b, int64_t n, int64_t t,
                          const std::vector<double>& win, int n_fft, int hop, bool center,
                          tc::PadMode pm) {
  const int64_t start = t * hop - (center ? n_fft / 2 : 0);
  std::vector<cd> X(n_fft / 2 + 1);
  for (int k = 0; k <= n_fft / 2; ++k) {
    cd acc = 0;
    for (int j = 0; j < n_fft; ++j) {
      const int64_t s = start + j;
      double v = 0;
      if (s >= 0 && s < n)
        v = y[b * n + s];
      else if (pm == tc::PadMode::Reflect && n > 0)
        v = y[b * n + tc::reflect_index(s, n)];
      acc += v * win[j] * std::polar(1.0, -2 * M_PI * double(j) * k / n_fft);
    }
    X[k] = acc;
  }
  return X;
}

struct Grid {
  int n_fft, hop;
  bool center;
  tc::PadMode pm;
  int64_t n;
};

const Grid kGrids[] = {{16, 4, true, tc::PadMode::Reflect, 50},
                       {15, 4, true, tc::PadMode::Constant, 50},
                       {16, 5, false, tc::PadMode::Reflect, 50},
                       {8, 3, true, tc::PadMode::Reflect, 2},
                       {12, 20, false, tc::PadMode::Constant, 70},
                       // Lengths the half-length row engine takes, one frame at a time; frame
                       // counts that end mid-group.
                       {32, 8, true, tc::PadMode::Reflect, 301},
                       {96, 40, false, tc::PadMode::Constant, 1000},
                       {1000, 256, true, tc::PadMode::Reflect, 3001}};

}  // namespace

TEST(StftForward, MatchesDirectDft) {
  for (const Grid& g : kGrids) {
    const int64_t batch = 2;
    const auto y = noise(batch * g.n, 1);
    const auto win = tc::make_window<double>(tc::WindowSpec(), g.n_fft, g.n_fft);
    const int64_t nf = tc::stft_frame_count(g.n, g.n_fft, g.hop, g.center);
    const int half = g.n_fft / 2 + 1;
    std::vector<cd> X(batch * nf * half);
    std::vector<double> P(batch * nf * half);
    tc::stft_forward(y.data(), batch, g.n, win, g.n_fft, g.hop, g.center, g.pm, tc::Output::Complex,
                     0.0, X.data());
    tc::stft_forward(y.data(), batch, g.n, win, g.n_fft, g.hop, g.center, g.pm, tc::Output::Power,
                     0.0, P.data());
    // The sums of n_fft terms (in both the reference and the transform) round with n_fft.
    const double tol = 1e-12 * std::max(1.0, g.n_fft / 16.0);
    for (int64_t b = 0; b < batch; ++b)
      for (int64_t t = 0; t < nf; ++t) {
        const auto want = ref_frame(y, b, g.n, t, win, g.n_fft, g.hop, g.center, g.pm);
        for (int k = 0; k < half; ++k) {
          const size_t i = (b * nf + t) * half + k;
          EXPECT_NEAR(std::abs(X[i] - want[k]), 0.0, tol) << g.n_fft << " " << t << " " << k;
          EXPECT_NEAR(P[i], std::norm(want[k]), 1e-11 * (1 + std::norm(want[k])));
        }
      }
  }
}

TEST(StftAdjoint, DotProductIdentity) {
  for (const Grid& g : kGrids) {
    const int64_t batch = 2;
    const auto x = noise(batch * g.n, 2);
    const auto win = tc::make_window<double>(tc::WindowSpec(tc::Window::Hamming), g.n_fft, g.n_fft);
    const int64_t nf = tc::stft_frame_count(g.n, g.n_fft, g.hop, g.center);
    const int half = g.n_fft / 2 + 1;
    std::vector<cd> X(batch * nf * half);
    tc::stft_forward(x.data(), batch, g.n, win, g.n_fft, g.hop, g.center, g.pm, tc::Output::Complex,
                     0.0, X.data());
    const auto gr = noise(2 * X.size(), 3);
    std::vector<double> gx(batch * g.n, -7.0);
    auto make_emit = [&] {
      return [&](int64_t i, const cd*, double* gre, double* gim) {
        for (int k = 0; k < half; ++k) {
          gre[k] = gr[2 * (i * half + k)];
          gim[k] = gr[2 * (i * half + k) + 1];
        }
      };
    };
    tc::stft_adjoint_frames<double>(nullptr, batch, nf, win, g.n_fft, g.hop, g.center, g.pm, g.n,
                                    false, gx.data(), make_emit);
    double lhs = 0, rhs = 0;
    for (size_t i = 0; i < X.size(); ++i) lhs += X[i].real() * gr[2 * i] + X[i].imag() * gr[2 * i + 1];
    for (size_t i = 0; i < x.size(); ++i) rhs += x[i] * gx[i];
    EXPECT_NEAR(lhs, rhs, 1e-10 * std::abs(lhs)) << g.n_fft << " " << g.hop;
  }
}

TEST(StftAdjoint, BoxcarDcGradientCountsCoveringFrames) {
  // n_fft 4, hop 2, centred, constant padding: sample s is covered by the frames whose span
  // reaches it.
  const int n_fft = 4, hop = 2;
  const int64_t n = 7, nf = tc::stft_frame_count(n, n_fft, hop, true);
  const auto win = tc::make_window<double>(tc::WindowSpec(tc::Window::Boxcar), n_fft, n_fft);
  std::vector<double> gx(n);
  auto make_emit = [] {
    return [](int64_t, const cd*, double* gre, double* gim) {
      for (int k = 0; k < 3; ++k) gre[k] = gim[k] = 0;
      gre[0] = 1;
    };
  };
  tc::stft_adjoint_frames<double>(nullptr, 1, nf, win, n_fft, hop, true, tc::PadMode::Constant, n,
                                  false, gx.data(), make_emit);
  for (int64_t s = 0; s < n; ++s) {
    int cover = 0;
    for (int64_t t = 0; t < nf; ++t) cover += (s + 2 >= t * hop && s + 2 < t * hop + n_fft);
    EXPECT_NEAR(gx[s], cover, 1e-12) << s;
  }
}

TEST(Istft, RoundTripAndAdjointIdentity) {
  for (const Grid& g : kGrids) {
    if (g.hop > g.n_fft) continue;
    const int64_t batch = 2, n = std::max<int64_t>(g.n, g.n_fft);
    const auto y = noise(batch * n, 4);
    const auto win = tc::make_window<double>(tc::WindowSpec(), g.n_fft, g.n_fft);
    const int64_t nf = tc::stft_frame_count(n, g.n_fft, g.hop, g.center);
    const int half = g.n_fft / 2 + 1;
    std::vector<cd> X(batch * nf * half);
    tc::stft_forward(y.data(), batch, n, win, g.n_fft, g.hop, g.center, g.pm, tc::Output::Complex,
                     0.0, X.data());
    std::vector<double> back(batch * n);
    tc::istft_forward(X.data(), batch, nf, win, g.n_fft, g.hop, g.center, back.data(), n, -1, 1, -1);
    const int64_t full = int64_t(g.hop) * (nf - 1) + g.n_fft - (g.center ? g.n_fft / 2 : 0);
    for (int64_t b = 0; b < batch; ++b)
      for (int64_t s = g.center ? 0 : 1; s < std::min(n, full); ++s)
        EXPECT_NEAR(back[b * n + s], y[b * n + s], 1e-12) << g.n_fft << " " << s;
    // Adjoint: <istft(Z), gy> = <Z, istft_adjoint(gy)>.
    const auto zr = noise(2 * X.size(), 5);
    std::vector<cd> Z(X.size());
    for (size_t i = 0; i < Z.size(); ++i) Z[i] = {zr[2 * i], zr[2 * i + 1]};
    const int64_t out_len = n + 3;
    std::vector<double> yz(batch * out_len), gy = noise(batch * out_len, 6);
    tc::istft_forward(Z.data(), batch, nf, win, g.n_fft, g.hop, g.center, yz.data(), out_len, -1, 1,
                      -1);
    std::vector<cd> gZ(Z.size());
    tc::istft_adjoint(gy.data(), batch, nf, win, g.n_fft, g.hop, g.center, out_len, gZ.data());
    double lhs = 0, rhs = 0;
    for (size_t i = 0; i < yz.size(); ++i) lhs += yz[i] * gy[i];
    for (size_t i = 0; i < Z.size(); ++i) rhs += Z[i].real() * gZ[i].real() + Z[i].imag() * gZ[i].imag();
    EXPECT_NEAR(lhs, rhs, 1e-10 * std::abs(lhs));
  }
}

TEST(EdgeCases, EmptyAndDegenerateShapesGiveZeros) {
  const auto win = tc::make_window<double>(tc::WindowSpec(), 8, 8);
  // Reflect padding of an empty signal: one all-zero frame.
  std::vector<double> P(5, -1.0);
  tc::stft_forward<double>(nullptr, 1, 0, win, 8, 2, true, tc::PadMode::Reflect, tc::Output::Power,
                           0.0, P.data());
  for (double v : P) EXPECT_EQ(v, 0.0);
  // No frames with hop > n_fft: the fold leaves an all-zero gradient.
  std::vector<double> gx(20, 3.0);
  auto make_emit = [] { return [](int64_t, const cd*, double*, double*) {}; };
  tc::stft_adjoint_frames<double>(nullptr, 1, 0, win, 8, 30, false, tc::PadMode::Reflect, 20, false,
                                  gx.data(), make_emit);
  for (double v : gx) EXPECT_EQ(v, 0.0);
  // A hop below 1 never reaches the frame grid.
  EXPECT_THROW(tc::stft_adjoint_frames<double>(nullptr, 1, 2, win, 8, 0, false,
                                               tc::PadMode::Reflect, 20, false, gx.data(),
                                               make_emit),
               std::invalid_argument);
  // Mel and cepstra with no bands.
  const auto y = noise(100, 7);
  std::vector<tc::Band<double>> none;
  tc::mel_forward(y.data(), 1, 100, win, none, 8, 2, true, tc::PadMode::Reflect, tc::Output::DB,
                  2.0, 1e-10, static_cast<double*>(nullptr));
  const int64_t nf = tc::stft_frame_count(100, 8, 2, true);
  std::vector<double> C(nf * 3, -1.0);
  tc::cepstra_forward(y.data(), 1, 100, win, none, 8, 2, true, tc::PadMode::Reflect,
                      tavrin::dct_rows<double>(3, 0, 0.0), 3, 80.0, 1e-10, C.data());
  for (double v : C) EXPECT_EQ(v, 0.0);
}

TEST(Cepstra, ClampExampleRoutesToMaximum) {
  // One frame of two bands with dB values (0, -100): top_db 80 floors the second at -80.
  const int n_fft = 8;
  const auto win = tc::make_window<double>(tc::WindowSpec(tc::Window::Boxcar), n_fft, n_fft);
  std::vector<double> y(n_fft, 0.0);
  y[0] = 1.0;  // flat spectrum of magnitude 1 in every bin
  std::vector<tc::Band<double>> bands(2);
  bands[0] = {0, {1.0}};
  bands[1] = {1, {1e-10}};
  const auto D = tavrin::dct_rows<double>(2, 2, 0.0);
  std::vector<double> out(2), gm(2);
  tc::cepstra_forward(y.data(), 1, n_fft, win, bands, n_fft, 1, false, tc::PadMode::Constant, D, 2,
                      80.0, 0.0, out.data());
  EXPECT_NEAR(out[0], D[0] * 0 + D[1] * -80.0, 1e-9);
  EXPECT_NEAR(out[1], D[2] * 0 + D[3] * -80.0, 1e-9);
  const std::vector<double> gc = {0.3, -1.1};  // (batch, n_out, frames) = (1, 2, 1)
  tc::cepstra_adjoint_gm(gc.data(), y.data(), 1, n_fft, win, bands, n_fft, 1, false,
                         tc::PadMode::Constant, D, 2, 80.0, 0.0, gm.data());
  const double g0 = D[0] * gc[0] + D[2] * gc[1], g1 = D[1] * gc[0] + D[3] * gc[1];
  EXPECT_NEAR(gm[0], g0 + g1, 1e-14);
  EXPECT_EQ(gm[1], 0.0);
}

TEST(Threads, ResultsDoNotDependOnThreadCount) {
  const int n_fft = 64, hop = 16;
  const int64_t batch = 3, n = 4000;
  const auto y = noise(batch * n, 8);
  const auto win = tc::make_window<double>(tc::WindowSpec(), n_fft, n_fft);
  const int64_t nf = tc::stft_frame_count(n, n_fft, hop, true);
  auto run = [&] {
    std::vector<double> P(batch * nf * 33), gx(batch * n);
    tc::stft_forward(y.data(), batch, n, win, n_fft, hop, true, tc::PadMode::Reflect,
                     tc::Output::DB, 1e-10, P.data());
    auto make_emit = [&] {
      return [&](int64_t i, const cd* X, double* gre, double* gim) {
        for (int k = 0; k < 33; ++k) {
          const cd g = tc::mode_chain<double>(tc::Output::DB, P[i * 33 + k], X[k], 1e-10);
          gre[k] = g.real();
          gim[k] = g.imag();
        }
      };
    };
    tc::stft_adjoint_frames<double>(y.data(), batch, nf, win, n_fft, hop, true,
                                    tc::PadMode::Reflect, n, true, gx.data(), make_emit);
    P.insert(P.end(), gx.begin(), gx.end());
    return P;
  };
  const int saved = tavrin::get_num_threads();
  tavrin::set_num_threads(1);
  const auto one = run();
  tavrin::set_num_threads(4);
  const auto four = run();
  tavrin::set_num_threads(saved);
  EXPECT_EQ(one, four);
}

TEST(Nola, HopAndWindowChecks) {
  const auto hann = tc::make_window<double>(tc::WindowSpec(), 16, 16);
  const auto box = tc::make_window<float>(tc::WindowSpec(tc::Window::Boxcar), 16, 16);
  EXPECT_EQ(error_of([&] { tc::nola_check(hann, 16, 0); }),
            "hop_length must be in [1, n_fft] for inversion, got 0");
  EXPECT_EQ(error_of([&] { tc::nola_check(hann, 16, -2); }),
            "hop_length must be in [1, n_fft] for inversion, got -2");
  EXPECT_EQ(error_of([&] { tc::nola_check(hann, 16, 17); }),
            "hop_length must be in [1, n_fft] for inversion, got 17");
  EXPECT_EQ(error_of([&] { tc::nola_check(hann, 16, 16); }),
            "window/hop combination violates NOLA; inversion is not possible");
  EXPECT_NO_THROW(tc::nola_check(hann, 16, 8));
  for (int hop = 1; hop <= 16; ++hop) EXPECT_NO_THROW(tc::nola_check(box, 16, hop));
}
