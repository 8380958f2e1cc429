// One libmpg123 decoder over MP3 bytes held in memory (a file mapping or a caller's buffer),
// reading through replaced reader callbacks: quiet, gapless, float32 output at the stream's
// own rate and channel count, sample-accurate seeking.
#pragma once
#include <cstddef>
#include <cstdint>

struct mpg123_handle_struct;

namespace tavrin::audio {

class Mp3Mem {
 public:
  // How the length is learned when opening.
  enum class Length {
    Tag,    // from the LAME/Xing tag only, without scanning; 0 when there is none
    Scan,   // from a scan of every frame header (exact without a tag)
    Exact,  // the tag when there is one, else a scan
  };

  Mp3Mem() = default;
  Mp3Mem(const Mp3Mem&) = delete;
  Mp3Mem& operator=(const Mp3Mem&) = delete;
  ~Mp3Mem();

  // False when no MPEG audio stream can be opened over the bytes (which must outlive this).
  bool open(const uint8_t* data, size_t size, Length how);
  // Up to `frames` interleaved frames into dst; fewer at the end, on a decoder error or when
  // the stream changes its rate or channel count.
  int64_t read(float* dst, int64_t frames);
  // Sample-accurate; false when the decoder cannot get there.
  bool seek(int64_t frame);

  int channels = 0;
  int samplerate = 0;
  int64_t total = 0;  // frames per channel; 0 when unknown

  // The bytes and the read position of the replaced reader.
  struct Src {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
  };

 private:
  mpg123_handle_struct* h_ = nullptr;
  Src src_;
};

// True when the first frame at `off` carries a Xing/Info tag with a frame count.
bool mp3_has_length_tag(const uint8_t* data, size_t size, size_t off);

}  // namespace tavrin::audio
