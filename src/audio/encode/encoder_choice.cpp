#include "audio/encode/encoder_choice.h"

#include <cstring>

#include "audio/encode/subtype.h"
#include "audio/error.h"

namespace tavrin::audio {

namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("libav-write", msg); }

bool supports(const AVCodec* c, AVSampleFormat want) {
  int n = 0;
  const AVSampleFormat* f = supported_formats(c, &n);
  for (int i = 0; f && i < n; ++i)
    if (f[i] == want) return true;
  return false;
}

// Planar float when the encoder takes it, else interleaved float, else its first format of
// more than 8 bits (TTA lists 8-bit samples first), else its first format.
AVSampleFormat pick_sample_fmt(const AVCodec* c) {
  int n = 0;
  const AVSampleFormat* f = supported_formats(c, &n);
  if (!f || n <= 0) return AV_SAMPLE_FMT_FLTP;
  if (supports(c, AV_SAMPLE_FMT_FLTP)) return AV_SAMPLE_FMT_FLTP;
  if (supports(c, AV_SAMPLE_FMT_FLT)) return AV_SAMPLE_FMT_FLT;
  for (int i = 0; i < n; ++i)
    if (av_get_bytes_per_sample(f[i]) > 1) return f[i];
  return f[0];
}

bool is_pcm(AVCodecID id) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  return d && std::strncmp(d->name, "pcm_", 4) == 0;
}

// The PCM codec of a subtype, in the byte order of `like`.
AVCodecID pcm_codec(const Subtype& t, AVCodecID like) {
  const char* name = avcodec_descriptor_get(like)->name;
  const size_t len = std::strlen(name);
  const bool be = len > 2 && std::strcmp(name + len - 2, "be") == 0;
  if (t.is_float) return be ? AV_CODEC_ID_PCM_F32BE : AV_CODEC_ID_PCM_F32LE;
  if (t.bits == 16) return be ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S16LE;
  if (t.bits == 24) return be ? AV_CODEC_ID_PCM_S24BE : AV_CODEC_ID_PCM_S24LE;
  return be ? AV_CODEC_ID_PCM_S32BE : AV_CODEC_ID_PCM_S32LE;
}

[[noreturn]] void cannot_hold(const std::string& subtype, const char* codec, const char* why) {
  fail("subtype '" + subtype + "' cannot be written by " + codec + why);
}

// A lossless encoder's own codec in the subtype's format: packed or planar, as it takes them.
EncoderChoice lossless_choice(const AVCodec* enc, const Subtype& t, const std::string& subtype) {
  const AVSampleFormat packed = t.is_float ? AV_SAMPLE_FMT_FLT
                                : t.bits == 16 ? AV_SAMPLE_FMT_S16
                                               : AV_SAMPLE_FMT_S32;
  for (const AVSampleFormat f : {packed, av_get_planar_sample_fmt(packed)})
    if (supports(enc, f)) return {enc, f, t.is_float ? 0 : t.bits};
  cannot_hold(subtype, enc->name, "");
}

}  // namespace

// FFmpeg 7.1 moved these lists behind avcodec_get_supported_config and deprecated the codec
// fields, so each is read one way or the other.
const AVSampleFormat* supported_formats(const AVCodec* c, int* n) {
  *n = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
  const void* list = nullptr;
  if (avcodec_get_supported_config(nullptr, c, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &list, n) < 0)
    return nullptr;
  return static_cast<const AVSampleFormat*>(list);
#else
  const AVSampleFormat* f = c->sample_fmts;
  if (f)
    while (f[*n] != AV_SAMPLE_FMT_NONE) ++*n;
  return f;
#endif
}

const int* supported_rates(const AVCodec* c, int* n) {
  *n = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
  const void* list = nullptr;
  if (avcodec_get_supported_config(nullptr, c, AV_CODEC_CONFIG_SAMPLE_RATE, 0, &list, n) < 0)
    return nullptr;
  return static_cast<const int*>(list);
#else
  const int* r = c->supported_samplerates;
  if (r)
    while (r[*n] != 0) ++*n;
  return r;
#endif
}

const AVChannelLayout* supported_layouts(const AVCodec* c) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
  const void* list = nullptr;
  int n = 0;
  if (avcodec_get_supported_config(nullptr, c, AV_CODEC_CONFIG_CHANNEL_LAYOUT, 0, &list, &n) < 0 ||
      n <= 0)
    return nullptr;
  return static_cast<const AVChannelLayout*>(list);
#else
  return c->ch_layouts;
#endif
}

EncoderChoice choose_encoder(const AVOutputFormat* of, const std::string& subtype) {
  Subtype t;
  if (!subtype.empty() && !parse_subtype(subtype, &t)) fail(unknown_subtype(subtype));
  const AVCodec* enc = avcodec_find_encoder(of->audio_codec);
  if (!enc) fail("no encoder for this container");
  if (subtype.empty()) return {enc, pick_sample_fmt(enc), 0};
  if (is_pcm(enc->id)) {
    const AVCodecID id = pcm_codec(t, enc->id);
    // A muxer that cannot say whether it takes the codec (no codec tags) is not trusted with
    // another one than its default.
    if (id != enc->id && avformat_query_codec(of, id, FF_COMPLIANCE_NORMAL) != 1)
      fail("subtype '" + subtype + "' cannot be written to " + of->name);
    const AVCodec* pcm = avcodec_find_encoder(id);
    if (!pcm) fail("no encoder for this container");
    return {pcm, pick_sample_fmt(pcm), 0};
  }
  const AVCodecDescriptor* d = avcodec_descriptor_get(enc->id);
  if (!d || !(d->props & AV_CODEC_PROP_LOSSLESS) || (d->props & AV_CODEC_PROP_LOSSY))
    cannot_hold(subtype, enc->name, " (only PCM and lossless codecs keep a sample format)");
  return lossless_choice(enc, t, subtype);
}

void check_encoder_bits(const EncoderChoice& c, const AVCodecContext* opened,
                        const std::string& subtype) {
  if (c.bits > 0 && opened->bits_per_raw_sample > 0 && opened->bits_per_raw_sample != c.bits)
    cannot_hold(subtype, c.codec->name, "");
}

}  // namespace tavrin::audio
