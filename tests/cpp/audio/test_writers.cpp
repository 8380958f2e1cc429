// Writers: the WAV writer's exact bytes (header and every sample rule, clipping, odd
// sizes, a pipe's stream sizes), the refusal of NaN and infinity, its limits and state, the block conversions against the scalar rules, FFmpeg
// writer refusals, the memory sink under in-memory FFmpeg output, and the resampling writer against soxr's one-shot conversion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/decode/libav_decoder.h"
#include "audio/encode/resampling_writer.h"
#include "audio/encode/writer.h"
#include "audio/resample_util.h"
#include "audio/sample_fmt.h"
#include "audio_test_util.h"
#include "dr_fixtures.h"

extern "C" {
#include <libavformat/avio.h>
}

namespace ta = tavrin::audio;
using audio_test::error_of;

namespace {

// The 44-byte RIFF/WAVE header, written out field by field.
std::vector<uint8_t> header(int ch, int sr, int bits, int tag, uint32_t data) {
  std::vector<uint8_t> v{'R', 'I', 'F', 'F'};
  drfx::put(v, 36 + data + (data & 1), 4);
  v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  drfx::put(v, 16, 4);
  drfx::put(v, uint64_t(tag), 2);
  drfx::put(v, uint64_t(ch), 2);
  drfx::put(v, uint64_t(sr), 4);
  drfx::put(v, uint64_t(sr) * ch * bits / 8, 4);
  drfx::put(v, uint64_t(ch * bits / 8), 2);
  drfx::put(v, uint64_t(bits), 2);
  v.insert(v.end(), {'d', 'a', 't', 'a'});
  drfx::put(v, data, 4);
  return v;
}

std::vector<uint8_t> mem_wav(const std::vector<float>& x, int ch, const std::string& st) {
  auto w = ta::make_wav_writer_mem(ch, 8000, st);
  w->write(x.data(), int64_t(x.size()) / ch);
  w->finish();
  const ta::Bytes b = w->take_bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(WavWriter, ExactBytesPerSubtype) {
  const std::vector<float> x{1.0f, -1.0f, 1.5f, -1.5f, 0.99999f, 0.5f, -0.0f, -2.0f, 0.0f};
  struct Row {
    std::string st;
    int bits, tag;
    std::vector<int64_t> codes;  // stored values (float rows: bit patterns)
  };
  std::vector<int64_t> fbits;
  for (float v : x) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    fbits.push_back(u);
  }
  const Row rows[] = {
      // Round to nearest on the readers' scale 2^-(bits-1): +1.0 clips to the largest code.
      {"", 16, 1, {32767, -32768, 32767, -32768, 32767, 16384, 0, -32768, 0}},
      {"PCM_16", 16, 1, {32767, -32768, 32767, -32768, 32767, 16384, 0, -32768, 0}},
      {"PCM_24", 24, 1, {8388607, -8388608, 8388607, -8388608, 8388524, 4194304, 0, -8388608, 0}},
      {"PCM_32", 32, 1,
       {2147483647, -2147483648LL, 2147483647, -2147483648LL, 2147462144, 1073741824, 0,
        -2147483648LL, 0}},
      {"FLOAT", 32, 3, fbits},
  };
  for (const Row& r : rows) {
    // Mono and three channels: 9 samples, so 24-bit mono data has an odd size and a pad byte.
    for (int ch : {1, 3}) {
      std::vector<uint8_t> want = header(ch, 8000, r.bits, r.tag, uint32_t(x.size() * r.bits / 8));
      for (int64_t c : r.codes) drfx::put(want, uint64_t(c), r.bits / 8);
      if (want.size() % 2) want.push_back(0);
      EXPECT_EQ(mem_wav(x, ch, r.st), want) << r.st << " ch " << ch;
    }
  }
}

// A block holding NaN or infinity is refused whole; the writer goes on as if it had not
// been given.
TEST(Writers, RefuseNonFiniteBlocks) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> good(2 * 3000);
  for (size_t i = 0; i < good.size(); ++i) good[i] = float(0.5 * std::sin(0.003 * double(i)));
  struct Case {
    std::string container, subtype, who;
  };
  for (const Case& c : {Case{"wav", "PCM_16", "wav-write"}, Case{"wav", "FLOAT", "wav-write"},
                        Case{"flac", "", "libav-write"}, Case{"mp3", "", "libav-write"}}) {
    for (float bad : {kNaN, inf, -inf}) {
      std::vector<float> x = good;
      x[4001] = bad;
      auto w = ta::make_writer(c.container, "", true, 2, 44100, c.subtype, 0, -1);
      w->write(good.data(), 1000);
      EXPECT_EQ(error_of([&] { w->write(x.data(), 3000); }),
                "tavrin/" + c.who + ": cannot write a non-finite sample (NaN or infinity)")
          << c.container << " " << bad;
      w->write(good.data() + 2000, 2000);
      w->finish();
      const ta::Bytes got = w->take_bytes();
      auto ref = ta::make_writer(c.container, "", true, 2, 44100, c.subtype, 0, -1);
      ref->write(good.data(), 3000);
      ref->finish();
      const ta::Bytes want = ref->take_bytes();
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()),
                std::vector<uint8_t>(want.begin(), want.end()))
          << c.container << " " << bad;
    }
  }
}

