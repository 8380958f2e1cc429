// One FLAC decoder through libFLAC, from a file or a memory buffer: float32 samples exact at
// every bit depth (x / 2^(bits - 1)), sample-accurate seeking.
#pragma once
#include <cstddef>
#include <cstdint>
#include <FLAC/stream_decoder.h>
#include <string>
#include <vector>


namespace tavrin::audio {

class FlacIn {
 public:
  FlacIn() = default;
  FlacIn(const FlacIn&) = delete;
  FlacIn& operator=(const FlacIn&) = delete;
  ~FlacIn();

  bool open_file(const std::string& path);
  // The buffer must outlive this decoder.
  bool open_mem(const uint8_t* data, size_t size);

  // Interleaved frames; null dst skips. Fewer at the end or when the decoder gives up.
  int64_t read_f32(float* dst, int64_t frames);
  // Streams of at most 16 bits only: int16 frames into channel rows `stride` frames apart,
  // x << (16 - bits), which is what the float samples round to.
  int64_t read_s16_rows(int16_t* rows, int64_t stride, int64_t frames);
  // Sample-accurate. When libFLAC cannot seek there directly (the target lies in a damaged
  // frame), the position is reached by decoding forward from an earlier point, so a damaged
  // file seeks to where its whole decode has that frame. False past the end of the stream;
  // the position is then unknown.
  bool seek(int64_t frame);
  // True when libFLAC's own seek reaches `frame` (the stream holds it); leaves the position
  // unknown. A quick check of a header's length before trusting it for memory.
  bool reaches(int64_t frame);

  int channels = 0;
  int samplerate = 0;
  int bits = 0;
  int64_t total = 0;   // frames from the stream information; 0 when it does not say
  int64_t bytes = 0;   // size of the input

  // Decoder callbacks reach the state through these (public for the C callbacks only).
  struct State {
    const uint8_t* data = nullptr;  // memory source
    size_t size = 0;
    size_t pos = 0;
    float* out = nullptr;           // caller's buffer for the frame being decoded
    int16_t* rows = nullptr;        // or the caller's int16 rows, `stride` frames apart
    int64_t stride = 0;
    int64_t want = 0;               // frames the caller still wants (out may be null: skip)
    int64_t wrote = 0;              // frames given to the caller by the last frame
    std::vector<float> pending;     // decoded frames past what the caller wanted
    int64_t pending_pos = 0;        // frames of pending already served
    int channels = 0;
    int bits = 0;
    int samplerate = 0;
    int64_t total = 0;
    int max_block = 0;              // largest block size the stream information allows
    int64_t next = 0;               // first sample of the next frame; -1 unknown (after a seek)
    bool bad_crc = false;           // the frame about to be handed over failed its CRC
    bool info = false;
  };

 private:
  bool finish_open();
  // read_f32 (rows null) or read_s16_rows.
  int64_t read_into(float* dst, int16_t* rows, int64_t stride, int64_t frames);
  void drop_pending();
  FLAC__StreamDecoder* dec_ = nullptr;
  State st_;
};

}  // namespace tavrin::audio
