// Opening an input for FFmpeg: a file by path (FFmpeg's file I/O only, never a protocol), the
// one open of a pipe, or a caller's buffer through custom I/O; a FLAC stream behind junk
// from its marker; and opening it again from its first byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "audio/decode/libav_decoder.h"
#include "audio/decode/mp3_seek.h"
#include "audio/error.h"
#include "audio/pipe_source.h"

namespace tavrin::audio::libav {

[[noreturn]] inline void fail(const std::string& msg) { detail::fail("libav", msg); }

// double -> int64 without undefined behaviour: NaN gives 0, out-of-range values saturate.
inline int64_t clamp_i64(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_C(9200000000000000000);
  if (v <= -9.2e18) return -INT64_C(9200000000000000000);
  return static_cast<int64_t>(v);
}

struct Fmt {
  AVFormatContext* p = nullptr;
  Fmt() = default;
  Fmt(const Fmt&) = delete;
  Fmt& operator=(const Fmt&) = delete;
  ~Fmt() {
    if (p) avformat_close_input(&p);
  }
};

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
  // size only. `as`: the demuxer (null: probed, which FFmpeg does from the first byte only);
  // with one, a seekable input is read from byte `at`.
  bool open(Fmt& fmt, void* opaque, int (*read)(void*, uint8_t*, int),
            int64_t (*seek)(void*, int64_t, int), bool seekable,
            const AVInputFormat* as = nullptr, int64_t at = 0);
};

// Whether the demuxer FFmpeg chose for c is `name`.
bool demuxed_as(const AVFormatContext* c, const char* name);

// An opened demuxer and what feeds it: FFmpeg's own file I/O for a file it may reopen, custom
// I/O over a caller's buffer or over the one open of a pipe. Destroyed in reverse order: the
// demuxer, then its I/O, then the pipe.
struct Input {
  std::unique_ptr<PipeSource> pipe;
  std::unique_ptr<FileMap> map;  // a file read as a buffer (see open_path)
  detail::MemCursor mem;
  CustomIO io;
  Fmt fmt;
  // Bytes of junk before a FLAC stream's marker in a file or a buffer (not a pipe).
  size_t flac_skip = 0;
  // The format of a stream found behind junk, opened from where it begins (else null).
  const AVInputFormat* behind_junk = nullptr;
  std::string path;  // a file's, to open it again (empty for memory and pipes)
  // A pipe read as MP3: the most bytes it may hold before its Xing/Info frame's byte count is
  // refuted, as FFmpeg finds out at the open of a file (see mp3_tag_longest); -1: none stated.
  int64_t mp3_longest = -1;
  // Refused as what no decoder reads (a WAV whose ADPCM format contradicts itself), not as
  // an input FFmpeg cannot open: the readers raise rather than report it as not opened.
  bool refused = false;

  // A pipe cannot go back; FFmpeg could seek only within what it still buffers.
  bool seekable() const { return !pipe; }
  // Opens the input again from its first byte, for demuxers that cannot seek back to the
  // start, and puts the new demuxer in place of the old one when its stream `idx` is of
  // `codec`; false (the old one kept) when that fails, and for a pipe.
  bool reopen(int idx, AVCodecID codec);
  // FFmpeg's Ogg demuxer ends where a link of a chain is of another codec than the one
  // before. Opens a demuxer from byte `at` of what the demuxer read (where that link begins:
  // a file or a buffer seeks there, a pipe hands out again what it kept of its last bytes)
  // and puts it in place of the old one when it has audio stream `stream` and a decoder for
  // it: that stream's index, else -1 (the old one kept).
  int open_link(int64_t at, int stream);
};

void open_pipe(Input& in, std::unique_ptr<PipeSource> src, const std::string& path);
// A path that can be read only once is opened once, here, and read through custom I/O.
void open_path(Input& in, const std::string& path);
void open_mem(Input& in, const uint8_t* buf, size_t size);

// A FLAC stream behind junk in a file or a buffer is the FLAC decoder's, which reads it from
// its marker: its header is checked and its length proven as for one at the start.
inline bool native_flac(const Input& in, int stream) { return in.flac_skip > 0 && stream <= 0; }

// Container index of audio stream `stream` (see resolve_audio_stream); throws "no audio
// stream <n>". `probe`: read the stream information first (once per opened demuxer).
int find_stream(Fmt& fmt, int stream, int* count, bool probe = true);

}  // namespace tavrin::audio::libav
