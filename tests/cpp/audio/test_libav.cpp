// FFmpeg decoding: memory I/O callbacks, windows, streams, information and the reader,
// checked against PCM samples the test writes itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "audio_test_util.h"
#include "audio/decode/libav_decoder.h"

namespace ta = tavrin::audio;
using audio_test::error_of;

namespace {

void put_u32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

// A 16-bit PCM WAV of interleaved samples.
std::vector<uint8_t> wav16(const std::vector<int16_t>& s, int ch, int sr) {
  std::vector<uint8_t> v;
  const uint32_t data = uint32_t(s.size() * 2);
  v.insert(v.end(), {'R', 'I', 'F', 'F'});
  put_u32(v, 36 + data);
  v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(v, 16);
  put_u16(v, 1);
  put_u16(v, uint16_t(ch));
  put_u32(v, uint32_t(sr));
  put_u32(v, uint32_t(sr * ch * 2));
  put_u16(v, uint16_t(ch * 2));
  put_u16(v, 16);
  v.insert(v.end(), {'d', 'a', 't', 'a'});
  put_u32(v, data);
  for (int16_t x : s) put_u16(v, uint16_t(x));
  return v;
}

// Deterministic noise-like stereo content.
std::vector<int16_t> content(int64_t frames, int ch) {
  std::vector<int16_t> s(size_t(frames * ch));
  uint32_t x = 12345;
  for (auto& v : s) {
    x = x * 1664525u + 1013904223u;
    v = int16_t(x >> 16);
  }
  return s;
}

struct Fixture {
  int ch = 2, sr = 8000;
  int64_t frames = 20000;
  std::vector<int16_t> pcm = content(frames, ch);
  std::vector<uint8_t> bytes = wav16(pcm, ch, sr);
  std::string path;
  Fixture() {
    // One file per test: ctest runs the tests of this program in parallel processes.
    path = testing::TempDir() + "libav_" +
           testing::UnitTest::GetInstance()->current_test_info()->name() + ".wav";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ~Fixture() { std::remove(path.c_str()); }
  // Expected floats of frames [a, b).
  std::vector<float> slice(int64_t a, int64_t b) const {
    std::vector<float> v;
    for (int64_t i = a * ch; i < b * ch; ++i) v.push_back(pcm[size_t(i)] / 32768.0f);
    return v;
  }
};

}  // namespace

TEST(MemIO, SeekAndReadCallbacks) {
  const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ta::detail::MemCursor m;
  m.data = data;
  m.size = 10;
  struct Row {
    int64_t offset;
    int whence;
    int64_t ret;
    size_t pos;
  };
  const Row rows[] = {
      {0, AVSEEK_SIZE, 10, 0},     {4, SEEK_SET, 4, 4},  {3, SEEK_CUR, 7, 7},
      {0, SEEK_END, 10, 10},       {1, SEEK_END, 11, 11}, {-11, SEEK_END, -1, 11},
      {2, SEEK_SET | AVSEEK_FORCE, 2, 2}, {5, 7, -1, 2},
      {std::numeric_limits<int64_t>::max(), SEEK_CUR, -1, 2},
      {std::numeric_limits<int64_t>::min(), SEEK_CUR, -1, 2},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ta::detail::mem_seek(&m, r.offset, r.whence), r.ret) << r.offset << "/" << r.whence;
    EXPECT_EQ(m.pos, r.pos);
  }
  uint8_t buf[16];
  // Past the end, as in a file: the seek holds, reads find the end.
  EXPECT_EQ(ta::detail::mem_seek(&m, 1000, SEEK_SET), 1000);
  EXPECT_EQ(ta::detail::mem_read(&m, buf, 16), AVERROR_EOF);
  m.pos = 7;
  EXPECT_EQ(ta::detail::mem_read(&m, buf, 16), 3);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(ta::detail::mem_read(&m, buf, 16), AVERROR_EOF);
}

