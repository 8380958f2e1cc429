#include "audio/decode/libav_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "audio/av_common.h"
#include "audio/av_path.h"
#include "audio/decode/dr_decoder.h"
#include "audio/decode/huge_buffer.h"
#include "audio/error.h"
#include "audio/pipe_source.h"
#include "audio/probe.h"
#include "core/fs.h"

namespace tavrin::audio {

namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("libav", msg); }

constexpr int kIoBuf = 65536;
// Offsets beyond this many seconds are treated as this (past the end of any real stream)
// so that timestamps stay far inside int64.
constexpr double kMaxSeconds = 1e10;
// A capacity hint from a duration or the container is trusted up to this many samples, or
// 16 per input byte when that is more; the result grows past it only with decoded data.
constexpr int64_t kMinReserveSamples = int64_t(1) << 22;
// Seeks land this much before the wanted time (plus the codec's own pre-roll) so that codecs
// with state across frames (the MP3 bit reservoir, AAC and Opus overlap) are warmed up by the
// time the window starts; the decoded pre-roll is trimmed away by timestamp.
constexpr double kSeekPrerollSeconds = 0.2;
// Packets read ahead at the start to find the first one the container dates itself (an Ogg
// page holds at most 255).
constexpr size_t kMaxAhead = 512;
// Errors in a row a draining decoder may report (one per damaged packet still in its
// threads) before it is taken to have nothing more.
constexpr int kMaxDrainErrors = 256;

struct QuietLog {
  QuietLog() { av_log_set_level(AV_LOG_ERROR); }
};
QuietLog quiet_log_;

// Some demuxers size a buffer from a header field before reading it (a WAV LIST chunk
// claiming 2 GB in a 4 KB file); no single allocation of an audio decode needs this much,
// so FFmpeg refuses larger ones and the input fails instead of taking the memory.
constexpr size_t kLibavMaxAlloc = size_t{256} << 20;
struct AllocCap {
  AllocCap() { av_max_alloc(kLibavMaxAlloc); }
};
AllocCap alloc_cap_;

struct Fmt {
  AVFormatContext* p = nullptr;
  Fmt() = default;
  Fmt(const Fmt&) = delete;
  Fmt& operator=(const Fmt&) = delete;
  ~Fmt() {
    if (p) avformat_close_input(&p);
  }
};

// double -> int64 without undefined behaviour: NaN gives 0, out-of-range values saturate.
int64_t clamp_i64(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_C(9200000000000000000);
  if (v <= -9.2e18) return -INT64_C(9200000000000000000);
  return static_cast<int64_t>(v);
}

// Read-only custom I/O handed to FFmpeg. Declared before the Fmt that uses it, so the demuxer
// is closed before the I/O context is freed.
struct CustomIO {
  AVIOContext* avio = nullptr;

  CustomIO() = default;
  CustomIO(const CustomIO&) = delete;
  CustomIO& operator=(const CustomIO&) = delete;
  ~CustomIO() { reset(); }
  void reset() {
    if (avio) {
      av_freep(&avio->buffer);
      avio_context_free(&avio);
    }
  }

  // Unless seekable, FFmpeg reads the input once, from its start, and asks `seek` for its
  // size only.
  bool open(Fmt& fmt, void* opaque, int (*read)(void*, uint8_t*, int),
            int64_t (*seek)(void*, int64_t, int), bool seekable) {
    fmt.p = avformat_alloc_context();
    if (!fmt.p) return false;
    auto* buf = static_cast<uint8_t*>(av_malloc(kIoBuf));
    if (!buf) return false;
    avio = avio_alloc_context(buf, kIoBuf, 0, opaque, read, nullptr, seek);
    if (!avio) {
      av_free(buf);
      return false;
    }
    if (!seekable) avio->seekable = 0;
    fmt.p->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt.p->pb = avio;
    // On failure avformat_open_input frees the context and nulls fmt.p; the I/O stays ours.
    return avformat_open_input(&fmt.p, nullptr, nullptr, nullptr) == 0;
  }
};

// Whether the demuxer FFmpeg chose for c is `name`.
bool demuxed_as(const AVFormatContext* c, const char* name) {
  return c->iformat && std::strcmp(c->iformat->name, name) == 0;
}

// An opened demuxer and what feeds it: FFmpeg's own file I/O for a file it may reopen, custom
// I/O over a caller's buffer or over the one open of a pipe. Destroyed in reverse order: the
// demuxer, then its I/O, then the pipe.
struct Input {
  std::unique_ptr<PipeSource> pipe;
  detail::MemCursor mem;
  CustomIO io;
  Fmt fmt;
  // Bytes of junk before a FLAC stream's marker in a file or a buffer (not a pipe).
  size_t flac_skip = 0;
  std::string path;  // a file's, to open it again (empty for memory and pipes)

  // A pipe cannot go back; FFmpeg could seek only within what it still buffers.
  bool seekable() const { return !pipe; }
  // Opens the input again from its first byte, for demuxers that cannot seek back to the
  // start, and puts the new demuxer in place of the old one when its stream `idx` is the
  // same; false (the old one kept) when that fails, and for a pipe.
  bool reopen(int idx);
};

int pipe_read(void* opaque, uint8_t* dst, int n) {
  const int64_t k = static_cast<PipeSource*>(opaque)->read(dst, n > 0 ? size_t(n) : 0);
  if (k == 0) return AVERROR_EOF;
  return k < 0 ? AVERROR(EIO) : int(k);
}

// A pipe's size reads as 0, as FFmpeg's own file I/O reports a FIFO's, not as unknown: with
// an unknown size the MP3 demuxer keeps the encoder padding that the LAME tag says to trim.
int64_t pipe_seek(void*, int64_t, int whence) { return (whence & AVSEEK_SIZE) ? 0 : -1; }

// FFmpeg takes a file of a FLAC stream behind junk as FLAC by its name alone, reading it
// then without its header (no length, no stream information in the first bytes). So the
// stream starts at its marker (flac_junk), by path, in memory and from a pipe alike.

// flac_junk of a file's first bytes; 0 when it cannot be read.
size_t junk_of(const std::string& path) {
  std::FILE* fp = tavrin::fopen_utf8(path, "rb");
  if (!fp) return 0;
  const size_t skip = flac_junk(fp);
  std::fclose(fp);
  return skip;
}

void open_pipe(Input& in, std::unique_ptr<PipeSource> src, const std::string& path) {
  in.pipe = std::move(src);
  if (!in.pipe || !in.pipe->ok()) fail("cannot open " + path);
  if (!in.io.open(in.fmt, in.pipe.get(), pipe_read, pipe_seek, false)) {
    // The probe's bytes are still kept: a FLAC stream behind junk starts again at its marker.
    const size_t skip = in.fmt.p ? 0 : flac_junk(in.pipe->kept(), in.pipe->kept_size());
    in.io.reset();
    if (skip == 0 || !in.pipe->rewind(skip) ||
        !in.io.open(in.fmt, in.pipe.get(), pipe_read, pipe_seek, false))
      fail("cannot open " + path);
  }
  in.pipe->settle();
}

// A path that can be read only once is opened once, here, and read through custom I/O.
void open_path(Input& in, const std::string& path) {
  if (is_pipe_path(path)) return open_pipe(in, std::make_unique<PipeSource>(path), path);
  // Through the file protocol only, as `as` (null: probed), `skip` bytes in.
  auto open_file = [&](const AVInputFormat* as, size_t skip) {
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", kFilesOnly, 0);
    if (skip > 0) av_dict_set_int(&opts, "skip_initial_bytes", int64_t(skip), 0);
    const int r = avformat_open_input(&in.fmt.p, file_url(path).c_str(), as, &opts);
    av_dict_free(&opts);
    return r >= 0;
  };
  in.path = path;
  const bool opened = open_file(nullptr, 0);
  // Taken as FLAC (by its name) or not at all: the stream may lie behind junk.
  if (opened && std::strcmp(in.fmt.p->iformat->name, "flac") != 0) return;
  const size_t skip = junk_of(path);
  if (skip == 0) {
    if (!opened) fail("cannot open " + path);
    return;
  }
  if (in.fmt.p) avformat_close_input(&in.fmt.p);
  if (!open_file(av_find_input_format("flac"), skip)) fail("cannot open " + path);
  in.flac_skip = skip;
  // Named by its content (the marker and stream information found above), as the probe of
  // a buffer or a pipe names it: not a format taken from the file name (see nothing_readable).
  in.fmt.p->probe_score = AVPROBE_SCORE_MAX;
}

