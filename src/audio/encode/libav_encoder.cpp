// The FFmpeg writer: interleaved float32 frames cut into encoder frames, converted to the
// encoder's sample format, encoded with the muxer's default audio encoder and muxed into a
// file or a growing memory buffer. It never resamples: an unsupported rate is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "audio/av_common.h"
#include "audio/av_path.h"
#include "audio/encode/encoder_choice.h"
#include "audio/encode/muxer_fixups.h"
#include "audio/encode/sample_guard.h"
#include "audio/encode/writer.h"
#include "audio/error.h"
#include "core/fs.h"

namespace tavrin::audio {

namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("libav-write", msg); }

// Encoders that take any frame size get frames of this many samples.
constexpr int kAnyFrameBlock = 4096;
// FFmpeg's lambda scale: quality q is q * FF_QP2LAMBDA (118); MP3 VBR quality 4.
constexpr int kMp3Vbr = 4 * 118;
constexpr int kMp3Compression = 5;
// Float input to lossy encoders is clipped here, 48 dB above full scale: far beyond anything
// they reproduce, and below where LAME fails its own assertions (about 6e4) and aborts.
constexpr float kLossyLimit = 256.0f;

// Bytes the AVIOContext of an in-memory output gathers before handing them to the sink.
constexpr int kIoBuf = 64 * 1024;

// The write callback's buffer became const in libavformat 61.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using IoWriteBuf = const uint8_t*;
#else
using IoWriteBuf = uint8_t*;
#endif

int sink_write(void* opaque, IoWriteBuf buf, int n) {
  return detail::mem_sink_write(opaque, buf, n);
}

// A file output: a descriptor of our own (open_output) written from `start` on; the muxer's
// positions count from there, so a header it goes back to patch is the output's own.
struct FdSink {
  int fd = -1;
  int64_t start = 0;
};

