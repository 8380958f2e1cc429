// The forward STFT's two ways into the transform: frames inside the signal are read by the
// transform's first pass (the window applied as it loads, the result writes streamed in step
// with it), padded edge frames are stored first. Every frame must equal the transform of its
// stored windowed frame bit for bit, and a float64 direct DFT within rounding, streamed or not,
// at any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/threadpool.h"
#include "cpu/ops/adjoint.h"
#include "cpu/ops/istft.h"
#include "cpu/ops/stft.h"
#include "dsp/window.h"
#include "noise.h"

namespace tc = tavrin::cpu;

namespace {

struct Case {
  int n_fft, hop;
  tc::PadMode pm;
};

// Row-engine lengths with unrolled (2048, 1024, 512, 1000) and general (200, 96) transforms,
// a short one, and lengths that never go by row (odd, and 2 * 1001).
const Case kCases[] = {{2048, 512, tc::PadMode::Reflect}, {1024, 256, tc::PadMode::Constant},
                       {512, 160, tc::PadMode::Reflect},  {1000, 250, tc::PadMode::Reflect},
                       {200, 64, tc::PadMode::Constant},  {96, 40, tc::PadMode::Reflect},
                       {64, 16, tc::PadMode::Reflect},    {2001, 500, tc::PadMode::Reflect},
                       {2002, 700, tc::PadMode::Constant}};

template <class T>
void check_case(const Case& c) {
  const int n_fft = c.n_fft, hop = c.hop, half = n_fft / 2 + 1;
  const int64_t batch = 3, n = 3 * n_fft + 77;
  const auto yd = noise(batch * n, 11);
  const std::vector<T> y(yd.begin(), yd.end());
  const auto win = tc::make_window<T>(tc::WindowSpec(), n_fft, n_fft);
  const int64_t nf = tc::stft_frame_count(n, n_fft, hop, true);
  const size_t count = static_cast<size_t>(batch * nf) * half;
  using C = std::complex<T>;

  std::vector<C> X(count), S(count), X8(count);
  tc::stft_forward(y.data(), batch, n, win, n_fft, hop, true, c.pm, tc::Output::Complex, 0.0,
                   X.data());
  // The streamed form (large results take it; forced here on a small one).
  tc::for_each_spectrum_group(y.data(), batch, n, nf, win, n_fft, hop, true, c.pm, [&] {
    return tc::StreamSpectra<T>(S.data(), n_fft);
  });
  const int saved = tavrin::get_num_threads();
  tavrin::set_num_threads(8);
  tc::stft_forward(y.data(), batch, n, win, n_fft, hop, true, c.pm, tc::Output::Complex, 0.0,
                   X8.data());
  tavrin::set_num_threads(saved);
  EXPECT_EQ(0, std::memcmp(X.data(), S.data(), count * sizeof(C))) << n_fft << " streamed";
  EXPECT_EQ(0, std::memcmp(X.data(), X8.data(), count * sizeof(C))) << n_fft << " 8 threads";

  // The real forms, formed in a cached block and streamed, equal those written in place, at 1
  // and 8 threads, and are the forms of the complex result.
  for (tc::Output mode : {tc::Output::Power, tc::Output::Magnitude, tc::Output::DB}) {
    const T eps = T(1e-10);
    std::vector<T> R(count), RS(count), RS8(count), want(count);
    tc::stft_forward(y.data(), batch, n, win, n_fft, hop, true, c.pm, mode, double(eps),
                     R.data());
    for (int threads : {1, 8}) {
      tavrin::set_num_threads(threads);
      tc::for_each_spectrum_group(y.data(), batch, n, nf, win, n_fft, hop, true, c.pm, [&] {
        return tc::StreamSpectra<T>((threads == 1 ? RS : RS8).data(), n_fft, mode, eps);
      });
    }
    tavrin::set_num_threads(saved);
    tc::real_form(mode, X.data(), batch * nf, half, eps, want.data());
    const int m = static_cast<int>(mode);
    EXPECT_EQ(0, std::memcmp(R.data(), RS.data(), count * sizeof(T))) << n_fft << " form " << m;
    EXPECT_EQ(0, std::memcmp(R.data(), RS8.data(), count * sizeof(T))) << n_fft << " form " << m;
    EXPECT_EQ(0, std::memcmp(R.data(), want.data(), count * sizeof(T))) << n_fft << " form " << m;
  }

  tc::RealFFT<T>& fft = tc::thread_plan<T>(n_fft);
  const double eps = sizeof(T) == 4 ? 6e-8 : 1.2e-16;
  std::vector<std::complex<double>> tw(n_fft);
  for (int j = 0; j < n_fft; ++j) tw[j] = std::polar(1.0, -2 * M_PI * j / n_fft);
  std::vector<T> frame(n_fft);
  std::vector<C> stored(half);
  double worst = 0;
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t t = 0; t < nf; ++t) {
      const int64_t start = t * hop - n_fft / 2;
      tc::load_frame(y.data() + b * n, n, start, win.data(), n_fft, c.pm, frame.data());
      const C* got = X.data() + (b * nf + t) * half;
      if (fft.by_row()) {  // the stored-frame transform, which edge frames take
        std::memcpy(fft.row(), frame.data(), n_fft * sizeof(T));
        fft.forward_row(stored.data());
        ASSERT_EQ(0, std::memcmp(got, stored.data(), half * sizeof(C)))
            << n_fft << " row " << b << " frame " << t << " float " << (sizeof(T) == 4);
      }
      double norm = 0;
      for (T v : frame) norm += double(v) * double(v);
      for (int k = 0; k < half; k += 7) {
        std::complex<double> acc = 0;
        for (int j = 0; j < n_fft; ++j)
          acc += double(frame[j]) * tw[(int64_t(j) * k) % n_fft];
        const std::complex<double> g(got[k].real(), got[k].imag());
        worst = std::max(worst, std::abs(g - acc) / std::sqrt(norm));
      }
    }
  // The transform's error grows with log2(n) roundings of values of size |frame|.
  // The reference's own sum of n_fft terms rounds with sqrt(n_fft).
  EXPECT_LT(worst, 4 * eps * std::log2(double(n_fft)) + 2.2e-16 * std::sqrt(double(n_fft)))
      << n_fft;
}

}  // namespace

