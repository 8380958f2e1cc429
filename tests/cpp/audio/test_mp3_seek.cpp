// MP3 decoding through libmpg123: frame counts and samples against ffmpeg, windows against
// slices of the full decode, the split window and segmented decodes against serial ones,
// header parsing, memory decodes, the stream reader and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "audio/decode/dr_decoder.h"
#include "audio/decode/mp3_mem.h"
#include "audio/decode/mp3_seek.h"
#include "core/threadpool.h"
#include "dr_fixtures.h"

namespace ta = tavrin::audio;
using drfx::TempDir;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One encoded file and ffmpeg's decode of it, shared by the tests of one suite.
struct Mp3 {
  std::string path;
  std::vector<float> ref;  // ffmpeg's decode
  int ch = 0;
  int sr = 0;
  int64_t frames() const { return int64_t(ref.size()) / ch; }
};

class Mp3Files : public ::testing::Test {
 protected:
  static TempDir* dir;
  static Mp3 stereo, mono, untagged, longer;

  static Mp3 make(const std::string& name, int64_t frames, int ch, int sr, const std::string& opts) {
    Mp3 m;
    m.ch = ch;
    m.sr = sr;
    const std::string wav = dir->file(name + ".wav");
    m.path = dir->file(name + ".mp3");
    drfx::write_file(wav, drfx::wav_bytes(drfx::music(frames, ch), ch, sr, 16));
    EXPECT_TRUE(drfx::ffmpeg("-i '" + wav + "' -c:a libmp3lame " + opts + " '" + m.path + "'"));
    m.ref = drfx::ffmpeg_f32(*dir, m.path);
    return m;
  }
  static void SetUpTestSuite() {
    dir = new TempDir;
    stereo = make("stereo", 200000, 2, 44100, "-b:a 128k");
    mono = make("mono", 30000, 1, 22050, "-q:a 4");
    untagged = make("untagged", 50000, 2, 44100, "-b:a 96k -write_xing 0");
    longer = make("long", 600000, 2, 44100, "-b:a 64k");
  }
  static void TearDownTestSuite() { delete dir; }
};
TempDir* Mp3Files::dir = nullptr;
Mp3 Mp3Files::stereo, Mp3Files::mono, Mp3Files::untagged, Mp3Files::longer;

double max_diff(const float* a, const float* b, size_t n) {
  double m = 0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(double(a[i]) - b[i]));
  return m;
}

TEST_F(Mp3Files, CountsAndSamplesMatchFfmpeg) {
  for (const Mp3* m : {&stereo, &mono, &longer}) {
    SCOPED_TRACE(m->path);
    const ta::AudioInfo info = ta::info_dr_mp3(m->path);
    EXPECT_EQ(info.frames, m->frames());
    EXPECT_EQ(info.channels, m->ch);
    EXPECT_EQ(info.samplerate, m->sr);
    EXPECT_EQ(ta::probe_mp3(m->path).frames, m->frames());
    ta::set_serial_decode(true);
    const ta::DecodedAudio a = ta::decode_dr_mp3(m->path, 0, -1);
    ta::set_serial_decode(false);
    ASSERT_EQ(a.frames, m->frames());
    EXPECT_LT(max_diff(a.data.data(), m->ref.data(), m->ref.size()), 1e-4);
  }
  // Without a tag the length comes from a scan and equals what decodes.
  const ta::AudioInfo info = ta::info_dr_mp3(untagged.path);
  ta::set_serial_decode(true);
  EXPECT_EQ(ta::decode_dr_mp3(untagged.path, 0, -1).frames, info.frames);
  ta::set_serial_decode(false);
  EXPECT_EQ(ta::probe_mp3(untagged.path).frames, info.frames);
}

