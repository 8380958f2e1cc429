// Decoded FFmpeg frames to interleaved float32 at one channel count and rate.
#pragma once
#include <cstdint>
#include <vector>

#include "audio/av_common.h"

namespace tavrin::audio::libav {

// Converts decoded frames to interleaved float32 at one channel count and rate. Set up from
// the decoder's parameters (which also checks that conversion is possible); the first
// decoded frame may still redefine the output format (decoders such as HE-AAC learn theirs
// only then, and a header may state another channel count than the frames hold). Later frames whose format, layout or rate differ are converted
// to the established output.
class FrameConverter {
 public:
  int channels = 0;
  int rate = 0;
  // FLAC and MPEG audio (the codec's name): the first frame's rate is the stream's; a frame
  // at another rate is an error, as no rate is played at another.
  const char* one_rate = nullptr;
  // In Ogg a FLAC stream's rate changes only where a new link of a chain begins: that link
  // is converted to the first's rate, as other codecs' links are.
  bool links = false;

  FrameConverter() = default;
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;
  ~FrameConverter() { av_channel_layout_uninit(&in_layout_); }

  // Throws "<n> channels: at most 64 can be converted" / "swr opts" / "swr init".
  void setup(const AVChannelLayout& layout, int fmt, int sr);

  // Unless the output is set already, makes f's channel count and rate the output's, as
  // converting f would: the first frame of a decode from the start sets the output, whatever
  // frame a seek brings first (a stream whose rate changes midway).
  void adopt(const AVFrame* f);

  // Converts the frame into a scratch block reused by every call (valid until the next one)
  // and returns it; *got receives its frames (0 when the frame converts to nothing).
  const float* convert(const AVFrame* f, int64_t* got);

  // At the end of the stream: what a resampling context still holds (its filter's delay),
  // in the scratch block; *got receives its frames. A context that only converts the sample
  // format holds nothing.
  const float* drain(int64_t* got) {
    lead = 0;
    *got = resamples() ? flush() : 0;
    return *got > 0 ? scratch_.data() : nullptr;
  }

  // After a seek: what the context holds belongs before it, and is dropped.
  void discard() {
    if (resamples()) swr_free(&swr_.p);
  }

  // Frames at the start of the last converted block that the replaced context held (they
  // come before the frame's own samples).
  int64_t lead = 0;

 private:
  // The converter's two layouts. At the output's channel count only the sample format
  // changes: every channel stays where the decoder put it (a 3.0 must not become 2.1, nor
  // FL+FC stereo). A frame of another count is mixed into the output's count.
  void layouts(const AVChannelLayout& in, AVChannelLayout* src, AVChannelLayout* dst) const;

  // 0 on success, -1 when the options are refused, -2 when initialisation fails.
  int configure(const AVChannelLayout& in_layout, int in_fmt, int in_rate);

  // Whether the context changes the rate, and so may hold samples (its filter's delay).
  bool resamples() const { return swr_.p && in_rate_ != rate; }

  // Writes what the context holds to the start of the scratch block; the frames written.
  int64_t flush();

  Swr swr_;
  std::vector<float> scratch_;
  bool fixed_ = false;
  bool seen_ = false;  // a frame has been converted
  int in_fmt_ = -1;
  int in_rate_ = 0;
  AVChannelLayout in_layout_{};
};

}  // namespace tavrin::audio::libav