void open_mem(Input& in, const uint8_t* buf, size_t size) {
  in.mem = detail::MemCursor{buf, size, 0};
  if (!buf || size == 0) fail("cannot open memory buffer");
  if (in.io.open(in.fmt, &in.mem, detail::mem_read, detail::mem_seek, true)) return;
  const size_t skip = flac_junk(buf, size);
  if (skip == 0 || in.fmt.p) fail("cannot open memory buffer");
  in.io.reset();
  in.mem = detail::MemCursor{buf + skip, size - skip, 0};
  if (!in.io.open(in.fmt, &in.mem, detail::mem_read, detail::mem_seek, true))
    fail("cannot open memory buffer");
  in.flac_skip = skip;
}

// A FLAC stream behind junk in a file or a buffer is the FLAC decoder's, which reads it from
// its marker: its header is checked and its length proven as for one at the start.
bool native_flac(const Input& in, int stream) { return in.flac_skip > 0 && stream <= 0; }
// Whether a seekable Ogg input is a chain: streams one after another (joined files, recorded
// radio), told by a page that begins a stream after pages of data. FFmpeg decodes every link
// as one stream whose timestamps start again at each link, and states the last link's
// length. The page headers are read through the whole input (their bodies are skipped), and
// the demuxer is left where it stood.
bool ogg_chain(AVFormatContext* c) {
  AVIOContext* pb = c->pb;
  if (!demuxed_as(c, "ogg") || !pb ||
      !(pb->seekable & AVIO_SEEKABLE_NORMAL))
    return false;
  const int64_t here = avio_tell(pb);
  bool data = false, chain = false;
  if (avio_seek(pb, 0, SEEK_SET) == 0) {
    uint8_t h[27], lacing[255];
    while (!chain && avio_read(pb, h, 27) == 27 && std::memcmp(h, "OggS", 4) == 0) {
      const int segs = h[26];
      if (avio_read(pb, lacing, segs) != segs) break;
      int64_t body = 0;
      for (int i = 0; i < segs; ++i) body += lacing[i];
      const bool begins = (h[5] & 2) != 0;
      chain = begins && data;
      data = data || !begins;
      if (avio_skip(pb, body) < 0) break;
    }
  }
  avio_seek(pb, here, SEEK_SET);
  return chain;
}

bool Input::reopen(int idx) {
  if (pipe || !fmt.p || idx < 0 || unsigned(idx) >= fmt.p->nb_streams) return false;
  Fmt fresh;
  if (io.avio) {
    // The same I/O, from the first byte it serves (past junk, where the first open skipped it).
    if (avio_seek(io.avio, 0, SEEK_SET) < 0) return false;
    fresh.p = avformat_alloc_context();
    if (!fresh.p) return false;
    fresh.p->flags |= AVFMT_FLAG_CUSTOM_IO;
    fresh.p->pb = io.avio;
    if (avformat_open_input(&fresh.p, nullptr, nullptr, nullptr) != 0) return false;
  } else {
    if (path.empty()) return false;
    Input again;
    try {
      open_path(again, path);
    } catch (const std::exception&) {
      return false;
    }
    std::swap(fresh.p, again.fmt.p);
  }
  cap_probe(fresh.p);
  if (avformat_find_stream_info(fresh.p, nullptr) < 0 || unsigned(idx) >= fresh.p->nb_streams ||
      fresh.p->streams[idx]->codecpar->codec_id != fmt.p->streams[idx]->codecpar->codec_id)
    return false;
  std::swap(fmt.p, fresh.p);
  return true;
}

// `probe`: read the stream information first (once per opened demuxer).
int find_stream(Fmt& fmt, int stream, int* count, bool probe = true) {
  if (probe) {
    cap_probe(fmt.p);
    if (avformat_find_stream_info(fmt.p, nullptr) < 0) fail("no stream info");
  }
  const int idx = resolve_audio_stream(fmt.p, stream, count);
  if (idx < 0) fail("no audio stream " + std::to_string(stream));
  return idx;
}

// The FLAC demuxer dates a stream in ticks of its STREAMINFO's rate, which the frames may
// contradict (the stream's rate is its first frame's): its ticks count samples all the same.
bool flac_ticks(const AVFormatContext* c, const AVStream* st) {
  return demuxed_as(c, "flac") && st->time_base.num == 1;
}

// Converts decoded frames to interleaved float32 at one channel count and rate. Set up from
// the decoder's parameters (which also checks that conversion is possible); unless locked,
// the first decoded frame may still redefine the output format (decoders such as HE-AAC
// learn theirs only then). Later frames whose format, layout or rate differ are converted
// to the established output.
class FrameConverter {
 public:
  int channels = 0;
  int rate = 0;
  // FLAC and MPEG audio (the codec's name): the first frame's rate is the stream's; a frame
  // at another rate is an error, as no rate is played at another.
  const char* one_rate = nullptr;

  FrameConverter() = default;
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;
  ~FrameConverter() { av_channel_layout_uninit(&in_layout_); }

  // Throws "<n> channels: at most 64 can be converted" / "swr opts" / "swr init".
  void setup(const AVChannelLayout& layout, int fmt, int sr, bool lock) {
    if (const std::string why = too_many_channels(layout.nb_channels); !why.empty()) fail(why);
    channels = layout.nb_channels;
    rate = sr;
    fixed_ = lock;
    const int r = configure(layout, fmt, sr);
    if (r == -1) fail("swr opts");
    if (r == -2) fail("swr init");
  }