TEST_F(Mp3Files, WindowsEqualSlicesOfTheFullDecode) {
  tavrin::set_num_threads(2);
  ta::set_serial_decode(true);
  const ta::DecodedAudio full = ta::decode_dr_mp3(longer.path, 0, -1);
  ta::set_serial_decode(false);
  ta::FileMap map;
  ASSERT_TRUE(map.map(longer.path));
  struct Row {
    double off, dur;
    int64_t start, count;
  };
  const Row rows[] = {
      {0.5, 0.25, 22050, 11025},           {1.00001, 0.0001, 44100, 4},  // rounded duration
      {3.3, 12.0, 145530, 529200},         // split
      {0, 11.0, 0, 485100},                {12.9, kInf, 568890, 600000 - 568890},
      {-2, 0.001, 0, 44},                  {13.5, -1, 595350, 600000 - 595350},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.off << " " << r.dur);
    std::vector<float> dst(size_t(r.count * 2) + 64, -7.0f);
    const int64_t got = ta::decode_mp3_window_mapped(map.data, map.size, r.off, r.dur, dst.data(),
                                                     r.count + 32, 2, 44100);
    ASSERT_EQ(got, std::min(r.count, full.frames - r.start));
    EXPECT_LE(max_diff(dst.data(), full.data.data() + r.start * 2, size_t(got * 2)), 1e-6);
    const ta::DecodedAudio a = ta::decode_mp3_offset_fast(longer.path, r.off, r.dur);
    ASSERT_EQ(a.frames, got);
    EXPECT_LE(max_diff(a.data.data(), dst.data(), size_t(got * 2)), 0.0);
  }
  // Windows split over two or more workers equal one worker bit for bit.
  tavrin::set_num_threads(1);
  std::vector<float> one(573300 * 2), two(573300 * 2);
  ASSERT_EQ(ta::decode_mp3_window_mapped(map.data, map.size, 0.1, 13, one.data(), 573300, 2), 573300);
  for (const int threads : {2, 3, 8}) {
    tavrin::set_num_threads(threads);
    std::fill(two.begin(), two.end(), -7.0f);
    ASSERT_EQ(ta::decode_mp3_window_mapped(map.data, map.size, 0.1, 13, two.data(), 573300, 2),
              573300);
    EXPECT_EQ(one, two) << threads;
  }
  // Channel count and rate are checked.
  EXPECT_EQ(ta::decode_mp3_window_mapped(map.data, map.size, 1, 1, one.data(), 1000, 1), -1);
  EXPECT_EQ(ta::decode_mp3_window_mapped(map.data, map.size, 1, 1, one.data(), 1000, 2, 48000), -1);
  EXPECT_EQ(ta::decode_mp3_window_mapped(map.data, map.size, 1, 0.00001, one.data(), 1000, 2), -1);
  tavrin::set_num_threads(0);
}

// Whole files (float and int16) and int16 windows split into one segment per thread equal
// the serial decode bit for bit at every thread count; int16 is the float decode rounded.
TEST_F(Mp3Files, SegmentsEqualSerial) {
  // Channel-major int16 of interleaved floats.
  auto rounded = [](const ta::DecodedAudio& a) {
    std::vector<int16_t> r(a.data.size());
    for (size_t i = 0; i < r.size(); ++i)
      r[(i % size_t(a.channels)) * size_t(a.frames) + i / size_t(a.channels)] =
          int16_t(std::clamp(std::nearbyint(double(a.data[i]) * 32768.0), -32768.0, 32767.0));
    return r;
  };
  for (const Mp3* m : {&stereo, &longer}) {
    SCOPED_TRACE(m->path);
    ta::set_serial_decode(true);
    const ta::DecodedAudio ser = ta::decode_dr_mp3(m->path, 0, -1);
    const ta::DecodedS16 ser16 = ta::decode_dr_mp3_s16(m->path, 0, -1);
    const ta::DecodedS16 win16 = ta::decode_dr_mp3_s16(m->path, 0.5, 3.5);
    ta::set_serial_decode(false);
    ASSERT_EQ(ser16.frames, ser.frames);
    EXPECT_EQ(ser16.data, rounded(ser));
    ASSERT_EQ(win16.frames, 3.5 * 44100);
    for (const int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      tavrin::set_num_threads(threads);
      ta::Samples out;
      const ta::DecodedAudio par =
          ta::decode_dr_mp3_parallel(m->path, m->ch, m->sr, ser.frames, out);
      ASSERT_EQ(par.frames, ser.frames);
      EXPECT_EQ(par.data, ser.data);
      EXPECT_EQ(ta::decode_dr_mp3(m->path, 0, -1).data, ser.data);
      EXPECT_EQ(ta::decode_dr_mp3_s16(m->path, 0, -1).data, ser16.data);
      EXPECT_EQ(ta::decode_dr_mp3_s16(m->path, 0.5, 3.5).data, win16.data);
    }
  }
  // Too short to split.
  tavrin::set_num_threads(2);
  ta::Samples out;
  EXPECT_EQ(ta::decode_dr_mp3_parallel(mono.path, 1, 22050, mono.frames(), out).frames, 0);
  tavrin::set_num_threads(0);
}

