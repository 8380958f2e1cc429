// WAV and FLAC decoding: exactness against the stored samples, windows and their rounding,
// parallel decodes against serial ones, memory decodes, readers, and hostile inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "audio/decode/dr_decoder.h"
#include "core/threadpool.h"
#include "dr_fixtures.h"

namespace ta = tavrin::audio;
using drfx::TempDir;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stored WAV values and the floats they must decode to.
struct PcmCase {
  const char* name;
  int bits;
  int tag;
};

std::vector<int64_t> stored(const PcmCase& c, int64_t n) {
  auto s = drfx::noise(n, c.bits == 64 ? 32 : c.bits, uint64_t(c.bits + c.tag));
  if (c.tag == 3)  // float: values in [-1, 1) as bit patterns
    for (auto& v : s) {
      const float f = float(double(v) / 2147483648.0);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      v = u;
    }
  if (c.bits == 8)
    for (auto& v : s) v += 128;  // offset binary
  return s;
}

float expected(const PcmCase& c, int64_t v) {
  if (c.tag == 3) {
    float f;
    const uint32_t u = uint32_t(v);
    std::memcpy(&f, &u, 4);
    return f;
  }
  if (c.bits == 8) return float(double(v) * (2.0 / 255.0) - 1.0);
  return float(double(v) / std::ldexp(1.0, c.bits - 1));
}

class WavExact : public ::testing::TestWithParam<PcmCase> {};

TEST_P(WavExact, FileMemoryAndInt16) {
  const PcmCase c = GetParam();
  TempDir d;
  const int ch = 2;
  const int64_t frames = 5000;
  const auto s = stored(c, frames * ch);
  const auto bytes = drfx::wav_bytes(s, ch, 8000, c.bits, c.tag);
  const std::string path = d.file("a.wav");
  drfx::write_file(path, bytes);

  const ta::DecodedAudio a = ta::decode_dr_wav(path, 0, -1);
  ASSERT_EQ(a.frames, frames);
  ASSERT_EQ(a.channels, ch);
  ASSERT_EQ(a.samplerate, 8000);
  for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(a.data[i], expected(c, s[i])) << i;

  const ta::DecodedAudio m = ta::decode_dr_mem(ta::Format::Wav, bytes.data(), bytes.size(), 0, -1);
  EXPECT_EQ(m.data, a.data);

  // int16, channel-major: exact for 16-bit sources, round(v * 32768) clamped for the rest.
  const ta::DecodedS16 i16 = ta::decode_dr_wav_s16(path, 0, -1);
  ASSERT_EQ(i16.frames, frames);
  for (size_t i = 0; i < s.size(); ++i) {
    const double r = std::nearbyint(double(a.data[i]) * 32768.0);
    const size_t at = (i % ch) * size_t(frames) + i / ch;
    ASSERT_EQ(i16.data[at], int16_t(std::min(32767.0, std::max(-32768.0, r)))) << i;
  }

  const ta::AudioInfo info = ta::info_dr_wav(path);
  EXPECT_EQ(info.frames, frames);
  EXPECT_EQ(info.channels, ch);
  EXPECT_EQ(info.streams, 1);
}

