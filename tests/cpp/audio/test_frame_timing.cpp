// The check of a container's timing against the samples its frames hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/decode/frame_timing.h"

namespace tl = tavrin::audio::libav;

namespace {

struct Frame {
  int64_t pts;  // in time-base ticks; AV_NOPTS_VALUE: undated
  int samples;
  int64_t lost = 0;  // samples of packets the decoder refused just before
};

bool refuted(const std::vector<Frame>& frames, int rate, AVRational tb) {
  AVFrame* f = av_frame_alloc();
  tl::FrameTiming t;
  for (const Frame& x : frames) {
    f->pts = x.pts;
    f->nb_samples = x.samples;
    t.lost(x.lost);
    t.see(f, rate, tb);
  }
  av_frame_free(&f);
  return t.refuted();
}

}  // namespace

TEST(FrameTiming, TwoStepsOffInARowRefuteTheTiming) {
  const AVRational per_sample{1, 44100}, ms{1, 1000}, mp3{1, 14112000};
  const int64_t none = AV_NOPTS_VALUE;
  struct Row {
    const char* what;
    std::vector<Frame> frames;
    int rate;
    AVRational tb;
    bool refuted;
  };
  const Row rows[] = {
      {"true", {{0, 1024}, {1024, 1024}, {2048, 576}, {2624, 1024}}, 44100, per_sample, false},
      {"one packet left out", {{0, 1024}, {2048, 1024}, {3072, 1024}, {4096, 1024}}, 44100,
       per_sample, false},
      {"two left out, apart", {{0, 1024}, {2048, 1024}, {3072, 1024}, {5120, 1024}}, 44100,
       per_sample, false},
      {"durations doubled", {{0, 1024}, {2048, 1024}, {4096, 1024}}, 44100, per_sample, true},
      {"durations short", {{0, 1024}, {1000, 1024}, {2000, 1024}}, 44100, per_sample, true},
      {"one sample a frame, stated two", {{0, 1}, {2, 1}, {4, 1}}, 44100, per_sample, true},
      {"FLAC in CAF", {{0, 4608}, {858993460, 4608}, {1717986920, 4608}}, 44100, per_sample,
       true},
      // Matroska's milliseconds round each time by up to half a tick.
      {"milliseconds", {{0, 4608}, {104, 4608}, {209, 4608}, {313, 4608}, {418, 4608}}, 44100,
       ms, false},
      {"milliseconds halved", {{0, 4608}, {52, 4608}, {104, 4608}}, 44100, ms, true},
      {"MP3 ticks", {{0, 1152}, {368640, 1152}, {737280, 1152}}, 44100, mp3, false},
      // An undated frame breaks the run: the steps around it are not compared.
      {"undated between", {{0, 1024}, {2048, 1024}, {none, 1024}, {9000, 1024}, {10024, 1024}},
       44100, per_sample, false},
      // ... but plays after the frame before it: a frame dated inside it overlaps (a repeat
      // FFmpeg's FLAC parser leaves undated, the frame after it dated where the repeat lies).
      {"undated repeat", {{0, 1024}, {1024, 1024}, {none, 1024}, {2048, 1024}}, 44100,
       per_sample, true},
      {"undated in place", {{0, 1024}, {1024, 1024}, {none, 1024}, {3072, 1024}}, 44100,
       per_sample, false},
      // Blocks between refused ones, each dated by its own header: the steps over the
      // refused blocks' samples follow; without them, or over more than they state, not.
      {"refused between", {{0, 22050}, {66150, 22050, 44100}, {132300, 22050, 44100}}, 44100,
       per_sample, false},
      {"gaps, nothing refused", {{0, 22050}, {66150, 22050}, {132300, 22050}}, 44100,
       per_sample, true},
      {"gaps past the refused", {{0, 1024}, {4096, 1024, 1024}, {8192, 1024, 1024}}, 44100,
       per_sample, true},
      // A rate change: each step is measured at the frame's own rate.
      {"rate change", {{0, 1024}, {1024, 1024}, {2048, 1024}}, 48000, AVRational{1, 48000},
       false},
  };
  for (const Row& r : rows) EXPECT_EQ(refuted(r.frames, r.rate, r.tb), r.refuted) << r.what;
}

TEST(FrameTiming, ARestartForgetsTheFrameBeforeButNotTheVerdict) {
  AVFrame* f = av_frame_alloc();
  tl::FrameTiming t;
  const AVRational tb{1, 48000};
  auto see = [&](int64_t pts) {
    f->pts = pts;
    f->nb_samples = 960;
    t.see(f, 48000, tb);
  };
  see(0);
  see(5000);  // off (a seek came down elsewhere)
  t.restart();
  see(90000);
  see(90960);
  EXPECT_FALSE(t.refuted());
  see(100000);
  see(200000);
  EXPECT_TRUE(t.refuted());
  t.restart();
  see(300000);
  see(300960);
  EXPECT_TRUE(t.refuted());
  av_frame_free(&f);
}
