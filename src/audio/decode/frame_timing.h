// Whether a container's timing agrees with what its frames decode to.
#pragma once
#include <cmath>
#include <cstdint>

#include "audio/av_common.h"

namespace tavrin::audio::libav {

// Follows the frames of a decode and compares each timestamp with the end of the frame
// before. Headers may state sizes or durations that the packets contradict (a CAF
// description of 4096 frames a packet for PCM, an MP4 time-to-sample table of other
// durations, FFmpeg's own CAF of FLAC stating 858993460 frames a packet): every timestamp is
// then off. A damaged packet left out puts one gap in the timeline, after which the frames
// run on; two steps off in a row refute the container's timing for good. A step over packets
// the decoder refused, by the samples they state, is no step off (damaged blocks between
// intact ones, each block dated by its own header).
class FrameTiming {
 public:
  // f: the next frame of the decode, at `rate`; tb: the stream's time base.
  void see(const AVFrame* f, int rate, AVRational tb) {
    const int64_t lost = lost_;
    lost_ = 0;
    // An undated frame breaks the run of steps, but plays after the frame before: a dated
    // frame that begins before the end of both overlaps them (FFmpeg's FLAC parser leaves a
    // frame it took for a repeat undated, and the frame after it dated where the repeat lies).
    if (f->pts == AV_NOPTS_VALUE && have_ && f->nb_samples > 0 && rate == rate_) {
      len_ += f->nb_samples;
      lost_ += lost;
      off_ = false;
      undated_ = true;
      return;
    }
    if (f->pts == AV_NOPTS_VALUE || f->nb_samples <= 0 || rate <= 0) {
      have_ = false;
      return;
    }
    if (have_ && tb.num > 0 && tb.den > 0) {
      const double step = double(f->pts - pts_) * av_q2d(tb);
      // Ticks that are not whole samples are rounded: a tick either way.
      const bool whole = int64_t(tb.den) % (int64_t(tb.num) * rate_) == 0;
      const double slack = (whole ? 0.0 : av_q2d(tb)) + 0.25 / rate_;
      const bool off = std::abs(step - double(len_) / rate_) > slack &&
                       std::abs(step - double(len_ + lost) / rate_) > slack;
      // A frame dated before the end of the one before overlaps it: no loss puts it there
      // (a repeated frame number), and every frame is played.
      const bool back = step < double(len_) / rate_ - slack;
      if ((off && off_ && !undated_) || back) jumped(f);
      off_ = off && !undated_;
    }
    have_ = true;
    undated_ = false;
    pts_ = f->pts;
    len_ = f->nb_samples;
    rate_ = rate;
  }

  // n samples of packets the decoder refused lie before the next frame.
  void lost(int64_t n) { lost_ += n; }

  // The decoder moved: the next frame follows no frame seen.
  void restart() {
    have_ = off_ = undated_ = false;
    lost_ = 0;
  }

  // Timestamps shown not to place samples some other way (a jump over nothing missing).
  void refute() { refuted_ = true; }

  // A decode found, at frame f, that the timestamps jump further than what is missing could
  // hold (or are off as above): they place nothing from there on, and (see from_top)
  // everything before it as they did. The frame is known again by its packet's byte position
  // and, among the frames of one page's packets, its timestamp; where the packet's place is
  // unknown, for good.
  void jumped(const AVFrame* f) {
    if (f->pkt_pos < 0) refuted_ = true;
    if (f->pkt_pos >= 0 && (jump_pos_ < 0 || before_jump(f))) {
      jump_pos_ = f->pkt_pos;
      jump_pts_ = f->pts;
    }
    past_jump_ = true;
  }
  // Frame f has been placed: one at or past the jump is past it again.
  void at(const AVFrame* f) {
    if (jump_pos_ >= 0 && f->pkt_pos >= 0 && !before_jump(f)) past_jump_ = true;
  }
  // The decode starts again from the top: up to the jump, the timestamps place every sample
  // as they did the first time (silence for what is missing included), so that every decode
  // from the start gives what the first gave.
  void from_top() { past_jump_ = false; }

  bool refuted() const { return refuted_ || past_jump_; }

 private:
  // Whether frame f comes before the frame that showed the jump.
  bool before_jump(const AVFrame* f) const {
    return f->pkt_pos < jump_pos_ ||
           (f->pkt_pos == jump_pos_ && jump_pts_ != AV_NOPTS_VALUE && f->pts != AV_NOPTS_VALUE &&
            f->pts < jump_pts_);
  }

  bool have_ = false;  // a frame was seen since the last restart
  bool off_ = false;   // the last step was off
  bool undated_ = false;  // undated frames followed the last dated one
  bool refuted_ = false;
  bool past_jump_ = false;  // see jumped: the frame that showed it, by packet place and time
  int64_t jump_pos_ = -1;
  int64_t jump_pts_ = 0;
  int64_t pts_ = 0;
  int64_t len_ = 0;
  int64_t lost_ = 0;  // samples refused since the last frame
  int rate_ = 0;
};

}  // namespace tavrin::audio::libav
