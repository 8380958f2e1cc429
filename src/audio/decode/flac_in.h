// One FLAC decoder through libFLAC, from a file or a memory buffer: float32 samples exact at
// every bit depth (x / 2^(bits - 1)), sample-accurate seeking.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <FLAC/stream_decoder.h>
#include <stdexcept>
#include <string>
#include <vector>


namespace tavrin::audio {

// A frame at another rate, or of a multichannel count other than the stream's: the text is
// the engine's "tavrin/dr: ..." error naming the frame. Its own type lets the readers that
// report other failures by value let this one through.
struct FlacFormatChange : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class FlacIn {
 public:
  FlacIn() = default;
  FlacIn(const FlacIn&) = delete;
  FlacIn& operator=(const FlacIn&) = delete;
  ~FlacIn();

  // A stream behind junk (flac_junk) is read from its marker, as one at the start is.
  bool open_file(const std::string& path);
  // The buffer must outlive this decoder.
  bool open_mem(const uint8_t* data, size_t size);

  // Interleaved frames; null dst skips. Fewer at the end or when the decoder gives up.
  // Every frame comes out in `channels` channels: a one-channel frame on every channel, a
  // multichannel frame of a one-channel stream as the mean of its channels. A frame with
  // another multichannel count, or at another sample rate, throws FlacFormatChange.
  int64_t read_f32(float* dst, int64_t frames);
  // Streams of at most 16 bits only: int16 frames into channel rows `stride` frames apart,
  // x << (16 - bits), which is what the float samples round to.
  int64_t read_s16_rows(int16_t* rows, int64_t stride, int64_t frames);
  // Sample-accurate. With `exact` set, through libFLAC's seek by sample number; when that
  // cannot land (the target lies in a damaged frame), the position is reached by decoding
  // forward from an earlier point, so a damaged file seeks to where its whole decode has that
  // frame. Without `exact` the sample numbers may not be the positions of the decode (files
  // joined end to end number their frames from 0 again), so the position is always reached by
  // decoding forward, from the start when it lies behind. False past the end of the stream;
  // the position is then unknown.
  bool seek(int64_t frame);
  // The next frame read.
  int64_t position() const { return at_; }
  // Sets `exact` when the whole decode is `total` frames long, without decoding it: the
  // stream information states a length, and decoding from a libFLAC seek a block or two
  // before the last stated frame reaches it with frame numbers that run on, after which
  // nothing decodes (or, without a seek or a decode, the last frames' bytes show the same:
  // end_in_bytes); and the first 256 KiB after the stream header hold no second one (a cut
  // copy of the stream in front of the whole file passes the end check). That reads the
  // header, 256 KiB and a few blocks near the end, whatever the length. With `scan` (a caller
  // that reads every byte anyway), no byte after the stream header may start a second one:
  // a copy of the stream joined to itself passes the end check too. The frame headers in
  // the bytes searched must run on from one to the next as well (numbers_run_on): frames
  // copied or renumbered there shift or replace what a seek by sample number would find.
  // Leaves the decoder at
  // the start. A stream that does not pass is decoded to its end on every path.
  bool prove_length(bool scan);

  int channels = 0;    // the first decodable frame's; the stream information's when none is
  int samplerate = 0;  // likewise
  int bits = 0;
  int64_t total = 0;   // frames from the stream information; 0 when it does not say
  int64_t bytes = 0;   // size of the input (from the stream's marker on)
  // The stream information names another channel count than the first frame's: its length
  // is not trusted either (total is 0).
  bool header_lies = false;
  // No frame decodes, though the header declares frames or libFLAC met bytes that are not
  // frames: there is no audio to give, which is not the same as an empty stream.
  bool undecodable = false;
  // The stream holds exactly `total` frames and its sample numbers are decode positions (set
  // by prove_length, or by a caller that reopens a file it proved).
  bool exact = false;

  // What a frame header states: its coded number (a frame index in a stream of fixed blocks,
  // a sample number otherwise) and its block size.
  struct FrameHead {
    int64_t number = 0;
    bool samples = false;  // the number counts samples
    int64_t block = 0;
    int channels = 0;
    int rate = 0;          // 0: the stream information's
  };

  // Decoder callbacks reach the state through these (public for the C callbacks only).
  struct State {
    const uint8_t* data = nullptr;  // memory source
    size_t size = 0;
    size_t pos = 0;
    std::FILE* file = nullptr;      // or a file whose stream starts `skip` bytes in (when > 0)
    int64_t skip = 0;
    float* out = nullptr;           // caller's buffer for the frame being decoded
    int16_t* rows = nullptr;        // or the caller's int16 rows, `stride` frames apart
    int64_t stride = 0;
    int64_t want = 0;               // frames the caller still wants (out may be null: skip)
    int64_t wrote = 0;              // frames given to the caller by the last frame
    std::vector<float> pending;     // decoded frames past what the caller wanted
    int64_t pending_pos = 0;        // frames of pending already served
    int channels = 0;               // the stream's, from its first decodable frame; 0 until then
    int rate = 0;                   // the stream's sample rate, from the same frame
    int info_channels = 0;          // the stream information's
    int bits = 0;
    int samplerate = 0;
    int64_t total = 0;
    int max_block = 0;              // largest block size the stream information allows
    int min_block = 0;              // and the smallest
    int64_t max_frame = 0;          // largest frame in bytes it states; 0 unknown
    int64_t next = 0;               // first sample of the next frame; -1 unknown (after a seek)
    bool damage = false;            // libFLAC reported lost sync, a bad header or a bad CRC
    bool damage_since = false;      // ...since the last frame handed over
    bool restarted = false;         // a frame numbered below the end of the one before it
    bool info = false;
    bool states_empty = false;      // total 0 and the signature of no samples
    int64_t base = 0;               // output frame at which the step being decoded starts
    int last_channels = 0;          // channels of the last frame handed over
    int changed_to = 0;             // a frame of this many channels cannot be converted...
    int changed_rate = 0;           // ...or one at this rate...
    int64_t changed_at = -1;        // ...and starts at this output frame
    bool stepping = false;          // a plain decode step (not a seek) is running
    int64_t frame_byte = 0;         // where the frame being decoded starts in the input
    int64_t resync = -1;            // a damaged frame started here: search again past it
    bool new_stream = false;        // a stream header lies between the last frame and the next
  };