TEST(StftFrames, InPlaceReadsEqualStoredFramesAndDirectDft) {
  for (const Case& c : kCases) {
    check_case<float>(c);
    check_case<double>(c);
  }
}

namespace {

// istft of random spectra against a float64 inverse DFT with the same overlap-add and
// window-square normalisation, and the same result at 1 and 8 threads.
template <class T>
void check_inverse(const Case& c) {
  const int n_fft = c.n_fft, hop = c.hop, half = n_fft / 2 + 1;
  const int64_t batch = 2, nf = 9;
  const int64_t out_len = int64_t(hop) * (nf - 1);  // center: full length less both pads
  const auto zr = noise(2 * batch * nf * half, 12);
  using C = std::complex<T>;
  std::vector<C> Z(batch * nf * half);
  for (size_t i = 0; i < Z.size(); ++i) Z[i] = {T(zr[2 * i]), T(zr[2 * i + 1])};
  const auto win = tc::make_window<T>(tc::WindowSpec(), n_fft, n_fft);
  std::vector<T> y1(batch * out_len), y8(batch * out_len);
  tc::istft_forward(Z.data(), batch, nf, win, n_fft, hop, true, y1.data(), out_len, -1, 1, -1);
  const int saved = tavrin::get_num_threads();
  tavrin::set_num_threads(8);
  tc::istft_forward(Z.data(), batch, nf, win, n_fft, hop, true, y8.data(), out_len, -1, 1, -1);
  tavrin::set_num_threads(saved);
  EXPECT_EQ(0, std::memcmp(y1.data(), y8.data(), y1.size() * sizeof(T))) << n_fft;

  std::vector<std::complex<double>> tw(n_fft);
  for (int j = 0; j < n_fft; ++j) tw[j] = std::polar(1.0, 2 * M_PI * j / n_fft);
  const int64_t full = int64_t(hop) * (nf - 1) + n_fft;
  double worst = 0, scale = 0;
  std::vector<double> sum(full), env(full);
  for (int64_t b = 0; b < batch; ++b) {
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(env.begin(), env.end(), 0.0);
    for (int64_t t = 0; t < nf; ++t) {
      const C* z = Z.data() + (b * nf + t) * half;
      for (int j = 0; j < n_fft; ++j) {
        double v = double(z[0].real());
        for (int k = 1; k < half; ++k) {
          const std::complex<double> zk(z[k].real(), z[k].imag());
          const bool edge = n_fft % 2 == 0 && k == half - 1;
          v += edge ? (zk.real() * tw[(int64_t(j) * k) % n_fft].real())
                    : 2 * (zk * tw[(int64_t(j) * k) % n_fft]).real();
        }
        sum[t * hop + j] += v / n_fft * double(win[j]);
        env[t * hop + j] += double(win[j]) * double(win[j]);
      }
    }
    for (int64_t s = 0; s < out_len; ++s) {
      const int64_t p = s + n_fft / 2;
      const double want = env[p] > 1e-11 ? sum[p] / env[p] : sum[p];
      worst = std::max(worst, std::abs(double(y1[b * out_len + s]) - want));
      scale = std::max(scale, std::abs(want));
    }
  }
  const double eps = sizeof(T) == 4 ? 6e-8 : 1.2e-16;
  EXPECT_LT(worst, scale * (8 * eps * std::log2(double(n_fft)) + 4.4e-16 * std::sqrt(n_fft)))
      << n_fft;
}

}  // namespace

