#include "audio/decode/frame_converter.h"

#include <algorithm>
#include <string>

#include "audio/decode/libav_input.h"

namespace tavrin::audio::libav {

void FrameConverter::setup(const AVChannelLayout& layout, int fmt, int sr) {
  if (const std::string why = too_many_channels(layout.nb_channels); !why.empty()) fail(why);
  channels = layout.nb_channels;
  rate = sr;
  fixed_ = false;
  const int r = configure(layout, fmt, sr);
  if (r == -1) fail("swr opts");
  if (r == -2) fail("swr init");
}

void FrameConverter::adopt(const AVFrame* f) {
  const int in_rate = f->sample_rate > 0 ? f->sample_rate : rate;
  if (fixed_ || f->nb_samples <= 0 || f->ch_layout.nb_channels <= 0 || in_rate <= 0) return;
  fixed_ = true;
  channels = f->ch_layout.nb_channels;
  rate = in_rate;
  if (swr_.p) swr_free(&swr_.p);
}

const float* FrameConverter::convert(const AVFrame* f, int64_t* got) {
  *got = 0;
  if (f->nb_samples <= 0 || f->ch_layout.nb_channels <= 0) return nullptr;
  const int in_rate = f->sample_rate > 0 ? f->sample_rate : rate;
  if (in_rate <= 0) return nullptr;
  if (!fixed_) {
    adopt(f);
  } else if (one_rate && in_rate != rate && !(seen_ && links)) {
    if (seen_)
      fail(std::string(one_rate) + " changes from " + std::to_string(rate) + " to " +
           std::to_string(in_rate) + " Hz");
    rate = in_rate;  // the stream information's rate, which the first frame contradicts
    if (swr_.p) swr_free(&swr_.p);
  }
  seen_ = true;
  lead = 0;
  if (!swr_.p || f->format != in_fmt_ || in_rate != in_rate_ ||
      av_channel_layout_compare(&f->ch_layout, &in_layout_) != 0) {
    // What the context being replaced still holds goes out ahead of this frame.
    lead = resamples() ? flush() : 0;
    if (configure(f->ch_layout, f->format, in_rate) != 0) {
      *got = lead;
      return lead > 0 ? scratch_.data() : nullptr;
    }
  }
  const int cap = swr_get_out_samples(swr_.p, f->nb_samples);
  if (cap <= 0) {
    *got = lead;
    return lead > 0 ? scratch_.data() : nullptr;
  }
  scratch_.resize(size_t(lead + cap) * channels);
  auto* dst = reinterpret_cast<uint8_t*>(scratch_.data() + size_t(lead) * channels);
  const int n = swr_convert(swr_.p, &dst, cap, const_cast<const uint8_t**>(f->extended_data),
                            f->nb_samples);
  *got = lead + (n > 0 ? n : 0);
  return scratch_.data();
}

void FrameConverter::layouts(const AVChannelLayout& in, AVChannelLayout* src, AVChannelLayout* dst) const {
  if (in.nb_channels == channels) {
    *src = *dst = unnamed_layout(channels);
    return;
  }
  if (in.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_copy(src, &in) < 0)
    av_channel_layout_default(src, in.nb_channels);
  av_channel_layout_default(dst, channels);
}

int FrameConverter::configure(const AVChannelLayout& in_layout, int in_fmt, int in_rate) {
  if (swr_.p) swr_free(&swr_.p);
  AVChannelLayout src{}, dst{};
  layouts(in_layout, &src, &dst);
  const int r = swr_alloc_set_opts2(&swr_.p, &dst, AV_SAMPLE_FMT_FLT, rate, &src,
                                    static_cast<AVSampleFormat>(in_fmt), in_rate, 0, nullptr);
  av_channel_layout_uninit(&src);
  av_channel_layout_uninit(&dst);
  if (r < 0) {
    if (swr_.p) swr_free(&swr_.p);
    return -1;
  }
  if (swr_init(swr_.p) < 0) {
    swr_free(&swr_.p);
    return -2;
  }
  in_fmt_ = in_fmt;
  in_rate_ = in_rate;
  av_channel_layout_uninit(&in_layout_);
  if (av_channel_layout_copy(&in_layout_, &in_layout) < 0) in_layout_ = AVChannelLayout{};
  return 0;
}

int64_t FrameConverter::flush() {
  int64_t n = 0;
  for (;;) {
    const int cap = std::max(swr_get_out_samples(swr_.p, 0), 0) + 64;
    scratch_.resize(size_t(n + cap) * channels);
    auto* dst = reinterpret_cast<uint8_t*>(scratch_.data() + size_t(n) * channels);
    const int r = swr_convert(swr_.p, &dst, cap, nullptr, 0);
    if (r <= 0) break;
    n += r;
  }
  return n;
}

}  // namespace tavrin::audio::libav
