// The abstract pull source of interleaved float32 frames behind streaming and read-ahead.
#pragma once
#include <cstdint>

namespace tavrin::audio {

class NativeReader {
 public:
  virtual ~NativeReader() = default;
  // Decodes up to `frames` frames into dst (interleaved, `channels` values a frame) and
  // returns how many were written; fewer only at the end of the source or on a decoder error.
  virtual int64_t read(float* dst, int64_t frames) = 0;
  // Moves to a source frame; readers that cannot seek keep this refusal.
  virtual bool seek(int64_t /*frame*/) { return false; }

  int channels = 0;    // a reader that could not open its source keeps 0
  int samplerate = 0;
  int64_t total = -1;  // frames of the whole source, -1 when unknown
};

}  // namespace tavrin::audio
