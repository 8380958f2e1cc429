// Mel spectrogram: compressed filter-bank bands applied to each frame's |X| or |X|^2.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cpu/ops/band_bank.h"
#include "cpu/ops/stft.h"

namespace tavrin::cpu {

// A frame's spectrum values s[k] from its half bins: |X| when mag, else |X|^2. Two plain
// loops rather than a choice per bin, so both run a vector at a time.
template <class T>
inline void spectrum_values(const cpx<T>* X, int half, bool mag, T* s) {
  if (mag)
    magnitudes(X, static_cast<size_t>(half), s);
  else
    powers(X, static_cast<size_t>(half), s);
}

// The same spectrum values in wide_t (db_range.h), for bands whose plain sums left the range.
template <class T>
inline void wide_spectrum(const cpx<T>* X, int half, bool mag, wide_t<T>* s) {
  for (int k = 0; k < half; ++k) {
    const wide_t<T> p = wide_power(X[k]);
    s[k] = mag ? std::sqrt(p) : p;
  }
}

// Band b's sum over a wide spectrum, bins in increasing order.
template <class T>
inline wide_t<T> wide_band_sum(const Band<T>& b, const wide_t<T>* s) {
  wide_t<T> acc = 0;
  for (size_t j = 0; j < b.w.size(); ++j) acc += b.w[j] * s[b.start + j];
  return acc;
}

// The values of a dB mel row (from X's bins) whose plain sum left the range, summed and
// converted again in wide_t; s is scratch.
template <class T>
[[gnu::cold]] void redo_off_db_bands(const BandBank<T>& bank, const cpx<T>* X, int half,
                                     bool mag, T eps, T* row, std::vector<wide_t<T>>& s) {
  s.resize(static_cast<size_t>(half));
  wide_spectrum(X, half, mag, s.data());
  for (int m = 0; m < bank.bands(); ++m)
    if (db_value_off(row[m])) row[m] = wide_db<T>(wide_band_sum(bank.band(m), s.data()), eps);
}

// A dB mel row from the bins X of a row used scaled by 2^-e: band sums of the wide spectrum,
// each brought to the true level before its logarithm. s is scratch.
template <class T>
[[gnu::cold]] void scaled_db_bands(const BandBank<T>& bank, const cpx<T>* X, int half, bool mag,
                                   int e, T eps, T* row, std::vector<wide_t<T>>& s) {
  s.resize(static_cast<size_t>(half));
  wide_spectrum(X, half, mag, s.data());
  for (int m = 0; m < bank.bands(); ++m)
    row[m] = wide_db_scaled<T>(wide_band_sum(bank.band(m), s.data()), mag ? e : 2 * e, eps);
}

// Frame-major mel values: out[(b*nf + t)*n_mels + m] = sum_j w[j] S[start + j], S = |X| when
// power is exactly 1 and |X|^2 otherwise; with Output::DB, 10*log10(value + eps). With
// `scaled`, y holds its rows, and the dB values of a scaled row are those of the row unscaled.
template <class T>
void mel_forward_plain(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                       const std::vector<Band<T>>& bands, int n_fft, int hop, bool center,
                       PadMode pad_mode, Output mode, double power, double eps, T* out,
                       HotSamples<T>* hot = nullptr, const RangeGuard<T>* scaled = nullptr) {
  const int half = n_fft / 2 + 1;
  const int n_mels = static_cast<int>(bands.size());
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  const bool mag = power == 1.0;
  const bool db = mode == Output::DB;
  const T epsT = static_cast<T>(eps);
  if (n_mels == 0) return;
  const BandBank<T> bank(bands, half);
  // dB frames note a loss themselves (note_lost_db); other forms test the samples
  HotSamples<T>* const lost = db ? hot : nullptr;
  if (lost) hot = nullptr;
  auto make_emit = [&] {
    // pw past the half bins: the zeros the bank's tiles read
    return [&, pw = std::vector<T>(bank.reads()),
            wide = std::vector<wide_t<T>>()](int64_t i, const cpx<T>* X) mutable {
      spectrum_values(X, half, mag, pw.data());
      T* row = out + i * n_mels;
      bank.forward(pw.data(), row);
      if (!db) return;
      if (const int e = scaled ? scaled->shift(i / nf) : 0)
        return scaled_db_bands(bank, X, half, mag, e, epsT, row, wide);
      to_db(row, n_mels, epsT);
      if (any_db_off(row, n_mels)) {
        redo_off_db_bands(bank, X, half, mag, epsT, row, wide);
        note_lost_db(lost, row, n_mels);
      }
    };
  };
  for_each_frame_spectrum(y, batch, n, nf, win, n_fft, hop, center, pad_mode, make_emit, hot);
}

// The same, rows whose frames' sums would overflow computed scaled down: as stft_forward.
template <class T>
void mel_forward(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                 const std::vector<Band<T>>& bands, int n_fft, int hop, bool center,
                 PadMode pad_mode, Output mode, double power, double eps, T* out) {
  const double gain = frame_gain(win, n_fft);
  HotSamples<T> hot{RangeGuard<T>::limit(gain)};
  mel_forward_plain(y, batch, n, win, bands, n_fft, hop, center, pad_mode, mode, power, eps, out,
                    &hot);
  if (!hot.found.load()) return;
  const RangeGuard<T> g(y, batch, n, gain);
  if (!g.scaled()) return;  // a dB loss of eps 0 at an all-zero band: the true value
  const bool db = mode == Output::DB;
  mel_forward_plain<T>(g.rows(), batch, n, win, bands, n_fft, hop, center, pad_mode, mode,
                       power, eps, out, nullptr, db ? &g : nullptr);
  if (db) return;  // formed at the true level already
  g.restore(out, stft_frame_count(n, n_fft, hop, center) * static_cast<int64_t>(bands.size()),
            power == 1.0 ? 1 : 2);
}

}  // namespace tavrin::cpu