TEST(WavWriter, FileEqualsMemoryAndDestructorFinishes) {
  drfx::TempDir d;
  std::vector<float> x(2 * 1001);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(0.01 * double(i)));
  for (const std::string st : {"PCM_16", "PCM_24", "PCM_32", "FLOAT"}) {
    const std::string path = d.file(st + ".wav");
    {
      auto w = ta::make_wav_writer(path, 2, 8000, st);
      w->write(x.data(), 600);
      w->write(x.data() + 1200, 401);
    }  // never finished: the destructor completes the file
    EXPECT_EQ(drfx::read_file(path), mem_wav(x, 2, st)) << st;
    // A size hint, given before and between writes, changes no byte.
    auto w = ta::make_wav_writer_mem(2, 8000, st);
    w->reserve(700);
    w->write(x.data(), 600);
    w->reserve(1 << 20);
    w->write(x.data() + 1200, 401);
    w->finish();
    const ta::Bytes b = w->take_bytes();
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), drfx::read_file(path)) << st;
  }
}

TEST(WavWriter, PipeGetsStreamSizes) {
  // A pipe cannot seek back to the header: it states unknown sizes up front and takes no pad
  // byte; the samples are those of the finished file.
  std::vector<float> x(3 * 333);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(0.02 * double(i)));
  for (const std::string st : {"PCM_16", "PCM_24", "FLOAT"}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<uint8_t> got;
    std::thread reader([&] {
      uint8_t buf[4096];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        got.insert(got.end(), buf, buf + n);
    });
    {
      auto w = ta::make_wav_writer("/dev/fd/" + std::to_string(fds[1]), 3, 8000, st);
      w->write(x.data(), 333);
      w->finish();
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    std::vector<uint8_t> want = mem_wav(x, 3, st);
    const uint32_t data = uint32_t(want[40]) | uint32_t(want[41]) << 8 | uint32_t(want[42]) << 16 |
                          uint32_t(want[43]) << 24;
    want.resize(44 + data);
    for (size_t i : {4, 5, 6, 7, 40, 41, 42, 43}) want[i] = 0xFF;
    EXPECT_EQ(got, want) << st;
  }
}

TEST(WavWriter, ErrorsAndState) {
  const std::string pre = "tavrin/wav-write: ";
  EXPECT_EQ(error_of([] { ta::make_wav_writer_mem(0, 8000, "bogus"); }), pre + "bad parameters");
  EXPECT_EQ(error_of([] { ta::make_wav_writer_mem(1, 0, ""); }), pre + "bad parameters");
  EXPECT_EQ(error_of([] { ta::make_wav_writer_mem(65536, 8000, ""); }), pre + "bad parameters");
  EXPECT_EQ(error_of([] { ta::make_wav_writer_mem(1, 8000, "pcm_16"); }),
            pre + "unknown subtype 'pcm_16' (PCM_16|PCM_24|PCM_32|FLOAT)");
  EXPECT_EQ(error_of([] { ta::make_wav_writer("/nonexistent-dir/x.wav", 1, 8000, ""); }),
            pre + "cannot open /nonexistent-dir/x.wav");

  auto w = ta::make_wav_writer_mem(2, 8000, "FLOAT");
  const float one[2] = {0.5f, -0.5f};
  // Past the RIFF limit the write is refused before a byte of it is read or stored.
  EXPECT_EQ(error_of([&] { w->write(one, int64_t(1) << 29); }),
            pre + "data would pass the 4 GiB RIFF size limit");
  w->write(one, 1);
  EXPECT_TRUE(w->take_bytes().empty());  // not finished yet
  w->finish();
  w->finish();
  EXPECT_EQ(error_of([&] { w->write(one, 0); }), pre + "write after close");
  const ta::Bytes b = w->take_bytes();
  EXPECT_EQ(b.size(), 44u + 8u);
  EXPECT_TRUE(w->take_bytes().empty());

  auto empty = ta::make_wav_writer_mem(1, 44100, "");
  empty->finish();
  const ta::Bytes e = empty->take_bytes();
  EXPECT_EQ(std::vector<uint8_t>(e.begin(), e.end()), header(1, 44100, 16, 1, 0));
}