TEST_F(Mp3Files, Int16AndMemory) {
  const ta::DecodedS16 s = ta::decode_dr_mp3_s16(mono.path, 0.25, 0.5);
  ta::set_serial_decode(true);
  const ta::DecodedAudio f = ta::decode_dr_mp3(mono.path, 0, -1);
  ta::set_serial_decode(false);
  const int64_t start = std::llround(0.25 * 22050);
  ASSERT_EQ(s.frames, std::llround(0.5 * 22050));
  for (int64_t i = 0; i < s.frames; ++i) {
    const double r = std::clamp(std::nearbyint(double(f.data[size_t(start + i)]) * 32768.0), -32768.0, 32767.0);
    ASSERT_EQ(s.data[size_t(i)], int16_t(r)) << i;
  }
  const auto bytes = drfx::read_file(mono.path);
  const ta::DecodedAudio m = ta::decode_dr_mem(ta::Format::Mp3, bytes.data(), bytes.size(), 0.25, 0.5);
  ASSERT_EQ(m.frames, int64_t(0.5 * 22050));
  EXPECT_LE(max_diff(m.data.data(), f.data.data() + start, size_t(m.frames)), 1e-6);
  const ta::DecodedAudio whole = ta::decode_mp3_mem(bytes.data(), bytes.size(), 0, -1);
  EXPECT_EQ(whole.frames, f.frames);
  const ta::DecodedAudio past = ta::decode_mp3_mem(bytes.data(), bytes.size(), 100, 1);
  EXPECT_EQ(past.frames, 0);
  EXPECT_EQ(past.channels, 1);
  EXPECT_EQ(past.samplerate, 22050);
  // The frame cap: one second per 1000 bytes, and one more.
  std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 1500);
  const ta::DecodedAudio capped = ta::decode_mp3_mem(head.data(), head.size(), 0, 10);
  EXPECT_LE(capped.frames, 2 * 22050);
  const ta::AudioInfo info = ta::info_dr_mem(ta::Format::Mp3, bytes.data(), bytes.size());
  EXPECT_EQ(info.frames, f.frames);
  EXPECT_EQ(info.channels, 1);
}

TEST_F(Mp3Files, StreamReader) {
  ta::set_serial_decode(true);
  const ta::DecodedAudio f = ta::decode_dr_mp3(stereo.path, 0, -1);
  ta::set_serial_decode(false);
  auto r = ta::make_dr_reader(ta::Format::Mp3, stereo.path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->total, f.frames);
  std::vector<float> buf(2 * 5000);
  EXPECT_EQ(r->read(nullptr, 100), 0);  // does not skip
  ASSERT_EQ(r->read(buf.data(), 5000), 5000);
  EXPECT_LE(max_diff(buf.data(), f.data.data(), buf.size()), 0.0);
  ASSERT_TRUE(r->seek(123456));
  ASSERT_EQ(r->read(buf.data(), 5000), 5000);
  EXPECT_LE(max_diff(buf.data(), f.data.data() + 123456 * 2, buf.size()), 1e-6);
  ASSERT_TRUE(r->seek(f.frames - 10));
  EXPECT_EQ(r->read(buf.data(), 5000), 10);
  EXPECT_EQ(r->read(buf.data(), 5000), 0);
  EXPECT_EQ(ta::make_dr_reader(ta::Format::Mp3, dir->file("missing.mp3")), nullptr);
}