INSTANTIATE_TEST_SUITE_P(Encodings, WavExact,
                         ::testing::Values(PcmCase{"u8", 8, 1}, PcmCase{"s16", 16, 1},
                                           PcmCase{"s24", 24, 1}, PcmCase{"s32", 32, 1},
                                           PcmCase{"f32", 32, 3}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(WavU8, ReachesBothFullScales) {
  TempDir d;
  const std::string path = d.file("u8.wav");
  drfx::write_file(path, drfx::wav_bytes({0, 128, 255}, 1, 8000, 8));
  const auto a = ta::decode_dr_wav(path, 0, -1);
  ASSERT_EQ(a.frames, 3);
  EXPECT_EQ(a.data[0], -1.0f);
  EXPECT_EQ(a.data[2], 1.0f);
  EXPECT_NEAR(a.data[1], 1.0 / 255.0, 1e-7);
}

// The window rule: starts round half away from zero, durations are rounded on their own,
// non-finite values never reach an integer conversion.
TEST(WindowRule, Table) {
  struct Row {
    double off, dur;
    int64_t start, count;
  };
  const int64_t total = 10000;
  const Row rows[] = {
      {0, -1, 0, total},          {-3, -1, 0, total},        {kNaN, kNaN, 0, total},
      {0.0025, -1, 3, total - 3}, {0.0015, 0.0025, 2, 3},    {0.0005, 0.0015, 1, 2},
      {0, 0, 0, 0},               {20, -1, total, 0},        {kInf, 1, total, 0},
      {1, kInf, 1000, 9000},      {1, 1e300, 1000, 9000},    {1e300, -1, total, 0},
      {-kInf, 0.0004, 0, 0},      {2.0004, 0.0006, 2000, 1}, {9.9995, 5, 10000, 0},
  };
  for (const Row& r : rows) {
    const auto w = ta::detail::resolve(r.off, r.dur, 1000, total);
    EXPECT_EQ(w.start, r.start) << r.off << " " << r.dur;
    EXPECT_EQ(w.count, r.count) << r.off << " " << r.dur;
  }
  // Every decoder rounds a duration to frames: m/sr seconds are m frames, though sr * (m/sr)
  // may fall below m in floating point (15/44100 gives 14.999...).
  EXPECT_EQ(ta::detail::duration_frames(0.0029, 1000, total, 0), 3);
  EXPECT_EQ(ta::detail::duration_frames(0.00049, 1000, total, 0), 0);
  EXPECT_EQ(ta::detail::duration_frames(-1, 1000, total, 300), total - 300);
  for (const int sr : {8000, 22050, 44100, 48000})
    for (int64_t m = 1; m < 5000; ++m) {
      ASSERT_EQ(ta::detail::duration_frames(double(m) / sr, sr, total, 0), m) << sr;
      ASSERT_EQ(ta::detail::resolve(double(m) / sr, double(m) / sr, sr, 1 << 20).count, m) << sr;
    }
  EXPECT_EQ(ta::detail::duration_frames(kInf, 1000, total, 0), ta::detail::kHugeFrames);
}

struct Fixture {
  TempDir dir;
  std::vector<int64_t> s;  // 24-bit stored values
  int ch = 2;
  int sr = 1000;
  std::string wav, flac, flac_mem_path;
  Fixture(int64_t frames) {
    s = drfx::noise(frames * ch, 24, 7);
    wav = dir.file("a.wav");
    flac = dir.file("a.flac");
    drfx::write_file(wav, drfx::wav_bytes(s, ch, sr, 24));
    EXPECT_TRUE(drfx::ffmpeg("-i '" + wav + "' -c:a flac -sample_fmt s32 '" + flac + "'"));
  }
  float at(int64_t frame, int c) const { return float(double(s[size_t(frame * ch + c)]) / 8388608.0); }
};

void expect_window(const ta::DecodedAudio& a, const Fixture& f, int64_t start, int64_t count) {
  ASSERT_EQ(a.frames, count);
  ASSERT_EQ(a.data.size(), size_t(count * f.ch));
  for (int64_t i = 0; i < count; ++i)
    for (int c = 0; c < f.ch; ++c) ASSERT_EQ(a.data[size_t(i * f.ch + c)], f.at(start + i, c)) << i;
}

TEST(DrWindows, WavAndFlacFilesAndMemory) {
  Fixture f(20000);
  const auto flac_bytes = drfx::read_file(f.flac);
  const auto wav_bytes = drfx::read_file(f.wav);
  struct Row {
    double off, dur;
    int64_t start, count;
  };
  const Row rows[] = {{0, -1, 0, 20000},  {0.0025, 0.0104, 3, 10}, {1.5, 2.0, 1500, 2000},
                      {19.9, 5, 19900, 100}, {25, 1, 20000, 0},      {3, 0, 3000, 0},
                      {kNaN, kInf, 0, 20000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.off << " " << r.dur);
    expect_window(ta::decode_dr_wav(f.wav, r.off, r.dur), f, r.start, r.count);
    expect_window(ta::decode_dr_flac(f.flac, r.off, r.dur), f, r.start, r.count);
    expect_window(ta::decode_dr_mem(ta::Format::Flac, flac_bytes.data(), flac_bytes.size(), r.off, r.dur),
                  f, r.start, r.count);
    expect_window(ta::decode_dr_mem(ta::Format::Wav, wav_bytes.data(), wav_bytes.size(), r.off, r.dur),
                  f, r.start, r.count);
  }
  const auto beyond = ta::decode_dr_flac(f.flac, 25, -1);
  EXPECT_EQ(beyond.channels, 2);
  EXPECT_EQ(beyond.samplerate, 1000);
  EXPECT_EQ(ta::info_dr_flac(f.flac).frames, 20000);
  const auto mi = ta::info_dr_mem(ta::Format::Flac, flac_bytes.data(), flac_bytes.size());
  EXPECT_EQ(mi.frames, 20000);
  EXPECT_EQ(mi.channels, 2);
}

// Parallel decodes of 24-bit WAV and FLAC equal serial ones bit for bit, on both sides of
// the threshold.
class DrParallel : public ::testing::TestWithParam<int64_t> {};

TEST_P(DrParallel, EqualsSerial) {
  const int64_t frames = GetParam();
  Fixture f(frames + 1000);
  tavrin::set_num_threads(4);
  const double dur = double(frames) / f.sr;
  for (const std::string& path : {f.wav, f.flac}) {
    auto decode = [&](bool serial) {
      ta::set_serial_decode(serial);
      auto a = path == f.wav ? ta::decode_dr_wav(path, 0.5, dur) : ta::decode_dr_flac(path, 0.5, dur);
      ta::set_serial_decode(false);
      return a;
    };
    const auto par = decode(false), ser = decode(true);
    ASSERT_EQ(par.frames, frames);
    EXPECT_EQ(par.data, ser.data);
    expect_window(par, f, 500, frames);
  }
  tavrin::set_num_threads(0);
}

INSTANTIATE_TEST_SUITE_P(Threshold, DrParallel, ::testing::Values(131071, 131072, 300001));

// 16-bit and float WAV windows read in place from the mapped file (float split over the
// pool) and from memory equal the stored values, on both sides of the split threshold and
// with a data chunk that claims more than the file holds and ends inside a frame.
TEST(DrStoredWav, InPlaceWindowsEqualStoredValues) {
  TempDir d;
  tavrin::set_num_threads(4);
  struct Row {
    int bits, tag;
    int64_t frames, cut_bytes;
  };
  const Row rows[] = {{16, 1, 131071 + 500, 0}, {16, 1, 131072 + 500, 3},
                      {32, 3, 131071 + 500, 0}, {32, 3, 131072 + 500, 5}};
  const int ch = 2;
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.bits << " " << r.frames << " " << r.cut_bytes);
    std::vector<int64_t> s = drfx::noise(r.frames * ch, r.bits == 16 ? 16 : 24, 3);
    std::vector<float> want(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      want[i] = r.bits == 16 ? float(s[i]) / 32768.0f : float(double(s[i]) / 8388608.0);
      if (r.bits == 32) {
        uint32_t u;
        std::memcpy(&u, &want[i], 4);
        s[i] = int64_t(u);
      }
    }
    auto bytes = drfx::wav_bytes(s, ch, 1000, r.bits, r.tag);
    bytes.resize(bytes.size() - size_t(r.cut_bytes));
    const std::string path = d.file("s" + std::to_string(r.bits) + "_" + std::to_string(r.frames) + ".wav");
    drfx::write_file(path, bytes);
    const int64_t present = r.frames - (r.cut_bytes + r.bits / 4 - 1) / (r.bits / 4);
    const int64_t start = 250, count = present - start;
    for (bool serial : {false, true}) {
      ta::set_serial_decode(serial);
      const auto file = ta::decode_dr_wav(path, 0.25, -1);
      ta::set_serial_decode(false);
      const auto mem = ta::decode_dr_mem(ta::Format::Wav, bytes.data(), bytes.size(), 0.25, -1);
      const std::vector<float> slice(want.begin() + start * ch, want.begin() + present * ch);
      EXPECT_EQ(file.frames, count);
      EXPECT_EQ(file.data, slice);
      EXPECT_EQ(mem.data, slice);
    }
    if (r.bits == 16) {
      const auto i16 = ta::decode_dr_wav_s16(path, 0.25, -1);
      const auto view = ta::stored_wav_s16(bytes.data(), bytes.size(), 0.25, -1);
      ASSERT_EQ(i16.frames, count);
      ASSERT_EQ(view.frames, count);
      for (int64_t i = 0; i < count * ch; ++i) {
        ASSERT_EQ(i16.data[size_t((i % ch) * count + i / ch)], s[size_t(start * ch + i)]) << i;
        ASSERT_EQ(view.samples[i], s[size_t(start * ch + i)]) << i;
      }
    }
  }
  tavrin::set_num_threads(0);
}

