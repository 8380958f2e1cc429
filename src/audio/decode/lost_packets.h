// Packets a decoder took and gave no audio for: how much audio is missing, and where. A
// packet FFmpeg cannot decode is left out of its output; here it stands as silence of its
// length, so that every later sample keeps its place in time.
#pragma once
#include <cstdint>
#include <deque>

extern "C" {
#include <libavutil/frame.h>
}

namespace tavrin::audio::libav {

// Fed in decoding order: each packet the decoder accepts, each decoding error it reports, and
// the packet time of each frame that comes out. Decoders report errors in packet order, so
// the packets before a frame's own that gave nothing are those that failed, or (at the start
// of a stream or after a seek) those that only prime the decoder. Losses are counted only
// once a frame has come out: the output begins with it.
class LostPackets {
 public:
  // A packet the decoder accepted: its decoding time (AV_NOPTS_VALUE when undated), the
  // samples it stands for (0 when unknown: its loss then leaves nothing in its place), the
  // most samples that data missing right before it can have held (see room), and its byte
  // position (-1 when unknown).
  void sent(int64_t dts, int64_t samples, int64_t room = 0, int64_t pos = -1) {
    sent_.push_back({dts, samples, room, pos});
  }
  void error() { ++errors_; }

  // A frame came out of the packet dated `dts` (a frame's packet time may lie inside its
  // packet: the decoder moves it past the samples it skips): the samples of the packets lost
  // since the last frame, as many as the errors reported since then, the latest first.
  // `unreported`: errors may have been swallowed (a decoder running frame threads drops some
  // mid-stream too), so every packet before the frame's own that gave nothing is lost.
  // `pos`: the byte position of the frame's packet (-1 when unknown), which tells it from
  // packets of the same time (files joined: the clock starts again at each).
  int64_t frame(int64_t dts, bool unreported = false, int64_t pos = -1);

  // The decoder has nothing more: the samples of the packets lost after the last frame.
  // `unreported`: errors may have been swallowed (frame threads drop the errors of packets
  // still in flight when they drain), so every packet that gave nothing is lost.
  int64_t end(bool unreported);

  // After frame(): the most samples that data missing between the last frame's packet and
  // the one before can have held. A timestamp that jumps further does not place samples.
  int64_t room() const { return room_; }

  // Packets taken since the last frame (or since the start) that gave nothing yet.
  size_t unanswered() const { return sent_.size() - (answered_ ? 1 : 0); }
  // The decoding time of the first of those (AV_NOPTS_VALUE when undated or none): where
  // the packets lost before the next frame begin, if it comes from a later one.
  int64_t first_unanswered() const {
    const size_t from = answered_ ? 1 : 0;
    return sent_.size() > from ? sent_[from].dts : AV_NOPTS_VALUE;
  }
  // Whether a frame has come out since the last reset.
  bool started() const { return started_; }

  // The decode starts at the stream's first packet: the packets before the first frame that
  // the decoder refused are lost as well (a damaged first block), where after a seek they
  // are pre-roll that the output does not begin with.
  void from_top() { top_ = true; }

  // After a seek: nothing taken before counts.
  void reset() {
    sent_.clear();
    answered_ = started_ = top_ = false;
    errors_ = room_ = 0;
  }

 private:
  struct Sent {
    int64_t dts, samples, room, pos;
  };
  // The index in sent_ of the frame's packet (see frame), among those at `pos` when it is
  // given; sent_.size() when none is.
  size_t find(int64_t dts, int64_t pos) const;
  // Samples of the last `n` packets of sent_[from, to).
  int64_t last(size_t from, size_t to, size_t n) const;

  std::deque<Sent> sent_;
  bool answered_ = false;  // sent_.front() gave the last frame
  bool started_ = false;
  bool top_ = false;       // see from_top
  int64_t errors_ = 0;     // since the last frame
  int64_t room_ = 0;
};

// Makes dst a frame of n samples of silence in the sample format, layout and rate of `like`,
// dated pts. False when it cannot be allocated.
bool silent_frame(AVFrame* dst, const AVFrame* like, int n, int64_t pts);
// Whether f is such a frame of silence.
bool is_fill(const AVFrame* f);

}  // namespace tavrin::audio::libav