TEST_F(Mp3Files, TruncatedAndForeignInput) {
  // Cut to a third: the tag still claims the whole length.
  auto bytes = drfx::read_file(stereo.path);
  bytes.resize(bytes.size() / 3);
  const std::string cut = dir->file("cut.mp3");
  drfx::write_file(cut, bytes);
  const ta::DecodedAudio a = ta::decode_dr_mp3(cut, 0, -1);
  EXPECT_GT(a.frames, 50000);
  EXPECT_LT(a.frames, 80000);
  EXPECT_EQ(a.data.size(), size_t(a.frames * 2));

  // A tag claiming two billion MPEG frames sizes nothing by it.
  auto lie = drfx::read_file(stereo.path);
  size_t tag = 0;
  for (size_t p = 0; p + 12 < 2000 && !tag; ++p)
    if (std::memcmp(&lie[p], "Info", 4) == 0 || std::memcmp(&lie[p], "Xing", 4) == 0) tag = p;
  ASSERT_GT(tag, 0u);
  ASSERT_TRUE(lie[tag + 7] & 1);
  lie[tag + 8] = 0x7F, lie[tag + 9] = lie[tag + 10] = lie[tag + 11] = 0xFF;
  const std::string lp = dir->file("lie.mp3");
  drfx::write_file(lp, lie);
  // The tag disagrees with the stream: the length is the stream's, on every path.
  EXPECT_EQ(ta::info_dr_mp3(lp).frames, ta::decode_dr_mp3(lp, 0, -1).frames);
  for (const auto& w : {ta::decode_mp3_offset_fast(lp, 1.0, -1), ta::decode_dr_mp3(lp, 1.0, -1),
                        ta::decode_dr_mp3(lp, 0, -1), ta::decode_mp3_mem(lie.data(), lie.size(), 1.0, -1)}) {
    EXPECT_LE(w.frames, stereo.frames() + 2304);  // the tag's padding no longer applies
    EXPECT_GT(w.frames, stereo.frames() - 50000);
  }

  // ADTS AAC sniffs as MP3 but is none: opening fails so callers can fall back.
  const std::string aac = dir->file("a.aac");
  ASSERT_TRUE(drfx::ffmpeg("-i '" + stereo.path + "' -t 2 -c:a aac -f adts '" + aac + "'"));
  try {
    ta::decode_dr_mp3(aac, 0, -1);
    ADD_FAILURE() << "ADTS decoded as MP3";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "tavrin/dr: cannot open mp3 " + aac);
  }
  EXPECT_EQ(ta::probe_mp3(aac).channels, 0);
  EXPECT_EQ(ta::make_dr_reader(ta::Format::Mp3, aac), nullptr);
  const auto ab = drfx::read_file(aac);
  EXPECT_EQ(ta::decode_mp3_mem(ab.data(), ab.size(), 0, -1).channels, 0);

  // Random bytes behind MP3-looking starts: empty results, never a crash.
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    auto r = drfx::noise(4000, 8, seed);
    std::vector<uint8_t> b(r.size());
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(r[i]);
    if (seed % 2) b[0] = 0xFF, b[1] = 0xFB, b[2] = 0x90, b[3] = 0x64;
    else b[0] = 'I', b[1] = 'D', b[2] = '3', b[3] = 4, b[5] = 0, b[6] = b[7] = b[8] = 0, b[9] = 20;
    const ta::DecodedAudio d = ta::decode_mp3_mem(b.data(), b.size(), 0, -1);
    EXPECT_LE(d.frames, 4 * 44100);
    std::vector<float> dst(44100 * 2);
    ta::decode_mp3_window_mapped(b.data(), b.size(), 0.01, 0.5, dst.data(), 22050, 2);
  }
  try {
    ta::info_dr_mp3(dir->file("missing.mp3"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "tavrin/dr: cannot open mp3 " + dir->file("missing.mp3"));
  }
}

