#include "audio/loudness.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::audio {

namespace {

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

// K-weights L channels side by side (independent filter chains, so the processor overlaps
// them) and sums each segment's squares; the weighted samples are never stored.
template <int L>
void weigh_group(const float* const* rows, double* const* out, int64_t n_segs, int64_t hop,
                 const Biquad& s, const Biquad& h) {
  double s1[L] = {}, s2[L] = {}, h1[L] = {}, h2[L] = {};
  for (int64_t k = 0; k < n_segs; ++k) {
    double acc[L] = {};
    for (int64_t i = k * hop, end = i + hop; i < end; ++i) {
      for (int l = 0; l < L; ++l) {
        const double x = rows[l][i];
        const double y = s.b0 * x + s1[l];
        s1[l] = s.b1 * x - s.a1 * y + s2[l];
        s2[l] = s.b2 * x - s.a2 * y;
        const double w = h.b0 * y + h1[l];
        h1[l] = h.b1 * y - h.a1 * w + h2[l];
        h2[l] = h.b2 * y - h.a2 * w;
        acc[l] += w * w;
      }
    }
    for (int l = 0; l < L; ++l) out[l][k] = acc[l];
  }
}

bool all_finite(const KSegments& ks) {
  for (const auto& row : ks.seg)
    for (double v : row)
      if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

Biquad k_weight_shelf(double fs) {
  const double K = std::tan(5284.078578647624 / fs);
  const double invQ = 1.4140766640886218, Vh = 1.5848647011302448, VbQ = 1.7799278940418206;
  const double a0 = 1.0 + K * invQ + K * K;
  return {(Vh + K * VbQ + K * K) / a0, 2.0 * (K * K - Vh) / a0, (Vh - K * VbQ + K * K) / a0,
          2.0 * (K * K - 1.0) / a0, (1.0 - K * invQ + K * K) / a0};
}

Biquad k_weight_highpass(double fs) {
  const double K = std::tan(119.8061151453059 / fs);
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
    switch (n) {
      case 1: weigh_group<1>(rows, out, ks.n_segs, ks.hop, shelf, hp); break;
      case 2: weigh_group<2>(rows, out, ks.n_segs, ks.hop, shelf, hp); break;
      case 3: weigh_group<3>(rows, out, ks.n_segs, ks.hop, shelf, hp); break;
      default: weigh_group<4>(rows, out, ks.n_segs, ks.hop, shelf, hp); break;
    }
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
