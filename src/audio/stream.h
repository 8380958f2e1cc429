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
  // Moves to a source frame; readers that cannot seek keep this refusal. A seek that fails
  // leaves the reader where it was, unless it sets `lost`.
  virtual bool seek(int64_t /*frame*/) { return false; }

  int channels = 0;    // a reader that could not open its source keeps 0
  int samplerate = 0;
  int64_t total = -1;  // frames of the whole source, -1 when unknown
  // A seek moved the decoder, failed, and could not go back: where reading stands is
  // unknown until a seek succeeds.
  bool lost = false;

 protected:
  // The seek of a reader over a decoder whose own seek may move it and then fail. `go` is
  // that seek; `here` is the frame reading stands at before it. A frame outside [0, total] is
  // refused before anything moves; after a failed decoder seek the decoder is sent back to
  // `here`, and only when that fails too is the position lost.
  template <class Go>
  bool checked_seek(int64_t frame, int64_t here, Go&& go) {
    if (frame < 0 || (total >= 0 && frame > total)) return false;
    if (go(frame)) {
      lost = false;
      return true;
    }
    lost = lost || !go(here);
    return false;
  }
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
  // "tavrin/stream: cannot open <path>", or the loaders' message for an input with more
  // channels than can be converted.
  AudioStream(const std::string& path, int out_sr, bool mono, unsigned recipe, int stream);
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // Up to `frames` output frames into out; 0 at the end. A soxr error throws, and so does
  // reading while the position is lost ("tavrin/stream: position lost after a failed seek").
  int64_t read(float* out, int64_t frames);
  // Moves to an output frame. False for a negative frame or when the source cannot get
  // there; the stream then reads on where it was (resampler state included), unless the
  // source lost its position, which leaves the stream without one until a seek succeeds.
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
  bool lost_ = false;  // the source lost its position in a seek: reads throw until a good one
  std::vector<float> nat_;
  std::vector<float> in_buf_;
  int64_t in_pos_ = 0;
  int64_t in_have_ = 0;
};

}  // namespace tavrin::audio
