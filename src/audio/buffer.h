// Decoded sample records and stream information shared by every decoder and the module.
#pragma once
#include <cstdint>
#include <vector>

namespace tavrin::audio {

// Float32 samples, interleaved (frame after frame) from every decoder but the planar WAV
// decoder, whose buffer is channel-major. Invariant once returned: data.size() ==
// frames * channels. A value-initialised record (no channels) means "no result".
struct DecodedAudio {
  std::vector<float> data;
  int channels = 0;
  int samplerate = 0;
  int64_t frames = 0;
};

// The same with interleaved int16 samples (the 16-bit fast paths).
struct DecodedS16 {
  std::vector<int16_t> data;
  int channels = 0;
  int samplerate = 0;
  int64_t frames = 0;
};

// Stream information; channels 0 means nothing could be read. frames 0 when unknown.
struct AudioInfo {
  int64_t frames = 0;
  int samplerate = 0;
  int channels = 0;
  int streams = 1;
};

}  // namespace tavrin::audio
