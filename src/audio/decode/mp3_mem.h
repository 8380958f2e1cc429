// One libmpg123 decoder over MP3 bytes held in memory (a file mapping or a caller's buffer),
// reading through replaced reader callbacks: quiet, float32 output at the stream's own rate
// and in the channel count of its first frame, sample-accurate seeking. The LAME/Xing tag is
// a hint: the length is always that of the frames the stream holds; the encoder delay the
// tag states is trimmed, and its end padding only when its frame count agrees with the
// stream (a file cut short or a tag that lies keeps every frame it has). The decoder is
// served the stream's frames only (see Mp3Layout): damage of any length is stepped over, and
// junk never reaches it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct mpg123_handle_struct;

namespace tavrin::audio {

// Where the frames of the MPEG audio stream in some bytes lie. The stream starts at the first
// run of real frames (three in a row, each header where the previous frame ends, with the same
// version, layer and rate; or two that end the data or meet an ID3v1 tag) and is followed
// frame by frame while the headers keep its format (version, layer and rate; the channel mode
// may change). Where that chain breaks (damage, junk, a tag between two files), the next run is
// searched for byte by byte, however far away: a run of the stream's format goes on with it,
// a run of another format is a new stream and ends this one, and a header inside the damage
// that starts no run is junk. A frame whose body holds the next run's first header lied about
// its length and is dropped.
struct Mp3Layout {
  struct Span {
    size_t at = 0;   // first byte in the data
    size_t len = 0;  // bytes; the last span of a cut file ends with the data
    size_t pos = 0;  // first byte in the stream, the spans laid end to end
  };
  std::vector<Span> spans;  // empty: no stream
  size_t bytes = 0;         // of all spans
  int64_t frames = 0;       // in all spans, the first (tag) frame included
  bool mixed = false;       // frames of one channel and of two
  // One unbroken run from the first frame to the end of the data or to a trailing tag.
  bool whole = false;
  // The most audio frames before a layer III frame whose main data its bit reservoir reaches
  // into (main_data_begin bytes back): a decoder must read that many before it to decode it.
  int reach = 0;
  // The rate of a stream at another rate that follows this one (files joined); 0 when none.
  int next_rate = 0;
};
// `reach`: whether to work out Mp3Layout::reach (a decoder's seeks need it, a length does not).
Mp3Layout mp3_layout(const uint8_t* data, size_t size, bool reach = true);

class Mp3Mem {
 public:
  Mp3Mem() = default;
  Mp3Mem(const Mp3Mem&) = delete;
  Mp3Mem& operator=(const Mp3Mem&) = delete;
  ~Mp3Mem();

  // False when no consistent MPEG audio stream (three frames in a row whose headers agree) is
  // found in the bytes (which must outlive this), or when none of its audio survives the
  // encoder delay (a file cut inside its first frames). A lone Xing/Info frame stating no
  // frames, or a tag whose length is the stream's and is 0, is an empty stream: total 0.
  bool open(const uint8_t* data, size_t size);
  // channels, samplerate, total, changed_rate and mixed_channels as open() sets them, without
  // a decoder, where the walk of the frames proves them: a Xing/Info frame count that the
  // unbroken run of frames to the end matches, frames of one channel mode, audio past the
  // encoder delay. False otherwise (open() then tells: its scan, an error, an empty stream);
  // this object is not opened either way.
  bool describe(const uint8_t* data, size_t size);
  // Up to `frames` interleaved frames into dst; fewer at the end or on a decoder error. Frames
  // of another channel mode than the first frame's keep its channel count: one channel is
  // copied to both, two are mixed as (L + R) * 0.5.
  int64_t read(float* dst, int64_t frames);
  // Sample-accurate; false when the decoder cannot get there.
  bool seek(int64_t frame);
  // Whether the window of the MP3 window rule (offset, duration in seconds; a negative
  // duration runs to the end) asks for frames of a stream at another rate that follows this
  // one. No rate is played at another and nothing is cut silently, so such a window raises
  // (fail_on_change, naming where the change is), as does a read that reaches the change.
  bool reaches_change(double offset_s, double duration_s) const;
  [[noreturn]] void fail_on_change() const;
  // The next frame read.
  int64_t position() const { return pos_; }

  int channels = 0;
  int samplerate = 0;
  int64_t total = 0;  // frames per channel after trimming
  // Frames of one channel and of two: libmpg123 rounds one-channel frames by the phase of
  // its synthesis window, which a seek need not keep, so only a decode from the start gives
  // every sample bit for bit.
  bool mixed_channels = false;
  // The rate of the stream that follows this one at another rate (0: none); its first frame
  // would be frame `total`.
  int changed_rate = 0;
  // What the input is called in errors: "mp3 " + its path, or "mp3 buffer".
  std::string name = "mp3 buffer";

  // The stream the replaced reader serves: the layout's spans laid end to end, then `tail`
  // zeros, so that a last frame cut short decodes (as FFmpeg does) instead of being dropped.
  struct Src {
    const uint8_t* data = nullptr;
    const Mp3Layout* layout = nullptr;
    size_t tail = 0;
    size_t pos = 0;   // in the stream
    size_t span = 0;  // the span last read from
  };

 private:
  mpg123_handle_struct* h_ = nullptr;
  Mp3Layout layout_;
  Src src_;
  int64_t skip_ = 0;  // decoded samples before frame 0 (the encoder and decoder delay)
  int64_t pos_ = 0;   // next frame read
  int dec_ch_ = 0;    // channels of what the decoder delivers now
  std::vector<float> conv_;  // decoded frames of another channel count, before conversion
};

// What the Xing/Info frame at `off` (the first frame) states: the frame count (-1 when it
// gives none) and the LAME encoder delay and end padding (-1 when absent).
struct Mp3Tag {
  int64_t frames = -1;
  int delay = -1;
  int padding = -1;
};
Mp3Tag mp3_read_tag(const uint8_t* data, size_t size, size_t off);

// For the first bytes of an input that FFmpeg's MP3 demuxer reads: the most bytes the input
// may hold before that demuxer, knowing its size, takes the Xing/Info frame's stated byte
// count as refuted (longer by more than a 16th of it from the frame header on) and ignores
// the frame count, and with it the end padding; -1 when no such frame states a byte count
// where the demuxer looks for it (the first frame header, right after the ID3v2 tags).
int64_t mp3_tag_longest(const uint8_t* data, size_t size);

// Bytes of the MPEG audio frame whose header starts at h (4 bytes readable); 0 when h is not
// a valid header with a bit rate.
int mp3_frame_bytes(const uint8_t* h);

// Beyond a bit reservoir's reach, the frames before a target whose output the target's first
// samples still hold (its overlap-add partner, whose subband samples in the synthesis
// filter's history carry the overlap of the frame before it), and one spare.
constexpr int kMp3OverlapFrames = 3;

// Main-data bytes of the layer III frame at `at` (the frame less its header, CRC and side
// information), and how far back its main data begins (main_data_begin); {0, 0} for other
// layers or a frame too short to hold its side information.
struct MainData {
  int bytes = 0;
  int begin = 0;
};
MainData main_data(const uint8_t* data, size_t size, size_t at);

// True when three MPEG audio frames follow each other somewhere in the bytes, each header
// where the previous frame ends and with the same version, layer and rate (or two that end
// the data or meet an ID3v1 tag): a real stream, not a stray sync word in foreign data.
bool mp3_consistent(const uint8_t* data, size_t size);

}  // namespace tavrin::audio
