#include "audio/loudness.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::audio {

namespace {

// pi * f0 of the two K-weighting stages (f0 about 1682 Hz and 38.1 Hz): the filters are built
// by tan(pi * f0 / fs), which only means something while f0 lies below Nyquist.
constexpr double kShelfPiF0 = 5284.078578647624;
constexpr double kHighpassPiF0 = 119.8061151453059;

constexpr double kAbsoluteGate = -70.0;
constexpr double kOffset = -0.691;  // cancels the K-filter's gain at 1 kHz
constexpr int kIntegratedBlock = 4;  // 400 ms in 100 ms segments
constexpr int kShortTermBlock = 30;  // 3 s

double lufs_of(double power) { return kOffset + 10.0 * std::log10(power); }

// Channel weights: surrounds count 1.41, the LFE of a 5.1 layout not at all.
std::vector<double> channel_weights(int channels) {
  std::vector<double> g(size_t(channels), 1.0);
  if (channels == 5) g[3] = g[4] = 1.41;
  if (channels == 6) {
    g[3] = 0.0;
    g[4] = g[5] = 1.41;
  }
  return g;
}

// K-weights up to four channels at once, one per lane of a 256-bit vector (a missing lane
// repeats the last channel and is dropped), and sums each segment's squares; the weighted
// samples are never stored. Each filter stage is one dependency chain per sample, so the
// lanes come for free.
void weigh_group(const float* const* rows, int n, double* const* out, int64_t n_segs,
                 int64_t hop, const Biquad& s, const Biquad& h) {
  const float* r[4];
  for (int l = 0; l < 4; ++l) r[l] = rows[l < n ? l : n - 1];
  const __m256d sb0 = _mm256_set1_pd(s.b0), sb1 = _mm256_set1_pd(s.b1),
                sb2 = _mm256_set1_pd(s.b2), sa1 = _mm256_set1_pd(s.a1),
                sa2 = _mm256_set1_pd(s.a2);
  const __m256d hb0 = _mm256_set1_pd(h.b0), hb1 = _mm256_set1_pd(h.b1),
                hb2 = _mm256_set1_pd(h.b2), ha1 = _mm256_set1_pd(h.a1),
                ha2 = _mm256_set1_pd(h.a2);
  __m256d s1 = _mm256_setzero_pd(), s2 = s1, h1 = s1, h2 = s1;
  alignas(32) double lanes[4];
  for (int64_t k = 0; k < n_segs; ++k) {
    __m256d acc = _mm256_setzero_pd();
    for (int64_t i = k * hop, end = i + hop; i < end; ++i) {
      const __m256d x = _mm256_cvtps_pd(_mm_setr_ps(r[0][i], r[1][i], r[2][i], r[3][i]));
      // Transposed direct form II: y = b0 x + z1; z1 = b1 x - a1 y + z2; z2 = b2 x - a2 y.
      const __m256d y = _mm256_fmadd_pd(sb0, x, s1);
      s1 = _mm256_fnmadd_pd(sa1, y, _mm256_fmadd_pd(sb1, x, s2));
      s2 = _mm256_fnmadd_pd(sa2, y, _mm256_mul_pd(sb2, x));
      const __m256d w = _mm256_fmadd_pd(hb0, y, h1);
      h1 = _mm256_fnmadd_pd(ha1, w, _mm256_fmadd_pd(hb1, y, h2));
      h2 = _mm256_fnmadd_pd(ha2, w, _mm256_mul_pd(hb2, y));
      acc = _mm256_fmadd_pd(w, w, acc);
    }
    _mm256_store_pd(lanes, acc);
    for (int l = 0; l < n; ++l) out[l][k] = lanes[l];
  }
}

bool all_finite(const KSegments& ks) {
  for (const auto& row : ks.seg)
    for (double v : row)
      if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

int k_weight_min_rate() {
  // The shelf's f0 is the higher one; the smallest whole rate that puts it below Nyquist.
  return static_cast<int>(std::floor(2.0 * kShelfPiF0 / M_PI)) + 1;
}

Biquad k_weight_shelf(double fs) {
  const double K = std::tan(kShelfPiF0 / fs);
  const double invQ = 1.4140766640886218, Vh = 1.5848647011302448, VbQ = 1.7799278940418206;
  const double a0 = 1.0 + K * invQ + K * K;
  return {(Vh + K * VbQ + K * K) / a0, 2.0 * (K * K - Vh) / a0, (Vh - K * VbQ + K * K) / a0,
          2.0 * (K * K - 1.0) / a0, (1.0 - K * invQ + K * K) / a0};
}

Biquad k_weight_highpass(double fs) {
  const double K = std::tan(kHighpassPiF0 / fs);
  const double invQ = 1.9986927057725021;
  const double a0 = 1.0 + K * invQ + K * K;
  return {1.0, -2.0, 1.0, 2.0 * (K * K - 1.0) / a0, (1.0 - K * invQ + K * K) / a0};
}

void biquad_inplace(std::vector<double>& x, const Biquad& f) {
  double z1 = 0.0, z2 = 0.0;
  for (double& v : x) {
    const double in = v;
    const double y = f.b0 * in + z1;
    z1 = f.b1 * in - f.a1 * y + z2;
    z2 = f.b2 * in - f.a2 * y;
    v = y;
  }
}

KSegments k_segments(const float* planar, int64_t frames, int channels, int sr) {
  KSegments ks;
  ks.hop = std::llround(0.1 * sr);
  if (ks.hop < 1 || channels < 1 || frames < 0) return ks;
  ks.n_segs = frames / ks.hop;
  ks.G = channel_weights(channels);
  ks.seg.assign(size_t(channels), std::vector<double>(size_t(ks.n_segs), 0.0));
  const Biquad shelf = k_weight_shelf(sr), hp = k_weight_highpass(sr);
  // Channels of weight 0 contribute nothing and are not filtered.
  std::vector<int> live;
  for (int c = 0; c < channels; ++c)
    if (ks.G[size_t(c)] != 0.0) live.push_back(c);
  for (size_t g = 0; g < live.size(); g += 4) {
    const int n = int(std::min<size_t>(4, live.size() - g));
    const float* rows[4];
    double* out[4];
    for (int l = 0; l < n; ++l) {
      const int c = live[g + size_t(l)];
      rows[l] = planar + size_t(c) * size_t(frames);
      out[l] = ks.seg[size_t(c)].data();
    }
    weigh_group(rows, n, out, ks.n_segs, ks.hop, shelf, hp);
  }
  return ks;
}

std::vector<double> block_loudness(const KSegments& ks, int segs_per_block,
                                   std::vector<double>* power_out) {
  const int64_t B = segs_per_block;
  const int64_t n_blocks = ks.n_segs >= B ? ks.n_segs - B + 1 : 0;
  std::vector<double> L(size_t(n_blocks), 0.0), P(size_t(n_blocks), 0.0);
  const double norm = 1.0 / (double(B) * double(ks.hop));
  for (int64_t j = 0; j < n_blocks; ++j) {
    double p = 0.0;
    for (size_t c = 0; c < ks.seg.size(); ++c) {
      if (ks.G[c] == 0.0) continue;
      const double* s = ks.seg[c].data() + j;
      double e = 0.0;
      for (int64_t k = 0; k < B; ++k) e += s[k];
      p += ks.G[c] * e;
    }
    p *= norm;
    P[size_t(j)] = p;
    L[size_t(j)] = p > 0.0 ? lufs_of(p) : std::numeric_limits<double>::lowest();
  }
  if (power_out) *power_out = std::move(P);
  return L;
}

double gated_loudness(const std::vector<double>& L, const std::vector<double>& P, double gate) {
  double sum = 0.0;
  int64_t count = 0;
  for (size_t j = 0; j < L.size(); ++j)
    if (L[j] > gate) {
      sum += P[j];
      ++count;
    }
  if (count == 0) return -std::numeric_limits<double>::infinity();
  return lufs_of(sum / double(count));
}

double integrated_lufs(const float* planar, int64_t frames, int channels, int sr) {
  const KSegments ks = k_segments(planar, frames, channels, sr);
  if (ks.n_segs < kIntegratedBlock || ks.seg.empty())
    return -std::numeric_limits<double>::infinity();
  // A NaN or infinite sample poisons every later segment through the filter state; say so
  // instead of gating the damage away.
  if (!all_finite(ks)) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> P;
  const std::vector<double> L = block_loudness(ks, kIntegratedBlock, &P);
  const double above_abs = gated_loudness(L, P, kAbsoluteGate);
  if (std::isinf(above_abs)) return above_abs;
  const double relative = above_abs - 10.0;
  return gated_loudness(L, P, std::max(kAbsoluteGate, relative));
}

double loudness_range(const float* planar, int64_t frames, int channels, int sr) {
  const KSegments ks = k_segments(planar, frames, channels, sr);
  if (ks.n_segs < kShortTermBlock || ks.seg.empty()) return 0.0;
  if (!all_finite(ks)) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> P;
  const std::vector<double> L = block_loudness(ks, kShortTermBlock, &P);
  const double above_abs = gated_loudness(L, P, kAbsoluteGate);
  if (std::isinf(above_abs)) return 0.0;
  const double gate = std::max(kAbsoluteGate, above_abs - 20.0);
  std::vector<double> kept;
  for (double l : L)
    if (l > gate) kept.push_back(l);
  if (kept.size() < 2) return 0.0;
  std::sort(kept.begin(), kept.end());
  auto q = [&](double p) {
    const double pos = double(kept.size() - 1) * p;
    const size_t i = size_t(pos);
    const double f = pos - double(i);
    return i + 1 < kept.size() ? kept[i] * (1.0 - f) + kept[i + 1] * f : kept[i];
  };
  return q(0.95) - q(0.10);
}

}  // namespace tavrin::audio
