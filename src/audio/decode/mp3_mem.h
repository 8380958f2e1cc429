// One libmpg123 decoder over MP3 bytes held in memory (a file mapping or a caller's buffer),
// reading through replaced reader callbacks: quiet, float32 output at the stream's own rate
// and channel count, sample-accurate seeking. The LAME/Xing tag is a hint: the length is
// always that of the frames the stream holds; the encoder delay the tag states is trimmed,
// and its end padding only when its frame count agrees with the stream (a file cut short or
// a tag that lies keeps every frame it has).
#pragma once
#include <cstddef>
#include <cstdint>

struct mpg123_handle_struct;

namespace tavrin::audio {

class Mp3Mem {
 public:
  Mp3Mem() = default;
  Mp3Mem(const Mp3Mem&) = delete;
  Mp3Mem& operator=(const Mp3Mem&) = delete;
  ~Mp3Mem();

  // False when no consistent MPEG audio stream (three frames in a row whose headers agree) is
  // found in the bytes (which must outlive this).
  bool open(const uint8_t* data, size_t size);
  // Up to `frames` interleaved frames into dst; fewer at the end, on a decoder error or when
  // the stream changes its rate or channel count.
  int64_t read(float* dst, int64_t frames);
  // Sample-accurate; false when the decoder cannot get there.
  bool seek(int64_t frame);

  int channels = 0;
  int samplerate = 0;
  int64_t total = 0;  // frames per channel after trimming

  // The bytes and the read position of the replaced reader. Zeros are served for `tail`
  // bytes past the end, so that a last frame cut short decodes (as FFmpeg does) instead of
  // being dropped.
  struct Src {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t tail = 0;
    size_t pos = 0;
  };

 private:
  mpg123_handle_struct* h_ = nullptr;
  Src src_;
  int64_t skip_ = 0;  // decoded samples before frame 0 (the encoder and decoder delay)
  int64_t pos_ = 0;   // next frame read
};

// What the Xing/Info frame at `off` (the first frame) states: the frame count (-1 when it
// gives none) and the LAME encoder delay and end padding (-1 when absent).
struct Mp3Tag {
  int64_t frames = -1;
  int delay = -1;
  int padding = -1;
};
Mp3Tag mp3_read_tag(const uint8_t* data, size_t size, size_t off);

// Bytes of the MPEG audio frame whose header starts at h (4 bytes readable); 0 when h is not
// a valid header with a bit rate.
int mp3_frame_bytes(const uint8_t* h);

// True when three MPEG audio frames follow each other somewhere in the bytes, each header
// where the previous frame ends and with the same version, layer and rate: a real stream,
// not a stray sync word in foreign data.
bool mp3_consistent(const uint8_t* data, size_t size);

}  // namespace tavrin::audio