// info's walk without a decoder says what the decoder's open says, wherever it answers:
// tagged files whole, and the same cut, joined, damaged, behind junk or mixing channel modes
// (which the walk must leave to the decoder).
TEST_F(Mp3Files, DescribeAgreesWithOpen) {
  const auto st = drfx::read_file(stereo.path), mo = drfx::read_file(mono.path);
  const auto lo = drfx::read_file(longer.path), un = drfx::read_file(untagged.path);
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> r;
    for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
  };
  auto cut = [](std::vector<uint8_t> b, size_t n) { return b.resize(n), b; };
  auto hit = [](std::vector<uint8_t> b, size_t at) {
    for (size_t i = at; i < at + 700 && i < b.size(); ++i) b[i] = uint8_t(i * 37);
    return b;
  };
  const std::vector<uint8_t> junk(3000, 0x55), id3 = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool described;
  };
  const std::vector<Case> cases = {
      {"stereo", st, true},
      {"mono at 22050", mo, true},
      {"long", lo, true},
      {"behind an ID3v2 tag", cat({id3, std::vector<uint8_t>(20, 0), st}), true},
      {"ID3v1 at the end", cat({st, {'T', 'A', 'G'}, std::vector<uint8_t>(125, 0)}), true},
      {"untagged", un, false},
      {"cut short", cut(st, st.size() / 2), false},
      {"cut inside the last frame", cut(st, st.size() - 100), false},
      {"damaged at a third", hit(st, st.size() / 3), false},
      {"damaged near the end", hit(st, st.size() - 2000), false},
      {"junk between", cat({cut(st, st.size() / 2), junk, st}), false},
      {"joined to another rate", cat({st, mo}), false},
      {"joined to itself", cat({st, st}), false},
      {"stereo then mono frames", cat({st, cut(mo, mo.size())}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ta::Mp3Mem walked, opened;
    const bool d = walked.describe(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(d, c.described);
    const bool o = opened.open(c.bytes.data(), c.bytes.size());
    if (!d) continue;
    ASSERT_TRUE(o);
    EXPECT_EQ(walked.channels, opened.channels);
    EXPECT_EQ(walked.samplerate, opened.samplerate);
    EXPECT_EQ(walked.total, opened.total);
    EXPECT_EQ(walked.changed_rate, opened.changed_rate);
    EXPECT_EQ(walked.mixed_channels, opened.mixed_channels);
  }
  // By path: the walk's answer, and that of a decode of the whole.
  for (const Mp3* m : {&stereo, &mono, &untagged}) {
    const ta::AudioInfo info = ta::info_dr_mp3(m->path);
    const ta::DecodedAudio a = ta::decode_dr_mp3(m->path, 0, -1);
    EXPECT_EQ(info.frames, a.frames) << m->path;
    EXPECT_EQ(info.channels, a.channels) << m->path;
    EXPECT_EQ(info.samplerate, a.samplerate) << m->path;
  }
}

TEST(Mp3Header, Table) {
  struct Row {
    std::vector<uint8_t> b;
    bool ok;
    int ch, sr;
    size_t off;
  };
  const std::vector<Row> rows = {
      {{0xFF, 0xFB, 0x90}, false, 0, 0, 0},                    // too short
      {{0xFF, 0xFB, 0x90, 0x64}, true, 2, 44100, 0},            // MPEG1 L3 stereo
      {{0xFF, 0xFB, 0x94, 0xC4}, true, 1, 48000, 0},            // single channel
      {{0xFF, 0xF3, 0x98, 0x44}, true, 2, 16000, 0},            // MPEG2
      {{0xFF, 0xE3, 0x90, 0x44}, true, 2, 11025, 0},            // MPEG2.5
      {{0x00, 0xFF, 0xFB, 0xF0, 0x00, 0xFF, 0xFB, 0x90, 0x00}, true, 2, 44100, 5},  // bit-rate 15 skipped
      {{0xFF, 0xEB, 0x90, 0x00}, false, 0, 0, 0},               // reserved version
      {{0xFF, 0xF9, 0x90, 0x00}, false, 0, 0, 0},               // layer 0 (ADTS-like)
      {{0xFF, 0xFB, 0x0C, 0x00}, false, 0, 0, 0},               // free bit rate, rate index 3
      {{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 2, 0, 0, 0xFF, 0xFB, 0x90, 0x64}, true, 2, 44100, 12},
      {{'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64},
       true, 2, 44100, 20},                                     // footer: +20
      {{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 127, 0xFF, 0xFB, 0x90}, false, 0, 0, 0},  // tag past end
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    int ch = 0, sr = 0;
    size_t off = 99;
    const bool ok = ta::mp3_header_info(rows[i].b.data(), rows[i].b.size(), &ch, &sr, &off);
    EXPECT_EQ(ok, rows[i].ok) << i;
    if (ok && rows[i].ok) {
      EXPECT_EQ(ch, rows[i].ch) << i;
      EXPECT_EQ(sr, rows[i].sr) << i;
      EXPECT_EQ(off, rows[i].off) << i;
    }
  }
  EXPECT_FALSE(ta::mp3_header_info(nullptr, 10, nullptr, nullptr, nullptr));
  ta::FileMap m;
  EXPECT_FALSE(m.map("/nonexistent/file.mp3"));
  EXPECT_EQ(m.data, nullptr);
}

}  // namespace
