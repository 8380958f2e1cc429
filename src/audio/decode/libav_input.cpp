#include "audio/decode/libav_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "audio/av_path.h"
#include "audio/decode/mp3_mem.h"
#include "audio/decode/ogg_pages.h"
#include "audio/decode/wav_in.h"
#include "audio/probe.h"
#include "core/fs.h"

namespace tavrin::audio {

namespace libav {

namespace {

constexpr int kIoBuf = 65536;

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

int pipe_read(void* opaque, uint8_t* dst, int n) {
  const int64_t k = static_cast<PipeSource*>(opaque)->read(dst, n > 0 ? size_t(n) : 0);
  if (k == 0) return AVERROR_EOF;
  return k < 0 ? AVERROR(EIO) : int(k);
}

// A pipe's size reads as 0, as FFmpeg's own file I/O reports a FIFO's, not as unknown: with
// an unknown size the MP3 demuxer keeps the encoder padding that the LAME tag says to trim.
int64_t pipe_seek(void*, int64_t, int whence) { return (whence & AVSEEK_SIZE) ? 0 : -1; }

// FFmpeg takes a file of a FLAC stream behind junk as FLAC by its name alone, reading it
// then without its header (no length, no stream information in the first bytes), and one of
// an Ogg stream behind junk as Ogg by its name alone (and not at all in memory or from a
// pipe). So the stream starts where it begins (flac_junk, ogg_junk), by path, in memory and
// from a pipe alike.
struct Junk {
  size_t skip = 0;             // bytes before the stream
  const char* as = nullptr;    // its demuxer
};

// The stream that begins first behind junk in h.
Junk junk_in(const uint8_t* h, size_t n) {
  const size_t flac = flac_junk(h, n), ogg = ogg_junk(h, n);
  if (flac > 0 && (ogg == 0 || flac < ogg)) return {flac, "flac"};
  if (ogg > 0) return {ogg, "ogg"};
  return {};
}

// junk_in of a file's first bytes; none when it cannot be read. A file that FFmpeg opened
// (`opened`) and that starts with its stream (the common case) costs a read of 4 bytes; one
// that it did not open is looked through as a buffer that does not open is, whatever it
// starts with (a marker or a page's capture pattern may be junk before the stream).
Junk junk_of(const std::string& path, bool opened) {
  std::FILE* fp = tavrin::fopen_utf8(path, "rb");
  if (!fp) return {};
  std::vector<uint8_t> head(4);
  head.resize(std::fread(head.data(), 1, head.size(), fp));
  const bool plain = opened && head.size() == 4 &&
                     (std::memcmp(head.data(), "fLaC", 4) == 0 ||
                      std::memcmp(head.data(), "OggS", 4) == 0);
  if (!plain && head.size() == 4) {
    head.resize(kFlacJunkScan);
    head.resize(4 + std::fread(head.data() + 4, 1, head.size() - 4, fp));
  }
  std::fclose(fp);
  return plain ? Junk{} : junk_in(head.data(), head.size());
}

// A stream found behind junk is opened from where it begins as the format found there (its
// marker and stream information, or a page that begins a stream, were checked), by path, in
// memory and from a pipe alike: named by its content, as a probe names it, not a format taken
// from the file name (see nothing_readable).
void opened_behind_junk(Input& in, const Junk& junk) {
  in.behind_junk = av_find_input_format(junk.as);
  in.fmt.p->probe_score = AVPROBE_SCORE_MAX;
  if (!in.pipe && demuxed_as(in.fmt.p, "flac")) in.flac_skip = junk.skip;
}

// Whether the file starts with an Ogg page header ("OggS", version 0, flags FFmpeg knows),
// which FFmpeg's probe names Ogg at its top score whatever follows.
bool starts_ogg(const std::string& path) {
  std::FILE* fp = tavrin::fopen_utf8(path, "rb");
  if (!fp) return false;
  uint8_t h[6] = {};
  const bool ogg = std::fread(h, 1, sizeof h, fp) == sizeof h && std::memcmp(h, "OggS", 5) == 0 &&
                   h[5] <= 7;
  std::fclose(fp);
  return ogg;
}

// How many bytes of an input FFmpeg is shown, from its first bytes (up to kWavHeadBytes) and
// its length: a WAV up to where wav_span ends it, as every reader of a WAV is (FFmpeg's WAV
// demuxers look past the data chunk for more: a copy of the file, junk or the samples that a
// short chunk leaves out would be read as audio, a seek could land there, and a Wave64's junk
// after its data fails the open by path where a pipe stops at the data); all of anything
// else. Refuses (see Input::refused) what no decoder reads.
int64_t shown_bytes(Input& in, const uint8_t* head, size_t head_size, int64_t bytes,
                    const std::string& name) {
  if (head_size < 4 || sniff_buf(head, std::min<size_t>(head_size, 16)) != Format::Wav)
    return bytes;
  const int64_t span = wav_span(head, head_size, bytes);
  in.refused = span < 0;
  if (in.refused) fail("cannot open " + name);
  return span;
}

}  // namespace

bool CustomIO::open(Fmt& fmt, void* opaque, int (*read)(void*, uint8_t*, int),
                    int64_t (*seek)(void*, int64_t, int), bool seekable,
                    const AVInputFormat* as, int64_t at) {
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
  if (seekable && at > 0 && avio_seek(avio, at, SEEK_SET) != at) return false;
  fmt.p->flags |= AVFMT_FLAG_CUSTOM_IO;
  fmt.p->pb = avio;
  // On failure avformat_open_input frees the context and nulls fmt.p; the I/O stays ours.
  return avformat_open_input(&fmt.p, nullptr, as, nullptr) == 0;
}

bool demuxed_as(const AVFormatContext* c, const char* name) {
  return c->iformat && std::strcmp(c->iformat->name, name) == 0;
}

void open_pipe(Input& in, std::unique_ptr<PipeSource> src, const std::string& path) {
  in.pipe = std::move(src);
  if (!in.pipe || !in.pipe->ok()) fail("cannot open " + path);
  if (in.pipe->format() == Format::Wav) {
    // Ended where a file or a buffer of its bytes is (see shown_bytes; its length is not
    // known).
    in.pipe->read_ahead(kWavHeadBytes);
    in.pipe->end_at(shown_bytes(in, in.pipe->kept(), in.pipe->kept_size(), INT64_MAX, path));
  }
  if (!in.io.open(in.fmt, in.pipe.get(), pipe_read, pipe_seek, false)) {
    // The probe's bytes are still kept: a stream behind junk starts again where it begins.
    const Junk junk = in.fmt.p ? Junk{} : junk_in(in.pipe->kept(), in.pipe->kept_size());
    in.io.reset();
    if (junk.skip == 0 || !in.pipe->rewind(junk.skip) ||
        !in.io.open(in.fmt, in.pipe.get(), pipe_read, pipe_seek, false,
                    av_find_input_format(junk.as)))
      fail("cannot open " + path);
    opened_behind_junk(in, junk);
  }
  // (Before the first bytes are let go: the tag is read from them.)
  if (demuxed_as(in.fmt.p, "mp3"))
    in.mp3_longest = mp3_tag_longest(in.pipe->kept(), in.pipe->kept_size());
  in.pipe->settle();
}

namespace {

// A file through the file protocol only, as `as` (null: probed), `skip` bytes in.
bool open_file(Fmt& fmt, const std::string& path, const AVInputFormat* as, int64_t skip) {
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", kFilesOnly, 0);
  if (skip > 0) av_dict_set_int(&opts, "skip_initial_bytes", skip, 0);
  const int r = avformat_open_input(&fmt.p, file_url(path).c_str(), as, &opts);
  av_dict_free(&opts);
  return r >= 0;
}

// FFmpeg's file I/O hands a seek past the end to the file system, which may refuse it (ext4
// past 16 TiB: a chunk that claims exabytes), and the demuxer then fails where it reads a
// buffer to its end. A file that does not open so is read through its mapping, as a buffer.
// A stream behind junk is read so too, from where it begins, as the format found there: the
// demuxer and every scan of its pages then see the bytes a buffer holding the file sees.
bool open_mapped(Input& in, const std::string& path, size_t skip = 0,
                 const AVInputFormat* as = nullptr) {
  if (in.fmt.p) avformat_close_input(&in.fmt.p);
  in.map = std::make_unique<FileMap>();
  if (!in.map->map(path) || skip >= in.map->size) return false;
  in.mem = detail::MemCursor{in.map->data + skip, in.map->size - skip, 0};
  if (in.io.open(in.fmt, &in.mem, detail::mem_read, detail::mem_seek, true, as)) return true;
  in.io.reset();
  return false;
}

// FFmpeg opened over the first `span` bytes at data, as a buffer.
void open_span(Input& in, const uint8_t* data, int64_t span, const std::string& name) {
  in.mem = detail::MemCursor{data, size_t(span), 0};
  if (!in.io.open(in.fmt, &in.mem, detail::mem_read, detail::mem_seek, true))
    fail("cannot open " + name);
}

// A WAV file that FFmpeg is shown only in part: opened through its mapping, as a buffer of
// that part. False for any other file (nothing opened).
bool open_cut(Input& in, const std::string& path) {
  std::FILE* fp = tavrin::fopen_utf8(path, "rb");
  if (!fp) return false;
  std::vector<uint8_t> head(4);
  head.resize(std::fread(head.data(), 1, head.size(), fp));
  struct stat st {};
  const bool regular = fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && head.size() == 4 && sniff_buf(head.data(), 4) == Format::Wav) {
    head.resize(kWavHeadBytes);
    head.resize(4 + std::fread(head.data() + 4, 1, head.size() - 4, fp));
  }
  std::fclose(fp);
  if (!regular || head.size() <= 4) return false;
  const int64_t span = shown_bytes(in, head.data(), head.size(), int64_t(st.st_size), path);
  if (span >= int64_t(st.st_size)) return false;
  in.map = std::make_unique<FileMap>();
  if (!in.map->map(path) || int64_t(in.map->size) != int64_t(st.st_size))
    fail("cannot open " + path);
  open_span(in, in.map->data, span, path);
  return true;
}

}  // namespace

void open_path(Input& in, const std::string& path) {
  if (is_pipe_path(path)) return open_pipe(in, std::make_unique<PipeSource>(path), path);
  auto open_file = [&](const AVInputFormat* as, size_t skip) {
    return libav::open_file(in.fmt, path, as, int64_t(skip));
  };
  in.path = path;
  if (open_cut(in, path)) return;
  // An Ogg file is opened as one without probing every format over its first bytes (the
  // better part of opening it); named by its content, as the probe names it.
  if (starts_ogg(path) && open_file(av_find_input_format("ogg"), 0)) {
    in.fmt.p->probe_score = AVPROBE_SCORE_MAX;
    return;
  }
  const bool opened = open_file(nullptr, 0);
  // Taken as FLAC or Ogg (by its name) or not at all: the stream may lie behind junk.
  if (opened && !demuxed_as(in.fmt.p, "flac") && !demuxed_as(in.fmt.p, "ogg")) return;
  const Junk junk = junk_of(path, opened);
  if (junk.skip == 0) {
    if (!opened && !open_mapped(in, path)) fail("cannot open " + path);
    return;
  }
  const AVInputFormat* as = av_find_input_format(junk.as);
  if (!open_mapped(in, path, junk.skip, as)) {
    in.map.reset();
    if (!open_file(as, junk.skip)) fail("cannot open " + path);
  }
  opened_behind_junk(in, junk);
}

void open_mem(Input& in, const uint8_t* buf, size_t size) {
  if (!buf || size == 0) fail("cannot open memory buffer");
  const int64_t span = shown_bytes(in, buf, std::min(size, kWavHeadBytes), int64_t(size),
                                   "memory buffer");
  if (span < int64_t(size)) return open_span(in, buf, span, "memory buffer");
  in.mem = detail::MemCursor{buf, size, 0};
  // As a file is opened (see open_path): taken as FLAC or Ogg, or not at all, the stream may
  // lie behind junk, unless the buffer starts with it.
  const bool opened = in.io.open(in.fmt, &in.mem, detail::mem_read, detail::mem_seek, true);
  if (opened && !demuxed_as(in.fmt.p, "flac") && !demuxed_as(in.fmt.p, "ogg")) return;
  const bool plain = opened && size >= 4 && (std::memcmp(buf, "fLaC", 4) == 0 ||
                                             std::memcmp(buf, "OggS", 4) == 0);
  const Junk junk = plain ? Junk{} : junk_in(buf, size);
  if (junk.skip == 0 && opened) return;
  if (junk.skip == 0 || (!opened && in.fmt.p)) fail("cannot open memory buffer");
  if (in.fmt.p) avformat_close_input(&in.fmt.p);
  in.io.reset();
  in.mem = detail::MemCursor{buf + junk.skip, size - junk.skip, 0};
  if (!in.io.open(in.fmt, &in.mem, detail::mem_read, detail::mem_seek, true,
                  av_find_input_format(junk.as)))
    fail("cannot open memory buffer");
  opened_behind_junk(in, junk);
}

bool Input::reopen(int idx, AVCodecID codec) {
  if (pipe || !fmt.p || idx < 0 || unsigned(idx) >= fmt.p->nb_streams) return false;
  Fmt fresh;
  if (io.avio) {
    // The same I/O, from the first byte it serves (past junk, where the first open skipped it).
    if (avio_seek(io.avio, 0, SEEK_SET) < 0) return false;
    fresh.p = avformat_alloc_context();
    if (!fresh.p) return false;
    fresh.p->flags |= AVFMT_FLAG_CUSTOM_IO;
    fresh.p->pb = io.avio;
    if (avformat_open_input(&fresh.p, nullptr, behind_junk, nullptr) != 0) return false;
    if (behind_junk) fresh.p->probe_score = AVPROBE_SCORE_MAX;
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
  if (!read_stream_info(fresh.p) || unsigned(idx) >= fresh.p->nb_streams ||
      fresh.p->streams[idx]->codecpar->codec_id != codec)
    return false;
  std::swap(fmt.p, fresh.p);
  return true;
}

int Input::open_link(int64_t at, int stream) {
  if (!fmt.p || !fmt.p->pb || at < 0) return -1;
  // (Declared before the demuxer that uses it: the old demuxer, swapped in, is closed first.)
  CustomIO next;
  Fmt fresh;
  // (Not probed: FFmpeg probes custom I/O only from its first byte.)
  const AVInputFormat* ogg = av_find_input_format("ogg");
  if (pipe) {
    // The demuxer's I/O has been handed all bytes up to its `pos`.
    const int64_t again = fmt.p->pb->pos - at;
    if (again < 0 || !pipe->back(size_t(again)) ||
        !next.open(fresh, pipe.get(), pipe_read, pipe_seek, false, ogg))
      return -1;
  } else if (io.avio) {
    mem.pos = 0;  // where a new I/O believes it starts
    if (!next.open(fresh, &mem, detail::mem_read, detail::mem_seek, true, ogg, at)) return -1;
  } else if (path.empty() || !open_file(fresh, path, ogg, at)) {
    return -1;
  }
  fresh.p->probe_score = AVPROBE_SCORE_MAX;  // a page that begins a stream was found there
  if (!read_stream_info(fresh.p)) return -1;
  const int idx = resolve_audio_stream(fresh.p, stream, nullptr);
  if (idx < 0 || !avcodec_find_decoder(fresh.p->streams[idx]->codecpar->codec_id)) return -1;
  std::swap(fmt.p, fresh.p);
  if (next.avio) std::swap(io.avio, next.avio);
  return idx;
}

int find_stream(Fmt& fmt, int stream, int* count, bool probe) {
  if (probe) {
    if (!read_stream_info(fmt.p)) fail("no stream info");
  }
  const int idx = resolve_audio_stream(fmt.p, stream, count);
  if (idx < 0) fail("no audio stream " + std::to_string(stream));
  return idx;
}

}  // namespace libav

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
  // Targets computed without signed overflow: anything before the start is refused. A seek
  // past the end succeeds and reads then find the end, as a file's does: demuxers skip a
  // chunk that claims more bytes than are left, and would otherwise take the refusal for an
  // input they cannot read, or read on inside the chunk (a buffer must read as its file).
  const int64_t size = int64_t(m->size);
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = int64_t(m->pos); break;
    case SEEK_END: base = size; break;
    default: return -1;
  }
  if (offset < -base || offset > INT64_MAX - base) return -1;
  m->pos = size_t(base + offset);
  return base + offset;
}

}  // namespace detail

bool read_stream_info(AVFormatContext* c) {
  // The Ogg demuxer reads every stream's headers on opening, and on a seekable input its
  // last granule and first timestamps: each audio stream's codec, channels, rate, start and
  // length are stated by then. Probing would open a decoder of each and read packets ahead
  // only to find the same.
  bool stated = libav::demuxed_as(c, "ogg") && c->pb && (c->pb->seekable & AVIO_SEEKABLE_NORMAL);
  for (unsigned i = 0; stated && i < c->nb_streams; ++i) {
    const AVStream* st = c->streams[i];
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO)
      stated = par->codec_id != AV_CODEC_ID_NONE && par->sample_rate > 0 &&
               par->ch_layout.nb_channels > 0 && st->duration != AV_NOPTS_VALUE &&
               st->start_time != AV_NOPTS_VALUE;
  }
  if (stated) return true;
  c->probesize = 4096;
  c->max_analyze_duration = 0;
  return avformat_find_stream_info(c, nullptr) >= 0;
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

}  // namespace tavrin::audio