TEST(IstftFrames, PacedInverseMatchesDirectInverseDft) {
  for (const Case& c : kCases) {
    check_inverse<float>(c);
    check_inverse<double>(c);
  }
}

namespace {

// The hand-split vector loops of the real forms give power_of's and magnitude_of's bits for
// every count (whole vectors and each tail length), with zeros, tiny and huge parts among the
// bins, some whose power leaves the floating range.
template <class T>
void check_forms() {
  using C = std::complex<T>;
  const auto v = noise(2 * 40, 13);
  std::vector<C> X(40);
  for (size_t i = 0; i < X.size(); ++i) X[i] = {T(v[2 * i]), T(v[2 * i + 1])};
  X[3] = {T(0), T(0)};
  X[5] = {T(1e-20), T(-3e-21)};
  X[7] = {T(-2e18), T(1e18)};
  X[9] = {T(3e-30), T(-4e-30)};  // float: the power underflows to 0
  X[11] = {T(3e30), T(4e30)};    // float: the power overflows
  X[17] = {T(0), T(-1e-45)};     // float: the smallest subnormal
  if constexpr (sizeof(T) == 8) {
    X[21] = {T(3e-170), T(4e-170)};  // the power underflows to 0
    X[26] = {T(3e170), T(-4e170)};   // the power overflows
  }
  for (size_t count = 0; count <= X.size(); ++count) {
    std::vector<T> got(count + 1, T(-7)), want(count + 1, T(-7));
    tc::powers(X.data(), count, got.data());
    for (size_t k = 0; k < count; ++k) want[k] = tc::power_of(X[k]);
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), (count + 1) * sizeof(T))) << count;
    tc::magnitudes(X.data(), count, got.data());
    for (size_t k = 0; k < count; ++k) want[k] = tc::magnitude_of(X[k]);
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), (count + 1) * sizeof(T))) << count;
  }
  // |X| itself, also where re^2 + im^2 overflows or underflows: within an ulp or two of the
  // long double value, and sqrt(power_of) bit for bit where that form is in range
  for (size_t k = 0; k < X.size(); ++k) {
    const long double re = X[k].real(), im = X[k].imag();
    const long double ref = std::sqrt(re * re + im * im);
    if (ref == 0) continue;
    EXPECT_NEAR(static_cast<double>(tc::magnitude_of(X[k]) / ref), 1.0, 4e-7) << k;
    const T p = tc::power_of(X[k]);
    if (p >= std::numeric_limits<T>::min() && p <= std::numeric_limits<T>::max()) {
      EXPECT_EQ(tc::magnitude_of(X[k]), std::sqrt(p)) << k;
    }
  }
}

}  // namespace