int fd_sink_write(void* opaque, IoWriteBuf buf, int n) {
  const auto* s = static_cast<const FdSink*>(opaque);
  for (int done = 0; done < n;) {
    const ssize_t k = ::write(s->fd, buf + done, size_t(n - done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return k < 0 ? AVERROR(errno) : AVERROR(EIO);
    done += int(k);
  }
  return n;
}

int64_t fd_sink_seek(void* opaque, int64_t offset, int whence) {
  const auto* s = static_cast<const FdSink*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(s->fd, &st) != 0) return AVERROR(errno);
    return S_ISREG(st.st_mode) ? std::max<int64_t>(int64_t(st.st_size) - s->start, 0) : 0;
  }
  whence &= ~AVSEEK_FORCE;
  if (whence == SEEK_SET) offset += s->start;
  else if (whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
  const off_t at = ::lseek(s->fd, off_t(offset), whence);
  return at < 0 ? AVERROR(errno) : int64_t(at) - s->start;
}

// In memory every file the muxer would open besides its output is refused: nothing may land
// in the caller's working directory. The refusal is remembered so it can be named.
int refuse_io_open(AVFormatContext* s, AVIOContext** /*pb*/, const char* /*url*/, int /*flags*/,
                   AVDictionary** /*options*/) {
  *static_cast<bool*>(s->opaque) = true;
  return AVERROR(EPERM);
}

// An output context. The muxer writes through an AVIOContext of our own: in memory over
// `sink`, so that muxers that seek back to patch a header (AIFF, CAF, ASF, AVI, ...) get
// exactly the file they would write to disk; to a file over `file`. Muxers that open their
// own output have none.
struct Fmt {
  AVFormatContext* p = nullptr;
  bool mem = false;
  bool io_refused = false;  // the muxer tried to open a file of its own (memory only)
  detail::MemSink sink;
  FdSink file;
  Fmt() = default;
  Fmt(const Fmt&) = delete;
  Fmt& operator=(const Fmt&) = delete;
  ~Fmt() {
    if (!p) return;
    close_io();
    avformat_free_context(p);
  }

  bool open_mem() {
    if (!open_io(&sink, sink_write, detail::mem_sink_seek)) return false;
    p->opaque = &io_refused;
    p->io_open = refuse_io_open;
    return true;
  }

  // Takes the descriptor (closed with the context); false when the I/O cannot be made.
  bool open_file(int fd, int64_t start) {
    file = {fd, start};
    if (!open_io(&file, fd_sink_write, fd_sink_seek)) return false;
    // A descriptor that cannot seek (a pipe) takes a stream: nothing is gone back over.
    if (::lseek(fd, 0, SEEK_CUR) < 0) p->pb->seekable = 0;
    return true;
  }

  // Frees the I/O, dropping what it still buffers, and closes the file; false when closing
  // the file reports an error.
  bool close_io() {
    if (p->pb && (p->flags & AVFMT_FLAG_CUSTOM_IO)) {
      av_freep(&p->pb->buffer);
      avio_context_free(&p->pb);
    }
    if (file.fd < 0) return true;
    const bool ok = ::close(file.fd) == 0;
    file.fd = -1;
    return ok;
  }

 private:
  template <class Write>
  bool open_io(void* opaque, Write write, int64_t (*seek)(void*, int64_t, int)) {
    auto* buf = static_cast<uint8_t*>(av_malloc(kIoBuf));
    AVIOContext* io =
        buf ? avio_alloc_context(buf, kIoBuf, 1, opaque, nullptr, write, seek) : nullptr;
    if (!io) {
      av_free(buf);
      return false;
    }
    p->pb = io;
    p->flags |= AVFMT_FLAG_CUSTOM_IO;
    return true;
  }
};

// The layout a channel count is declared with: the Vorbis and Opus layouts up to 8 channels,
// which name no LFE below 6 (an encoder low-passes a channel declared LFE), else FFmpeg's
// default for the count. An encoder with a list of layouts gets that layout when listed, else
// the first listed one of the count (none: the open refuses the count).
void declare_layout(const AVCodec* c, int channels, AVChannelLayout* out) {
  static const AVChannelLayout kNamed[8] = {
      AV_CHANNEL_LAYOUT_MONO,         AV_CHANNEL_LAYOUT_STEREO,
      AV_CHANNEL_LAYOUT_SURROUND,     AV_CHANNEL_LAYOUT_QUAD,
      AV_CHANNEL_LAYOUT_5POINT0_BACK, AV_CHANNEL_LAYOUT_5POINT1_BACK,
      AV_CHANNEL_LAYOUT_6POINT1,      AV_CHANNEL_LAYOUT_7POINT1};
  av_channel_layout_uninit(out);
  const AVChannelLayout* want = channels <= 8 ? &kNamed[channels - 1] : nullptr;
  const AVChannelLayout* first = nullptr;
  if (const AVChannelLayout* list = supported_layouts(c)) {
    for (; list->nb_channels > 0; ++list) {
      if (list->nb_channels != channels) continue;
      if (want && av_channel_layout_compare(list, want) == 0) break;
      if (!first) first = list;
    }
    if (list->nb_channels == 0 && first) want = first;
  }
  if (!want || av_channel_layout_copy(out, want) < 0) av_channel_layout_default(out, channels);
}

// Encoders with a choice of channel mappings (libopus) are told the one that keeps the
// channels in their declared places: the surround mapping up to 8 channels (the encoder's own
// default reorders 5 and 7 channels wrongly), independent channels above.
void set_channel_mapping(const AVCodec* c, AVCodecContext* cc, int channels) {
  constexpr const char* kOpt = "mapping_family";
  // Looked up in the encoder's class: its private data holds a class only when it has one.
  const AVClass* cls = c->priv_class;
  if (channels <= 2 || !cls || !cc->priv_data ||
      !av_opt_find(&cls, kOpt, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
    return;
  if (av_opt_set_int(cc->priv_data, kOpt, channels <= 8 ? 1 : 255, 0) < 0)
    fail("cannot set " + std::string(kOpt));
}

// The muxer of a file output: the one its name's extension names; a name without an extension
// (/dev/stdout, /dev/fd/3, a FIFO) takes the one `muxer` names. Null when there is none.
const AVOutputFormat* file_muxer(const std::string& path, const std::string& muxer) {
  if (const AVOutputFormat* f = av_guess_format(nullptr, path.c_str(), nullptr)) return f;
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const bool extension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
  return extension || muxer.empty() ? nullptr : av_guess_format(muxer.c_str(), nullptr, nullptr);
}

void check_rate_supported(const AVCodec* c, int samplerate) {
  int n = 0;
  const int* rates = supported_rates(c, &n);
  if (!rates) return;
  std::string list;
  for (int i = 0; i < n; ++i) {
    if (rates[i] == samplerate) return;
    list += (i ? ", " : "") + std::to_string(rates[i]);
  }
  const int suggest = n > 0 ? rates[0] : 48000;
  fail(std::string(c->name) + " does not support " + std::to_string(samplerate) +
       " Hz (supported: " + list + "); resample first, e.g. tavrin.audio.resample(y, " +
       std::to_string(samplerate) + ", " + std::to_string(suggest) + ")");
}

// How samples are prepared for the encoder: on its integer code grid (so the converter's
// rounding hits the code a reader scales back to the same float, and values past full scale
// clip to the end codes instead of wrapping), or, for lossy encoders taking floats, clipped.
SampleShaper shaper_for(const AVCodec* enc, AVSampleFormat fmt, int raw_bits) {
  const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
  if (packed == AV_SAMPLE_FMT_FLT || packed == AV_SAMPLE_FMT_DBL) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(enc->id);
    const bool lossy = !d || (d->props & AV_CODEC_PROP_LOSSY);
    return SampleShaper(0, lossy ? kLossyLimit : 0.0f);
  }
  // Stored bits: fewer than the sample format's for 24-bit PCM and 24-bit FLAC or ALAC.
  int bits = av_get_bytes_per_sample(fmt) * 8;
  if (const int b = av_get_bits_per_sample(enc->id); b > 0 && b < bits) bits = b;
  if (raw_bits > 0 && raw_bits < bits) bits = raw_bits;
  return SampleShaper(bits, 0.0f);
}

class LibavWriter final : public NativeWriter {
 public:
  LibavWriter(const std::string& target, bool mem, int channels, int samplerate,
              int64_t bitrate, int compression_level, const std::string& subtype,
              const std::string& open_as, const std::string& muxer)
      : ch_(channels) {
    oc_.mem = mem;
    frame_.p = av_frame_alloc();
    pkt_.p = av_packet_alloc();
    if (!frame_.p || !pkt_.p) throw std::bad_alloc();
    if (channels < 1 || samplerate < 1) fail("bad parameters");
    if (const std::string why = too_many_channels(channels); !why.empty()) fail(why);
    const AVOutputFormat* of = mem ? nullptr : file_muxer(target, muxer);
    const int r =
        mem ? avformat_alloc_output_context2(&oc_.p, nullptr, target.c_str(), nullptr)
            : of ? avformat_alloc_output_context2(&oc_.p, of, nullptr, target.c_str()) : -1;
    if (r < 0 || !oc_.p) fail("cannot infer output format from '" + target + "'");
    // Muxers that do their own output (segments and playlists, other muxers, the network)
    // would write around the memory buffer, into the working directory or elsewhere.
    if (mem && (oc_.p->oformat->flags & AVFMT_NOFILE)) refuse_in_memory();
    const EncoderChoice choice = choose_encoder(oc_.p->oformat, subtype);
    const AVCodec* enc = choice.codec;
    check_rate_supported(enc, samplerate);
    st_ = avformat_new_stream(oc_.p, nullptr);
    if (!st_) fail("cannot create stream");
    cc_.p = avcodec_alloc_context3(enc);
    if (!cc_.p) fail("alloc codec ctx");

    const AVSampleFormat enc_fmt = choice.fmt;
    cc_.p->sample_rate = samplerate;
    cc_.p->sample_fmt = enc_fmt;
    declare_layout(enc, channels, &cc_.p->ch_layout);
    set_channel_mapping(enc, cc_.p, channels);
    cc_.p->time_base = AVRational{1, samplerate};
    if (bitrate > 0) {
      cc_.p->bit_rate = bitrate;
    } else if (enc->id == AV_CODEC_ID_MP3) {
      cc_.p->flags |= AV_CODEC_FLAG_QSCALE;
      cc_.p->global_quality = kMp3Vbr;
    }
    if (choice.bits > 0) cc_.p->bits_per_raw_sample = choice.bits;
    if (compression_level >= 0) cc_.p->compression_level = compression_level;
    else if (enc->id == AV_CODEC_ID_MP3) cc_.p->compression_level = kMp3Compression;
    if (oc_.p->oformat->flags & AVFMT_GLOBALHEADER) cc_.p->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(cc_.p, enc, nullptr) < 0) fail("cannot open encoder");
    check_encoder_bits(choice, cc_.p, subtype);
    if (avcodec_parameters_from_context(st_->codecpar, cc_.p) < 0) fail("params from ctx");
    st_->time_base = AVRational{1, samplerate};
    shaper_ = shaper_for(enc, enc_fmt, cc_.p->bits_per_raw_sample);

    // The caller's channels are in the declared layout's order already: a format change only.
    AVChannelLayout unnamed = unnamed_layout(channels);
    if (swr_alloc_set_opts2(&swr_.p, &unnamed, enc_fmt, samplerate, &unnamed, AV_SAMPLE_FMT_FLT,
                            samplerate, 0, nullptr) < 0 ||
        swr_init(swr_.p) < 0)
      fail("resampler init");

    if (mem) {
      if (!oc_.open_mem()) fail("cannot open memory buffer");
    } else {
      open_file_output(target, open_as.empty() ? target : open_as);
    }
    list_every_segment(oc_.p);
    if (avformat_write_header(oc_.p, nullptr) < 0) fail_mux("cannot write header");
    w64_.after_header(oc_.p);

    block_ = cc_.p->frame_size > 0 ? cc_.p->frame_size : kAnyFrameBlock;
    frame_.p->sample_rate = samplerate;
    frame_.p->format = enc_fmt;
    if (av_channel_layout_copy(&frame_.p->ch_layout, &cc_.p->ch_layout) < 0)
      fail("alloc frame buffer");
    frame_.p->nb_samples = block_;
    if (av_frame_get_buffer(frame_.p, 0) < 0) fail("alloc frame buffer");
  }

  ~LibavWriter() override {
    try {
      finish();
    } catch (...) {
    }
  }

  void write(const float* in, int64_t frames) override {
    if (finished_) fail("write after close");
    if (frames < 1) return;
    const size_t bs = size_t(ch_) * size_t(block_);
    // Whole blocks straight from the caller once what is pending has been topped up.
    size_t pos = 0;
    const size_t n = size_t(frames) * size_t(ch_);
    require_finite("libav-write", in, n);
    if (!fifo_.empty()) {
      const size_t take = std::min(n, bs - fifo_.size());
      fifo_.insert(fifo_.end(), in, in + take);
      pos = take;
      if (fifo_.size() < bs) return;
      encode_block(fifo_.data(), block_);
      fifo_.clear();
    }
    for (; pos + bs <= n; pos += bs) encode_block(in + pos, block_);
    fifo_.assign(in + pos, in + n);
  }

  void finish() override {
    if (finished_) return;
    finished_ = true;
    const int rem = int(fifo_.size() / size_t(ch_));
    if (rem > 0) encode_block(fifo_.data(), rem);
    fifo_.clear();
    send(nullptr);
    if (av_write_trailer(oc_.p) < 0) fail_mux("cannot write trailer");
    const int64_t cut = w64_.after_trailer(oc_.p);
    if (oc_.mem && oc_.p->pb) {
      avio_flush(oc_.p->pb);
      if (oc_.p->pb->error < 0) fail("cannot write trailer");
      oc_.close_io();
      bytes_ = std::move(oc_.sink.data);
      if (cut >= 0 && size_t(cut) < bytes_.size()) bytes_.resize(size_t(cut));
    } else if (oc_.file.fd >= 0) {
      // Closed here, so that nothing buffered lands after a cut.
      avio_flush(oc_.p->pb);
      bool ok = oc_.p->pb->error >= 0;
      if (cut >= 0) ok = ::ftruncate(oc_.file.fd, off_t(oc_.file.start + cut)) == 0 && ok;
      if (!oc_.close_io() || !ok) fail("cannot write trailer");
    }
  }

  Bytes take_bytes() override {
    Bytes out;
    out.swap(bytes_);
    return out;
  }

 private:
  [[noreturn]] void refuse_in_memory() {
    fail("muxer '" + std::string(oc_.p->oformat->name) +
         "' opens its own output and cannot write to memory");
  }

  // The file `path` (the output named `target`), as a file whatever its name looks like and
  // from where open_output says it starts; a muxer that opens its own outputs may open files
  // only.
  void open_file_output(const std::string& target, const std::string& path) {
    oc_.p->protocol_whitelist = av_strdup(kFilesOnly);
    if (!oc_.p->protocol_whitelist) throw std::bad_alloc();
    // The muxer opens its output itself, by the context's name, and names the files it adds
    // after it: the target, never a replacement's name.
    if (oc_.p->oformat->flags & AVFMT_NOFILE) return;
    int64_t start = 0;
    const int fd = open_output(path, &start);
    if (fd < 0 || !oc_.open_file(fd, start)) fail("cannot open " + target + " for writing");
  }

  // A muxer step failed; in memory, because the muxer wanted a file of its own, say so.
  [[noreturn]] void fail_mux(const char* msg) {
    if (oc_.io_refused) refuse_in_memory();
    fail(msg);
  }

  void encode_block(const float* interleaved, int n) {
    if (av_frame_make_writable(frame_.p) < 0) fail("frame not writable");
    frame_.p->nb_samples = n;
    const uint8_t* src =
        reinterpret_cast<const uint8_t*>(shaper_.apply(interleaved, size_t(n) * size_t(ch_)));
    // Planar frames of more than 8 channels keep the pointers past the eighth only here.
    const int got = swr_convert(swr_.p, frame_.p->extended_data, n, &src, n);
    if (got < 0) fail("sample conversion failed");
    frame_.p->nb_samples = got;
    frame_.p->pts = pts_;
    pts_ += got;
    send(frame_.p);
  }

  void send(AVFrame* f) {
    if (avcodec_send_frame(cc_.p, f) < 0) fail("encode: send failed");
    for (;;) {
      const int r = avcodec_receive_packet(cc_.p, pkt_.p);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) fail("encode: receive failed");
      av_packet_rescale_ts(pkt_.p, cc_.p->time_base, st_->time_base);
      pkt_.p->stream_index = st_->index;
      w64_.add(pkt_.p->size);
      const int w = av_interleaved_write_frame(oc_.p, pkt_.p);
      av_packet_unref(pkt_.p);
      if (w < 0) fail_mux("mux: write failed");
    }
  }

  Fmt oc_;      // declared first: released last, after the encoder and converter
  Codec cc_;
  Swr swr_;
  Frm frame_;
  Pkt pkt_;
  AVStream* st_ = nullptr;
  int ch_ = 0;
  Bytes bytes_;
  int block_ = 0;
  int64_t pts_ = 0;
  std::vector<float> fifo_;  // fewer than one block of samples between calls
  SampleShaper shaper_;
  W64Sizes w64_;
  bool finished_ = false;
};

}  // namespace