 private:
  bool finish_open();
  // Back to the first frame; false when libFLAC cannot restart.
  bool rewind();
  // True when libFLAC's own seek reaches `frame` (the stream holds it) on a frame of the
  // stream's channel count; leaves the position unknown.
  bool reaches(int64_t frame);
  // Positions the decoder, through libFLAC's seek, at a frame boundary at least a block
  // before `frame` (at_ set there); false when it cannot land.
  bool land_before(int64_t frame);
  // The first frame, when the bytes show it intact (its header's CRC-8, its CRC-16 up to the
  // next frame's header, which runs on from it, or to the end of the input): the stream's
  // channel count and rate are its header's, and no frame need be decoded on opening.
  bool first_in_bytes();
  // The end check proven from the bytes at the end of the input, without decoding: the last
  // frames, each with its header's CRC-8 and its CRC-16 over its bytes, numbered on from one
  // to the next, the last one ending the input at the stated length, over more than a block
  // before it (or from the first frame on), all of the stream's channel count and rate. False
  // leaves the question to the decode (damage, bytes after the last frame, a stream that
  // numbers its frames otherwise).
  bool end_in_bytes() const;
  // The n bytes of the stream from audio byte `at` (after any junk in front): in place for an
  // input in memory, else read into `buf`. Null when they cannot all be read.
  const uint8_t* bytes_at(int64_t at, int64_t n, std::unique_ptr<uint8_t[]>& buf) const;
  // Another "fLaC" stream header in the `upto` bytes from the first frame on: files joined
  // end to end.
  bool joined(int64_t upto) const;
  // Whether every frame header in the `upto` bytes from the first frame on runs on from the
  // one before it (or leaves a hole that the decode fills), so that sample numbers are
  // decode positions: a header that steps back or jumps too far counts only when it lies
  // inside a frame whose CRC-16 holds (bytes that merely look like a header). Frames copied
  // or renumbered there fail it, though the stream's end may run on to the stated length.
  bool numbers_run_on(int64_t upto) const;
  // read_f32 (rows null) or read_s16_rows.
  int64_t read_into(float* dst, int16_t* rows, int64_t stride, int64_t frames);
  void drop_pending();
  // One decode step. After damage the search for the next frame starts again right behind
  // the damaged frame's start, which libFLAC, having read on past its end, would not do; the
  // hole the damaged frame leaves is filled by the next frame's sample number.
  bool step();
  // Puts the input at the first frame header past st_.resync (its end when there is none).
  bool resync();
  // The offset of the first frame header from byte `from` on (past it with `past`; `bytes`
  // when there is none), what it states into head; `stream` set when a stream header starts
  // on the way (at `from` included).
  int64_t next_head(int64_t from, bool past, FrameHead* head, bool* stream) const;
  // The first sample of the frame a header starts; -1 when the stream's block size is unknown.
  int64_t head_start(const FrameHead& head) const;
  // At the end of the input, after damage: silence for the damaged frames whose headers show
  // where they lie, and up to the stated length for a damaged last frame.
  bool pad_end();
  // Throws when a frame of a channel count that cannot be converted, or of another rate,
  // stopped the decode.
  void fail_on_change() const;
  FLAC__StreamDecoder* dec_ = nullptr;
  FILE* file_ = nullptr;  // the file libFLAC reads (closed by libFLAC, or by us as st_.file)
  State st_;
  std::string name_;     // "flac <path>" or "flac buffer", for errors
  int64_t at_ = 0;       // output frame of the next read
  int64_t audio_at_ = 0; // byte offset of the first frame, past the stream header (and any
                         // ID3v2 tag in front of it)
};

// Bytes a frame header takes at most: sync and codes (4), a 7-byte number, a 16-bit block
// size, a 16-bit rate and the CRC-8.
inline constexpr size_t kFlacFrameHead = 16;
// Whether the n bytes at p (n may be short near the end of the input) start a frame header
// that libFLAC would take: the sync code, no reserved code, and a matching CRC-8. What it
// states goes to `head` when given.
bool flac_frame_header_at(const uint8_t* p, size_t n, FlacIn::FrameHead* head = nullptr);
// Whether the n bytes at p are a frame whose CRC-16 (the last two of them) holds: a header,
// a subframe and the CRC take 8 bytes at least.
bool flac_frame_crc_holds(const uint8_t* p, int64_t n);

}  // namespace tavrin::audio