// A total of 0 in the stream information means unknown: every path decodes to the end.
TEST(DrFlac, ZeroTotalInHeaderDecodesToTheEnd) {
  TempDir d;
  const std::string wav = d.file("a.wav"), flac = d.file("a.flac");
  const auto s = drfx::noise(2000, 16);
  drfx::write_file(wav, drfx::wav_bytes(s, 1, 8000, 16));
  // Written to a pipe, the encoder cannot go back to fill in the total.
  ASSERT_TRUE(drfx::ffmpeg("-i '" + wav + "' -c:a flac -f flac pipe:1 > '" + flac + "'"));
  const auto bytes = drfx::read_file(flac);
  ASSERT_GT(bytes.size(), 26u);
  EXPECT_TRUE((bytes[21] & 0x0F) == 0 && bytes[22] == 0 && bytes[23] == 0 && bytes[24] == 0 &&
              bytes[25] == 0);  // STREAMINFO states no length
  // A length that is not stated is counted, as one that is not proven.
  EXPECT_EQ(ta::info_dr_flac(flac).frames, 2000);
  EXPECT_EQ(ta::info_dr_mem(ta::Format::Flac, bytes.data(), bytes.size()).frames, 2000);
  const auto whole = ta::decode_dr_flac(flac, 0, -1);
  const auto mem = ta::decode_dr_mem(ta::Format::Flac, bytes.data(), bytes.size(), 0, -1);
  const auto win = ta::decode_dr_flac(flac, 0.05, 0.1);
  ASSERT_EQ(whole.frames, 2000);
  EXPECT_EQ(whole.channels, 1);
  EXPECT_EQ(mem.data, whole.data);
  for (int64_t i = 0; i < 2000; ++i) ASSERT_EQ(whole.data[i], float(s[i]) / 32768.0f) << i;
  ASSERT_EQ(win.frames, 800);
  EXPECT_TRUE(std::equal(win.data.begin(), win.data.end(), whole.data.begin() + 400));
}

// Offset of a FLAC stream's first frame: past "fLaC" and the metadata blocks.
size_t flac_audio_start(const std::vector<uint8_t>& b) {
  size_t i = 4;
  for (bool last = false; !last;) {
    last = b[i] & 0x80;
    i += 4 + (size_t(b[i + 1]) << 16 | size_t(b[i + 2]) << 8 | b[i + 3]);
  }
  return i;
}

// A FLAC file's bytes with STREAMINFO's total set.
std::vector<uint8_t> with_total(const std::vector<uint8_t>& a, uint64_t total) {
  std::vector<uint8_t> out(a);
  out[21] = uint8_t((out[21] & 0xF0) | (total >> 32));
  for (int k = 0; k < 4; ++k) out[22 + k] = uint8_t(total >> (24 - 8 * k));
  return out;
}

// One file's frames behind another's (numbered from 0 again) with STREAMINFO's total set.
std::vector<uint8_t> join_flac(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                               uint64_t total) {
  std::vector<uint8_t> out = with_total(a, total);
  out.insert(out.end(), b.begin() + long(flac_audio_start(b)), b.end());
  return out;
}

// Each call raises a runtime error with exactly its message.
void expect_errors(const std::vector<std::pair<std::function<void()>, std::string>>& errs) {
  for (const auto& [call, msg] : errs) {
    try {
      call();
      ADD_FAILURE() << "no error: " << msg;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), msg);
    }
  }
}

