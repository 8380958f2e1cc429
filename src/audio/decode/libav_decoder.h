// FFmpeg decoding of everything the native decoders do not take: files and memory buffers,
// a chosen audio stream, time windows, and a seekable pull reader. Never resamples.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/buffer.h"
#include "audio/stream.h"

struct AVFormatContext;

namespace tavrin::audio {

class PipeSource;

// Every path below that can be read only once (a FIFO, /dev/stdin on a pipe, a character
// device) is opened once and read from its start, never sought: windows are cut by timestamp,
// the reader reports its length as unknown and refuses to seek.

// Window of the audio stream number `stream` (counted among audio streams; negative: the
// first) as interleaved float32 at the source rate. offset_s > 0 seeks; a negative offset_s
// decodes from the start without trimming; duration_s < 0 (or infinite) reads to the end.
DecodedAudio decode_libav(const std::string& path, double offset_s, double duration_s,
                          int threads, int stream);
DecodedAudio decode_libav_mem(const uint8_t* buf, size_t size, double offset_s,
                              double duration_s, int threads, int stream);

AudioInfo info_libav(const std::string& path, int stream);
// The same for an input the caller has opened (and sniffed) itself.
AudioInfo info_libav(std::unique_ptr<PipeSource> src, int stream);
AudioInfo info_libav_mem(const uint8_t* buf, size_t size, int stream);

// Seekable reader; null when the input has no decodable audio stream. Never throws for a
// bad input. *undecodable (when given) tells an input that opened but from which nothing
// decodes from one that FFmpeg cannot open; *refusal (when given) receives the message the
// loaders raise for an input that opened with more channels than can be converted, and is
// left empty otherwise.
std::unique_ptr<NativeReader> make_libav_reader(const std::string& path, int stream,
                                                bool* undecodable = nullptr,
                                                std::string* refusal = nullptr);

// Reads the streams' information (avformat_find_stream_info on a small probe budget) unless
// the demuxer stated it all on opening; false when it cannot be read.
bool read_stream_info(AVFormatContext* c);
// Container index of audio stream n (n < 0: the first); -1 when absent. *count receives the
// number of audio streams.
int resolve_audio_stream(AVFormatContext* c, int n, int* count);

namespace detail {
// The read and seek callbacks of the memory I/O, exposed for tests. opaque is a MemCursor.
struct MemCursor {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};
int mem_read(void* opaque, uint8_t* dst, int n);
int64_t mem_seek(void* opaque, int64_t offset, int whence);
}  // namespace detail

}  // namespace tavrin::audio
