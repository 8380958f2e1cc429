// The abstract pull source of interleaved float32 frames behind streaming and read-ahead,
// and the streaming reader over it.
#pragma once
#include <soxr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Pulls blocks from a reader it owns, mixes them to one channel when asked and converts them
// to another rate with a streaming soxr resampler; seeks by output frame. Output is
// interleaved float32. One thread at a time.
class AudioStream {
 public:
  // out_sr < 1: the source's rate. Throws "tavrin/stream: invalid native reader" for a null
  // source or one without channels or rate, "tavrin/soxr: ..." when soxr refuses.
  AudioStream(std::unique_ptr<NativeReader> src, int out_sr, bool mono, unsigned recipe);
  // WAV, FLAC and MP3 (stream 0) through the native readers, anything else through FFmpeg; a
  // file sniffed as MP3 that the MP3 reader cannot open goes to FFmpeg too, and so does a
  // pipe, opened once and streamed from its start (length unknown, no seeking). Throws
  // "tavrin/stream: cannot open <path>".
  AudioStream(const std::string& path, int out_sr, bool mono, unsigned recipe, int stream);
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // Up to `frames` output frames into out; 0 at the end. A soxr error throws.
  int64_t read(float* out, int64_t frames);
  // Moves to an output frame. False for a negative frame or when the source cannot get
  // there; after a source seek that failed the position is unknown, so reads give nothing
  // until a seek succeeds.
  bool seek(int64_t out_frame);
  // Output frames, -1 when the source does not know its length.
  int64_t out_length() const;
  int out_channels() const { return out_ch_; }
  int out_samplerate() const { return out_sr_; }

 private:
  void init(int out_sr, bool mono, unsigned recipe);
  int64_t read_native_mono(float* dst, int64_t frames);
  int64_t read_resampled(float* out, int64_t frames);

  static constexpr int64_t kChunk = 8192;  // source frames per refill of the resampler

  std::unique_ptr<NativeReader> src_;
  int out_ch_ = 0;
  int out_sr_ = 0;
  bool mono_ = false;
  soxr_t soxr_ = nullptr;
  bool drained_ = false;
  bool lost_ = false;  // a source seek failed: no position until the next good seek
  std::vector<float> nat_;
  std::vector<float> in_buf_;
  int64_t in_pos_ = 0;
  int64_t in_have_ = 0;
};

}  // namespace tavrin::audio