// A stream whose channel count changes keeps its first frame's on every path: a stereo frame
// of a mono stream is mixed to (L + R) * 0.5, a mono frame goes to both channels of a stereo
// one; a change between two multichannel counts raises, naming the frame. A header followed by
// no decodable frame raises too.
TEST(DrFlac, ChannelCountOfTheFirstFrame) {
  TempDir d;
  std::vector<std::vector<uint8_t>> flac(7);
  std::vector<std::vector<int64_t>> pcm(7);
  for (int ch : {1, 2, 6}) {
    pcm[ch] = drfx::noise(3000 * ch, 16, uint64_t(ch));
    const std::string wav = d.file("w.wav"), f = d.file("f.flac");
    drfx::write_file(wav, drfx::wav_bytes(pcm[ch], ch, 8000, 16));
    ASSERT_TRUE(drfx::ffmpeg("-i '" + wav + "' -c:a flac '" + f + "'"));
    flac[ch] = drfx::read_file(f);
  }
  auto s = [&](int ch, int64_t i) { return float(pcm[ch][size_t(i)]) / 32768.0f; };
  for (const uint64_t total : {6000u, 0u}) {
    const auto mono_stereo = join_flac(flac[1], flac[2], total);
    const auto stereo_mono = join_flac(flac[2], flac[1], total);
    const std::string ms = d.file("ms.flac"), sm = d.file("sm.flac");
    drfx::write_file(ms, mono_stereo);
    drfx::write_file(sm, stereo_mono);
    for (const auto& a : {ta::decode_dr_flac(ms, 0, -1),
                          ta::decode_dr_mem(ta::Format::Flac, mono_stereo.data(), mono_stereo.size(), 0, -1)}) {
      ASSERT_EQ(a.channels, 1);
      ASSERT_EQ(a.frames, 6000);
      for (int64_t i = 0; i < 3000; ++i) {
        ASSERT_EQ(a.data[size_t(i)], s(1, i)) << i;
        ASSERT_EQ(a.data[size_t(3000 + i)], (s(2, 2 * i) + s(2, 2 * i + 1)) * 0.5f) << i;
      }
    }
    const auto win = ta::decode_dr_flac(sm, 0.25, 0.5);  // frames 2000..6000, across the join
    const auto i16 = ta::decode_dr_flac_s16(sm, 0, -1);  // channel rows
    ASSERT_EQ(win.channels, 2);
    ASSERT_EQ(win.frames, 4000);
    ASSERT_EQ(i16.frames, 6000);
    for (int64_t i = 0; i < 4000; ++i)
      for (int c = 0; c < 2; ++c)
        ASSERT_EQ(win.data[size_t(2 * i + c)], i < 1000 ? s(2, 2 * (2000 + i) + c) : s(1, i - 1000));
    for (int64_t i = 0; i < 3000; ++i)
      ASSERT_EQ(i16.data[size_t(6000 + 3000 + i)], pcm[1][size_t(i)]) << i;
    auto r = ta::make_dr_reader(ta::Format::Flac, ms);
    ASSERT_NE(r, nullptr);
    // The second file's frames number from 0 again, so no stated length is taken as proven.
    EXPECT_EQ(r->total, -1);
    std::vector<float> buf(10);
    for (const int64_t at : {4500, 100, 2999}) {
      ASSERT_TRUE(r->seek(at));
      ASSERT_EQ(r->read(buf.data(), 2), 2);
      EXPECT_EQ(buf[0], at < 3000 ? s(1, at) : (s(2, 2 * (at - 3000)) + s(2, 2 * (at - 3000) + 1)) * 0.5f);
    }
    EXPECT_EQ(ta::info_dr_flac(ms).channels, 1);
  }
  const auto two_six = join_flac(flac[2], flac[6], 6000);
  const std::string ts = d.file("ts.flac");
  drfx::write_file(ts, two_six);
  const std::string at = " changes from 2 to 6 channels at frame 3000";
  auto junk = flac[2];
  junk.resize(flac_audio_start(junk));
  for (const int64_t v : drfx::noise(20000, 8, 99)) junk.push_back(uint8_t(v));
  const std::string jp = d.file("junk.flac");
  drfx::write_file(jp, junk);
  auto r = ta::make_dr_reader(ta::Format::Flac, ts);
  ASSERT_NE(r, nullptr);
  std::vector<float> buf(2 * 4000);
  const std::vector<std::pair<std::function<void()>, std::string>> errs = {
      {[&] { ta::decode_dr_flac(ts, 0, -1); }, "tavrin/dr: flac " + ts + at},
      {[&] { ta::decode_dr_flac_s16(ts, 0.1, 1.0); }, "tavrin/dr: flac " + ts + at},
      {[&] { ta::decode_dr_mem(ta::Format::Flac, two_six.data(), two_six.size(), 0, -1); },
       "tavrin/dr: flac buffer" + at},
      {[&] { r->read(buf.data(), 4000); }, "tavrin/dr: flac " + ts + at},
      {[&] { ta::decode_dr_flac(jp, 0, -1); }, "tavrin/dr: no audio frame could be decoded from flac " + jp},
      {[&] { ta::decode_dr_mem(ta::Format::Flac, junk.data(), junk.size(), 0, -1); },
       "tavrin/dr: cannot decode flac buffer"},
  };
  expect_errors(errs);
  EXPECT_EQ(ta::decode_dr_flac(ts, 0.1, 0.2).frames, 1600);  // before the change
  EXPECT_EQ(ta::make_dr_reader(ta::Format::Flac, jp), nullptr);
  EXPECT_EQ(ta::info_dr_mem(ta::Format::Flac, junk.data(), junk.size()).channels, 0);
}

