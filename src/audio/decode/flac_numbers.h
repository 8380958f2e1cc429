// FFmpeg dates the frames of a raw FLAC stream by their coded numbers, and a seek lands by
// them, but a decode from the start plays the frames in the order they lie: a frame copied
// after another plays twice, and a number that jumps over nothing missing leaves no gap. The
// frames after such a place lie in the whole decode elsewhere than their numbers say. A seek
// stands in for the decode before its target only where the headers up to it number on.
#pragma once
#include <cstdint>

#include "audio/decode/libav_input.h"

namespace tavrin::audio::libav {

// Follows the frame headers of a raw FLAC stream's bytes from its first frame to its end,
// once.
class FlacNumbers {
 public:
  // Whether every frame starts where the frame before it ends: its header states the next
  // sample or frame number. A header that states another is a frame out of place (played
  // twice, a number that jumps, a frame whose header was lost before it) where a frame lies
  // there (see frame_at); a header found inside a frame's data is none. False when the bytes
  // cannot be read.
  bool follow(const Input& in);

 private:
  bool scan(const Input& in);
  bool known_ = false;
  bool follows_ = false;
};

}  // namespace tavrin::audio::libav
