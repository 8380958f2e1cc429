// The streaming reader over scripted sources: mono mixing, pass-through, resampling against
// soxr's one-shot conversion, seek mapping and failures, lengths, construction errors, and
// the MP3-to-FFmpeg fallback of the path constructor.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/resample_util.h"
#include "audio/stream.h"
#include "audio_test_util.h"
#include "dr_fixtures.h"

namespace ta = tavrin::audio;
using audio_test::error_of;

namespace {

// Frames from a vector; seeks succeed inside [0, frames] unless refused. A refused seek
// leaves the position as it was, or, with `loses`, reports it lost.
struct VecReader : ta::NativeReader {
  std::vector<float> x;
  int64_t pos = 0;
  int64_t last_seek = -1;
  bool can_seek = true;
  bool loses = false;
  VecReader(std::vector<float> v, int ch, int sr, int64_t tot) : x(std::move(v)) {
    channels = ch;
    samplerate = sr;
    total = tot;
  }
  int64_t read(float* dst, int64_t n) override {
    const int64_t have = int64_t(x.size()) / channels - pos;
    const int64_t k = std::max<int64_t>(0, std::min(n, have));
    std::copy(x.begin() + pos * channels, x.begin() + (pos + k) * channels, dst);
    pos += k;
    return k;
  }
  bool seek(int64_t f) override {
    last_seek = f;
    if (!can_seek || f > int64_t(x.size()) / channels) {
      lost = lost || loses;
      return false;
    }
    pos = f;
    lost = false;
    return true;
  }
};

std::vector<float> signal(int64_t frames, int ch) {
  std::vector<float> v(size_t(frames * ch));
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < ch; ++c) v[size_t(i * ch + c)] = float(0.3 * std::sin(0.01 * double(i) * (c + 1)) + 0.05 * c);
  return v;
}

std::vector<float> read_all(ta::AudioStream& s, int64_t block) {
  std::vector<float> out, buf(size_t(block * s.out_channels()));
  for (int64_t n; (n = s.read(buf.data(), block)) > 0;)
    out.insert(out.end(), buf.begin(), buf.begin() + n * s.out_channels());
  return out;
}

}  // namespace

TEST(AudioStream, PassThroughAndMonoMixing) {
  struct Row {
    int ch;
    bool mono;
    int out_ch;
  };
  for (const Row r : {Row{1, true, 1}, Row{2, false, 2}, Row{2, true, 1}, Row{6, true, 1}}) {
    const std::vector<float> x = signal(5000, r.ch);
    for (int out_sr : {0, 44100}) {
      ta::AudioStream s(std::make_unique<VecReader>(x, r.ch, 44100, 5000), out_sr, r.mono, SOXR_HQ);
      EXPECT_EQ(s.out_channels(), r.out_ch);
      EXPECT_EQ(s.out_samplerate(), 44100);
      EXPECT_EQ(s.out_length(), 5000);
      float dummy = 1;
      EXPECT_EQ(s.read(&dummy, 0), 0);
      EXPECT_EQ(s.read(&dummy, -3), 0);
      const std::vector<float> y = read_all(s, 777);
      ASSERT_EQ(y.size(), size_t(5000 * r.out_ch));
      for (int64_t i = 0; i < 5000; ++i) {
        if (r.out_ch == r.ch) {
          for (int c = 0; c < r.ch; ++c) ASSERT_EQ(y[size_t(i * r.ch + c)], x[size_t(i * r.ch + c)]);
        } else {
          double sum = 0;
          for (int c = 0; c < r.ch; ++c) sum += x[size_t(i * r.ch + c)];
          ASSERT_NEAR(y[size_t(i)], sum / r.ch, 1e-6) << r.ch;
        }
      }
      EXPECT_EQ(s.read(&dummy, 1), 0);
    }
  }
}

TEST(AudioStream, ResampledEqualsOneShotAndSeeks) {
  const int ch = 2;
  const int64_t n = 50000;
  const std::vector<float> x = signal(n, ch);
  std::vector<float> ref(size_t((n * 48000 / 44100 + 64) * ch));
  const size_t nref = ta::oneshot_soxr_f32(x.data(), size_t(n), ref.data(), ref.size() / ch,
                                           44100, 48000, ch, SOXR_HQ);
  auto src = std::make_unique<VecReader>(x, ch, 44100, n);
  VecReader* raw = src.get();
  ta::AudioStream s(std::move(src), 48000, false, SOXR_HQ);
  EXPECT_EQ(s.out_length(), 54421);  // trunc(50000 * 48000 / 44100)
  const std::vector<float> y = read_all(s, 4096);
  ASSERT_EQ(y.size(), nref * ch);
  double worst = 0;
  for (size_t i = 0; i < y.size(); ++i) worst = std::max(worst, double(std::fabs(y[i] - ref[i])));
  EXPECT_LT(worst, 1e-5);
  float dummy;
  EXPECT_EQ(s.read(&dummy, 1), 0);  // drained and flushed

  // Output frame 1 at 48 kHz is source frame round(44100 / 48000) = 1; seeking starts afresh.
  EXPECT_FALSE(s.seek(-1));
  ASSERT_TRUE(s.seek(1));
  EXPECT_EQ(raw->last_seek, 1);
  ASSERT_TRUE(s.seek(0));
  EXPECT_EQ(read_all(s, 1000), y);
}