// A stream whose rate changes raises on every path, naming the frame, as a change between
// multichannel counts does; a window before the change is read at the first frame's rate.
// A damaged frame is silence and the intact one after it decodes as stored, although libFLAC
// reads the damaged one on into it.
TEST(DrFlac, RateOfTheFirstFrameAndDamageOfOneFrame) {
  TempDir d;
  std::vector<std::vector<uint8_t>> flac;
  for (int sr : {8000, 16000}) {
    const std::string wav = d.file("w.wav"), f = d.file("f.flac");
    drfx::write_file(wav, drfx::wav_bytes(drfx::noise(6000, 16, uint64_t(sr)), 2, sr, 16));
    ASSERT_TRUE(drfx::ffmpeg("-i '" + wav + "' -c:a flac '" + f + "'"));
    flac.push_back(drfx::read_file(f));
  }
  const auto both = join_flac(flac[0], flac[1], 6000);
  const std::string bp = d.file("both.flac");
  drfx::write_file(bp, both);
  const std::string at = " changes from 8000 to 16000 Hz at frame 3000";
  auto r = ta::make_dr_reader(ta::Format::Flac, bp);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->samplerate, 8000);
  std::vector<float> buf(2 * 4000);
  const std::vector<std::pair<std::function<void()>, std::string>> errs = {
      {[&] { ta::decode_dr_flac(bp, 0, -1); }, "tavrin/dr: flac " + bp + at},
      {[&] { ta::decode_dr_flac_s16(bp, 0.1, 1.0); }, "tavrin/dr: flac " + bp + at},
      {[&] { ta::decode_dr_mem(ta::Format::Flac, both.data(), both.size(), 0, -1); },
       "tavrin/dr: flac buffer" + at},
      {[&] { r->read(buf.data(), 4000); }, "tavrin/dr: flac " + bp + at},
      {[&] { ta::info_dr_flac(bp); }, "tavrin/dr: flac " + bp + at},
  };
  expect_errors(errs);
  const auto before = ta::decode_dr_flac(bp, 0.1, 0.2);
  EXPECT_EQ(before.samplerate, 8000);
  EXPECT_EQ(before.frames, 1600);

  const std::string cp = d.file("c.flac");
  ASSERT_TRUE(drfx::ffmpeg("-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)+0.01*(random(0)-0.5)|"
                           "0.4*sin(2*PI*660*t)+0.01*(random(1)-0.5):s=44100:d=1' -c:a flac '" +
                           cp + "'"));
  const auto clean = ta::decode_dr_flac(cp, 0, -1);
  auto hit = drfx::read_file(cp);
  hit[48136] = 0;
  drfx::write_file(cp, hit);
  for (const auto& y : {ta::decode_dr_flac(cp, 0, -1),
                        ta::decode_dr_mem(ta::Format::Flac, hit.data(), hit.size(), 0, -1)}) {
    ASSERT_EQ(y.frames, 44100);
    for (int64_t i = 0; i < 2 * 44100; ++i) {
      const bool third = i / 2 >= 2 * 4608 && i / 2 < 3 * 4608;
      ASSERT_EQ(y.data[size_t(i)], third ? 0.0f : clean.data[size_t(i)]) << i / 2;
    }
  }
}