TEST(StftFrames, VectorPowersAndMagnitudesEqualScalarOnes) {
  check_forms<float>();
  check_forms<double>();
}

namespace {

// The dB form of a row and the dB chain rule where |X|^2 leaves the floating range: within
// rounding of long double values (finite for every nonzero bin), and the plain form's bits
// wherever p + eps lies in its range; every count, so each tail length of the row checks.
template <class T>
void check_db_edges() {
  using C = std::complex<T>;
  using L = long double;
  const auto v = noise(2 * 40, 16);
  std::vector<C> X(40);
  for (size_t i = 0; i < X.size(); ++i) X[i] = {T(v[2 * i]), T(v[2 * i + 1])};
  const bool f = sizeof(T) == 4;
  X[3] = {T(0), T(0)};
  X[7] = {T(f ? 3e30 : 3e300), T(f ? -4e30 : 4e300)};  // the power overflows
  X[9] = {T(f ? 3e-30 : 3e-300), T(f ? 4e-30 : -4e-300)};  // it underflows to 0
  X[12] = {T(f ? 2e19 : 2e154), T(0)};  // just past the top
  X[17] = {T(0), std::numeric_limits<T>::denorm_min()};
  X[30] = {std::numeric_limits<T>::max() / 2, T(1)};
  const L tol = f ? 1e-6L : 1e-14L;
  for (const T eps : {T(1e-10), T(0)}) {
    for (size_t count = 0; count <= X.size(); ++count) {
      std::vector<T> got(count), plain(count);
      tc::real_form(tc::Output::DB, X.data(), 1, static_cast<int>(count), eps, got.data());
      tc::powers(X.data(), count, plain.data());
      tc::to_db(plain.data(), static_cast<int>(count), eps);
      for (size_t k = 0; k < count; ++k) {
        const L re = X[k].real(), im = X[k].imag(), p = re * re + im * im;
        if (p + eps == 0) {
          EXPECT_EQ(got[k], -std::numeric_limits<T>::infinity()) << k;
          continue;
        }
        const L want = 10 * std::log10(p + eps);
        EXPECT_LE(std::abs(got[k] - want), tol * std::max(L(1), std::abs(want))) << k;
        if (!tc::db_value_off(plain[k])) {
          EXPECT_EQ(got[k], plain[k]) << k;
        }
      }
    }
    // the chain rule: 2 K gs X / (|X|^2 + eps), 0 at a zero bin (and infinite only where
    // the value lies beyond T's range: 1 / |X| of the smallest subnormal with eps 0)
    for (size_t k = 0; k < X.size(); ++k) {
      const T gs = T(0.75);
      const C g = tc::mode_chain<T>(tc::Output::DB, gs, X[k], eps);
      const L re = X[k].real(), im = X[k].imag(), p = re * re + im * im;
      const L c = p == 0 ? 0 : 2 * 4.342944819032518L * gs / (p + eps);
      for (const auto& [got, want] : {std::pair<L, L>{g.real(), c * re}, {g.imag(), c * im}}) {
        if (std::abs(want) > std::numeric_limits<T>::max()) {
          EXPECT_TRUE(std::isinf(static_cast<T>(got))) << k;
          continue;
        }
        // values below T's smallest normal round on its subnormal grid
        const L floor = std::numeric_limits<T>::min();
        EXPECT_LE(std::abs(got - want), tol * std::max(floor, std::abs(want))) << k;
      }
    }
  }
}

}  // namespace