// A refused source seek leaves the stream reading on exactly where it stood, buffered input
// and resampler included; a source that lost its position makes every read throw (an empty
// read would pass for the end) until a seek succeeds.
TEST(AudioStream, FailedSeekReadsOnOrThrowsWhenLost) {
  const int64_t n = 30000;
  const std::vector<float> x = signal(n, 2);
  const std::string lost = "tavrin/stream: position lost after a failed seek";
  for (const int out_sr : {0, 48000}) {
    for (const bool mono : {false, true}) {
      SCOPED_TRACE(std::to_string(out_sr) + (mono ? " mono" : " stereo"));
      auto make = [&](bool loses) {
        auto src = std::make_unique<VecReader>(x, 2, 44100, n);
        src->loses = loses;
        return std::make_unique<ta::AudioStream>(std::move(src), out_sr, mono, SOXR_HQ);
      };
      const auto ref = make(false);
      const int ch = ref->out_channels();
      std::vector<float> head(size_t(1000 * ch)), got(head.size());
      ASSERT_EQ(ref->read(head.data(), 1000), 1000);
      const std::vector<float> rest = read_all(*ref, 777);

      const auto kept = make(false);
      ASSERT_EQ(kept->read(got.data(), 1000), 1000);
      EXPECT_EQ(got, head);
      EXPECT_FALSE(kept->seek(3 * n));
      EXPECT_EQ(read_all(*kept, 777), rest);

      const auto gone = make(true);
      ASSERT_EQ(gone->read(got.data(), 1000), 1000);
      EXPECT_FALSE(gone->seek(3 * n));
      EXPECT_EQ(error_of([&] { gone->read(got.data(), 10); }), lost);
      EXPECT_FALSE(gone->seek(4 * n));  // still lost after another refusal
      EXPECT_EQ(error_of([&] { gone->read(got.data(), 10); }), lost);
      EXPECT_EQ(gone->read(got.data(), 0), 0);
      ASSERT_TRUE(gone->seek(0));
      std::vector<float> all = head;
      all.insert(all.end(), rest.begin(), rest.end());
      EXPECT_EQ(read_all(*gone, 777), all);
    }
  }
}

TEST(AudioStream, SeekMappingLengthAndErrors) {
  auto src = std::make_unique<VecReader>(signal(88200, 1), 1, 44100, -1);
  VecReader* raw = src.get();
  ta::AudioStream s(std::move(src), 22050, false, SOXR_HQ);
  EXPECT_EQ(s.out_length(), -1);
  ASSERT_TRUE(s.seek(22050));
  EXPECT_EQ(raw->last_seek, 44100);

  const std::string pre = "tavrin/stream: ";
  EXPECT_EQ(error_of([] { ta::AudioStream(nullptr, 0, false, SOXR_HQ); }),
            pre + "invalid native reader");
  EXPECT_EQ(error_of([] {
              ta::AudioStream(std::make_unique<VecReader>(std::vector<float>{}, 0, 44100, 0), 0,
                              false, SOXR_HQ);
            }),
            pre + "invalid native reader");
  EXPECT_EQ(error_of([] { ta::AudioStream("/nonexistent/x.wav", 0, false, SOXR_HQ, 0); }),
            pre + "cannot open /nonexistent/x.wav");
}

// ADTS AAC after a stray MPEG frame sync is sniffed as MP3; the MP3 reader cannot open it
// and FFmpeg reads it, as the loaders do.
TEST(AudioStream, SniffedMp3FallsBackToFfmpeg) {
  drfx::TempDir d;
  const std::string aac = d.file("a.aac"), fake = d.file("fake.mp3");
  ASSERT_TRUE(drfx::ffmpeg("-f lavfi -i sine=f=440:d=0.5:sample_rate=44100 -c:a aac '" + aac + "'"));
  std::vector<uint8_t> b = drfx::read_file(aac);
  ASSERT_GT(b.size(), 2u);
  ASSERT_EQ(b[0], 0xFF);  // ADTS sync: sniffed as MP3
  drfx::write_file(fake, b);
  ta::AudioStream s(fake, 0, false, SOXR_HQ, 0);
  EXPECT_EQ(s.out_channels(), 1);
  EXPECT_EQ(s.out_samplerate(), 44100);
  EXPECT_GT(read_all(s, 4096).size(), 20000u);
}