TEST(Libav, WindowsFromFileAndMemoryAreExact) {
  Fixture fx;
  struct Row {
    double offset, duration;
    int64_t a, b;  // expected frame range
  };
  const Row rows[] = {
      {0.0, -1.0, 0, 20000},  {0.5, 0.25, 4000, 6000}, {0.0, 1.0, 0, 8000},
      {1.2345, -1.0, 9876, 20000},  // 9876 = round(0.1 s offset into the frame)
      {0.0, 0.0, 0, 0},       {100.0, 1.0, 20000, 20000},
      {std::nan(""), std::numeric_limits<double>::infinity(), 0, 20000},
      {1e300, 1e300, 20000, 20000},
  };
  for (const auto& r : rows) {
    for (int mem = 0; mem < 2; ++mem) {
      const ta::DecodedAudio a =
          mem ? ta::decode_libav_mem(fx.bytes.data(), fx.bytes.size(), r.offset, r.duration, 0, 0)
              : ta::decode_libav(fx.path, r.offset, r.duration, 0, 0);
      SCOPED_TRACE(testing::Message() << "offset " << r.offset << " dur " << r.duration
                                      << " mem " << mem);
      EXPECT_EQ(a.channels, 2);
      EXPECT_EQ(a.samplerate, 8000);
      EXPECT_EQ(a.frames, r.b - r.a);
      EXPECT_EQ(a.data.size(), size_t(a.frames * 2));
      EXPECT_EQ(a.data, fx.slice(r.a, r.b));
    }
  }
}

TEST(Libav, NegativeOffsetDecodesFromStartUntrimmed) {
  Fixture fx;
  const ta::DecodedAudio a = ta::decode_libav(fx.path, -1.0, 0.5, 0, 0);
  ASSERT_GE(a.frames, 4000);  // whole decoder frames: at least the duration
  EXPECT_EQ(a.data, fx.slice(0, a.frames));
}

TEST(Libav, InfoAndErrors) {
  Fixture fx;
  const ta::AudioInfo i = ta::info_libav(fx.path, 0);
  EXPECT_EQ(i.frames, 20000);
  EXPECT_EQ(i.samplerate, 8000);
  EXPECT_EQ(i.channels, 2);
  EXPECT_EQ(i.streams, 1);
  const ta::AudioInfo m = ta::info_libav_mem(fx.bytes.data(), fx.bytes.size(), -1);
  EXPECT_EQ(m.frames, 20000);

  const uint8_t junk[64] = {1, 2, 3};
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { ta::decode_libav("/nonexistent.wav", 0, -1, 0, 0); },
       "tavrin/libav: cannot open /nonexistent.wav"},
      {[&] { ta::info_libav("/nonexistent.wav", 0); },
       "tavrin/libav: cannot open /nonexistent.wav"},
      {[&] { ta::decode_libav(fx.path, 0, -1, 0, 1); }, "tavrin/libav: no audio stream 1"},
      {[&] { ta::info_libav(fx.path, 3); }, "tavrin/libav: no audio stream 3"},
      {[&] { ta::decode_libav_mem(junk, sizeof junk, 0, -1, 0, 0); },
       "tavrin/libav: cannot open memory buffer"},
      {[&] { ta::info_libav_mem(nullptr, 0, 0); }, "tavrin/libav: cannot open memory buffer"},
  };
  for (const auto& [f, msg] : cases) EXPECT_EQ(error_of(f), msg);
}

// FFmpeg opens these by their names (a .bit file with its G.729 demuxer, an empty .flac with
// its FLAC demuxer) but gets no audio out of them; an empty WAV holds no audio by design.
TEST(Libav, NothingDecodedIsRefusedAnEmptyStreamIsNot) {
  Fixture fx;
  const std::string dir = testing::TempDir() + "libav_nothing_";
  const std::string text(1000, 'x');
  for (const auto& [name, bytes] :
       {std::pair{"text.bit", text}, std::pair{"empty.flac", std::string()}}) {
    const std::string path = dir + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    EXPECT_EQ(error_of([&] { ta::decode_libav(path, 0, -1, 0, 0); }),
              "tavrin/libav: no audio decoded from " + path);
    EXPECT_EQ(ta::make_libav_reader(path, 0), nullptr) << name;
    std::remove(path.c_str());
  }
  const std::vector<uint8_t> empty = wav16({}, 2, 8000);
  const ta::DecodedAudio a = ta::decode_libav_mem(empty.data(), empty.size(), 0, -1, 0, 0);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.samplerate, 8000);
  EXPECT_EQ(a.frames, 0);
}

