#include "audio/decode/libav_window.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/decode/huge_buffer.h"
#include "audio/decode/ogg_pages.h"
#include "audio/decode/window.h"

namespace tavrin::audio::libav {

namespace {

// Offsets beyond this many seconds are treated as this (past the end of any real stream)
// so that timestamps stay far inside int64.
constexpr double kMaxSeconds = 1e10;
// A capacity hint from a duration or the container is trusted up to this many samples, or
// 16 per input byte when that is more; the result grows past it only with decoded data.
constexpr int64_t kMinReserveSamples = int64_t(1) << 22;

// Samples a capacity hint may reserve for an input of `bytes` bytes (0: unknown).
int64_t reserve_limit(int64_t bytes) {
  return std::max(kMinReserveSamples, bytes > 0 && bytes < INT64_MAX / 16 ? bytes * 16 : 0);
}

}  // namespace

DecodedAudio decode_window(Input& in, StreamDecoder& dec, double offset_s, double duration_s,
                           int64_t input_bytes, bool keep) {
  const double tb = dec.time_base();
  // Windows count from the first frame a decode from the start returns (decoded here, then
  // taken up again by the loop below when there is no seek).
  const double org = dec.origin();
  // Nothing readable from the start (the whole decode refuses the input): no window is read
  // either, though a seek might come down on packets (an index that points past damage).
  if (dec.nothing_readable()) return DecodedAudio{};

  if (offset_s != offset_s) offset_s = 0.0;  // NaN: from the start
  offset_s = std::min(offset_s, kMaxSeconds);
  const bool windowed = offset_s >= 0.0;
  const double t0 = std::max(offset_s, 0.0) + org;
  // Negative, NaN or infinite durations mean "to the end".
  const bool bounded = duration_s >= 0.0 && duration_s < 1e300;

  bool exact = dec.exact_timestamps();
  // (A whole decode lies every frame end to end whatever its timestamps.)
  if (exact && (offset_s > 0.0 || bounded) && !dec.numbers_follow()) exact = false;
  // A chain read once (a pipe) is found out only where its clock starts again.
  const bool ogg = demuxed_as(in.fmt.p, "ogg");
  // After a seek, frames are placed by their timestamps; a failed seek leaves the demuxer at
  // the start, where timestamps (or counting) still place them.
  bool seeked = offset_s > 0.0 && exact && dec.converges() && in.seekable() &&
                !dec.jumps_before(t0) && dec.seek(t0);
  // Others are placed through a map of their packets, or else counted from the start.
  const double rate0 = dec.conv.rate;
  bool mapped = !exact && offset_s > 0.0 && in.seekable() && rate0 > 0 &&
                dec.seek_mapped(clamp_i64(std::round(offset_s * rate0)));

  DecodedAudio a;
  // The window in frames from the origin, [first, first + want) (want -1: to the end), by the
  // window rule of every decoder.
  int64_t first = 0;
  int64_t want = -1;
  // The window in frames, once the output rate is known (from the decoder, or else from
  // the first frame); reserves a bounded capacity.
  auto start_window = [&] {
    a.channels = dec.conv.channels;
    a.samplerate = dec.conv.rate;
    const double sr = a.samplerate;
    first = detail::start_frame(offset_s, a.samplerate, detail::kHugeFrames);
    if (bounded && sr > 0 && sr * duration_s < 9e18)
      want = detail::duration_frames(duration_s, a.samplerate, 0, 0);
    int64_t hint = 0;
    // (The stream is looked up again: a seek may have opened the input anew.)
    const AVStream* st = dec.stream();
    if (want >= 0)
      hint = want + a.samplerate;
    else if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
      hint = clamp_i64(sr * (double(st->duration) * tb + 1.0));
    if (keep && a.channels > 0 && hint > 0)
      size_for_overwrite(a.data,
                         size_t(std::min(hint, reserve_limit(input_bytes) / a.channels)) *
                             size_t(a.channels),
                         false);
  };
  if (dec.conv.channels > 0) start_window();

  // a.data is sized ahead (grown by doubling); `used` samples are filled.
  size_t used = 0;
  bool stop = false;
  bool have_next = false;
  double next_t = 0.0;
  while (!stop) {
    const AVFrame* f = dec.next();
    const bool has_pts = f && f->pts != AV_NOPTS_VALUE;
    // Nothing that tells where the seek landed, or timestamps found out since not to place
    // samples (see exact_timestamps; what was placed by them may lie anywhere): start over
    // from the beginning and count. (Before the frame is converted: one at another rate,
    // which only the seek came down on, would set an MPEG or FLAC stream's output rate.)
    if (seeked && f && f->nb_samples > 0 &&
        ((!has_pts && !have_next) || !dec.exact_timestamps())) {
      if (!dec.seek(org)) break;
      seeked = exact = have_next = stop = false;
      used = 0;
      continue;
    }
    int64_t got = 0;
    // After the last frame, what the resampler still holds follows it.
    const float* p = f ? dec.conv.convert(f, &got) : dec.conv.drain(&got);
    if (got <= 0) {
      if (!f) break;
      continue;
    }
    if (a.channels != dec.conv.channels || a.samplerate != dec.conv.rate) start_window();
    const int ch = a.channels;
    const double rate = a.samplerate;
    if (!dec.exact_timestamps()) exact = false;  // counted on from here
    if (ogg && exact && has_pts && have_next && double(f->pts) * tb < next_t - 0.5 / rate)
      exact = false;  // the next link of a chain: counted on from here
    // Where the frame starts: its timestamp when exact, else right after the previous frame
    // (the first one at its timestamp, or at the origin).
    double ft;
    if (mapped && f) {
      mapped = false;
      const int64_t at = dec.mapped_start(f);
      if (at < 0) {
        // Not placed: count from the start instead.
        if (!dec.seek(org)) break;
        continue;
      }
      ft = org + double(at) / rate;
    } else if (have_next && (!exact || !has_pts || dec.counts_on()))
      ft = next_t;
    else
      ft = has_pts && !dec.undated_start() ? double(f->pts) * tb - double(dec.conv.lead) / rate
                                           : org;
    next_t = ft + double(got) / rate;
    have_next = true;

    int64_t skip = 0, end = got;
    if (windowed) {
      // The frame's first sample, in frames from the origin.
      const int64_t at = clamp_i64(std::round((ft - org) * rate));
      if (first > at) skip = std::min(first - at, got);
      if (want >= 0 && first + want < at + got) {
        end = std::max(skip, first + want - at);
        stop = true;
      }
    }
    if (end > skip) {
      const size_t n = size_t(end - skip) * ch;
      if (keep) {
        if (used + n > a.data.size()) a.data.resize(std::max(a.data.size() * 2, used + n));
        std::memcpy(a.data.data() + used, p + size_t(skip) * ch, n * sizeof(float));
      }
      used += n;
    }
    if (want >= 0 && int64_t(used) >= want * ch) stop = true;
  }
  // A trimmed window never holds more frames than its duration asks for.
  if (windowed && want >= 0 && int64_t(used) > want * a.channels) used = size_t(want) * a.channels;
  a.data.resize(keep ? used : 0);
  a.frames = a.channels > 0 ? int64_t(used) / a.channels : 0;
  // Reported as no channels, which the callers refuse with their input's name. (The origin
  // was found by a decode from the start, so a window past the end has decoded something.)
  if (dec.nothing_readable()) return DecodedAudio{};
  return a;
}

int64_t decoded_frames(Input& in, StreamDecoder& dec) {
  const double rate = dec.conv.rate;
  if (rate <= 0) return -1;
  const double org = dec.origin();
  const AVStream* st = dec.stream();
  double end = dec.start_seconds();
  if (st->duration != AV_NOPTS_VALUE) end += double(st->duration) * dec.time_base();
  // A window that starts past the end holds nothing: start further back.
  for (double back = 1.0;; back *= 2) {
    const int64_t from = clamp_i64(std::max(0.0, std::round((end - org - back) * rate)));
    if (from == 0 && back > 1.0 && !dec.seek(org)) return -1;
    const DecodedAudio a = decode_window(in, dec, double(from) / rate, -1.0, 0, false);
    if (a.channels < 1) return -1;
    if (a.frames > 0 || from == 0) return from + a.frames;
  }
}

bool counts_length(const Input& in, StreamDecoder& dec) {
  return cut_ogg(in, dec) || (in.seekable() && dec.sized_guess());
}

}  // namespace tavrin::audio::libav
