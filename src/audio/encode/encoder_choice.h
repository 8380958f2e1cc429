// Which encoder, sample format and stored bit depth an FFmpeg output uses: the muxer's
// default encoder in its preferred format, or what a subtype asks for where the muxer and
// encoder can hold it.
#pragma once
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tavrin::audio {

struct EncoderChoice {
  const AVCodec* codec = nullptr;
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  int bits = 0;  // bits per stored sample to ask the encoder for; 0: its own choice
};

// What an encoder declares it takes; null means anything. n: the list's length; the layout
// list ends at a layout of no channels.
const AVSampleFormat* supported_formats(const AVCodec* c, int* n);
const int* supported_rates(const AVCodec* c, int* n);
const AVChannelLayout* supported_layouts(const AVCodec* c);

// subtype "" keeps the default. A PCM default encoder becomes the PCM encoder of the subtype
// with the same byte order, when the muxer takes it; a lossless one keeps its codec and
// takes the subtype's sample format and bit depth, when it has them. Throws
// "tavrin/libav-write: ..." for an unknown name, a lossy encoder, or a subtype the muxer or
// encoder cannot hold ("no encoder for this container" when there is no encoder at all).
EncoderChoice choose_encoder(const AVOutputFormat* of, const std::string& subtype);

// After the encoder is opened: throws when it will not store the bits asked for (an encoder
// may settle on fewer without failing).
void check_encoder_bits(const EncoderChoice& c, const AVCodecContext* opened,
                        const std::string& subtype);

}  // namespace tavrin::audio