TEST(StftFrames, DbFormAndChainAtTheEdgesOfTheRange) {
  check_db_edges<float>();
  check_db_edges<double>();
}

namespace {

// The fused chain rule and packing of the mode gradients give the bits of the two steps apart,
// for every mode, unit and strided rows, even and odd lengths.
template <class T>
void check_packed_chain() {
  using C = std::complex<T>;
  for (int n_fft : {2048, 2001, 64, 7}) {
    const int half = n_fft / 2 + 1;
    for (int64_t stride : {1, 3}) {
      const auto v = noise(2 * half + half * stride, 14);
      std::vector<C> X(half);
      std::vector<T> gs(half * stride);
      for (int k = 0; k < half; ++k) X[k] = {T(v[2 * k]), T(v[2 * k + 1])};
      for (size_t k = 0; k < gs.size(); ++k) gs[k] = T(v[2 * half + k]);
      X[half / 2] = {T(0), T(0)};  // a zero bin: the magnitude chain's guarded case
      const tc::Output modes[] = {tc::Output::Power, tc::Output::Magnitude, tc::Output::DB};
      for (int run = 0; run < 6; ++run) {
        const int pass = run / 3;
        const tc::Output mode = modes[run % 3];
        if (run == 3) {  // a bin whose |X|^2 overflows and one where it underflows to 0
          const T big = sizeof(T) == 4 ? T(3e30) : T(3e160);
          const T tiny = sizeof(T) == 4 ? T(3e-30) : T(3e-165);
          X[1] = {big, -big};
          X[2] = {tiny, tiny};
        }
        std::vector<T> gre(half), gim(half);
        std::vector<C> want(half), got(half);
        for (int k = 0; k < half; ++k) {  // the two steps: the chain rule bin by bin, then packing
          const C g = tc::mode_chain<T>(mode, gs[k * stride], X[k], T(1e-10));
          gre[k] = g.real();
          gim[k] = g.imag();
        }
        tc::pack_rfft_adjoint(gre.data(), gim.data(), half, n_fft, want.data());
        tc::mode_chain_packed<T>(mode, gs.data(), stride, X.data(), T(1e-10), half, n_fft,
                                 got.data());
        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), half * sizeof(C)))
            << n_fft << " stride " << stride << " mode " << static_cast<int>(mode) << " pass "
            << pass;
      }
    }
  }
}

}  // namespace

TEST(StftAdjoint, FusedChainAndPackingEqualTheTwoSteps) {
  check_packed_chain<float>();
  check_packed_chain<double>();
}

namespace {

// The 'power' chain rule formed inside the inverse's merge step gives the bits of
// mode_chain_packed followed by irfft_merge, at lengths whose merge runs whole vectors, a
// middle vector that overlaps, and scalar bins only; zero bins and zero gradients among them.
template <class T>
void check_chain_merge() {
  using C = std::complex<T>;
  for (int m : {1024, 256, 500, 48, 12, 8}) {
    const int n_fft = 2 * m, half = m + 1;
    const auto v = noise(3 * half, 15);
    std::vector<C> X(half);
    std::vector<T> gs(half);
    for (int k = 0; k < half; ++k) {
      X[k] = {T(v[2 * k]), T(v[2 * k + 1])};
      gs[k] = T(v[2 * half + k]);
    }
    X[1] = {T(0), T(0)};
    gs[half / 3] = T(0);
    gs[m] = T(-3.5);
    const auto& st = tavrin::cpu_engine::split_tw<T>(n_fft);
    for (T pre : {T(1), T(n_fft)}) {
      std::vector<C> h(half);
      std::vector<T> want(2 * m, T(-7)), got(2 * m, T(-7));
      tc::mode_chain_packed<T>(tc::Output::Power, gs.data(), 1, X.data(), T(0), half, n_fft,
                               h.data());
      tavrin::cpu_engine::irfft_merge<T>(h.data(), want.data(), m, st, pre);
      tc::power_chain_merge<T>(gs.data(), X.data(), pre, m, st, got.data());
      EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(T)))
          << m << " pre " << pre;
    }
  }
}

