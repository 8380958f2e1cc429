// Owning wrappers of FFmpeg objects shared by the FFmpeg decoder and writer.
#pragma once
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <string>

namespace tavrin::audio {

// One owned pointer each, released in the destructor; not copyable.
template <class T, void (*Release)(T**)>
struct AvOwner {
  T* p = nullptr;
  AvOwner() = default;
  explicit AvOwner(T* q) : p(q) {}
  AvOwner(const AvOwner&) = delete;
  AvOwner& operator=(const AvOwner&) = delete;
  ~AvOwner() {
    if (p) Release(&p);
  }
};

using Codec = AvOwner<AVCodecContext, avcodec_free_context>;
using Swr = AvOwner<SwrContext, swr_free>;
using Pkt = AvOwner<AVPacket, av_packet_free>;
using Frm = AvOwner<AVFrame, av_frame_free>;

// The most channels libswresample converts (its internal limit); more are refused by name
// rather than by the converter's bare failure.
constexpr int kMaxConvertedChannels = 64;

// A layout that names no channel. Given to a converter on both sides it changes the sample
// format only: every channel stays in place, whatever the stream's layout calls it (a
// converter told two named layouts remixes one into the other).
inline AVChannelLayout unnamed_layout(int channels) {
  AVChannelLayout l{};
  l.order = AV_CHANNEL_ORDER_UNSPEC;
  l.nb_channels = channels;
  return l;
}

// "<n> channels: at most 64 can be converted" when `channels` is past the converter's limit,
// else empty.
inline std::string too_many_channels(int channels) {
  if (channels <= kMaxConvertedChannels) return {};
  return std::to_string(channels) + " channels: at most " +
         std::to_string(kMaxConvertedChannels) + " can be converted";
}

}  // namespace tavrin::audio