namespace detail {

int mem_sink_write(void* opaque, const uint8_t* src, int n) {
  auto* s = static_cast<MemSink*>(opaque);
  if (n <= 0) return 0;
  // Called from FFmpeg's C code: nothing may be thrown through it.
  try {
    if (s->pos > s->data.size()) s->data.resize(s->pos, 0);  // a gap left by a seek reads as zeros
    const size_t end = s->pos + size_t(n);
    if (end > s->data.size()) s->data.resize(end);
    std::memcpy(s->data.data() + s->pos, src, size_t(n));
    s->pos = end;
    return n;
  } catch (...) {
    return AVERROR(ENOMEM);
  }
}

int64_t mem_sink_seek(void* opaque, int64_t offset, int whence) {
  auto* s = static_cast<MemSink*>(opaque);
  const int64_t size = int64_t(s->data.size());
  if (whence & AVSEEK_SIZE) return size;
  whence &= ~AVSEEK_FORCE;
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = int64_t(s->pos); break;
    case SEEK_END: base = size; break;
    default: return AVERROR(EINVAL);
  }
  // Past the end is allowed (a later write fills the gap); before the start, or so far that
  // a write's end could overflow, is not.
  constexpr int64_t kMaxPos =
      std::numeric_limits<int64_t>::max() - std::numeric_limits<int>::max();
  if (offset < -base || offset > kMaxPos - base) return AVERROR(EINVAL);
  s->pos = size_t(base + offset);
  return base + offset;
}

}  // namespace detail

std::unique_ptr<NativeWriter> make_libav_writer(const std::string& path, int channels,
                                                int samplerate, int64_t bitrate,
                                                int compression_level,
                                                const std::string& subtype,
                                                const std::string& open_as,
                                                const std::string& muxer) {
  return std::make_unique<LibavWriter>(path, false, channels, samplerate, bitrate,
                                       compression_level, subtype, open_as, muxer);
}

bool libav_opens_own_files(const std::string& path, const std::string& muxer) {
  const AVOutputFormat* f = file_muxer(path, muxer);
  return f && (f->flags & AVFMT_NOFILE);
}

std::unique_ptr<NativeWriter> make_libav_writer_mem(const std::string& format, int channels,
                                                    int samplerate, int64_t bitrate,
                                                    int compression_level,
                                                    const std::string& subtype) {
  return std::make_unique<LibavWriter>(format, true, channels, samplerate, bitrate,
                                       compression_level, subtype, std::string(), std::string());
}

}  // namespace tavrin::audio