// The IMA ADPCM algorithm as the IMA recommendation states it (shifts and adds), decoding the
// blocks of a WAV's data chunk to int16: the independent reference for IMA data.
std::vector<int16_t> ima_reference(const std::vector<uint8_t>& b, int ch, int align) {
  static const int kSteps[89] = {
      7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60,
      66, 73, 80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371,
      408, 449, 494, 544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878,
      2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845,
      8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086,
      29794, 32767};
  static const int kIndex[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
  size_t p = 12, data = 0, size = 0;
  while (p + 8 <= b.size()) {
    const size_t n = b[p + 4] | (b[p + 5] << 8) | (b[p + 6] << 16) | (size_t(b[p + 7]) << 24);
    if (std::memcmp(&b[p], "data", 4) == 0) {
      data = p + 8;
      size = std::min(n, b.size() - data);
      break;
    }
    p += 8 + n + (n & 1);
  }
  std::vector<int16_t> out;
  for (size_t o = data; o + size_t(align) <= data + size; o += size_t(align)) {
    const uint8_t* blk = &b[o];
    const size_t per = size_t(align - 4 * ch) * 2 / size_t(ch) + 1;
    std::vector<std::vector<int16_t>> chans(static_cast<size_t>(ch));
    for (int c = 0; c < ch; ++c) {
      int pred = int16_t(blk[4 * c] | (blk[4 * c + 1] << 8)), idx = std::min<int>(blk[4 * c + 2], 88);
      chans[size_t(c)].push_back(int16_t(pred));
      for (size_t q = size_t(4 * ch); q + size_t(4 * ch) <= size_t(align); q += size_t(4 * ch))
        for (int k = 0; k < 8; ++k) {
          const int nib = (blk[q + size_t(4 * c + k / 2)] >> (4 * (k & 1))) & 15;
          const int st = kSteps[idx];
          int d = st >> 3;
          if (nib & 4) d += st;
          if (nib & 2) d += st >> 1;
          if (nib & 1) d += st >> 2;
          pred = std::clamp(nib & 8 ? pred - d : pred + d, -32768, 32767);
          idx = std::clamp(idx + kIndex[nib & 7], 0, 88);
          chans[size_t(c)].push_back(int16_t(pred));
        }
    }
    for (size_t i = 0; i < per; ++i)
      for (int c = 0; c < ch; ++c) out.push_back(chans[size_t(c)][i]);
  }
  return out;
}

// Every frame the stream holds, whatever STREAMINFO states: an understated total, two files
// joined with `cat`, one file's frames appended behind another's under a total that a seek
// by sample number finds at the end of the file (the threaded decode's seams disagree), and a
// damaged last frame (silence up to the stated length). Threaded, serial, int16, memory and
// the reader alike.
TEST(DrFlac, EveryFrameWhateverTheHeaderStates) {
  TempDir d;
  const int ch = 2, sr = 8000;
  std::vector<std::vector<uint8_t>> flac;
  std::vector<std::vector<int64_t>> pcm;
  for (const int64_t frames : {70000, 200000}) {
    pcm.push_back(drfx::noise(frames * ch, 16, uint64_t(frames)));
    const std::string wav = d.file("w.wav"), f = d.file("f.flac");
    drfx::write_file(wav, drfx::wav_bytes(pcm.back(), ch, sr, 16));
    ASSERT_TRUE(drfx::ffmpeg("-i '" + wav + "' -c:a flac '" + f + "'"));
    flac.push_back(drfx::read_file(f));
  }
  std::vector<int64_t> both(pcm[0]);
  both.insert(both.end(), pcm[1].begin(), pcm[1].end());
  auto cat = flac[0];
  cat.insert(cat.end(), flac[1].begin(), flac[1].end());
  auto damaged = flac[1];
  damaged[damaged.size() - 20] ^= 0x10;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const std::vector<int64_t>* want;
    int64_t reader_total;
  };
  const Case cases[] = {
      {"understated", with_total(flac[1], 1), &pcm[1], -1},
      {"cat", cat, &both, -1},
      {"appended", join_flac(flac[0], flac[1], 200000), &both, 0},
      {"damaged_last", damaged, &pcm[1], 200000},
  };
  tavrin::set_num_threads(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d.file(std::string(c.name) + ".flac");
    drfx::write_file(path, c.bytes);
    const int64_t n = int64_t(c.want->size()) / ch;
    const bool damaged_end = std::string(c.name) == "damaged_last";
    // Exact samples, except the damaged last block, which must be silence.
    auto check = [&](const ta::DecodedAudio& a) {
      ASSERT_EQ(a.frames, n);
      int64_t bad = 0;
      for (int64_t i = 0; i < n * ch; ++i) {
        if (a.data[size_t(i)] == float(double((*c.want)[size_t(i)]) / 32768.0)) continue;
        ASSERT_TRUE(damaged_end) << i;
        ASSERT_EQ(a.data[size_t(i)], 0.0f) << i;
        ++bad;
      }
      EXPECT_LE(bad, damaged_end ? 4608 * ch : 0);
      EXPECT_EQ(bad > 0, damaged_end);
    };
    const auto par = ta::decode_dr_flac(path, 0, -1);
    check(par);
    ta::set_serial_decode(true);
    const auto ser = ta::decode_dr_flac(path, 0, -1);
    ta::set_serial_decode(false);
    EXPECT_EQ(ser.data, par.data);
    EXPECT_EQ(ta::decode_dr_mem(ta::Format::Flac, c.bytes.data(), c.bytes.size(), 0, -1).data,
              par.data);
    const auto i16 = ta::decode_dr_flac_s16(path, 0, -1);
    ASSERT_EQ(i16.frames, n);
    for (int64_t i = 0; i < n; ++i)
      ASSERT_EQ(i16.data[size_t(n + i)], int16_t(std::lround(par.data[size_t(2 * i + 1)] * 32768.0f)));
    // Windows and seeks of the appended frames would land by sample number in the second
    // part: that stream's length looks proven, and only whole decodes are checked there.
    if (std::string(c.name) == "appended") continue;
    const auto win = ta::decode_dr_flac(path, 8.5, 2.0);  // across the join of the joined ones
    ASSERT_EQ(win.frames, 16000);
    EXPECT_TRUE(std::equal(win.data.begin(), win.data.end(), par.data.begin() + 68000 * ch));
    auto r = ta::make_dr_reader(ta::Format::Flac, path);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->total, c.reader_total);
    std::vector<float> buf(size_t(100 * ch));
    for (const int64_t at : {int64_t{150000}, int64_t{69990}, int64_t{5}, n - 50}) {
      ASSERT_TRUE(r->seek(at)) << at;
      ASSERT_EQ(r->read(buf.data(), 100), std::min<int64_t>(100, n - at));
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + std::min<int64_t>(100, n - at) * ch,
                             par.data.begin() + at * ch)) << at;
    }
  }
  tavrin::set_num_threads(0);
}

