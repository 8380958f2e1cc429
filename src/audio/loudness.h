// Integrated loudness after ITU-R BS.1770 (K-weighting, 400 ms gating blocks, absolute and
// relative gates) and the loudness range from 3-second short-term blocks (EBU Tech 3342).
// Inputs are planar: `channels` rows of `frames` float samples, channel 0 first.
#pragma once
#include <cstdint>
#include <vector>

namespace tavrin::audio {

// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2]
struct Biquad {
  double b0, b1, b2, a1, a2;
};

// Lowest sample rate (3364 Hz) at which the K-weighting filter can be built: below it the
// shelf's corner lies above Nyquist and the filter is meaningless (or unstable).
int k_weight_min_rate();

// The two stages of the K-weighting filter at sample rate fs: the +4 dB high shelf and the
// 38 Hz high-pass.
Biquad k_weight_shelf(double fs);
Biquad k_weight_highpass(double fs);

// Filters x in place (transposed direct form II, zero initial state).
void biquad_inplace(std::vector<double>& x, const Biquad& f);

// K-weighted energy of every 100 ms segment of every channel.
struct KSegments {
  std::vector<std::vector<double>> seg;  // seg[c][s]: sum of squares of segment s of channel c
  std::vector<double> G;                 // channel weights
  int64_t hop = 0;                       // samples per segment
  int64_t n_segs = 0;                    // whole segments (a trailing partial one is dropped)
};

KSegments k_segments(const float* planar, int64_t frames, int channels, int sr);

// Loudness of each block of segs_per_block segments, blocks advancing one segment at a time;
// their weighted mean-square powers go to power_out. Silent blocks get the lowest finite
// double, so that no gate admits them.
std::vector<double> block_loudness(const KSegments& ks, int segs_per_block,
                                   std::vector<double>* power_out);

// Loudness of the mean power of the blocks louder than gate (strictly); -inf when none is.
double gated_loudness(const std::vector<double>& L, const std::vector<double>& P, double gate);

// Integrated loudness in LUFS; -inf when nothing passes the gates (or fewer than 4 segments).
double integrated_lufs(const float* planar, int64_t frames, int channels, int sr);

// Loudness range in LU: the 10th to 95th percentile spread of the gated short-term
// loudness; 0 when fewer than two short-term blocks pass the gates.
double loudness_range(const float* planar, int64_t frames, int channels, int sr);

}  // namespace tavrin::audio
