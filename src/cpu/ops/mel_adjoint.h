// Gradient of the mel spectrogram with respect to the signal.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "cpu/ops/adjoint.h"
#include "cpu/ops/band_bank.h"
#include "cpu/ops/mel.h"

namespace tavrin::cpu {

// The emit of stft_adjoint_frames for a mel gradient: item i's band gradients (times the dB
// derivative 10 / (ln 10 * (mel + eps)) for 'db', with mel recomputed by the forward's own
// bank) carried onto the bins by the bank's adjoint (gP), then the chain rule of |X| or |X|^2:
// packed, or for |X|^2 formed inside the inverse's merge step, the same bits. For 'power' gP
// needs no spectrum, so it goes as the STFT's 'power' gradient does, from the forward's
// unsplit half spectrum straight to the inverse's input (power_fold; other last bits).
template <class T>
struct MelGradRows {
  const T* gp;
  const BandBank<T>* bank;
  int64_t nf;
  int half, n_fft;
  bool band_major, mag, db;
  T eps;
  std::vector<T> gP = std::vector<T>(bank->writes());
  std::vector<T> pw = std::vector<T>(db ? bank->reads() : 0);  // zeros past half
  std::vector<T> coef = std::vector<T>(db ? bank->bands() : 0);
  UnitRows<T> unit_row = {gp, nf, bank->bands(), band_major};
  const PowerFoldTw<T>* fold_tw = nullptr;
  std::vector<wide_t<T>> wide = {}, wide_g = {};  // scratch of spread_wide
  std::vector<cpx<T>> scaled = {};
  RowShift<T> shift = {};  // dB rows used scaled (stft_mode_adjoint)

  // gP for item i; returns the spectrum the chain rule is to take with it: X, or X / 2^e when
  // gP holds the gradient times 2^e (spread_wide).
  const cpx<T>* spread(int64_t i, const cpx<T>* X) {
    const T* c = unit_row(i);
    if (db) {
      if (const int e = shift(i)) return spread_wide(c, X, mag ? e : 2 * e);
      spectrum_values(X, half, mag, pw.data());
      bank->forward(pw.data(), coef.data());
      if (any_db_power_off(coef.data(), bank->bands(), eps)) return spread_wide(c, X);
      for (int m = 0; m < bank->bands(); ++m) coef[m] = c[m] * (kDbScale<T> / (coef[m] + eps));
      c = coef.data();
    }
    bank->adjoint(c, gP.data());
    return X;
  }
  // The dB spread of a frame whose band sums left the range, in wide_t: there 1 / (mel + eps)
  // of a huge or tiny spectrum is an ordinary number. For |X|^2 the chain's 2 gP X has gP near
  // 1/|X|^2, beyond T's range where X is huge or tiny, so gP is kept times 2^e and X divided
  // by it, with 2^e near the frame's largest part: both exact, and both in range wherever the
  // gradient is. With q, X is the spectrum of a row used scaled by 2^-s (q = s for |X|, 2s for
  // |X|^2): the band sums are taken at the true level, and gP times 2^q more, the gradient
  // then coming out times 2^s.
  [[gnu::cold, gnu::noinline]] const cpx<T>* spread_wide(const T* c, const cpx<T>* X,
                                                         int q = 0) {
    using W = wide_t<T>;
    wide.resize(static_cast<size_t>(half));
    wide_spectrum(X, half, mag, wide.data());
    wide_g.assign(static_cast<size_t>(half), W(0));
    for (int m = 0; m < bank->bands(); ++m) {
      const Band<T>& b = bank->band(m);
      const W d = std::ldexp(wide_band_sum(b, wide.data()), q) + eps;
      if (d == W(0)) continue;  // every weighted bin is 0, where |X| and |X|^2 have slope 0
      const W cm = c[m] * (kDbScale<W> / d);
      for (size_t j = 0; j < b.w.size(); ++j) wide_g[b.start + j] += cm * b.w[j];
    }
    T top = T(0);
    if (!mag)
      for (int k = 0; k < half; ++k)
        top = std::max({top, std::abs(X[k].real()), std::abs(X[k].imag())});
    const int e = top > T(0) && top <= std::numeric_limits<T>::max() ? std::ilogb(top) : 0;
    std::fill(gP.begin(), gP.end(), T(0));
    for (int k = 0; k < half; ++k) gP[k] = static_cast<T>(std::ldexp(wide_g[k], e + q));
    if (e == 0) return X;
    scaled.resize(static_cast<size_t>(half));
    for (int k = 0; k < half; ++k)
      scaled[k] = {std::ldexp(X[k].real(), -e), std::ldexp(X[k].imag(), -e)};
    return scaled.data();
  }
  void packed(int64_t i, const cpx<T>* X, cpx<T>* h) {
    const cpx<T>* Xc = spread(i, X);
    const Output chain = mag ? Output::Magnitude : Output::Power;
    mode_chain_packed<T>(chain, gP.data(), 1, Xc, eps, half, n_fft, h);
  }
  bool merges() const { return !mag; }
  void merged(int64_t i, const cpx<T>* X, T pre, int m, const cpu_engine::SplitTw<T>& st,
              T* zin) {
    power_chain_merge<T>(gP.data(), spread(i, X), pre, m, st, zin);
  }
  bool folds() const { return !mag && !db; }
  void folded(int64_t i, const T* Z, int m, T* zin) {
    if (!fold_tw) fold_tw = &power_fold_tw<T>(2 * m);  // once: the cache takes a lock
    spread(i, nullptr);
    power_fold<T>(Z, gP.data(), m, *fold_tw, zin);
  }
  std::pair<const void*, size_t> ahead(int64_t i) const { return unit_row.ahead(i); }
};

// gx (batch x n) = the gradient of mel_forward's sum of gM * out with respect to y (x here),
// gM laid out (batch, nf, n_mels), or (batch, n_mels, nf) when band_major. Overwrites gx.
template <class T>
void mel_adjoint(const T* gM, bool band_major, const T* x, int64_t batch, int64_t n, int64_t nf,
                 const std::vector<T>& win, const std::vector<Band<T>>& bands, int n_fft,
                 int hop, bool center, PadMode pad_mode, Output mode, double power, double eps,
                 T* gx) {
  const int half = n_fft / 2 + 1;
  const BandBank<T> bank(bands, half);
  auto make_emit = [&](const RowShift<T>& shift) {
    MelGradRows<T> e{gM,    &bank,      nf,           half,
                     n_fft, band_major, power == 1.0, mode == Output::DB,
                     static_cast<T>(eps)};
    e.shift = shift;
    return e;
  };
  // The chain rule of the spectrum values, for the scaling of rows out of range.
  const Output chain = mode == Output::DB ? Output::DB
                       : power == 1.0     ? Output::Magnitude
                                          : Output::Power;
  stft_mode_adjoint<T>(x, batch, n, nf, win, n_fft, hop, center, pad_mode, chain,
                       static_cast<T>(eps), gx, make_emit);
}

}  // namespace tavrin::cpu
