// The checks that decide whether bytes hold an MPEG audio stream and whether its Xing/LAME
// tag can be believed: frame sizes from the header tables, chains of frames, the tag fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "audio/decode/mp3_mem.h"

namespace ta = tavrin::audio;

namespace {

// A frame header with the given version bits (3: MPEG 1, 2: MPEG 2), layer bits (1: III,
// 2: II, 3: I), bit-rate index, rate index and padding, followed by zeros to `bytes`.
std::vector<uint8_t> frame(int version, int layer, int bri, int sri, int pad, int bytes) {
  std::vector<uint8_t> f(static_cast<size_t>(bytes), 0);
  f[0] = 0xFF;
  f[1] = static_cast<uint8_t>(0xE0 | (version << 3) | (layer << 1) | 1);
  f[2] = static_cast<uint8_t>((bri << 4) | (sri << 2) | (pad << 1));
  f[3] = 0xC0;  // single channel
  return f;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(Mp3FrameBytes, HeaderTables) {
  struct Case {
    int version, layer, bri, sri, pad, bytes;
  };
  const Case cases[] = {
      {3, 1, 9, 0, 0, 417},   // MPEG 1 layer III, 128 kbit/s, 44100 Hz
      {3, 1, 9, 0, 1, 418},   // ... padded
      {3, 1, 14, 1, 0, 960},  // 320 kbit/s, 48000 Hz
      {2, 1, 8, 0, 0, 208},   // MPEG 2 layer III, 64 kbit/s, 22050 Hz: 72 bytes per kbit/rate
      {0, 1, 14, 2, 1, 1441}, // MPEG 2.5 layer III, 160 kbit/s, 8000 Hz
      {0, 2, 14, 2, 1, 2881}, // MPEG 2.5 layer II, 160 kbit/s, 8000 Hz: the largest frame
      {3, 2, 10, 1, 0, 576},  // MPEG 1 layer II, 192 kbit/s, 48000 Hz
      {3, 3, 12, 1, 1, 388},  // MPEG 1 layer I, 384 kbit/s, 48000 Hz, padded by one slot
      {3, 1, 0, 0, 0, 0},     // free format: no size from the header
      {3, 1, 15, 0, 0, 0},    // bad bit rate
      {1, 1, 9, 0, 0, 0},     // reserved version
      {3, 0, 9, 0, 0, 0},     // reserved layer
      {3, 1, 9, 3, 0, 0},     // reserved rate
  };
  for (const Case& c : cases) {
    const auto f = frame(c.version, c.layer, c.bri, c.sri, c.pad, 4);
    EXPECT_EQ(ta::mp3_frame_bytes(f.data()), c.bytes)
        << c.version << " " << c.layer << " " << c.bri << " " << c.sri << " " << c.pad;
  }
}

TEST(Mp3Consistent, ChainsOfFramesOnly) {
  const auto a = frame(3, 1, 9, 0, 0, 417);
  const auto b = frame(3, 1, 9, 0, 1, 418);
  const auto other_rate = frame(3, 1, 9, 1, 0, 384);  // 128 kbit/s at 48000 Hz
  std::vector<uint8_t> junk(3000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>((i * 37 + 11) % 251);
  const std::vector<uint8_t> id3 = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 2, 0, 0};
  const std::vector<uint8_t> tag = {'T', 'A', 'G', 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  const Case cases[] = {
      {"three frames", cat({a, b, a}), true},
      {"three frames after junk", cat({junk, a, b, a, junk}), true},
      {"behind an ID3v2 tag", cat({id3, a, a, a}), true},
      {"two frames ending the data", cat({a, b}), true},
      {"two frames then ID3v1", cat({a, b, tag}), true},
      {"one frame", a, false},
      {"a header, then junk", cat({a, junk}), false},
      {"two frames, then junk", cat({a, b, junk}), false},
      {"the rate changes", cat({a, other_rate, a}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ta::mp3_consistent(c.bytes.data(), c.bytes.size()), c.ok) << c.what;
}

TEST(Mp3Tag, FramesDelayAndPadding) {
  // An Info tag after 32 bytes of side information (MPEG 1 stereo): all fields present, then
  // a LAME extension stating 576 samples of delay and 1200 of padding.
  auto f = frame(3, 1, 9, 0, 0, 417);
  f[3] = 0x00;
  const size_t at = 4 + 32;
  const uint8_t info[] = {'I', 'n', 'f', 'o', 0, 0, 0, 0x0F, 0, 0, 0x01, 0x2C};  // 300 frames
  std::copy(std::begin(info), std::end(info), f.begin() + at);
  const size_t lame = at + 12 + 4 + 100 + 4;
  const uint8_t name[] = {'L', 'A', 'M', 'E'};
  std::copy(std::begin(name), std::end(name), f.begin() + lame);
  f[lame + 21] = 576 >> 4;
  f[lame + 22] = ((576 & 0xF) << 4) | (1200 >> 8);
  f[lame + 23] = 1200 & 0xFF;
  ta::Mp3Tag t = ta::mp3_read_tag(f.data(), f.size(), 0);
  EXPECT_EQ(t.frames, 300);
  EXPECT_EQ(t.delay, 576);
  EXPECT_EQ(t.padding, 1200);
  // Without the LAME extension: the count only. Without the frames flag: nothing.
  f[lame] = 'X';
  t = ta::mp3_read_tag(f.data(), f.size(), 0);
  EXPECT_EQ(t.frames, 300);
  EXPECT_EQ(t.delay, -1);
  f[at + 7] = 0x0E;
  EXPECT_EQ(ta::mp3_read_tag(f.data(), f.size(), 0).frames, -1);
  // Cut inside the tag: nothing is read past the bytes.
  EXPECT_EQ(ta::mp3_read_tag(f.data(), at + 6, 0).frames, -1);
}

TEST(Mp3Layout, DamageIsSteppedOverAndAnotherStreamEndsIt) {
  const auto a = frame(3, 1, 9, 0, 0, 417);
  const auto other_rate = frame(3, 1, 9, 1, 0, 384);
  // A header claiming 160 kbit/s (522 bytes) over a frame of 417: its length is a lie.
  const auto liar = frame(3, 1, 10, 0, 0, 417);
  std::vector<uint8_t> junk(3000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>((i * 37 + 11) % 251);
  auto stereo = a;  // the same frame with a header damaged to claim two channels
  stereo[3] = 0x00;
  auto stray = junk;  // one header of the stream, and one of another rate, leading nowhere
  std::copy(a.begin(), a.begin() + 4, stray.begin() + 1000);
  std::copy(other_rate.begin(), other_rate.begin() + 4, stray.begin() + 2000);
  const std::vector<uint8_t> id3 = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 2, 0, 0};
  const std::vector<uint8_t> tag(128, 'T');
  auto cut = cat({a, a, a, a});
  cut.resize(cut.size() - 300);
  auto info = a;  // a Xing/Info tag frame: side information all zero, then the tag's name
  std::copy_n("Info", 4, info.begin() + 4 + 17);
  using Spans = std::vector<std::pair<size_t, size_t>>;  // (at, len)
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Spans spans;
    int64_t frames;
    bool whole;
    bool mixed;  // frames of one channel and of two
    int next_rate = 0;  // of a stream at another rate that follows
  };
  const size_t f = a.size();
  const Case cases[] = {
      {"unbroken", cat({a, a, a, a}), {{0, 4 * f}}, 4, true, false},
      {"behind an ID3v2 tag, before ID3v1", cat({id3, a, a, a, {'T', 'A', 'G'}, tag}),
       {{12, 3 * f}}, 3, true, false},
      {"junk between", cat({a, a, a, junk, a, a, a}), {{0, 3 * f}, {3 * f + 3000, 3 * f}}, 6,
       false, false},
      {"stray headers in the junk", cat({a, a, a, stray, a, a, a}),
       {{0, 3 * f}, {3 * f + 3000, 3 * f}}, 6, false, false},
      {"damage to the end", cat({a, a, a, junk}), {{0, 3 * f}}, 3, false, false},
      {"a frame whose header lies", cat({a, a, a, liar, a, a, a}), {{0, 3 * f}, {4 * f, 3 * f}},
       6, false, false},
      // The channel mode may change from frame to frame: the stream goes on through it.
      {"a header changes the channel mode, then damage", cat({a, a, a, stereo, junk, a, a, a}),
       {{0, 4 * f}, {4 * f + 3000, 3 * f}}, 7, false, true},
      {"another rate follows", cat({a, a, a, other_rate, other_rate, other_rate, a, a, a}),
       {{0, 3 * f}}, 3, false, false, 48000},
      {"two channels follow, then one again", cat({a, a, a, stereo, stereo, stereo, a, a, a}),
       {{0, 9 * f}}, 9, true, true},
      {"two channels first", cat({stereo, stereo, a, a, stereo}), {{0, 5 * f}}, 5, true, true},
      {"cut inside the last frame", cut, {{0, cut.size()}}, 4, false, false},
      // A file joined behind another: its Info frame is a tag, not audio, and is left out.
      {"an Info frame in the chain", cat({a, a, a, info, a, a, a}), {{0, 3 * f}, {4 * f, 3 * f}},
       6, false, false},
      {"an Info frame behind an ID3v2 tag", cat({a, a, a, id3, info, a, a, a}),
       {{0, 3 * f}, {3 * f + 12 + f, 3 * f}}, 6, false, false},
      {"junk only", junk, {}, 0, false, false},
  };
  for (const Case& c : cases) {
    const ta::Mp3Layout l = ta::mp3_layout(c.bytes.data(), c.bytes.size());
    Spans got;
    size_t pos = 0;
    for (const auto& s : l.spans) {
      got.emplace_back(s.at, s.len);
      EXPECT_EQ(s.pos, pos) << c.what;
      pos += s.len;
    }
    EXPECT_EQ(got, c.spans) << c.what;
    EXPECT_EQ(l.bytes, pos) << c.what;
    EXPECT_EQ(l.frames, c.frames) << c.what;
    EXPECT_EQ(l.whole, c.whole) << c.what;
    EXPECT_EQ(l.mixed, c.mixed) << c.what;
    EXPECT_EQ(l.next_rate, c.next_rate) << c.what;
    // The decoder is served exactly these frames (silent ones: all side information is 0),
    // in the first frame's channel count.
    ta::Mp3Mem m;
    ASSERT_EQ(m.open(c.bytes.data(), c.bytes.size()), c.frames > 0) << c.what;
    if (c.frames == 0) continue;
    EXPECT_EQ(m.channels, c.bytes[l.spans[0].at + 3] >> 6 == 3 ? 1 : 2) << c.what;
    EXPECT_EQ(m.total, c.frames * 1152) << c.what;
    const size_t n = static_cast<size_t>(m.total) * static_cast<size_t>(m.channels);
    std::vector<float> out(n + 2304, 1.0f);
    // A read past a change of rate raises, before it reads anything.
    if (c.next_rate > 0) {
      EXPECT_THROW(m.read(out.data(), m.total + 1152), std::runtime_error) << c.what;
    }
    EXPECT_EQ(m.read(out.data(), m.total + (c.next_rate > 0 ? 0 : 1152)), m.total) << c.what;
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + static_cast<ptrdiff_t>(n),
                            [](float v) { return v == 0.0f; }))
        << c.what;
  }
}

namespace {

// A one-channel Info frame stating `frames` frames and a LAME extension with `delay` and
// `padding`, over a header like frame()'s.
std::vector<uint8_t> info_frame(int version, int bri, int sri, int bytes, uint32_t frames,
                                int delay, int padding) {
  auto f = frame(version, 1, bri, sri, 0, bytes);
  const size_t at = version == 3 ? 4 + 17 : 4 + 9;  // after the side information
  const uint8_t info[] = {'I',
                          'n',
                          'f',
                          'o',
                          0,
                          0,
                          0,
                          0x01,
                          static_cast<uint8_t>(frames >> 24),
                          static_cast<uint8_t>(frames >> 16),
                          static_cast<uint8_t>(frames >> 8),
                          static_cast<uint8_t>(frames)};
  std::copy(std::begin(info), std::end(info), f.begin() + static_cast<ptrdiff_t>(at));
  const size_t lame = at + 12;
  const uint8_t name[] = {'L', 'A', 'M', 'E'};
  std::copy(std::begin(name), std::end(name), f.begin() + static_cast<ptrdiff_t>(lame));
  f[lame + 21] = static_cast<uint8_t>(delay >> 4);
  f[lame + 22] = static_cast<uint8_t>(((delay & 0xF) << 4) | (padding >> 8));
  f[lame + 23] = static_cast<uint8_t>(padding & 0xFF);
  return f;
}

}  // namespace

// A stream whose tag states no audio is empty; one whose frames hold nothing past the encoder
// delay (a file cut inside its first frames) has nothing to decode and does not open.
TEST(Mp3Mem, EmptyStreamsAndStreamsCutBeforeTheirAudio) {
  const auto a = frame(3, 1, 9, 0, 0, 417);  // MPEG 1, 1152 samples
  const auto b = frame(2, 1, 8, 0, 0, 208);  // MPEG 2 at 22050 Hz, 576 samples
  // Info frames stating no frames, and 3 frames (of which 47 samples are audio) ...
  const auto none = info_frame(3, 9, 0, 417, 0, 576, 0);
  const auto three = info_frame(3, 9, 0, 417, 3, 576, 1000);
  const auto three2 = info_frame(2, 8, 0, 208, 3, 576, 1000);  // ... of 576 samples
  const std::vector<uint8_t> tag = {'T', 'A', 'G'};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool opens;
    int64_t total;
  };
  const Case cases[] = {
      {"a lone tag of no frames", none, true, 0},
      {"... before ID3v1", cat({none, tag}), true, 0},
      {"a lone tag of frames it lacks", three, false, 0},
      {"a tag of no frames, then junk", cat({none, b}), false, 0},
      {"a tag of one frame, all padding", cat({info_frame(3, 9, 0, 417, 1, 576, 1080), a}), true,
       0},
      // 1152 - 576 - 529 samples survive the delay of the one frame there is
      {"cut after one frame of 1152", cat({three, a}), true, 47},
      {"cut after one frame of 576", cat({three2, b}), false, 0},
      {"cut after two frames of 576", cat({three2, b, b}), true, 47},
  };
  for (const Case& c : cases) {
    ta::Mp3Mem m;
    ASSERT_EQ(m.open(c.bytes.data(), c.bytes.size()), c.opens) << c.what;
    if (!c.opens) continue;
    EXPECT_EQ(m.channels, 1) << c.what;
    EXPECT_EQ(m.samplerate, c.bytes[1] & 0x08 ? 44100 : 22050) << c.what;
    EXPECT_EQ(m.total, c.total) << c.what;
    std::vector<float> out(2000, 1.0f);
    EXPECT_EQ(m.read(out.data(), 2000), c.total) << c.what;
    EXPECT_TRUE(m.seek(0)) << c.what;
    EXPECT_FALSE(m.seek(c.total + 1)) << c.what;
  }
}

TEST(Mp3Layout, ReservoirReachCountsTheFramesAMainDataBeginSpans) {
  // MPEG 2 layer III at 24000 Hz and 8 kbit/s: 24-byte frames, 11 bytes of main data in one
  // channel (9 of side information), 3 in two (17); MPEG 1 at 128 kbit/s: 396 in one channel.
  auto lsf = [](int begin, bool stereo) {
    auto f = frame(2, 1, 1, 1, 0, 24);
    if (stereo) f[3] = 0x00;
    f[4] = static_cast<uint8_t>(begin);
    return f;
  };
  auto mpeg1 = [](int begin) {
    auto f = frame(3, 1, 9, 0, 0, 417);
    f[4] = static_cast<uint8_t>(begin >> 1);
    f[5] = static_cast<uint8_t>((begin & 1) << 7);
    return f;
  };
  auto run = [](std::vector<uint8_t> head, const std::vector<uint8_t>& f, int n,
                const std::vector<uint8_t>& last) {
    for (int i = 0; i < n; ++i) head.insert(head.end(), f.begin(), f.end());
    head.insert(head.end(), last.begin(), last.end());
    return cat({head, f, f});
  };
  auto info = lsf(0, false);  // a Xing/Info tag frame: not audio, holds no reservoir
  std::copy_n("Info", 4, info.begin() + 4 + 9);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int reach;
  };
  const Case cases[] = {
      {"no reservoir", run({}, lsf(0, false), 40, lsf(0, false)), 0},
      {"255 bytes over 11-byte frames", run({}, lsf(0, false), 40, lsf(255, false)), 24},
      {"exactly two frames' worth", run({}, lsf(0, false), 40, lsf(22, false)), 2},
      {"255 bytes over 3-byte frames", run({}, lsf(0, true), 100, lsf(255, true)), 85},
      {"fewer frames before it than it reaches", run({}, lsf(0, false), 5, lsf(255, false)), 5},
      {"the Info frame is not counted", run(info, lsf(0, false), 1, lsf(22, false)), 1},
      {"511 bytes over MPEG 1 frames", run({}, mpeg1(0), 4, mpeg1(511)), 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ta::mp3_layout(c.bytes.data(), c.bytes.size()).reach, c.reach) << c.what;
}
