// One WAV decoder (RIFF, RF64, Wave64) through libsndfile, from a file or a memory buffer,
// with our own layer where libsndfile's results differ from what our decoders promise:
// 8-bit unsigned samples as x * (2/255) - 1, the frame count of ADPCM and GSM data from the
// `fact` chunk, a frame count never larger than the bytes present can hold, and a data chunk
// that states 0 bytes read to the end of the input. MPEG audio is decoded by our MP3 decoder
// from the bytes of the data chunk alone: libsndfile's own MPEG reader runs on past the
// chunk into whatever follows it (a tag chunk). Float samples in a Wave64 file with an
// extensible format header are read as the floats they are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sf_private_tag;

namespace tavrin::audio {

class Mp3Mem;
struct FileMap;

// Bytes of a WAV's start that its header is read from (where the `fact` chunk is looked for).
constexpr size_t kWavHeadBytes = 65536;

// The bytes of a WAV input (RIFF or Wave64) that any of its decoders reads, from its first
// kWavHeadBytes bytes and its length: up to its data chunk's end, what follows (a copy of the
// file, junk, a chunk of tags) being no audio; all of them when nothing follows or the chunk
// states no length; -1 for ADPCM whose format contradicts itself (see adpcm_format_holds in
// wav_in.cpp), which no decoder can place. Every reader of a WAV is shown this span: libsndfile
// and FFmpeg then read the same samples.
int64_t wav_span(const uint8_t* head, size_t head_size, int64_t bytes);

class WavIn {
 public:
  WavIn() = default;
  WavIn(const WavIn&) = delete;
  WavIn& operator=(const WavIn&) = delete;
  ~WavIn();

  bool open_file(const std::string& path);
  // The buffer must outlive this decoder.
  bool open_mem(const uint8_t* data, size_t size);

  // Interleaved float32 frames (every encoding libsndfile decodes); null dst skips.
  int64_t read_f32(float* dst, int64_t frames);
  // Interleaved int16 as stored: only for 16-bit PCM (pcm16()).
  int64_t read_s16(int16_t* dst, int64_t frames);
  // False when libsndfile cannot get there; reads then give nothing until a seek succeeds.
  bool seek(int64_t frame);
  // The next frame read.
  int64_t position() const { return pos_; }

  // Whether libsndfile seeks in the data; where it cannot (GSM), a seek decodes from the start
  // (or on from the position when that lies before the target).
  bool seekable() const { return seekable_; }
  bool pcm16() const { return subtype_ == kPcm16; }
  bool float32() const { return subtype_ == kFloat; }
  // MPEG audio, served by the MP3 decoder.
  bool mpeg() const { return mp3_ != nullptr; }
  // After a failed open: the header is whole but libsndfile decodes no such WAV (FLAC in WAV
  // or Wave64, Yamaha ADPCM, ...), so another decoder may; false for a damaged header.
  bool foreign() const { return foreign_; }

  // Where the stored samples of frames [start, start + count) lie in a memory source, for
  // little-endian 16-bit PCM (2-byte aligned) and 32-bit float: the first byte and the whole
  // frames present, at most count. Null data for other encodings and file sources, or when
  // libsndfile does not place the frames where plain interleaved storage would be. Leaves the
  // read position at start (or, after a refused seek, at the end).
  struct Raw {
    const uint8_t* data = nullptr;
    int64_t frames = 0;
  };
  Raw raw(int64_t start, int64_t count);

  int channels = 0;
  int samplerate = 0;
  int64_t total = 0;

  // Header bytes libsndfile is shown instead of the stored ones: a Wave64 float format tag
  // as 3, a RIFF data chunk's length of 0 as 0xFFFFFFFF. `at` -1: none.
  struct Patch {
    int64_t at = -1;
    int len = 0;
    uint8_t bytes[4] = {};
  };
  // A memory source: the bytes and the read position of libsndfile's virtual I/O.
  struct Mem {
    const uint8_t* data = nullptr;
    int64_t size = 0;
    int64_t pos = 0;
    Patch patch;
  };

 private:
  static constexpr int kPcm16 = 0x0002;  // SF_FORMAT_PCM_16
  static constexpr int kFloat = 0x0006;  // SF_FORMAT_FLOAT
  bool finish_open(int64_t bytes, const std::vector<uint8_t>& head);
  // For MPEG data: the MP3 decoder over the data chunk of the whole input held at data.
  bool open_mpeg(const uint8_t* data, size_t size);
  // Opens libsndfile on the file path_ or the memory mem_ (from its first byte).
  bool open_sf();
  // libsndfile opened again at the first frame; false when it cannot be.
  bool reopen();
  // Decodes forward to `frame`, from the start when the position lies past it.
  bool decode_to(int64_t frame);

  sf_private_tag* sf_ = nullptr;
  Mem mem_;
  // A file source mapped: MPEG data for the MP3 decoder, or a Wave64 float file read as memory.
  std::unique_ptr<FileMap> map_;
  std::unique_ptr<Mp3Mem> mp3_;   // declared after map_: destroyed before the bytes it reads
  std::string path_;  // a file source (mem_ holds no data then)
  int subtype_ = 0;
  bool seekable_ = true;
  bool foreign_ = false;
  int64_t pos_ = 0;               // frames from the start
  std::vector<int16_t> scratch_;  // 8-bit conversion block
};

}  // namespace tavrin::audio