TEST(Libav, ReaderReadsAndSeeksExactly) {
  Fixture fx;
  EXPECT_EQ(ta::make_libav_reader("/nonexistent.wav", 0), nullptr);
  EXPECT_EQ(ta::make_libav_reader(fx.path, 2), nullptr);
  auto r = ta::make_libav_reader(fx.path, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->channels, 2);
  EXPECT_EQ(r->samplerate, 8000);
  EXPECT_EQ(r->total, 20000);

  std::vector<float> all(size_t(fx.frames + 100) * 2);
  int64_t got = 0;
  for (int64_t n; (n = r->read(all.data() + got * 2, 777)) > 0;) got += n;
  EXPECT_EQ(got, fx.frames);
  all.resize(size_t(got) * 2);
  EXPECT_EQ(all, fx.slice(0, fx.frames));

  EXPECT_FALSE(r->seek(-1));
  for (int64_t k : {0, 1, 4095, 12345, 19999}) {
    ASSERT_TRUE(r->seek(k));
    std::vector<float> buf(2 * 300);
    const int64_t n = r->read(buf.data(), 300);
    const int64_t expect = std::min<int64_t>(300, fx.frames - k);
    ASSERT_EQ(n, expect) << k;
    buf.resize(size_t(n) * 2);
    EXPECT_EQ(buf, fx.slice(k, k + n)) << k;
  }
}

// A Musepack SV8 stream of 114 bytes (from mutagen's public test data, sv8_header.mpc,
// GPL-2.0-or-later; see tests/python/data): FFmpeg decodes 66816 frames of it, but every
// seek comes down where nothing more is read. Windows and seeks decode from the start.
TEST(Libav, SeeksTheDemuxerCannotDoDecodeFromTheStart) {
  static const uint8_t kSv8[] = {
    0x4d, 0x50, 0x43, 0x4b, 0x53, 0x48, 0x0e, 0xef, 0x2a, 0x29, 0x81, 0x08,
    0x84, 0x83, 0x5e, 0x00, 0x05, 0x19, 0x52, 0x47, 0x0c, 0x01, 0x45, 0x7d,
    0x5a, 0xcc, 0x45, 0x7d, 0x5a, 0xcc, 0x45, 0x49, 0x07, 0x51, 0x01, 0x1e,
    0x00, 0x53, 0x4f, 0x08, 0x44, 0x00, 0x00, 0x00, 0x00, 0x41, 0x50, 0x04,
    0x1c, 0x41, 0x50, 0x04, 0x1c, 0x41, 0x50, 0x04, 0x1c, 0x41, 0x50, 0x04,
    0x1c, 0x41, 0x50, 0x04, 0x1c, 0x41, 0x50, 0x04, 0x1c, 0x41, 0x50, 0x04,
    0x1c, 0x41, 0x50, 0x04, 0x1c, 0x41, 0x50, 0x04, 0x1c, 0x41, 0x50, 0x04,
    0x1c, 0x41, 0x50, 0x04, 0x1c, 0x41, 0x50, 0x04, 0x1c, 0x41, 0x50, 0x04,
    0x1c, 0x41, 0x50, 0x04, 0x1c, 0x41, 0x50, 0x04, 0x10, 0x53, 0x54, 0x06,
    0x01, 0x12, 0xc0, 0x53, 0x45, 0x03,
  };
  const std::string path = testing::TempDir() + "libav_sv8.mpc";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(kSv8, 1, sizeof kSv8, f);
  std::fclose(f);
  constexpr int64_t kFrames = 66816;
  EXPECT_EQ(ta::decode_libav(path, 0, -1, 0, 0).frames, kFrames);
  for (const auto& [off, dur, want] : {std::tuple{0.1, 0.5, int64_t(22050)},
                                       std::tuple{1.0, -1.0, kFrames - 44100}}) {
    const ta::DecodedAudio a = ta::decode_libav(path, off, dur, 0, 0);
    const ta::DecodedAudio m = ta::decode_libav_mem(kSv8, sizeof kSv8, off, dur, 0, 0);
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.frames, want) << off;
    EXPECT_EQ(m.frames, want) << off;
  }
  auto r = ta::make_libav_reader(path, 0);
  ASSERT_NE(r, nullptr);
  std::vector<float> buf(2 * 4096);
  for (const auto& [k, want] : {std::pair{int64_t(4410), int64_t(4096)},
                                std::pair{kFrames - 816, int64_t(816)},
                                std::pair{int64_t(0), int64_t(4096)}}) {
    ASSERT_TRUE(r->seek(k)) << k;
    EXPECT_EQ(r->read(buf.data(), 4096), want) << k;
  }
  std::remove(path.c_str());
}

