// The WAV writer: the plain 44-byte RIFF/WAVE header (a 16-byte fmt chunk, then data) and the
// samples, with a pad byte after odd data. A file gets its header up front, where the output
// starts (see open_output), and its sizes when finished (a pipe, which cannot seek back, the
// sizes of a stream); an in-memory file is built in one growing byte vector.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audio/decode/huge_buffer.h"
#include "audio/encode/sample_guard.h"
#include "audio/encode/subtype.h"
#include "audio/encode/writer.h"
#include "audio/error.h"
#include "audio/sample_fmt.h"
#include "core/fs.h"

namespace tavrin::audio {

namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("wav-write", msg); }

constexpr size_t kHeader = 44;
// The RIFF size field counts everything after its own 8 bytes and is 32 bits wide.
constexpr uint64_t kRiffMax = 0xFFFFFFFFull;
// Samples converted per step of a file write, so the scratch stays in cache.
constexpr size_t kStep = size_t(1) << 16;

void put(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

class WavWriter final : public NativeWriter {
 public:
  WavWriter(const std::string& path, int channels, int samplerate, const std::string& subtype,
            bool mem, const std::string& open_as = {})
      : ch_(channels), sr_(samplerate), mem_(mem) {
    if (channels < 1 || samplerate < 1 || channels > 65535) fail("bad parameters");
    const std::string st = subtype.empty() ? "PCM_16" : subtype;
    Subtype t;
    if (!parse_subtype(st, &t)) fail(unknown_subtype(st));
    bits_ = t.bits;
    float_ = t.is_float;
    // The header's block align is 16 bits and its byte rate 32 bits wide.
    const uint64_t align = uint64_t(ch_) * uint64_t(bits_ / 8);
    if (align > 0xFFFF || align * uint64_t(sr_) > kRiffMax) fail("bad parameters");
    if (mem_) {
      bytes_.resize(kHeader);
      header(bytes_.data());
    } else {
      int64_t start = 0;
      const int fd = open_output(open_as.empty() ? path : open_as, &start);
      f_ = fd < 0 ? nullptr : ::fdopen(fd, "wb");
      if (!f_) {
        if (fd >= 0) ::close(fd);
        fail("cannot open " + path);
      }
      start_ = start;
      // A pipe cannot be gone back over: its header states the sizes of a stream up front.
      stream_ = ::lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
      uint8_t h[kHeader];
      header(h);
      if (std::fwrite(h, 1, kHeader, f_) != kHeader) {
        std::fclose(f_);
        f_ = nullptr;
        fail("cannot open " + path);
      }
    }
  }

  ~WavWriter() override {
    try {
      finish();
    } catch (...) {
    }
    if (f_) std::fclose(f_);
  }

  void write(const float* in, int64_t frames) override {
    if (finished_) fail("write after close");
    if (frames < 1) return;
    // Frame counts this large cannot fit anyway; the bound keeps the products below exact.
    if (uint64_t(frames) > kRiffMax) fail("data would pass the 4 GiB RIFF size limit");
    const size_t n = size_t(frames) * size_t(ch_);
    const uint64_t add = uint64_t(n) * uint64_t(bits_ / 8);
    const uint64_t data = data_ + add;
    if (36 + data + (data & 1) > kRiffMax) fail("data would pass the 4 GiB RIFF size limit");
    require_finite("wav-write", in, n);
    if (mem_) {
      const size_t at = bytes_.size();
      bytes_.resize(at + size_t(add));
      convert(in, bytes_.data() + at, n);
    } else {
      const size_t bps = size_t(bits_ / 8);
      if (float_) {
        put_file(in, n * bps);
      } else {
        scratch_.resize(std::min(n, kStep) * bps);
        for (size_t i = 0; i < n; i += kStep) {
          const size_t k = std::min(kStep, n - i);
          convert(in + i, scratch_.data(), k);
          put_file(scratch_.data(), k * bps);
        }
      }
    }
    data_ = data;
  }

  void reserve(int64_t frames) override {
    if (!mem_ || finished_ || frames < 1 || uint64_t(frames) > kRiffMax) return;
    const size_t want = bytes_.size() + size_t(frames) * size_t(ch_) * size_t(bits_ / 8) + 1;
    // Output past the RIFF limit is refused by write; nothing is reserved for it.
    if (want > kRiffMax + kHeader || want <= bytes_.capacity()) return;
    // A fresh block (huge pages when large, first touched on the runtime pool), then the
    // bytes written so far back in front.
    Bytes fresh;
    detail::reserve_fresh(fresh, want, true);
    fresh.assign(bytes_.begin(), bytes_.end());
    bytes_.swap(fresh);
  }

  void finish() override {
    if (finished_) return;
    finished_ = true;
    const bool pad = (data_ & 1) != 0;
    if (mem_) {
      if (pad) bytes_.push_back(0);
      header(bytes_.data());
      return;
    }
    bool ok = true;
    if (!stream_) {
      // (A stream ends with its data: nothing follows that a pad byte would align.)
      uint8_t h[kHeader];
      header(h);
      const uint8_t zero = 0;
      ok = !pad || std::fwrite(&zero, 1, 1, f_) == 1;
      ok = ::fseeko(f_, off_t(start_), SEEK_SET) == 0 &&
           std::fwrite(h, 1, kHeader, f_) == kHeader && ok;
    }
    ok = std::fclose(f_) == 0 && ok;
    f_ = nullptr;
    if (!ok) fail("cannot finish the file");
  }

  Bytes take_bytes() override {
    if (!mem_ || !finished_) return {};
    Bytes out;
    out.swap(bytes_);
    return out;
  }

 private:
  // The sizes of what is written so far; a stream's are unknown, 0xFFFFFFFF.
  void header(uint8_t* h) const {
    const uint32_t align = uint32_t(ch_) * uint32_t(bits_ / 8);
    std::memcpy(h, "RIFF", 4);
    put(h + 4, stream_ ? uint32_t(kRiffMax) : uint32_t(36 + data_ + (data_ & 1)), 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put(h + 16, 16, 4);
    put(h + 20, float_ ? 3 : 1, 2);
    put(h + 22, uint32_t(ch_), 2);
    put(h + 24, uint32_t(sr_), 4);
    put(h + 28, uint32_t(sr_) * align, 4);
    put(h + 32, align, 2);
    put(h + 34, uint32_t(bits_), 2);
    std::memcpy(h + 36, "data", 4);
    put(h + 40, stream_ ? uint32_t(kRiffMax) : uint32_t(data_), 4);
  }

  // n samples into their stored form at dst (little-endian, as x86 keeps them).
  void convert(const float* in, uint8_t* dst, size_t n) const {
    if (float_) std::memcpy(dst, in, n * sizeof(float));
    else if (bits_ == 16) pcm16_from_f32(in, reinterpret_cast<int16_t*>(dst), n);
    else if (bits_ == 24) pcm24_from_f32(in, dst, n);
    else pcm32_from_f32(in, reinterpret_cast<int32_t*>(dst), n);
  }

  void put_file(const void* p, size_t bytes) {
    if (std::fwrite(p, 1, bytes, f_) != bytes) fail("short write");
  }

  int ch_ = 0;
  int sr_ = 0;
  bool mem_ = false;
  int bits_ = 16;
  bool float_ = false;
  bool finished_ = false;
  bool stream_ = false;  // a file that cannot seek: the header goes out once, sizes unknown
  uint64_t data_ = 0;  // sample bytes written so far
  int64_t start_ = 0;  // where the file's header is (past what a descriptor held before)
  std::FILE* f_ = nullptr;
  Bytes bytes_;        // the whole in-memory file
  Bytes scratch_;      // one converted step of a file write
};

}  // namespace

std::unique_ptr<NativeWriter> make_wav_writer(const std::string& path, int channels,
                                              int samplerate, const std::string& subtype,
                                              const std::string& open_as) {
  return std::make_unique<WavWriter>(path, channels, samplerate, subtype, false, open_as);
}

std::unique_ptr<NativeWriter> make_wav_writer_mem(int channels, int samplerate,
                                                  const std::string& subtype) {
  return std::make_unique<WavWriter>("", channels, samplerate, subtype, true);
}

}  // namespace tavrin::audio