// A 'power' gradient problem for the adjoint engine, drawn in double: a signal y (batch x n)
// and a dense gradient frame-major (batch, nf, half) and band-major (batch, half, nf).
struct PowerGrad {
  Case c;
  int half = c.n_fft / 2 + 1;
  int64_t batch = 3, n = 3 * c.n_fft + 77;
  int64_t nf = tc::stft_frame_count(n, c.n_fft, c.hop, true);
  std::vector<double> y = noise(batch * n, 16);
  std::vector<double> win = tc::make_window<double>(tc::WindowSpec(), c.n_fft, c.n_fft);
  std::vector<double> gfm = noise(batch * nf * half, 17), gbm = band_major_of(gfm);

  std::vector<double> band_major_of(const std::vector<double>& g) const {
    std::vector<double> out(g.size());
    for (int64_t b = 0; b < batch; ++b)
      for (int64_t t = 0; t < nf; ++t)
        for (int k = 0; k < half; ++k) out[(b * half + k) * nf + t] = g[(b * nf + t) * half + k];
    return out;
  }

  // gx through stft_adjoint_frames in U, the 'power' emit with the chain rule in the merge
  // step (fuse) or the fold (fold) or neither, on `threads` threads.
  template <class U>
  std::vector<U> run(bool band_major, bool fuse, bool fold, int threads) const {
    const std::vector<U> yu(y.begin(), y.end()), wu(win.begin(), win.end());
    const std::vector<double>& gd = band_major ? gbm : gfm;
    const std::vector<U> g(gd.begin(), gd.end());
    const int saved = tavrin::get_num_threads();
    tavrin::set_num_threads(threads);
    std::vector<U> gx(batch * n, U(-7));
    auto make_emit = [&] {
      return tc::ModeGradRows<U>{g.data(), nf,   half, c.n_fft, band_major, tc::Output::Power,
                                 U(0),     fuse, fold};
    };
    tc::stft_adjoint_frames<U>(yu.data(), batch, nf, wu, c.n_fft, c.hop, true, c.pm, n, true,
                               gx.data(), make_emit);
    tavrin::set_num_threads(saved);
    return gx;
  }
};

// The adjoint engine's 'power' emit with the chain rule in the merge step against the packed
// path: the same bits for frame-major and band-major gradients, on 1 and 8 threads, at
// row-engine lengths and at lengths that go in groups (where nothing is merged).
template <class T>
void check_power_emit(const Case& c) {
  const PowerGrad pg{c};
  const auto want = pg.run<T>(false, false, false, 1);
  for (bool band_major : {false, true})
    for (int threads : {1, 8})
      EXPECT_EQ(want, pg.run<T>(band_major, true, false, threads))
          << c.n_fft << (band_major ? " band-major " : " frame-major ") << threads;
  EXPECT_EQ(want, pg.run<T>(true, false, false, 8)) << c.n_fft;
}

}  // namespace

TEST(StftAdjoint, PowerChainInMergeEqualsPackedThenMerged) {
  check_chain_merge<float>();
  check_chain_merge<double>();
}

TEST(StftAdjoint, MergedPowerEmitEqualsPackedPathAtAnyThreadCount) {
  for (const Case& c : kCases) {
    check_power_emit<float>(c);
    check_power_emit<double>(c);
  }
}