  // Converts the frame into a scratch block reused by every call (valid until the next one)
  // and returns it; *got receives its frames (0 when the frame converts to nothing).
  const float* convert(const AVFrame* f, int64_t* got) {
    *got = 0;
    if (f->nb_samples <= 0 || f->ch_layout.nb_channels <= 0) return nullptr;
    const int in_rate = f->sample_rate > 0 ? f->sample_rate : rate;
    if (in_rate <= 0) return nullptr;
    if (!fixed_) {
      fixed_ = true;
      channels = f->ch_layout.nb_channels;
      rate = in_rate;
      if (swr_.p) swr_free(&swr_.p);
    } else if (one_rate && in_rate != rate) {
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
  void layouts(const AVChannelLayout& in, AVChannelLayout* src, AVChannelLayout* dst) const {
    if (in.nb_channels == channels) {
      *src = *dst = unnamed_layout(channels);
      return;
    }
    if (in.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_copy(src, &in) < 0)
      av_channel_layout_default(src, in.nb_channels);
    av_channel_layout_default(dst, channels);
  }

  // 0 on success, -1 when the options are refused, -2 when initialisation fails.
  int configure(const AVChannelLayout& in_layout, int in_fmt, int in_rate) {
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

  // Whether the context changes the rate, and so may hold samples (its filter's delay).
  bool resamples() const { return swr_.p && in_rate_ != rate; }

  // Writes what the context holds to the start of the scratch block; the frames written.
  int64_t flush() {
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

  Swr swr_;
  std::vector<float> scratch_;
  bool fixed_ = false;
  bool seen_ = false;  // a frame has been converted
  int in_fmt_ = -1;
  int in_rate_ = 0;
  AVChannelLayout in_layout_{};
};

// Opus predicts each frame's band energies from the frame before, so a decoder started
// mid-stream differs from one run from the start by an error that only halves per 20 ms
// frame. The 80 ms that Matroska and Ogg state make it inaudible, not gone: a loud stream
// stays 2e-3 off after 280 ms of pre-roll; 500 ms bring it below 1e-6.
constexpr double kOpusConvergeSeconds = 0.3;

// Seconds a decoder must run before its output equals that of a decode from the start: the
// container's statement, or what the codec needs when that is more (containers such as CAF
// state nothing for Opus).
double codec_preroll(const AVCodecParameters* par) {
  double stated = 0.0;
  if (par->seek_preroll > 0 && par->sample_rate > 0)
    stated = double(par->seek_preroll) / par->sample_rate;
  return par->codec_id == AV_CODEC_ID_OPUS ? std::max(stated, kOpusConvergeSeconds) : stated;
}

// Samples a packet decodes to, read from its bytes without decoding it; 0 or less when that
// cannot be told. `vorbis` parses Vorbis packets (made from the stream's headers).
int64_t packet_samples(AVCodecParameters* par, const AVPacket* p, AVVorbisParseContext* vorbis) {
  const uint8_t* d = p->data;
  const int n = p->size;
  if (!d || n < 1) return 0;
  switch (par->codec_id) {
    case AV_CODEC_ID_OPUS: {
      // The table of contents byte: frame length by configuration (SILK 10-60 ms, hybrid
      // 10-20 ms, CELT 2.5-20 ms, at 48 kHz) times the frame count.
      const int config = d[0] >> 3;
      int64_t len;
      if (config < 12)
        len = (config & 3) == 3 ? 2880 : int64_t(480) << (config & 3);
      else if (config < 16)
        len = (config & 1) ? 960 : 480;
      else
        len = int64_t(120) << (config & 3);
      const int code = d[0] & 3;
      const int64_t count = code == 0 ? 1 : code < 3 ? 2 : (n >= 2 ? d[1] & 0x3f : 0);
      return len * count;
    }
    case AV_CODEC_ID_VORBIS:
      return vorbis ? av_vorbis_parse_frame(vorbis, d, n) : 0;
    case AV_CODEC_ID_FLAC: {
      // The frame header: block size code, then after the coded frame or sample number an
      // explicit size for codes 6 and 7.
      if (n < 5 || d[0] != 0xff || (d[1] & 0xfe) != 0xf8) return 0;
      const int code = d[2] >> 4;
      if (code == 1) return 192;
      if (code >= 2 && code <= 5) return int64_t(576) << (code - 2);
      if (code >= 8) return int64_t(256) << (code - 8);
      if (code != 6 && code != 7) return 0;
      // The coded number takes as many bytes as its first byte has leading ones (one when
      // it has none).
      int ones = 0;
      while (ones < 8 && (d[4] & (0x80 >> ones))) ++ones;
      if (ones == 1 || ones > 7) return 0;
      const int len = ones == 0 ? 1 : ones;
      const int at = 4 + len;
      if (code == 6) return at < n ? int64_t(d[at]) + 1 : 0;
      return at + 1 < n ? (int64_t(d[at]) << 8 | d[at + 1]) + 1 : 0;
    }
    case AV_CODEC_ID_AAC:
      return av_get_audio_frame_duration2(par, n);  // the frame size
    default:
      // Others (WMA, whose packets hold a varying number of frames) are not counted.
      return 0;
  }
}

// An opened decoder of one audio stream, pulled frame by frame. Errors of the opening steps
// are thrown with the component's messages; once decoding runs, nothing is thrown and every
// problem ends the stream like its end.
class StreamDecoder {
 public:
  int idx = -1;
  int streams = 0;
  Codec cc;
  Pkt pkt;
  Frm frm;
  FrameConverter conv;
  bool flushed = false;
  bool done = false;
  // Whether any audio came out, and whether the demuxer or the decoder refused something.
  // A stream that gave nothing but refused nothing is empty (a clean end, or samples that the
  // codec's delay swallows); one that gave nothing and refused something has nothing readable.
  bool decoded = false;
  bool refused = false;
  // The input the demuxer reads, when it may be opened again (see rewind).
  Input* input = nullptr;
  // After a decode from the start that gave nothing: whether that is no audio to give rather
  // than an empty stream. A stream that refused something, whose container states frames (a
  // file cut inside its first packet, a broken sample table), or whose format was taken from
  // the file name alone (bytes that are no such format) has nothing readable.
  bool nothing_readable() const {
    const AVStream* st = stream();
    // (A duration, not a packet count: a packet that the codec's delay swallows is empty.)
    const bool states = st->duration != AV_NOPTS_VALUE && st->duration > 0;
    const bool by_name = fmt_.p->probe_score <= AVPROBE_SCORE_EXTENSION;
    return !decoded && (refused || states || by_name);
  }

  // threads < 0 keeps FFmpeg's default threading (the reader); otherwise frame and slice
  // threads with that count (0: FFmpeg chooses). `probed`: the demuxer's stream information
  // has been read already.
  StreamDecoder(Fmt& fmt, int stream, int threads, bool probed = false)
      : fmt_(fmt), threads_(threads) {
    pkt.p = av_packet_alloc();
    frm.p = av_frame_alloc();
    if (!pkt.p || !frm.p) throw std::bad_alloc();
    idx = find_stream(fmt, stream, &streams, !probed);
    if (const char* step = open_codec(cc)) fail(step);
    chain_ = ogg_chain(fmt.p);
    ogg_vorbis_ = fmt.p->streams[idx]->codecpar->codec_id == AV_CODEC_ID_VORBIS &&
                  demuxed_as(fmt.p, "ogg");
    if (AVCodecParameters* par = fmt.p->streams[idx]->codecpar;
        demuxed_as(fmt.p, "aiff") && par->block_align > 0)
      aiff_blocks_ = av_get_audio_frame_duration2(par, par->block_align) > 1;
    // Decoders that report no format before their first frame are set up by that frame;
    // a reader must declare its format up front and so locks it.
    const AVCodecID id = fmt.p->streams[idx]->codecpar->codec_id;
    if (id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_MP2 ||
        id == AV_CODEC_ID_MP1)
      conv.one_rate = avcodec_get_name(id);
    if (cc.p->ch_layout.nb_channels > 0 && cc.p->sample_rate > 0)
      conv.setup(cc.p->ch_layout, cc.p->sample_fmt, cc.p->sample_rate, threads < 0);
    date_start();
  }

  const AVStream* stream() const { return fmt_.p->streams[idx]; }
  // Timestamps place samples exactly only when one sample is a whole number of time-base
  // ticks (1/44100, the MP3 demuxer's 1/14112000, ...). Others (Matroska's milliseconds, raw
  // AC-3's 1/90000 accumulated per frame) drift by samples; such streams are positioned by
  // counting decoded samples from the start instead of by seeking. So are AIFF streams of
  // blocks of several frames (IMA4: 64 per 34 bytes per channel): FFmpeg dates the packets
  // after a seek from a rounded bit rate, a frame off every few seconds, and its IMA4 decoder
  // carries the predictor over from the block before, so even a seek to the exact block
  // would not give the samples of a decode from the start.
  // An Ogg chain's timestamps start again at each link: its frames are counted too.
  bool exact_timestamps() const {
    const AVRational t = stream()->time_base;
    const int64_t sr = conv.rate;
    // FLAC dated at a STREAMINFO rate that the frames contradict: counted.
    if (flac_ticks(fmt_.p, stream()) && (t.den != sr || t.den != stream()->codecpar->sample_rate))
      return false;
    return !aiff_blocks_ && !chain_ && t.num > 0 && t.den > 0 && sr > 0 &&
           int64_t(t.den) % (int64_t(t.num) * sr) == 0;
  }
  bool chain() const { return chain_; }
  // Whether a decode that starts at a seek comes to equal the decode from the start. Speex's
  // decoder holds state that no pre-roll rebuilds (its output after a seek stays off by up
  // to half the signal), and the AC-3 decoders fill bands with noise from one generator
  // run from the start; such streams are positioned by decoding from the start.
  bool converges() const {
    const AVCodecID id = stream()->codecpar->codec_id;
    return id != AV_CODEC_ID_SPEEX && id != AV_CODEC_ID_AC3 && id != AV_CODEC_ID_EAC3;
  }
  double time_base() const { return av_q2d(stream()->time_base); }
  double start_seconds() const {
    const AVStream* st = stream();
    return st->start_time != AV_NOPTS_VALUE ? double(st->start_time) * time_base() : 0.0;
  }

  // Where frames are counted from, in seconds on the stream clock: the first sample that a
  // decode from the start returns (the start time when the first frame begins before it).
  // A container's start time need not be that sample's (Matroska's lies before the codec
  // delay that the decoder drops), so it is taken from the first frame. Found on the first
  // call, before anything else moves the decoder; that frame is kept for next().
  double origin() {
    if (!have_origin_) {
      if (AVFrame* f = next()) keep_front(f);
    }
    return origin_;
  }

  // The next decoded frame (valid until the next call), or null at the end of the stream.
  // After a seek, the frames decoded before one with a timestamp that can be trusted are
  // held back and dated from it (see unstamp).
  AVFrame* next() {
    for (;;) {
      if (!settling_ && !held_.empty()) {
        av_frame_unref(frm.p);
        av_frame_move_ref(frm.p, held_.front().get());
        held_.pop_front();
        return first_out(frm.p);
      }
      AVFrame* f = decode();
      // A demuxer that took a seek to the start but gives nothing from there (Musepack SV8
      // without a seek table) is started over, where a decode from the start found audio.
      if (!f && top_landing_ && decoded && rewind()) continue;
      top_landing_ = false;
      if (!settling_) return first_out(f);
      if (f) {
        hold(f);
        if (held_.back()->pts == AV_NOPTS_VALUE || !date_held()) continue;
        // Dated: unless the seek came down after its target, the held frames go out.
        const AVFrame* first = held_.front().get();
        if (double(first->pts) * time_base() <= target_ + 0.5 / rate_of(first)) {
          settling_ = false;
          continue;
        }
      }
      // Nothing at or before the target could be dated from where the demuxer came down
      // (the input ended first, or the first dated frame lies past the target): land earlier.
      if (!land_back(target_, pre_ * 2) && !rewind()) {
        held_.clear();
        settling_ = false;
        done = true;
      }
    }
  }

  // Seeks the demuxer backward to a pre-roll before t seconds (stream clock) and resets the
  // decoder; where the demuxer cannot seek, not even to the start, the input starts over
  // (see rewind). False when neither can be done.
  bool seek(double t) {
    return land_back(t, kSeekPrerollSeconds + codec_preroll(stream()->codecpar)) || rewind();
  }

  // Streams whose timestamps are not sample-exact are positioned through a map of their
  // packets (see build_map): seeks through the container's index to a packet a pre-roll
  // before output frame `frame` (counted from the origin). False when the stream cannot be
  // mapped, the frame lies near the start, or the demuxer cannot seek there; the demuxer is
  // then back at the start if this call moved it.
  bool seek_mapped(int64_t frame) {
    // (A chain's packets cannot be sought by time: the demuxer's search would mix the
    // links' clocks.)
    if (!converges() || chain_) return false;
    const bool built = map_state_ != 0;
    if (build_map()) {
      const double pre = kSeekPrerollSeconds + codec_preroll(stream()->codecpar);
      const int64_t want = frame - clamp_i64(std::ceil(pre * conv.rate));
      // The last packet that starts at or before `want`; those of the start region (up to
      // the one after the first decoded frame's) are left to a decode from the start.
      auto it = std::upper_bound(marks_.begin(), marks_.end(), want + map_shift_,
                                 [](int64_t v, const Mark& m) { return v < m.at; });
      if (it - marks_.begin() > first_mark_ + 2 &&
          av_seek_frame(fmt_.p, idx, std::prev(it)->ts, AVSEEK_FLAG_BACKWARD) >= 0) {
        avcodec_flush_buffers(cc.p);
        drop_pending();
        settling_ = unstamping_ = have_landing_ = false;
        placing_ = true;
        // The landing may come a packet late (a Vorbis decoder's first packet gives nothing):
        // the codec's own pre-roll must remain.
        placing_limit_ = frame - clamp_i64(std::ceil(codec_preroll(stream()->codecpar) * conv.rate));
        return true;
      }
    }
    if (!built && map_state_ != 0) seek(origin());
    return false;
  }

  // After seek_mapped: where the first frame since starts (frames from the origin), from its
  // packet's place in the map; -1 when that packet is not in the map or lies after the
  // pre-roll (the index had no entry early enough). Later frames follow it without gaps.
  bool placing() const { return placing_; }
  int64_t mapped_start(const AVFrame* f) {
    if (!placing_) return -1;
    placing_ = false;
    const ptrdiff_t i = find_mark(f->pkt_pos, f->pkt_dts);
    if (i < 0) return -1;
    const auto it = marks_.begin() + i;
    // Placed by its end: a flushed decoder may drop the start of its first packet's samples
    // (Opus drops its codec delay again).
    const int64_t end = std::next(it) != marks_.end() ? std::next(it)->at : map_end_;
    const int64_t at = end - map_shift_ - f->nb_samples;
    return at <= placing_limit_ ? at : -1;
  }

 private:
  struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
  };
  using HeldFrame = std::unique_ptr<AVFrame, FrameFree>;

  // Opens a decoder of the stream into c; null, or the failed step's message.
  const char* open_codec(Codec& c) const {
    const AVStream* st = stream();
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!dec) return "no decoder";
    c.p = avcodec_alloc_context3(dec);
    if (!c.p) return "alloc codec ctx";
    if (avcodec_parameters_to_context(c.p, st->codecpar) < 0) return "params to ctx";
    // Lets the decoder move frame timestamps past the samples it skips (encoder delay),
    // which the window trimming relies on.
    c.p->pkt_timebase = st->time_base;
    // A raw FLAC stream may hold a second stream's header inside a packet (files joined):
    // the decoder then takes that packet in parts, which its frame threads cannot do (they
    // would drop the frames that follow the header), so it runs on one thread.
    const bool parts = st->codecpar->codec_id == AV_CODEC_ID_FLAC && demuxed_as(fmt_.p, "flac");
    if (threads_ >= 0 && !parts) {
      c.p->thread_count = threads_;
      c.p->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    } else {
      c.p->thread_count = 1;
    }
    if (avcodec_open2(c.p, dec, nullptr) < 0) return "open codec";
    return nullptr;
  }

  // The packets read from where the stream begins are dated by FFmpeg, not by the container
  // (a cut Ogg FLAC stream's first page counts from 0, its later pages by granule), while
  // a seek dates them from the first packet read elsewhere (see unstamp). So that the start
  // and every seek share one clock, they are read ahead up to that packet and moved by the
  // gap between where they end and where it begins. Only sample-exact timestamps show a
  // gap that is not rounding. A stream that ends before any such packet lies in one piece
  // (an Ogg page): see one_page().
  void date_start() {
    ahead_.clear();
    ahead_end_ = 0;
    one_page_ = OnePage{};
    int64_t first_pos = -1;
    for (;;) {
      if (ahead_.size() >= kMaxAhead) return;
      ahead_.emplace_back(av_packet_alloc());
      AVPacket* q = ahead_.back().p;
      if (!q) throw std::bad_alloc();
      if (const int r = av_read_frame(fmt_.p, q); r < 0) {
        ahead_.pop_back();
        ahead_end_ = r;
        if (first_pos >= 0) one_page();
        return;
      }
      if (q->stream_index != idx) {
        ahead_.pop_back();
        continue;
      }
      if (ahead_.size() == 1) {
        first_pos = q->pos;
        if (first_pos < 0) return;
        continue;
      }
      if (q->pos == first_pos) continue;
      const AVPacket* last = ahead_[ahead_.size() - 2].p;
      if (!exact_timestamps() || q->pts == AV_NOPTS_VALUE || last->pts == AV_NOPTS_VALUE ||
          last->duration <= 0)
        return;
      const int64_t gap = q->pts - (last->pts + last->duration);
      for (size_t i = 0; gap != 0 && i + 1 < ahead_.size(); ++i) {
        AVPacket* a = ahead_[i].p;
        if (a->pts != AV_NOPTS_VALUE) a->pts += gap;
        if (a->dts != AV_NOPTS_VALUE) a->dts += gap;
      }
      return;
    }
  }

  // FFmpeg's Ogg demuxer dates a Vorbis stream by counting back from its first page's
  // granule over that page's packets, the first of which decodes to no samples. When the
  // first page is also the last, it dates that first packet at the start instead: every
  // later timestamp runs late by the packet's length, and the end trimming it derives from
  // them for the last packet cuts as many samples too many (or, being longer than that
  // packet's output, is dropped and the encoder's padding kept). So when a Vorbis stream
  // read from the top ends in its first page, the decoder is kept from trimming, and its
  // frames are dated by counting samples from the stream's start and end where the stream's
  // length (its last granule) says (see redate).
  void one_page() {
    if (!ogg_vorbis_ || ahead_.empty()) return;
    one_page_.on = true;
    for (const Pkt& q : ahead_) {
      size_t size = 0;
      uint8_t* sd = av_packet_get_side_data(q.p, AV_PKT_DATA_SKIP_SAMPLES, &size);
      if (!sd || size < 8 || AV_RL32(sd + 4) == 0) continue;
      one_page_.trim_pts = q.p->pts;
      one_page_.trim = AV_RL32(sd + 4);
      AV_WL32(sd + 4, 0);
    }
  }

  // The next packet: one read ahead, else the demuxer's (or the error that ended the
  // read-ahead).
  int read_packet() {
    if (ahead_.empty()) return ahead_end_ < 0 ? ahead_end_ : av_read_frame(fmt_.p, pkt.p);
    av_packet_move_ref(pkt.p, ahead_.front().p);
    ahead_.pop_front();
    return 0;
  }

  // Notes the origin from the first frame that comes out after the decoder is made.
  AVFrame* first_out(AVFrame* f) {
    if (!have_origin_) {
      have_origin_ = true;
      origin_ = start_seconds();
      if (f && f->pts != AV_NOPTS_VALUE)
        origin_ = std::max(origin_, double(f->pts) * time_base());
      if (f) note_first(f);
    }
    return f;
  }

  // The first frame a decode from the start returns: its packet, length and start (frames
  // from the origin; at or before 0), which tie a map of the packets to the output.
  void note_first(const AVFrame* f) {
    first_pkt_pos_ = f->pkt_pos;
    first_pkt_dts_ = f->pkt_dts;
    first_len_ = f->nb_samples;
    first_at_ = f->pts != AV_NOPTS_VALUE
                    ? -clamp_i64(std::round((origin_ - double(f->pts) * time_base()) * rate_of(f)))
                    : 0;
  }

  // The mark of a frame's packet: the one at its byte position, or of those (one container
  // page's) the one at its decoding time; a decoder that drops samples at the start of a
  // frame moves that time, so it tells packets apart only where it must.
  // Its index, or -1.
  ptrdiff_t find_mark(int64_t pos, int64_t dts) const {
    auto [lo, hi] = std::equal_range(marks_.begin(), marks_.end(), Mark{pos, 0, 0, 0},
                                     [](const Mark& a, const Mark& b) { return a.pos < b.pos; });
    if (hi - lo != 1) lo = std::find_if(lo, hi, [&](const Mark& m) { return m.dts == dts; });
    return lo != hi ? lo - marks_.begin() : -1;
  }

  // Demuxes the stream from the start without decoding it and notes where each packet's
  // samples start, counted from the packets' bytes (packet_samples); the first decoded
  // frame's packet ties these counts to the output, past the samples the decoder drops at
  // the start. Built once; false when any packet cannot be counted or placed (no byte
  // position, positions not increasing), or the decoder's rate is not the stream's.
  bool build_map() {
    if (map_state_ != 0) return map_state_ > 0;
    map_state_ = -1;
    AVCodecParameters* par = stream()->codecpar;
    if (first_pkt_pos_ < 0 || first_len_ <= 0 || conv.rate <= 0 || par->sample_rate != conv.rate ||
        (flac_ticks(fmt_.p, stream()) && stream()->time_base.den != conv.rate))
      return false;
    struct VorbisFree {
      void operator()(AVVorbisParseContext* c) const { av_vorbis_parse_free(&c); }
    };
    std::unique_ptr<AVVorbisParseContext, VorbisFree> vorbis;
    if (par->codec_id == AV_CODEC_ID_VORBIS) {
      vorbis.reset(av_vorbis_parse_init(par->extradata, par->extradata_size));
      if (!vorbis) return false;
    }
    if (!seek(origin())) return false;
    par = stream()->codecpar;  // a seek may have opened the input again
    std::vector<Mark> marks;
    int64_t at = 0;
    bool ok = true;
    while (ok && read_packet() >= 0) {
      const AVPacket* p = pkt.p;
      if (p->stream_index == idx) {
        const int64_t n = packet_samples(par, p, vorbis.get());
        const Mark m{p->pos, p->dts, p->pts != AV_NOPTS_VALUE ? p->pts : p->dts, at};
        // A Vorbis stream's first packet counts 0 (it only primes the decoder).
        ok = (n > 0 || (n == 0 && vorbis && marks.empty())) && m.pos >= 0 &&
             m.dts != AV_NOPTS_VALUE && (marks.empty() || Mark::before(marks.back(), m));
        marks.push_back(m);
        at += n;
      }
      av_packet_unref(pkt.p);
    }
    marks_ = std::move(marks);
    first_mark_ = find_mark(first_pkt_pos_, first_pkt_dts_);
    if (!ok || first_mark_ < 0) {
      marks_.clear();
      return false;
    }
    const size_t next = size_t(first_mark_) + 1;
    map_shift_ = (next < marks_.size() ? marks_[next].at : at) - (first_at_ + first_len_);
    map_end_ = at;
    map_state_ = 1;
    return true;
  }

  // Puts a frame that next() returned back in front, to be returned again.
  void keep_front(AVFrame* f) { held_.push_front(take_frame(f)); }

  AVFrame* decode() {
    if (one_page_.on && stream()->duration == AV_NOPTS_VALUE) return one_page_frame();
    return decode_frame();
  }

  // Without a stated length (a pipe) a one-page stream's end is known only from the demuxer's
  // trimming of its last packet, and that trimming, less the lateness of the timestamps, may
  // reach back over earlier frames. Such a stream is small (one page), so it is decoded
  // whole first and cut from its end.
  AVFrame* one_page_frame() {
    auto& q = one_page_.frames;
    if (!one_page_.gathered) {
      one_page_.gathered = true;
      while (AVFrame* f = decode_frame()) hold_in(q, f);
      if (one_page_.trim_pts != AV_NOPTS_VALUE && !q.empty()) {
        const AVStream* st = stream();
        const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        const AVRational sample{1, rate_of(q.front().get())};
        int64_t cut = one_page_.trim -
                      av_rescale_q(one_page_.first_pts - start, st->time_base, sample);
        while (cut > 0 && !q.empty()) {
          AVFrame* b = q.back().get();
          const int k = int(std::min<int64_t>(cut, b->nb_samples));
          b->nb_samples -= k;
          cut -= k;
          if (b->nb_samples == 0) q.pop_back();
        }
      }
    }
    if (q.empty()) return nullptr;
    av_frame_unref(frm.p);
    av_frame_move_ref(frm.p, q.front().get());
    q.pop_front();
    return frm.p;
  }

  AVFrame* decode_frame() {
    while (!done) {
      const int r = avcodec_receive_frame(cc.p, frm.p);
      if (r == 0) {
        drain_errors_ = 0;
        if (!one_page_.on || redate(frm.p)) {
          decoded = decoded || frm.p->nb_samples > 0;
          return frm.p;
        }
        av_frame_unref(frm.p);
        continue;
      }
      const bool again = r == AVERROR(EAGAIN);
      refused = refused || (!again && r != AVERROR_EOF);
      // A decoder running frame threads reports a damaged packet's error in its turn, which
      // may come while it drains: the frames of the packets after it are still to come.
      if (r == AVERROR_EOF || (flushed && (again || ++drain_errors_ > kMaxDrainErrors))) {
        done = true;
        break;
      }
      if (flushed) continue;
      // EAGAIN, or a decoding error: feed the next packet (a damaged packet is skipped).
      if (!waiting_) {
        if (const int e = read_packet(); e < 0) {
          refused = refused || e != AVERROR_EOF;
          avcodec_send_packet(cc.p, nullptr);
          flushed = true;
          continue;
        }
        if (pkt.p->stream_index != idx) {
          av_packet_unref(pkt.p);
          continue;
        }
        if (unstamping_) unstamp(pkt.p);
      }
      // After an error, a decoder running frame threads may still hold packets and refuse
      // this one for now: it waits for the next turn rather than being lost.
      const int sent = avcodec_send_packet(cc.p, pkt.p);
      waiting_ = sent == AVERROR(EAGAIN) && !again;
      refused = refused || (sent < 0 && !waiting_ && sent != AVERROR(EAGAIN));
      if (!waiting_) av_packet_unref(pkt.p);
    }
    return nullptr;
  }

  // Dates a frame of a one-page stream and cuts it at the stream's end; false when nothing
  // is left of it.
  bool redate(AVFrame* f) {
    const AVStream* st = stream();
    const AVRational tb = st->time_base, sample{1, rate_of(f)};
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    if (one_page_.first_pts == AV_NOPTS_VALUE)
      one_page_.first_pts = f->pts != AV_NOPTS_VALUE ? f->pts : start;
    // Without a length (a pipe), one_page_frame() cuts the end.
    int64_t keep = f->nb_samples;
    if (st->duration != AV_NOPTS_VALUE)
      keep = av_rescale_q(st->duration, tb, sample) - one_page_.samples;
    f->nb_samples = int(std::clamp<int64_t>(keep, 0, f->nb_samples));
    f->pts = start + av_rescale_q(one_page_.samples, sample, tb);
    one_page_.samples += f->nb_samples;
    return f->nb_samples > 0;
  }

  // FFmpeg dates the packets a container leaves undated from where it believes a seek came
  // down. Its generic index pairs each packet's time with the byte position the packet was
  // read from, which for containers that pack several packets in a page (Ogg) is the page's
  // start; a seek served from that index comes down at the page start believing it is at a
  // later packet, and the page's first packets are dated too late. So the packets read from
  // where the seek came down count as undated; from the first packet read elsewhere on, the
  // times are the container's own or counted from one of them.
  void unstamp(AVPacket* p) {
    if (!have_landing_) {
      landing_ = p->pos;
      have_landing_ = true;
    }
    if (p->pos < 0 || p->pos != landing_) {
      unstamping_ = false;  // an unknown or a new position
      return;
    }
    p->pts = p->dts = AV_NOPTS_VALUE;
  }

  int rate_of(const AVFrame* f) const {
    return f->sample_rate > 0 ? f->sample_rate : std::max(cc.p->sample_rate, 1);
  }

  void hold(AVFrame* f) { hold_in(held_, f); }

  static void hold_in(std::deque<HeldFrame>& q, AVFrame* f) { q.push_back(take_frame(f)); }

  // A frame of our own holding what f held (f is left blank for the decoder to refill).
  static HeldFrame take_frame(AVFrame* f) {
    HeldFrame h(av_frame_alloc());
    if (!h) throw std::bad_alloc();
    av_frame_move_ref(h.get(), f);
    return h;
  }

  // Dates the undated frames held before the last one, which is dated, by counting their
  // samples back from it; false when a count does not fit the time base.
  bool date_held() {
    const AVRational tb = stream()->time_base;
    int64_t t = held_.back()->pts;
    for (size_t i = held_.size() - 1; i-- > 0;) {
      AVFrame* h = held_[i].get();
      const int64_t d = av_rescale_q(h->nb_samples, AVRational{1, rate_of(h)}, tb);
      if (d < 0 || t < INT64_MIN / 2 + d) return false;
      t -= d;
      h->pts = t;
    }
    return true;
  }

  // A target past the end is aimed at from the end, so that landing earlier and earlier
  // walks back from there, not from the target.
  double aim_at(double t) const {
    const AVStream* st = stream();
    return st->duration != AV_NOPTS_VALUE
               ? std::min(t, start_seconds() + double(st->duration) * time_base())
               : t;
  }

  // FFmpeg's own seek fails at some points (Ogg pages it cannot bisect) and may have moved
  // the demuxer when it does: the pre-roll doubles until a seek is taken, down to the start;
  // false when not even the start can be reached.
  bool land_back(double t, double pre) {
    for (;; pre *= 2) {
      if (land(t, pre)) return true;
      if (aim_at(t) - pre <= start_seconds()) return false;
    }
  }

  // Opens the input again and decodes from its start, as a decode from the start does (frames
  // dated by the demuxer, nothing held back); false when the input cannot be opened again,
  // the demuxer then left where it stood.
  bool rewind() {
    if (!reopen_input()) return false;
    Codec fresh;
    if (!open_codec(fresh))
      std::swap(cc.p, fresh.p);
    else
      avcodec_flush_buffers(cc.p);
    drop_pending();
    date_start();
    settling_ = unstamping_ = have_landing_ = placing_ = top_landing_ = false;
    return true;
  }

  // The input opened again from its first byte, its demuxer in place of ours.
  bool reopen_input() { return input && &input->fmt == &fmt_ && input->reopen(idx); }

  // After the demuxer moved: nothing read or decoded before is handed out.
  void drop_pending() {
    conv.discard();
    flushed = done = waiting_ = false;
    drain_errors_ = 0;
    av_packet_unref(pkt.p);
    held_.clear();
    ahead_.clear();
    ahead_end_ = 0;
    one_page_ = OnePage{};
  }

  // Seeks to a pre-roll `pre` seconds before t. A target within the pre-roll of the start
  // goes before the start: codec priming packets (AAC's, stamped below the start time) are
  // decoded as they are from the top, and there FFmpeg's timestamps are taken as they come.
  // Anywhere else the frames are settled as next() describes.
  bool land(double t, double pre) {
    const double lo = start_seconds();
    const double aim = aim_at(t);
    const bool top = aim - pre <= lo;
    const int64_t ts = clamp_i64(std::max(aim - pre, lo) / time_base());
    const int64_t before = clamp_i64((lo - pre) / time_base());
    if (chain_) {
      // FFmpeg's seeks in a chain come down in the link it last read, even at the start:
      // the input is opened again instead, and read from its start.
      if (!top || !reopen_input()) return false;
    } else if (!(top && av_seek_frame(fmt_.p, idx, before, AVSEEK_FLAG_BACKWARD) >= 0) &&
               av_seek_frame(fmt_.p, idx, ts, AVSEEK_FLAG_BACKWARD) < 0) {
      return false;
    }
    // From the top the decoder starts afresh and the start is dated again, as a decode
    // from the start goes (a flushed Opus decoder would not drop its codec delay again); a
    // decoder that cannot be made again is flushed instead.
    Codec fresh;
    if (top && !open_codec(fresh))
      std::swap(cc.p, fresh.p);
    else
      avcodec_flush_buffers(cc.p);
    drop_pending();
    if (top) date_start();
    target_ = t;
    pre_ = pre;
    top_landing_ = top;
    settling_ = unstamping_ = !top;
    have_landing_ = false;
    return true;
  }

  // A packet of the map: byte position and decoding time (which tell apart the packets of
  // one container page, and a frame's packet), time to seek to, and the samples of the
  // packets before it as their bytes count them. Ordered by position and decoding time.
  struct Mark {
    int64_t pos, dts, ts, at;
    static bool before(const Mark& a, const Mark& b) {
      return a.pos < b.pos || (a.pos == b.pos && a.dts < b.dts);
    }
  };
  std::vector<Mark> marks_;
  int map_state_ = 0;           // 0: not built, 1: built, -1: cannot be built
  int64_t map_shift_ = 0;       // a mark's `at` less this is its place in the output
  int64_t map_end_ = 0;         // samples of all the packets
  ptrdiff_t first_mark_ = 0;    // the mark of the first decoded frame's packet
  int64_t first_pkt_pos_ = -1;  // the first decoded frame (see note_first)
  int64_t first_pkt_dts_ = AV_NOPTS_VALUE;
  int64_t first_len_ = 0;
  int64_t first_at_ = 0;
  bool placing_ = false;        // after seek_mapped: the next frame is placed by its packet
  int64_t placing_limit_ = 0;   // and must start at or before this frame

  Fmt& fmt_;
  int threads_;                 // as given to the constructor
  std::deque<HeldFrame> held_;  // frames decoded after a seek, not yet handed out
  std::deque<Pkt> ahead_;       // packets read ahead at the start, not yet decoded
  double target_ = 0.0;         // the last seek's target and pre-roll, in seconds
  double pre_ = 0.0;
  bool settling_ = false;       // after a seek: frames are held until one is dated
  bool top_landing_ = false;    // after a seek to the start: no frame has come out yet
  bool unstamping_ = false;     // after a seek: packets from the landing position are undated
  bool have_landing_ = false;
  int64_t landing_ = -1;        // byte position of the first packet read after a seek
  bool have_origin_ = false;
  double origin_ = 0.0;

  // An Ogg Vorbis stream read from the top whose first page is its last (see date_start).
  struct OnePage {
    bool on = false;
    int64_t first_pts = AV_NOPTS_VALUE;  // the demuxer's timestamp of the first frame
    int64_t samples = 0;                 // samples decoded before the next frame
    int64_t trim_pts = AV_NOPTS_VALUE;   // the packet whose end trimming was taken off,
    int64_t trim = 0;                    // and that trimming in samples
    bool gathered = false;               // without a length: decoded whole, into `frames`
    std::deque<HeldFrame> frames;
  };
  bool ogg_vorbis_ = false;
  bool chain_ = false;        // an Ogg chain (see ogg_chain)
  bool aiff_blocks_ = false;  // see exact_timestamps
  int ahead_end_ = 0;  // av_read_frame's error that ended the read-ahead
  bool waiting_ = false;  // pkt holds a packet the decoder refused for now (EAGAIN)
  int drain_errors_ = 0;  // errors in a row while the decoder drains
  OnePage one_page_;
};

// Frames at `rate` that a stated length counts before the first decoded frame: Ogg's
// granules and Matroska's block times include the codec delay (Opus's pre-skip) that the
// decoder drops; other containers state the length after it.
// Frames the stream's stated duration (in ticks) comes to at `rate`.
double stated_frames(const AVFormatContext* c, const AVStream* st, int rate) {
  if (flac_ticks(c, st)) return double(st->duration);
  return double(st->time_base.num) / st->time_base.den * rate * double(st->duration);
}

double stated_delay(const AVFormatContext* c, const AVStream* st, int rate) {
  const AVCodecParameters* par = st->codecpar;
  const char* name = c->iformat ? c->iformat->name : nullptr;
  if (!name || par->initial_padding <= 0 || par->sample_rate <= 0) return 0.0;
  if (std::strcmp(name, "ogg") != 0 && std::strncmp(name, "matroska", 8) != 0) return 0.0;
  return double(par->initial_padding) * rate / par->sample_rate;
}

// Samples a capacity hint may reserve for an input of `bytes` bytes (0: unknown).
int64_t reserve_limit(int64_t bytes) {
  return std::max(kMinReserveSamples, bytes > 0 && bytes < INT64_MAX / 16 ? bytes * 16 : 0);
}

// Decodes a window with a decoder made on `in`. Unless `keep`, the frames are only counted
// (`frames` is set, `data` stays empty).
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
  // A chain read once (a pipe) is found out only where its clock starts again.
  const bool ogg = demuxed_as(in.fmt.p, "ogg");
  // After a seek, frames are placed by their timestamps; a failed seek leaves the demuxer at
  // the start, where timestamps (or counting) still place them.
  bool seeked = offset_s > 0.0 && exact && dec.converges() && in.seekable() && dec.seek(t0);
  // Others are placed through a map of their packets, or else counted from the start.
  const double rate0 = dec.conv.rate;
  bool mapped = !exact && offset_s > 0.0 && in.seekable() && rate0 > 0 &&
                dec.seek_mapped(clamp_i64(std::round(offset_s * rate0)));

  DecodedAudio a;
  double t1 = 1e18;
  int64_t want = -1;
  // The window in frames, once the output rate is known (from the decoder, or else from
  // the first frame); reserves a bounded capacity.
  auto start_window = [&] {
    a.channels = dec.conv.channels;
    a.samplerate = dec.conv.rate;
    const double sr = a.samplerate;
    if (bounded && sr > 0 && sr * duration_s < 9e18) {
      t1 = t0 + duration_s;
      want = static_cast<int64_t>(sr * duration_s);
    }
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
    const bool has_pts = f && f->pts != AV_NOPTS_VALUE;
    if (seeked && !has_pts && !have_next) {
      // Nothing tells where the seek landed: start over from the beginning and count.
      if (!dec.seek(org)) break;
      seeked = exact = false;
      continue;
    }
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
    } else if (have_next && (!exact || !has_pts))
      ft = next_t;
    else
      ft = has_pts ? double(f->pts) * tb - double(dec.conv.lead) / rate : org;
    next_t = ft + double(got) / rate;
    have_next = true;

    int64_t skip = 0, end = got;
    if (windowed) {
      if (t0 > ft) skip = std::clamp<int64_t>(clamp_i64(std::round((t0 - ft) * rate)), 0, got);
      if (t1 < 1e17 && ft + double(got) * (1.0 / rate) > t1) {
        const int64_t e = clamp_i64(std::round((t1 - ft) * rate));
        end = std::min(got, std::max(skip, e));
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

DecodedAudio decode_opened(Input& in, double offset_s, double duration_s, int threads,
                           int stream, int64_t input_bytes) {
  StreamDecoder dec(in.fmt, stream, threads < 0 ? 0 : threads);
  dec.input = &in;
  return decode_window(in, dec, offset_s, duration_s, input_bytes, true);
}

bool seekable_ogg(const Input& in) {
  return in.seekable() && demuxed_as(in.fmt.p, "ogg");
}

// Whether an Ogg stream's granules do not start at 0 (a stream cut from a longer one), read
// from the decoder's first frame. FFmpeg reckons the stated start and length of such a stream
// differently per codec (and per FFmpeg version); one that starts at 0 on both counts states
// its length correctly.
bool cut_ogg(const Input& in, StreamDecoder& dec) {
  if (!seekable_ogg(in) || dec.chain()) return false;
  const double rate = dec.conv.rate;
  return rate > 0 &&
         (std::abs(dec.origin()) * rate >= 0.5 || std::abs(dec.start_seconds()) * rate >= 0.5);
}

// The frames a decode from the start returns, found on the decoder's own clock: a window
// decoded from a little before where the stream's statement puts its end, counted, adds to
// the frames before it. -1 when the decoder cannot tell. Leaves the decoder where the count
// ended.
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

AudioInfo info_opened(Input& in, int stream, const std::string& name) {
  Fmt& fmt = in.fmt;
  int count = 0;
  const int idx = find_stream(fmt, stream, &count);
  const AVStream* st = fmt.p->streams[idx];
  AudioInfo info;
  info.streams = count;
  info.channels = st->codecpar->ch_layout.nb_channels;
  info.samplerate = st->codecpar->sample_rate;
  double frames = 0.0;
  if (st->duration != AV_NOPTS_VALUE)
    frames = stated_frames(fmt.p, st, info.samplerate);
  else if (fmt.p->duration != AV_NOPTS_VALUE)
    frames = double(fmt.p->duration) * 1e-6 * info.samplerate;
  if (frames > 0.0) frames -= stated_delay(fmt.p, st, info.samplerate);
  info.frames = std::max<int64_t>(0, clamp_i64(frames));
  // Only what a reader opens is described: the first frame is decoded (a decoder that cannot
  // be opened raises as a decode does).
  StreamDecoder dec(fmt, stream, 1, true);
  dec.input = &in;
  dec.origin();
  if (dec.nothing_readable() || dec.conv.channels < 1) fail("no audio decoded from " + name);
  // A chain states the length of its last link only; the whole is known by decoding it.
  if (dec.chain()) info.frames = 0;
  if (cut_ogg(in, dec))
    if (const int64_t n = decoded_frames(in, dec); n >= 0) info.frames = n;
  return info;
}

class LibavReader final : public NativeReader {
 public:
  LibavReader(const std::string& path, int stream) {
    try {
      open_path(in_, path);
      // Handed to the FLAC reader (see make_libav_reader): nothing more to set up here.
      if (native_flac(in_, stream)) return;
      dec_ = std::make_unique<StreamDecoder>(in_.fmt, stream, -1);
      dec_->input = &in_;
    } catch (const std::exception& e) {
      dec_.reset();
      // Channels past what the converter takes are refused with their count, as the loaders
      // refuse them; any other failure to open leaves the reader without channels.
      const int i = in_.fmt.p ? resolve_audio_stream(in_.fmt.p, stream, nullptr) : -1;
      const int n = i >= 0 ? in_.fmt.p->streams[i]->codecpar->ch_layout.nb_channels : 0;
      if (!too_many_channels(n).empty()) refusal = e.what();
      return;
    }
    const AVStream* st = dec_->stream();
    channels = dec_->conv.channels;
    samplerate = dec_->conv.rate;
    // A pipe's header cannot be checked against its size (writers to a pipe leave their
    // length fields as placeholders): its length is unknown.
    if (in_.seekable() && st->duration != AV_NOPTS_VALUE && samplerate > 0)
      total = std::max<int64_t>(0, clamp_i64(stated_frames(in_.fmt.p, st, samplerate) -
                                             stated_delay(in_.fmt.p, st, samplerate)));
    exact_ = dec_->exact_timestamps();
    if (dec_->chain()) total = -1;  // as info: a chain's length is not stated
    if (cut_ogg(in_, *dec_)) {
      if (const int64_t n = decoded_frames(in_, *dec_); n >= 0) total = n;
      lost = !restart(0);
    }
    // A stream with nothing readable is refused here rather than read as an empty one: the
    // first audio is decoded now (and served by the first read).
    while (channels >= 1 && !dec_->decoded && fill()) {
    }
    // A FLAC stream's rate is its first frame's, which the stream information may not be.
    if (dec_->conv.one_rate && dec_->decoded) samplerate = dec_->conv.rate;
    if (channels < 1 || dec_->nothing_readable()) {
      channels = 0;
      undecodable = true;
    }
  }

  bool flac_behind_junk(int stream) const { return native_flac(in_, stream); }

  int64_t read(float* dst, int64_t n) override {
    if (channels < 1 || !dst || n <= 0 || lost) return 0;
    int64_t out = serve(dst, n, 0);
    while (out < n && fill()) out = serve(dst, n, out);
    return out;
  }

  // Streams without exact timestamps go back to the start and count their way to the frame.
  // The decoder is run up to the frame before the seek reports success, so a frame past the
  // end is found out here. A seek that fails goes back to where reading stood (a frame that
  // was decoded already is decoded again); when that fails too the position is lost.
  bool seek(int64_t frame) override {
    // An input that cannot seek (a pipe) is left as it is.
    if (channels < 1 || samplerate < 1 || frame < 0 || !in_.seekable()) return false;
    const int64_t here = lost ? -1 : cur_pos_ - unserved();
    if (reposition(frame)) {
      lost = false;
      return true;
    }
    lost = !(here >= 0 && reposition(here));
    return false;
  }

 private:
  // Seeks to `frame` and decodes up to it; false when the demuxer cannot seek there or the
  // stream ends before the frame (ending right at it is fine: that frame is the end).
  bool reposition(int64_t frame) {
    if (!restart(frame)) return false;
    while (skip_to_ >= 0) {
      if (fill()) continue;
      // The end came first: fine when it is the frame itself (a stream without frames
      // ends at frame 0).
      if (cur_pos_ < 0 && frame == 0) cur_pos_ = 0;
      if (cur_pos_ < frame) return false;
      skip_to_ = -1;
    }
    return true;
  }

  bool restart(int64_t frame) {
    const double org = dec_->origin();
    const bool mapped = !exact_ && frame > 0 && dec_->seek_mapped(frame);
    if (!mapped && !dec_->seek(exact_ && dec_->converges() ? double(frame) / samplerate + org : org))
      return false;
    spill_.clear();
    spill_pos_ = 0;
    skip_to_ = frame;
    cur_pos_ = -1;  // known from the next frame
    return true;
  }

  int64_t unserved() const { return int64_t(spill_.size()) / channels - spill_pos_; }

  int64_t serve(float* dst, int64_t n, int64_t out) {
    const int64_t take = std::min(n - out, unserved());
    if (take > 0) {
      std::memcpy(dst + out * channels, spill_.data() + spill_pos_ * channels,
                  size_t(take) * channels * sizeof(float));
      spill_pos_ += take;
      out += take;
    }
    if (spill_pos_ * channels >= int64_t(spill_.size())) {
      spill_.clear();
      spill_pos_ = 0;
    }
    return out;
  }

  // Decodes one more frame into the spill; false at the end of the stream.
  bool fill() {
    const AVFrame* f = dec_->next();
    int64_t got = 0;
    if (!f) {
      // After the last frame, what the resampler still holds follows it.
      const float* p = dec_->conv.drain(&got);
      if (got <= 0 || cur_pos_ < 0) return false;
      keep(p, got);
      return true;
    }
    bool dated = false;
    if (cur_pos_ < 0 && dec_->placing()) {
      // The first frame after a seek through the packet map; when it cannot be placed, the
      // frame is counted to from the start instead.
      cur_pos_ = dec_->mapped_start(f);
      if (cur_pos_ < 0) return dec_->seek(dec_->origin());
    } else if (f->pts != AV_NOPTS_VALUE && (exact_ || cur_pos_ < 0)) {
      // A counted stream places only its first frame (from the start) by timestamp, as a
      // window decode does.
      const double at = samplerate * (double(f->pts) * dec_->time_base() - dec_->origin());
      cur_pos_ = clamp_i64(exact_ ? std::ceil(at - 1e-6) : std::round(at));
      dated = true;
    } else if (cur_pos_ < 0 && (!exact_ || skip_to_ == 0)) {
      cur_pos_ = 0;  // an undated first frame lies at the origin
    } else if (cur_pos_ < 0) {
      // A seek came down somewhere without a timestamp: count from the start from now on.
      exact_ = false;
      return restart(skip_to_);
    }
    const float* p = dec_->conv.convert(f, &got);
    if (dated) cur_pos_ -= dec_->conv.lead;  // the held samples end where the frame starts
    keep(p, got);
    return true;
  }

  // Spills `got` converted frames that start at cur_pos_; those before a pending seek target
  // are dropped.
  void keep(const float* p, int64_t got) {
    const int64_t drop = skip_to_ >= 0 ? std::clamp<int64_t>(skip_to_ - cur_pos_, 0, got) : 0;
    if (got > drop) spill_.insert(spill_.end(), p + drop * channels, p + got * channels);
    cur_pos_ += got;
    if (skip_to_ >= 0 && cur_pos_ >= skip_to_) skip_to_ = -1;
  }

  Input in_;
  std::unique_ptr<StreamDecoder> dec_;  // declared after in_: destroyed before the demuxer
  std::vector<float> spill_;
  int64_t spill_pos_ = 0;
  // Reading starts as a seek to frame 0 that needs no demuxer seek: frames that a decode from
  // the start dates before the origin (a cut stream's pre-roll) are dropped as a window drops
  // them.
  int64_t cur_pos_ = -1;
  int64_t skip_to_ = 0;
  bool exact_ = true;

 public:
  bool undecodable = false;  // opened, but nothing decodes
  std::string refusal;       // opened, but refused with this message
};

}  // namespace

namespace detail {

int mem_read(void* opaque, uint8_t* dst, int n) {
  auto* m = static_cast<MemCursor*>(opaque);
  if (m->pos >= m->size || n <= 0) return AVERROR_EOF;
  const size_t k = std::min(size_t(n), m->size - m->pos);
  std::memcpy(dst, m->data + m->pos, k);
  m->pos += k;
  return int(k);
}

int64_t mem_seek(void* opaque, int64_t offset, int whence) {
  auto* m = static_cast<MemCursor*>(opaque);
  if (whence & AVSEEK_SIZE) return int64_t(m->size);
  whence &= ~AVSEEK_FORCE;
  // Targets computed without signed overflow: anything outside [0, size] is refused.
  const int64_t size = int64_t(m->size);
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = int64_t(m->pos); break;
    case SEEK_END: base = size; break;
    default: return -1;
  }
  if (offset < -base || offset > size - base) return -1;
  m->pos = size_t(base + offset);
  return base + offset;
}

}  // namespace detail

void cap_probe(AVFormatContext* c) {
  c->probesize = 4096;
  c->max_analyze_duration = 0;
}

int resolve_audio_stream(AVFormatContext* c, int n, int* count) {
  int first = -1, chosen = -1, k = 0;
  for (unsigned i = 0; i < c->nb_streams; ++i) {
    if (c->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (first < 0) first = int(i);
    if (k == n) chosen = int(i);
    ++k;
  }
  if (count) *count = k;
  return n < 0 ? first : chosen;
}

DecodedAudio decode_libav(const std::string& path, double offset_s, double duration_s,
                          int threads, int stream) {
  Input in;
  open_path(in, path);
  if (native_flac(in, stream)) return decode_dr_flac(path, offset_s, duration_s);
  const int64_t bytes = in.seekable() && in.fmt.p->pb ? avio_size(in.fmt.p->pb) : 0;
  DecodedAudio a = decode_opened(in, offset_s, duration_s, threads, stream, bytes);
  if (a.channels < 1) fail("no audio decoded from " + path);
  return a;
}

DecodedAudio decode_libav_mem(const uint8_t* buf, size_t size, double offset_s,
                              double duration_s, int threads, int stream) {
  Input in;
  open_mem(in, buf, size);
  if (native_flac(in, stream)) return decode_dr_mem(Format::Flac, buf, size, offset_s, duration_s);
  DecodedAudio a = decode_opened(in, offset_s, duration_s, threads, stream, int64_t(size));
  if (a.channels < 1) fail("no audio decoded from memory buffer");
  return a;
}

AudioInfo info_libav(const std::string& path, int stream) {
  Input in;
  open_path(in, path);
  if (native_flac(in, stream)) return info_dr_flac(path);
  return info_opened(in, stream, path);
}

AudioInfo info_libav(std::unique_ptr<PipeSource> src, int stream) {
  Input in;
  const std::string path = src ? src->path() : std::string();
  open_pipe(in, std::move(src), path);
  return info_opened(in, stream, path);
}

AudioInfo info_libav_mem(const uint8_t* buf, size_t size, int stream) {
  Input in;
  open_mem(in, buf, size);
  if (native_flac(in, stream)) {
    const AudioInfo info = info_dr_mem(Format::Flac, buf, size);
    if (info.channels < 1) fail("no audio decoded from memory buffer");
    return info;
  }
  return info_opened(in, stream, "memory buffer");
}

std::unique_ptr<NativeReader> make_libav_reader(const std::string& path, int stream,
                                                bool* undecodable, std::string* refusal) {
  auto r = std::make_unique<LibavReader>(path, stream);
  if (r->flac_behind_junk(stream)) {
    auto n = make_dr_reader(Format::Flac, path);
    if (undecodable) *undecodable = !n;
    return n;
  }
  if (undecodable) *undecodable = r->undecodable;
  if (refusal) *refusal = r->refusal;
  if (r->channels < 1) return nullptr;
  return r;
}

}  // namespace tavrin::audio