TEST(SampleFormat, BlockConversionsEqualScalarRules) {
  std::vector<float> x;
  // Halfway values round to even, in the kernels as in the scalar rules.
  for (float v : {0.0f, -0.0f, 1.0f, -1.0f, 1e-30f, -0.49999997f, 3.0f, -3.0f, kNaN,
                  1.5f / 32768.0f, -2.5f / 32768.0f, 1.5f / 8388608.0f, -2.5f / 8388608.0f,
                  std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()})
    x.push_back(v);
  uint64_t s = 7;
  while (x.size() < 203) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    x.push_back(float(int64_t(s >> 40) - (int64_t(1) << 23)) / float(1 << 22));  // [-2, 2)
  }
  // Every length up to the vector widths and past them, so every tail is covered.
  for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(15), size_t(16),
                   size_t(17), size_t(31), size_t(203)}) {
    std::vector<int16_t> a(n);
    std::vector<int32_t> b(n);
    std::vector<uint8_t> c(3 * n);
    ta::pcm16_from_f32(x.data(), a.data(), n);
    ta::pcm32_from_f32(x.data(), b.data(), n);
    ta::pcm24_from_f32(x.data(), c.data(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(a[i], ta::float_to_s16(x[i])) << i << " of " << n;
      ASSERT_EQ(b[i], ta::to_s32(x[i])) << i << " of " << n;
      const int32_t v = int32_t(uint32_t(c[3 * i]) | uint32_t(c[3 * i + 1]) << 8 |
                                uint32_t(c[3 * i + 2]) << 16) << 8 >> 8;
      ASSERT_EQ(v, ta::to_s24(x[i])) << i << " of " << n;
    }
  }
}

TEST(LibavWriter, Refusals) {
  drfx::TempDir d;
  const std::string pre = "tavrin/libav-write: ";
  EXPECT_EQ(error_of([&] { ta::make_libav_writer(d.file("out.xyz"), 1, 44100, 0, -1); }),
            pre + "cannot infer output format from '" + d.file("out.xyz") + "'");
  EXPECT_EQ(error_of([] { ta::make_libav_writer_mem("nosuchmuxer", 1, 44100, 0, -1); }),
            pre + "cannot infer output format from 'nosuchmuxer'");
  EXPECT_EQ(error_of([] { ta::make_libav_writer_mem("flac", 0, 44100, 0, -1); }),
            pre + "bad parameters");
  const std::string opus = error_of([] { ta::make_libav_writer_mem("opus", 2, 44100, 0, -1); });
  EXPECT_EQ(opus.rfind(pre, 0), 0u) << opus;
  EXPECT_NE(opus.find(" does not support 44100 Hz (supported: 48000, "), std::string::npos);
  EXPECT_NE(opus.find("); resample first, e.g. tavrin.audio.resample(y, 44100, 48000)"),
            std::string::npos);
  auto w = ta::make_writer("aac", "", true, 1, 44100, "", 0, -1);
  const std::vector<float> x(3000, 0.25f);
  w->write(x.data(), 3000);
  w->finish();
  w->finish();
  EXPECT_EQ(error_of([&] { w->write(x.data(), 1); }), pre + "write after close");
  const ta::Bytes b = w->take_bytes();
  ASSERT_GT(b.size(), 7u);
  EXPECT_EQ(b[0], 0xFF);  // an ADTS stream
  EXPECT_EQ(b[1] & 0xF0, 0xF0);
}

// PCM in CAF holds any count: every channel, past the eighth too (planar frames keep those
// pointers in their extended data), comes back in place; past the converter's limit the
// count is refused by name.
TEST(LibavWriter, EveryChannelInPlaceUpToTheConverterLimit) {
  constexpr int kFrames = 3000;
  for (const int ch : {3, 8, 9, 16, 64}) {
    std::vector<float> x(size_t(kFrames) * ch);
    for (int i = 0; i < kFrames; ++i)
      for (int c = 0; c < ch; ++c)
        x[size_t(i) * ch + c] = float(0.9 * std::sin(0.01 * (c + 1) * i));
    auto w = ta::make_libav_writer_mem("caf", ch, 8000, 0, -1);
    w->write(x.data(), kFrames);
    w->finish();
    const ta::Bytes b = w->take_bytes();
    const ta::DecodedAudio a = ta::decode_libav_mem(b.data(), b.size(), 0.0, -1.0, 0, -1);
    ASSERT_EQ(a.channels, ch);
    ASSERT_EQ(a.frames, kFrames) << ch;
    for (size_t k = 0; k < x.size(); ++k)
      ASSERT_NEAR(a.data[k], x[k], 1.01 / 32767) << ch << " channels, sample " << k;
  }
  EXPECT_EQ(error_of([] { ta::make_libav_writer_mem("caf", 65, 8000, 0, -1); }),
            "tavrin/libav-write: 65 channels: at most 64 can be converted");
}

