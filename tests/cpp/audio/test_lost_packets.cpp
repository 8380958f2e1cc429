// The ledger of packets a decoder took and gave nothing for: which losses it counts, and
// the silent frames that stand for them.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "audio/decode/lost_packets.h"

using tavrin::audio::libav::LostPackets;
using tavrin::audio::libav::silent_frame;

namespace {

constexpr int64_t kNone = AV_NOPTS_VALUE;

TEST(LostPackets, CountsFailedPacketsBetweenFramesOnlyOnceAudioStarted) {
  // Each case: packets (dts, samples) sent, errors and frames (by packet time) in decoding
  // order; the silence counted before each frame and at the end.
  LostPackets l;
  // Two priming packets that give nothing and one that errs before the first frame: the
  // output starts with that frame.
  l.sent(0, 100);
  l.sent(100, 100);
  l.error();
  l.sent(200, 100);
  EXPECT_EQ(l.frame(230), 0);  // a packet time moved past skipped samples still finds it
  // A damaged packet between two frames.
  l.sent(300, 100);
  l.error();
  l.sent(400, 70);
  EXPECT_EQ(l.frame(400), 100);
  // Two frames of one packet; then a packet that gives nothing without an error (not lost)
  // and one that errs: only as many packets as errors, the latest first.
  EXPECT_EQ(l.frame(400), 0);
  l.sent(470, 100);
  l.sent(570, 40);
  l.error();
  l.sent(610, 100);
  EXPECT_EQ(l.frame(610), 40);
  // Frame threads: two packets in flight when a frame comes out.
  l.sent(710, 100);
  l.sent(810, 100);
  EXPECT_EQ(l.frame(710), 0);
  EXPECT_EQ(l.unanswered(), 1u);
  // At the end the packet still in flight gave nothing: lost when its error may have been
  // swallowed, kept out otherwise.
  LostPackets reported = l;
  EXPECT_EQ(reported.end(false), 0);
  EXPECT_EQ(l.end(true), 100);
}

TEST(LostPackets, FromTheTopPacketsRefusedBeforeTheFirstFrameAreLost) {
  // Packets that state their own place (WavPack blocks), decoded from the top: the refused
  // ones before the first frame are lost, one that only primes the decoder is not; a reset
  // (a seek) ends it.
  LostPackets l;
  l.from_top();
  l.sent(0, 100);
  l.error();
  l.sent(100, 100);
  l.sent(200, 100);
  EXPECT_EQ(l.frame(200), 100);  // two gave nothing, one error: the latest one
  l.reset();
  l.sent(300, 100);
  l.error();
  l.sent(400, 100);
  EXPECT_EQ(l.frame(400), 0);
  LostPackets threads;
  threads.from_top();
  threads.sent(0, 100);
  threads.sent(100, 100);
  EXPECT_EQ(threads.frame(100, true), 100);  // frame threads swallowed the error
}

TEST(LostPackets, UndatedFramesAndResets) {
  LostPackets l;
  l.sent(kNone, 100);  // undated after a seek
  l.sent(kNone, 100);
  l.sent(kNone, 50);
  EXPECT_EQ(l.frame(kNone), 0);
  EXPECT_EQ(l.frame(kNone), 0);  // the second undated packet
  EXPECT_EQ(l.unanswered(), 1u);
  l.error();
  l.sent(300, 60);
  l.error();
  l.sent(360, 100);
  EXPECT_EQ(l.frame(360), 110);  // the third undated packet and the one dated 300
  // A frame of a packet not among those sent leaves them unanswered.
  l.sent(460, 100);
  EXPECT_EQ(l.frame(9999 - 10000), 0);
  EXPECT_EQ(l.unanswered(), 1u);
  l.reset();
  EXPECT_FALSE(l.started());
  l.sent(0, 100);
  EXPECT_EQ(l.end(true), 0);  // nothing came out: no output to place silence in
}

TEST(LostPackets, UndatedFramesFoundByPosition) {
  // Undated packets (FFmpeg's parser dates an ADTS stream's first packets only after a seek
  // to the top): a frame that tells its packet's position finds it, so the refused packets
  // before it count as they do when the same packets come dated.
  for (const bool dated : {false, true}) {
    LostPackets l;
    const auto at = [&](int64_t t) { return dated ? t : kNone; };
    l.sent(at(0), 100, 0, 10);
    EXPECT_EQ(l.frame(at(0), false, 10), 0) << dated;
    l.sent(at(100), 100, 0, 20);
    l.error();
    l.sent(at(200), 100, 0, 30);
    l.error();
    l.sent(at(300), 100, 0, 40);
    EXPECT_EQ(l.frame(at(300), false, 40), 200) << dated;
    l.sent(at(400), 100, 0, 50);
    EXPECT_EQ(l.frame(at(400), false, 50), 0) << dated;
    // A position no packet has: the first undated packet that gave nothing yet.
    l.sent(at(500), 100, 0, 60);
    l.error();
    l.sent(at(600), 100, 0, 70);
    if (!dated) {
      EXPECT_EQ(l.frame(kNone, false, 99), 0);
    }
  }
}

TEST(LostPackets, SwallowedErrorsAJoinedFileAndRoom) {
  LostPackets l;
  l.sent(0, 100);
  EXPECT_EQ(l.frame(0, true), 0);
  // Frame threads swallowed the error of the packet at 100: every packet before the frame's
  // own that gave nothing is lost; the room of the data missing before each counts up to
  // the frame's own packet.
  l.sent(100, 100, 7);
  l.sent(200, 100, 30);
  l.sent(300, 100);
  EXPECT_EQ(l.frame(200, true), 100);
  EXPECT_EQ(l.room(), 37);
  EXPECT_EQ(l.frame(300, true), 0);
  EXPECT_EQ(l.room(), 0);
  // A file joined after: its packets start another clock, and are not the frame's own.
  l.sent(400, 100);
  l.sent(0, 0);
  l.sent(20, 0);
  EXPECT_EQ(l.frame(400, true), 0);
  EXPECT_EQ(l.unanswered(), 2u);
  EXPECT_EQ(l.end(true), 0);  // they stand for nothing
}

TEST(LostPackets, AFrameOfAJoinedFileAtTheTimeOfTheFrameBefore) {
  // Files joined: the clock starts again, and the second part's frame has the time of the
  // first part's. Its packet is told by its byte position, so the damaged packet between
  // is counted when the frame comes out, whether its error was reported or swallowed.
  for (const bool unreported : {false, true}) {
    LostPackets l;
    l.sent(0, 100, 0, 10);
    l.sent(96, 100, 0, 20);
    EXPECT_EQ(l.frame(96, unreported, 20), 0);
    l.sent(0, 100, 0, 30);
    l.error();
    l.sent(96, 100, 0, 40);
    l.sent(0, 100, 0, 50);  // in flight
    EXPECT_EQ(l.frame(96, unreported, 40), 100) << unreported;
    EXPECT_EQ(l.unanswered(), 1u);
    l.error();
    EXPECT_EQ(l.end(unreported), 100);
    // Three files of one frame each joined, all at time 0: the middle one decodes, after it
    // the third is sent before the frame comes out, and fails.
    LostPackets j;
    j.sent(0, 100, 0, 10);
    j.error();
    j.sent(0, 100, 0, 20);
    j.sent(0, 100, 0, 30);
    EXPECT_EQ(j.frame(0, unreported, 20), 0);  // nothing before the first frame
    j.error();
    EXPECT_EQ(j.end(unreported), 100);
    // A position no packet has: placed by time alone, as before.
    LostPackets m;
    m.sent(0, 100, 0, 10);
    EXPECT_EQ(m.frame(0, unreported, 10), 0);
    m.sent(100, 100, 0, 20);
    m.error();
    m.sent(200, 100, 0, 30);
    EXPECT_EQ(m.frame(200, unreported, 99), 100);
  }
}

TEST(LostPackets, SilentFrameHasTheShapeOfItsModel) {
  for (const AVSampleFormat fmt : {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_U8P}) {
    AVFrame* like = av_frame_alloc();
    AVFrame* f = av_frame_alloc();
    like->format = fmt;
    like->sample_rate = 44100;
    av_channel_layout_default(&like->ch_layout, 2);
    ASSERT_TRUE(silent_frame(f, like, 300, 1234));
    EXPECT_EQ(f->nb_samples, 300);
    EXPECT_EQ(f->pts, 1234);
    EXPECT_EQ(f->format, fmt);
    EXPECT_EQ(f->sample_rate, 44100);
    EXPECT_EQ(f->ch_layout.nb_channels, 2);
    const uint8_t zero = fmt == AV_SAMPLE_FMT_U8P ? 0x80 : 0;
    const int planes = av_sample_fmt_is_planar(fmt) ? 2 : 1;
    const int bytes = 300 * av_get_bytes_per_sample(fmt) * (planes == 1 ? 2 : 1);
    for (int p = 0; p < planes; ++p)
      for (int i = 0; i < bytes; ++i) ASSERT_EQ(f->extended_data[p][i], zero);
    EXPECT_FALSE(silent_frame(f, like, 0, 0));
    av_frame_free(&f);
    av_frame_free(&like);
  }
}

}  // namespace