// MS ADPCM against ffmpeg's decoder, IMA ADPCM against the reference above (ffmpeg's IMA
// decoder rounds its steps differently); the frame count is the `fact` chunk's.
TEST(DrAdpcm, WithinOneStepOfAReferenceAndFactCount) {
  TempDir d;
  const std::string src = d.file("src.wav");
  const int64_t frames = 140000;  // long enough to be split over threads
  drfx::write_file(src, drfx::wav_bytes(drfx::music(frames, 2), 2, 44100, 16));
  tavrin::set_num_threads(2);
  for (const char* codec : {"adpcm_ms", "adpcm_ima_wav"}) {
    SCOPED_TRACE(codec);
    const std::string path = d.file(std::string(codec) + ".wav");
    ASSERT_TRUE(drfx::ffmpeg("-i '" + src + "' -c:a " + codec + " '" + path + "'"));
    const auto bytes = drfx::read_file(path);
    const bool ima = std::string(codec) == "adpcm_ima_wav";
    const auto ref = ima ? ima_reference(bytes, 2, bytes[32] | (bytes[33] << 8)) : drfx::ffmpeg_s16(d, path);
    const auto a = ta::decode_dr_wav(path, 0, -1);
    ASSERT_GE(a.frames, frames);
    ASSERT_LE(a.frames, int64_t(ref.size()) / 2);
    for (int64_t i = 0; i < a.frames * 2; ++i)
      ASSERT_NEAR(a.data[size_t(i)] * 32768.0, ref[size_t(i)], 1.0) << i;
    // The fact chunk (after "fmt " of 20 + extra bytes) names the frame count.
    size_t p = 12;
    int64_t fact = -1;
    while (p + 12 <= bytes.size()) {
      const size_t n = bytes[p + 4] | (bytes[p + 5] << 8) | (bytes[p + 6] << 16) | (size_t(bytes[p + 7]) << 24);
      if (std::memcmp(&bytes[p], "fact", 4) == 0) fact = bytes[p + 8] | (bytes[p + 9] << 8) | (bytes[p + 10] << 16);
      p += 8 + n + (n & 1);
    }
    ASSERT_GT(fact, 0);
    EXPECT_EQ(a.frames, std::min<int64_t>(fact, int64_t(ref.size()) / 2));
    const auto part = ta::decode_dr_wav(path, 0.1, 0.05);
    ASSERT_EQ(part.frames, std::llround(0.05 * 44100));
    for (int64_t i = 0; i < part.frames * 2; ++i)
      ASSERT_EQ(part.data[size_t(i)], a.data[size_t(i + 4410 * 2)]) << i;
    ta::set_serial_decode(true);
    const auto serial = ta::decode_dr_wav(path, 0, -1);
    ta::set_serial_decode(false);
    EXPECT_EQ(serial.data, a.data);
  }
  tavrin::set_num_threads(0);
}

TEST(DrPlanar, ChannelMajorAndRefusals) {
  TempDir d;
  const std::string p16 = d.file("a.wav"), p24 = d.file("b.wav"), p3 = d.file("c.wav");
  const auto s = drfx::noise(3000 * 2, 16);
  drfx::write_file(p16, drfx::wav_bytes(s, 2, 8000, 16));
  drfx::write_file(p24, drfx::wav_bytes(drfx::noise(100, 24), 1, 8000, 24));
  const auto s3 = drfx::noise(20000 * 3, 16, 3);
  drfx::write_file(p3, drfx::wav_bytes(s3, 3, 8000, 16));
  const auto a = ta::decode_dr_wav_planar(p16, 0.1, 1.0);  // window reaches past the end
  ASSERT_EQ(a.frames, 3000 - 800);
  for (int64_t i = 0; i < a.frames; ++i) {
    ASSERT_EQ(a.data[size_t(i)], float(s[size_t((800 + i) * 2)]) / 32768.0f);
    ASSERT_EQ(a.data[size_t(a.frames + i)], float(s[size_t((800 + i) * 2 + 1)]) / 32768.0f);
  }
  const auto b = ta::decode_dr_wav_planar(p3, 0, -1);
  ASSERT_EQ(b.frames, 20000);
  for (int64_t i = 0; i < b.frames; ++i)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(b.data[size_t(c * 20000 + i)], float(s3[size_t(i * 3 + c)]) / 32768.0f);
  EXPECT_EQ(ta::decode_dr_wav_planar(p24, 0, -1).channels, 0);
  EXPECT_EQ(ta::decode_dr_wav_planar(d.file("missing.wav"), 0, -1).channels, 0);
}

TEST(DrReaders, ReadSkipSeek) {
  Fixture f(30000);
  for (const auto fmt : {ta::Format::Wav, ta::Format::Flac}) {
    auto r = ta::make_dr_reader(fmt, fmt == ta::Format::Wav ? f.wav : f.flac);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->channels, 2);
    EXPECT_EQ(r->total, 30000);
    std::vector<float> buf(2 * 100);
    ASSERT_EQ(r->read(buf.data(), 100), 100);
    EXPECT_EQ(buf[2], f.at(1, 0));
    ASSERT_EQ(r->read(nullptr, 1000), 1000);  // skips
    ASSERT_EQ(r->read(buf.data(), 1), 1);
    EXPECT_EQ(buf[0], f.at(1100, 0));
    ASSERT_TRUE(r->seek(29990));
    ASSERT_EQ(r->read(buf.data(), 100), 10);
    EXPECT_EQ(buf[19], f.at(29999, 1));
    EXPECT_EQ(r->read(buf.data(), 100), 0);
    ASSERT_TRUE(r->seek(7));
    ASSERT_EQ(r->read(buf.data(), 1), 1);
    EXPECT_EQ(buf[1], f.at(7, 1));
  }
  EXPECT_EQ(ta::make_dr_reader(ta::Format::Wav, f.dir.file("missing.wav")), nullptr);
  EXPECT_EQ(ta::make_dr_reader(ta::Format::Flac, f.wav), nullptr);
}

