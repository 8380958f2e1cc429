#include "audio/decode/lost_packets.h"

#include <algorithm>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace tavrin::audio::libav {

int64_t LostPackets::last(size_t from, size_t to, size_t n) const {
  int64_t s = 0;
  for (size_t k = to - std::min(n, to - from); k < to; ++k) s += sent_[k].samples;
  return s;
}

size_t LostPackets::find(int64_t dts, int64_t pos) const {
  size_t i = sent_.size();
  for (size_t k = 0; dts != AV_NOPTS_VALUE && k < sent_.size(); ++k) {
    if (sent_[k].dts == AV_NOPTS_VALUE || sent_[k].dts > dts) continue;
    // (Given a position, the packets at another one are not this frame's.)
    const auto elsewhere = [&](size_t n) {
      return pos >= 0 && sent_[n].pos >= 0 && sent_[n].pos != pos;
    };
    if (elsewhere(k)) continue;
    size_t j = k + 1;
    while (j < sent_.size() && (sent_[j].dts == AV_NOPTS_VALUE || elsewhere(j))) ++j;
    if (j == sent_.size() || sent_[j].dts > dts || sent_[j].dts < sent_[k].dts) {
      i = k;
      break;
    }
  }
  return i;
}

int64_t LostPackets::frame(int64_t dts, bool unreported, int64_t pos) {
  // The frame's packet: the first one dated at or before the frame's time that the next
  // dated packet does not follow at or before it (a packet dated before the one before it
  // begins another clock: a file joined after), or for an undated frame the first undated
  // packet that gave no frame yet. Where the frame tells its packet's byte position, among
  // the packets there: in a file joined after, the packet of the frame before may have the
  // same time, and taking it again would leave every packet lost since uncounted (or, with
  // frame threads, counted only at the end). An undated frame is found by its position too:
  // FFmpeg leaves an ADTS stream's first packets undated from the start but dates them after
  // a seek to the top, and the packets lost between its frames are the same either way. A
  // position no packet has is not trusted.
  const size_t from = answered_ ? 1 : 0;
  size_t i = find(dts, pos);
  if (i == sent_.size() && pos >= 0) i = find(dts, -1);
  for (int by_pos = pos >= 0; dts == AV_NOPTS_VALUE && by_pos >= 0 && i == sent_.size();
       --by_pos) {
    for (size_t k = from; k < sent_.size(); ++k) {
      if (sent_[k].dts == AV_NOPTS_VALUE && (!by_pos || sent_[k].pos == pos)) {
        i = k;
        break;
      }
    }
  }
  const bool known = i < sent_.size();
  int64_t lost = 0;
  if (known && (started_ || top_) && i > from)
    lost = last(from, i, unreported ? i - from : size_t(std::min<int64_t>(errors_, int64_t(i - from))));
  room_ = 0;
  for (size_t k = from; known && started_ && k <= i; ++k) room_ += sent_[k].room;
  // (A frame of an unknown packet leaves the packets as they are.)
  if (known) {
    sent_.erase(sent_.begin(), sent_.begin() + ptrdiff_t(i));
    answered_ = true;
  }
  started_ = true;
  errors_ = 0;
  return lost;
}

int64_t LostPackets::end(bool unreported) {
  const size_t from = answered_ ? 1 : 0;
  int64_t lost = 0;
  if (started_ && sent_.size() > from) {
    const size_t k = sent_.size() - from;
    lost = last(from, sent_.size(), unreported ? k : size_t(std::min<int64_t>(errors_, int64_t(k))));
  }
  sent_.clear();
  answered_ = false;
  errors_ = 0;
  return lost;
}

namespace {
// What a frame of silence made here carries in its `opaque`, to be told from decoded frames.
const char kFillTag = 0;
}  // namespace

bool is_fill(const AVFrame* f) { return f->opaque == &kFillTag; }

bool silent_frame(AVFrame* dst, const AVFrame* like, int n, int64_t pts) {
  av_frame_unref(dst);
  dst->format = like->format;
  dst->sample_rate = like->sample_rate;
  dst->nb_samples = n;
  if (n <= 0 || av_channel_layout_copy(&dst->ch_layout, &like->ch_layout) < 0 ||
      av_frame_get_buffer(dst, 0) < 0) {
    av_frame_unref(dst);
    return false;
  }
  av_samples_set_silence(dst->extended_data, 0, n, dst->ch_layout.nb_channels,
                         static_cast<AVSampleFormat>(dst->format));
  dst->pts = pts;
  dst->opaque = const_cast<char*>(&kFillTag);
  return true;
}

}  // namespace tavrin::audio::libav
