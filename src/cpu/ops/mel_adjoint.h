// Gradient of the mel spectrogram with respect to the signal.
#pragma once
#include <cstddef>
#include <cstdint>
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

  void spread(int64_t i, const cpx<T>* X) {
    const T* c = unit_row(i);
    if (db) {
      spectrum_values(X, half, mag, pw.data());
      bank->forward(pw.data(), coef.data());
      for (int m = 0; m < bank->bands(); ++m) coef[m] = c[m] * (kDbScale<T> / (coef[m] + eps));
      c = coef.data();
    }
    bank->adjoint(c, gP.data());
  }
  void packed(int64_t i, const cpx<T>* X, cpx<T>* h) {
    spread(i, X);
    const Output chain = mag ? Output::Magnitude : Output::Power;
    mode_chain_packed<T>(chain, gP.data(), 1, X, eps, half, n_fft, h);
  }
  bool merges() const { return !mag; }
  void merged(int64_t i, const cpx<T>* X, T pre, int m, const cpu_engine::SplitTw<T>& st,
              T* zin) {
    spread(i, X);
    power_chain_merge<T>(gP.data(), X, pre, m, st, zin);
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
  auto make_emit = [&] {
    return MelGradRows<T>{gM,        &bank,       nf,           half,
                          n_fft,     band_major,  power == 1.0, mode == Output::DB,
                          static_cast<T>(eps)};
  };
  // The chain rule of the spectrum values, for the scaling of rows out of range.
  const Output chain = mode == Output::DB ? Output::DB
                       : power == 1.0     ? Output::Magnitude
                                          : Output::Power;
  stft_mode_adjoint<T>(x, batch, n, nf, win, n_fft, hop, center, pad_mode, chain, gx, make_emit);
}

}  // namespace tavrin::cpu