// Callers on several threads at once share nothing but the pool, which queues their
// parallel regions: every result equals the one decoded alone.
TEST(DrConcurrency, CallersOnSeveralThreads) {
  Fixture f(200000);
  const std::string mp3 = f.dir.file("a.mp3");
  ASSERT_TRUE(drfx::ffmpeg("-i '" + f.wav + "' -c:a libmp3lame '" + mp3 + "'"));
  tavrin::set_num_threads(2);
  const std::vector<std::function<ta::DecodedAudio()>> calls = {
      [&] { return ta::decode_dr_wav(f.wav, 0, -1); },
      [&] { return ta::decode_dr_flac(f.flac, 10.5, 150.0); },
      [&] { return ta::decode_dr_mp3(mp3, 0, -1); },
      [&] { return ta::decode_dr_mp3(mp3, 20.0, 140.0); },
  };
  std::vector<ta::DecodedAudio> alone, together(calls.size() * 2);
  for (const auto& c : calls) alone.push_back(c());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < together.size(); ++i)
    threads.emplace_back([&, i] { together[i] = calls[i % calls.size()](); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < together.size(); ++i) {
    ASSERT_GT(together[i].frames, 100000) << i;
    EXPECT_EQ(together[i].data, alone[i % calls.size()].data) << i;
  }
  tavrin::set_num_threads(0);
}

// Headers are never trusted for allocation, and broken input raises or decodes short.
TEST(DrHostile, TruncatedAndMalformed) {
  TempDir d;
  // A 100-byte WAV claiming a 4 GB data chunk.
  auto liar = drfx::wav_bytes(drfx::noise(28, 16), 2, 44100, 16, 1, 0xFFFFFFF0ll);
  ASSERT_EQ(liar.size(), 100u);
  const std::string lp = d.file("liar.wav");
  drfx::write_file(lp, liar);
  EXPECT_LE(ta::info_dr_wav(lp).frames, 28);
  EXPECT_LE(ta::decode_dr_wav(lp, 0, -1).frames, 28);
  EXPECT_LE(ta::decode_dr_wav_s16(lp, 0, -1).frames, 28);
  EXPECT_LE(ta::decode_dr_mem(ta::Format::Wav, liar.data(), liar.size(), 0, 1e9).frames, 28);

  // FLAC cut in half: the frames that are there, no more.
  Fixture f(50000);
  auto fb = drfx::read_file(f.flac);
  fb.resize(fb.size() / 2);
  const auto half = ta::decode_dr_mem(ta::Format::Flac, fb.data(), fb.size(), 0, -1);
  EXPECT_GT(half.frames, 10000);
  EXPECT_LT(half.frames, 50000);
  for (int64_t i = 0; i < half.frames; ++i) ASSERT_EQ(half.data[size_t(i * 2)], f.at(i, 0)) << i;

  struct Err {
    std::function<void()> call;
    std::string msg;
  };
  const std::vector<uint8_t> junk = {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E', 9, 9};
  const std::string jp = d.file("junk.wav");
  drfx::write_file(jp, junk);
  const std::string missing = d.file("missing");
  const std::vector<Err> errs = {
      {[&] { ta::decode_dr_wav(jp, 0, -1); }, "tavrin/dr: cannot open wav " + jp},
      {[&] { ta::decode_dr_wav_s16(missing, 0, -1); }, "tavrin/dr: cannot open wav " + missing},
      {[&] { ta::info_dr_wav(missing); }, "tavrin/dr: cannot open wav " + missing},
      {[&] { ta::decode_dr_flac(jp, 0, -1); }, "tavrin/dr: cannot open flac " + jp},
      {[&] { ta::info_dr_flac(missing); }, "tavrin/dr: cannot open flac " + missing},
      {[&] { ta::decode_dr_mem(ta::Format::Wav, nullptr, 0, 0, -1); }, "tavrin/dr: cannot decode wav buffer"},
      {[&] { ta::decode_dr_mem(ta::Format::Wav, junk.data(), junk.size(), 0, -1); },
       "tavrin/dr: cannot decode wav buffer"},
      {[&] { ta::decode_dr_mem(ta::Format::Flac, junk.data(), junk.size(), 0, -1); },
       "tavrin/dr: cannot decode flac buffer"},
      {[&] { ta::decode_dr_mem(ta::Format::Mp3, junk.data(), junk.size(), 0, -1); },
       "tavrin/dr: cannot decode mp3 buffer"},
  };
  for (const Err& e : errs) {
    try {
      e.call();
      ADD_FAILURE() << "no error for " << e.msg;
    } catch (const std::runtime_error& x) {
      EXPECT_EQ(std::string(x.what()), e.msg);
    }
  }
  EXPECT_EQ(ta::info_dr_mem(ta::Format::Wav, junk.data(), junk.size()).channels, 0);
  EXPECT_EQ(ta::info_dr_mem(ta::Format::Flac, nullptr, 0).channels, 0);
  EXPECT_EQ(ta::info_dr_mem(ta::Format::Mp3, junk.data(), junk.size()).channels, 0);

  // Random bytes behind each magic: an error or a short decode, never a crash.
  for (const char* magic : {"RIFF", "fLaC", "RF64", "riff"}) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
      auto b = drfx::wav_bytes(drfx::noise(200, 16, seed), 2, 44100, 16);
      auto r = drfx::noise(int64_t(b.size()), 8, seed * 31);
      for (size_t i = 4 + seed % 40; i < b.size(); i += 1 + seed % 5) b[i] = uint8_t(r[i]);
      std::memcpy(b.data(), magic, 4);
      const auto fmt = magic[0] == 'f' ? ta::Format::Flac : ta::Format::Wav;
      try {
        const auto a = ta::decode_dr_mem(fmt, b.data(), b.size(), 0, -1);
        EXPECT_LE(a.frames * a.channels, int64_t(b.size()) * 8);
      } catch (const std::runtime_error&) {
      }
    }
  }
}

}  // namespace
