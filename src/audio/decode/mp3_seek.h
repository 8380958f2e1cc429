// Sample-accurate MP3 access over data that lies whole in memory (a file mapping or a
// caller's buffer), through libmpg123 with replaced reader callbacks: probing, windows decoded
// straight into a caller's buffer (split over the runtime pool for long windows), and the seekable MP3 reader.
// Nothing here throws on bad data: failure is reported by value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/buffer.h"
#include "audio/stream.h"

namespace tavrin::audio {

// Read-only private mapping of one whole file.
struct FileMap {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int fd = -1;

  FileMap() = default;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;
  ~FileMap();

  // False when the file cannot be opened, is empty or cannot be mapped.
  bool map(const std::string& path);
};

// Bounds on the frames some MP3 bytes can hold, so that no tag, header or requested duration
// sizes an allocation beyond what the input can carry: an MPEG frame of 1152 samples takes at
// least 24 bytes; windows of the loaders are capped at one second per 1000 bytes and one more.
inline constexpr int64_t kMp3FramesPerByte = 48;
inline int64_t mp3_cap_frames(int samplerate, size_t bytes) {
  return int64_t{samplerate} * static_cast<int64_t>(bytes / 1000 + 1);
}

// Finds the first valid MPEG audio frame header (after an ID3v2 tag) and reports its channel
// count, sample rate and byte offset; any out pointer may be null. False when none is found.
bool mp3_header_info(const uint8_t* data, size_t size, int* channels, int* samplerate,
                     size_t* first_frame_offset);

// Frames (the stream's own: a tag's count only where the frames agree), rate and channels;
// streams 1.
// Channels 0 when nothing could be read.
AudioInfo probe_mp3_mem(const uint8_t* data, size_t size);
AudioInfo probe_mp3(const std::string& path);

// Decodes the window [llround(rate * offset_s), + llround(rate * duration_s)) (to the end for a
// negative duration) into dst, interleaved expect_ch wide, at most cap frames; returns the
// frames written or -1 (unopenable data, another channel count or rate than expected, an
// empty window, a failed worker). expect_rate 0 accepts any rate.
int64_t decode_mp3_window_mapped(const uint8_t* data, size_t size, double offset_s,
                                 double duration_s, float* dst, int64_t cap, int expect_ch,
                                 int expect_rate = 0);

// Window of an MP3 file through the mapped decoder; an empty record when it cannot.
DecodedAudio decode_mp3_offset_fast(const std::string& path, double offset_s, double duration_s);

// Window of an MP3 buffer (the window rule of window.h); an empty record when the data
// cannot be opened.
DecodedAudio decode_mp3_mem(const uint8_t* data, size_t size, double offset_s, double duration_s);

// Seekable MP3 reader over a mapping of the file; null when it has no channels.
std::unique_ptr<NativeReader> make_mp3_stream_reader(const std::string& path);

}  // namespace tavrin::audio