TEST(Libav, InexactTimestampsArePositionedByCounting) {
  // FLAC in Matroska: lossless, but with millisecond timestamps.
  Fixture fx;
  const std::string mkv = testing::TempDir() + "libav_counting.mkv";
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -i " + fx.path + " -c:a flac " + mkv;
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "ffmpeg command not available";
  for (const auto& [offset, duration] : {std::pair{0.3001, 0.2}, std::pair{1.7, -1.0}}) {
    const ta::DecodedAudio a = ta::decode_libav(mkv, offset, duration, 0, 0);
    const int64_t start = std::llround(offset * 8000);
    const int64_t end = duration < 0 ? fx.frames : start + int64_t(duration * 8000);
    EXPECT_EQ(a.data, fx.slice(start, end)) << offset;
  }
  auto r = ta::make_libav_reader(mkv, 0);
  ASSERT_NE(r, nullptr);
  for (int64_t k : {12345, 3, 19000}) {
    ASSERT_TRUE(r->seek(k));
    std::vector<float> buf(2 * 500);
    const int64_t n = r->read(buf.data(), 500);
    ASSERT_EQ(n, std::min<int64_t>(500, fx.frames - k));
    buf.resize(size_t(n) * 2);
    EXPECT_EQ(buf, fx.slice(k, k + n)) << k;
  }
  std::remove(mkv.c_str());
}

TEST(Libav, OggVorbisOfOnePageEndsWhereItsLastGranuleSays) {
  // 1234 frames of Vorbis fit in the first Ogg page, which is also the last.
  const int64_t frames = 1234;
  const std::string base = testing::TempDir() + "libav_one_page";
  {
    const std::vector<uint8_t> wav = wav16(content(frames, 2), 2, 8000);
    std::FILE* f = std::fopen((base + ".wav").c_str(), "wb");
    std::fwrite(wav.data(), 1, wav.size(), f);
    std::fclose(f);
  }
  const std::string ogg = base + ".ogg";
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -i " + base + ".wav -c:a libvorbis " + ogg;
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "ffmpeg command not available";
  EXPECT_EQ(ta::info_libav(ogg, 0).frames, frames);
  const ta::DecodedAudio full = ta::decode_libav(ogg, 0.0, -1.0, 0, 0);
  ASSERT_EQ(full.frames, frames);
  std::vector<uint8_t> bytes;
  {
    std::FILE* f = std::fopen(ogg.c_str(), "rb");
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
    std::fclose(f);
  }
  EXPECT_EQ(ta::decode_libav_mem(bytes.data(), bytes.size(), 0.0, -1.0, 0, 0).data, full.data);
  // Frames [k, k + n) of the full decode, fewer at its end.
  auto slice = [&](int64_t k, int64_t n) {
    return std::vector<float>(full.data.begin() + k * 2,
                              full.data.begin() + std::min(k + n, frames) * 2);
  };
  EXPECT_EQ(ta::decode_libav(ogg, 1000.0 / 8000, -1.0, 0, 0).data, slice(1000, frames));

  auto r = ta::make_libav_reader(ogg, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->total, frames);
  std::vector<float> all(size_t(frames + 100) * 2);
  int64_t got = 0;
  for (int64_t n; (n = r->read(all.data() + got * 2, 300)) > 0;) got += n;
  all.resize(size_t(got) * 2);
  EXPECT_EQ(all, full.data);
  for (int64_t k : {1200, 1, 1233}) {
    ASSERT_TRUE(r->seek(k));
    std::vector<float> buf(2 * 100);
    buf.resize(size_t(r->read(buf.data(), 100)) * 2);
    EXPECT_EQ(buf, slice(k, 100)) << k;
  }
  ASSERT_TRUE(r->seek(frames));
  std::vector<float> buf(2 * 10);
  EXPECT_EQ(r->read(buf.data(), 10), 0);
  std::remove((base + ".wav").c_str());
  std::remove(ogg.c_str());
}