namespace {

// power_fold against the steps it replaces (real split, chain rule h = g X, merge, times n)
// in long double, at lengths whose bins go by whole vectors, by a vector moved back onto the
// middle, and one at a time; zero gradients and a zero spectrum value among them.
template <class T>
void check_power_fold() {
  using L = long double;
  for (int m : {1024, 256, 500, 48, 12, 6, 2}) {
    const int n = 2 * m;
    const auto v = noise(3 * m + 1, 19);
    std::vector<T> Z(2 * m), gs(m + 1);
    for (int j = 0; j < 2 * m; ++j) Z[j] = T(v[j]);
    for (int k = 0; k <= m; ++k) gs[k] = T(v[2 * m + k]);
    Z[2] = Z[3] = T(0);
    gs[m / 3] = T(0);
    gs[m / 2] = T(0);
    std::vector<T> got(2 * m, T(-7));
    tc::power_fold<T>(Z.data(), gs.data(), m, tc::power_fold_tw<T>(n), got.data());
    // The reference: X from Z, h = g X (edges 2 g X, real), then the merge, all times n.
    auto z = [&](int k) { return std::complex<L>(Z[2 * (k % m)], Z[2 * (k % m) + 1]); };
    std::vector<std::complex<L>> X(m + 1);
    const L pi = 3.14159265358979323846264338327950288L;
    for (int k = 0; k <= m; ++k) {
      const std::complex<L> w = std::polar(L(1), -2 * pi * k / n);
      const std::complex<L> e = (z(k) + std::conj(z(m - k))) / L(2);
      const std::complex<L> d = z(k) - std::conj(z(m - k));
      X[k] = e + std::complex<L>(0, -0.5L) * w * d;
    }
    std::vector<L> want(2 * m);
    const L a = 2 * L(gs[0]) * X[0].real(), b = 2 * L(gs[m]) * X[m].real();
    want[0] = n * (a + b) / 2;
    want[1] = n * (a - b) / 2;
    // Every value sums products g z of size up to n max|g| max|z|.
    L gmax = 0, zmax = 0;
    for (int k = 0; k <= m; ++k) gmax = std::max(gmax, std::abs(L(gs[k])));
    for (int k = 0; k < m; ++k) zmax = std::max(zmax, std::abs(z(k)));
    const L scale = n * gmax * zmax;
    for (int k = 1; k < m; ++k) {
      const std::complex<L> P = L(gs[k]) * X[k], Q = L(gs[m - k]) * X[m - k];
      const std::complex<L> r = (P + std::conj(Q)) / L(2) +
                                std::complex<L>(0, 1) * (P - std::conj(Q)) / L(2) *
                                    std::polar(L(1), 2 * pi * k / n);
      want[2 * k] = n * r.real();
      want[2 * k + 1] = n * r.imag();
    }
    for (int j = 0; j < 2 * m; ++j)
      EXPECT_NEAR(got[j], want[j], 4 * std::numeric_limits<T>::epsilon() * scale)
          << m << " value " << j;
  }
}

// The adjoint engine's 'power' emit with the fold: the packed path's values within rounding
// (its own float64 run the reference of a float one), the same bits for frame-major and
// band-major gradients on 1 and 8 threads, at row-engine lengths and at lengths that go in
// groups (where nothing folds, nor on double rows whose split rides on the forward's last
// pass: there the bits are the packed path's).
template <class T>
void check_power_fold_emit(const Case& c) {
  const PowerGrad pg{c};
  const auto ref = pg.run<double>(false, true, false, 1);
  const auto got = pg.run<T>(false, true, true, 1);
  double norm = 0, err = 0;
  for (size_t j = 0; j < ref.size(); ++j) {
    norm = std::max(norm, std::abs(ref[j]));
    err = std::max(err, std::abs(double(got[j]) - ref[j]));
  }
  EXPECT_LE(err, (sizeof(T) == 4 ? 2e-6 : 1e-14) * norm) << c.n_fft;
  for (bool band_major : {false, true})
    for (int threads : {1, 8})
      EXPECT_EQ(got, pg.run<T>(band_major, true, true, threads))
          << c.n_fft << (band_major ? " band-major " : " frame-major ") << threads;
}

}  // namespace

TEST(StftAdjoint, PowerFoldEqualsSplitChainAndMerge) {
  check_power_fold<float>();
  check_power_fold<double>();
}

TEST(StftAdjoint, FoldedPowerEmitMatchesPackedPathAtAnyThreadCount) {
  for (const Case& c : kCases) {
    check_power_fold_emit<float>(c);
    check_power_fold_emit<double>(c);
  }
}