TEST(LibavWriter, MemSinkSeeksAndGrows) {
  ta::detail::MemSink s;
  const uint8_t abc[3] = {'a', 'b', 'c'};
  auto bytes = [&] { return std::string(s.data.begin(), s.data.end()); };
  EXPECT_EQ(ta::detail::mem_sink_write(&s, abc, 3), 3);
  // A write past the end zero-fills the gap; a seek alone does not grow the output.
  EXPECT_EQ(ta::detail::mem_sink_seek(&s, 6, SEEK_SET), 6);
  EXPECT_EQ(ta::detail::mem_sink_seek(&s, 0, AVSEEK_SIZE), 3);
  EXPECT_EQ(ta::detail::mem_sink_write(&s, abc, 2), 2);
  EXPECT_EQ(bytes(), std::string("abc\0\0\0ab", 8));
  // Patching inside keeps the size: the output ends at the largest position written.
  EXPECT_EQ(ta::detail::mem_sink_seek(&s, 1, SEEK_SET | AVSEEK_FORCE), 1);
  EXPECT_EQ(ta::detail::mem_sink_write(&s, abc + 2, 1), 1);
  EXPECT_EQ(bytes(), std::string("acc\0\0\0ab", 8));
  EXPECT_EQ(ta::detail::mem_sink_write(&s, abc, 0), 0);
  struct Row {
    int64_t offset;
    int whence;
    int64_t ret;
    size_t pos;
  };
  const Row rows[] = {
      {0, AVSEEK_SIZE, 8, 2},  {3, SEEK_CUR, 5, 5},   {-2, SEEK_END, 6, 6},
      {4, SEEK_END, 12, 12},   {-13, SEEK_CUR, -1, 12}, {-1, SEEK_SET, -1, 12},
      {5, 7, -1, 12},          {std::numeric_limits<int64_t>::max(), SEEK_CUR, -1, 12},
      {std::numeric_limits<int64_t>::min(), SEEK_END, -1, 12},
  };
  s.pos = 2;
  for (const auto& r : rows) {
    const int64_t got = ta::detail::mem_sink_seek(&s, r.offset, r.whence);
    EXPECT_EQ(got < 0 ? -1 : got, r.ret) << r.offset << "/" << r.whence;
    EXPECT_EQ(s.pos, r.pos);
  }
  EXPECT_EQ(s.data.size(), 8u);
}

TEST(ResamplingWriter, EqualsOneShotSoxrAndPassesStateOn) {
  const int ch = 2;
  std::vector<float> x(size_t(ch) * 30000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(0.4 * std::sin(0.003 * double(i)));
  std::vector<float> ref((30000 * 48000 / 44100 + 64) * ch);
  const size_t nref = ta::oneshot_soxr_f32(x.data(), 30000, ref.data(), ref.size() / ch, 44100,
                                           48000, ch, SOXR_HQ);
  ta::ResamplingWriter w(ta::make_wav_writer_mem(ch, 48000, "FLOAT"), 44100, 48000, ch, SOXR_HQ);
  // Uneven blocks, one of them empty.
  size_t at = 0;
  for (int64_t n : {1000, 0, 7, 12000, 16993}) {
    w.write(x.data() + at * ch, n);
    at += size_t(n);
  }
  w.finish();
  w.finish();
  EXPECT_EQ(error_of([&] { w.write(x.data(), 5000); }), "tavrin/wav-write: write after close");
  const ta::Bytes b = w.take_bytes();
  ASSERT_EQ(b.size(), 44 + nref * ch * 4);
  std::vector<float> got(nref * ch);
  std::memcpy(got.data(), b.data() + 44, got.size() * 4);
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, double(std::fabs(got[i] - ref[i])));
  EXPECT_LT(worst, 1e-5);

  EXPECT_EQ(error_of([] {
              ta::ResamplingWriter bad(ta::make_wav_writer_mem(1, 48000, ""), -5, 48000, 1,
                                       SOXR_HQ);
            }).rfind("tavrin/soxr: ", 0),
            0u);
}
