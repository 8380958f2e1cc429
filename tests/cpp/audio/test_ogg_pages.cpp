// Telling an Ogg chain: the answer, and the bytes read to find it, over inputs served from
// memory through I/O that counts what it hands out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "audio/decode/ogg_pages.h"

namespace {

struct Counted {
  const std::vector<uint8_t>* data;
  int64_t pos = 0;
  int64_t served = 0;
};

int counted_read(void* opaque, uint8_t* dst, int n) {
  auto* c = static_cast<Counted*>(opaque);
  const int64_t k = std::min<int64_t>(n, int64_t(c->data->size()) - c->pos);
  if (k <= 0) return AVERROR_EOF;
  std::memcpy(dst, c->data->data() + c->pos, size_t(k));
  c->pos += k;
  c->served += k;
  return int(k);
}

int64_t counted_seek(void* opaque, int64_t off, int whence) {
  auto* c = static_cast<Counted*>(opaque);
  const int64_t size = int64_t(c->data->size());
  if (whence & AVSEEK_SIZE) return size;
  const int64_t base = (whence & 3) == SEEK_CUR ? c->pos : (whence & 3) == SEEK_END ? size : 0;
  if (base + off < 0 || base + off > size) return -1;
  return c->pos = base + off;
}

// Opens `data` as FFmpeg does for a decode and returns whether it is a chain; *read receives
// the bytes that the check itself read.
bool chain_of(const std::vector<uint8_t>& data, int64_t* read) {
  Counted c{&data};
  AVFormatContext* fmt = avformat_alloc_context();
  auto* buf = static_cast<uint8_t*>(av_malloc(32768));
  AVIOContext* io = avio_alloc_context(buf, 32768, 0, &c, counted_read, nullptr, counted_seek);
  fmt->pb = io;
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  EXPECT_EQ(avformat_open_input(&fmt, nullptr, nullptr, nullptr), 0);
  const int64_t before = c.served;
  const int64_t here = avio_tell(io);
  const bool chain = tavrin::audio::libav::ogg_chain(fmt, "");
  *read = c.served - before;
  EXPECT_EQ(avio_tell(io), here);  // the demuxer is left where it stood
  avformat_close_input(&fmt);
  av_freep(&io->buffer);
  avio_context_free(&io);
  return chain;
}

std::vector<uint8_t> ffmpeg_ogg(const std::string& source, double secs, const char* codec) {
  // (Named for this process: other test runs may make the same file at the same time.)
  const std::string path = testing::TempDir() + "ogg_pages_" + std::to_string(getpid()) + "_" +
                           codec + std::to_string(secs) + ".ogg";
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i " + source +
                          ":d=" + std::to_string(secs) + " -ac 2 -c:a " + codec + " -f ogg " +
                          path;
  std::vector<uint8_t> v;
  if (std::system(cmd.c_str()) != 0) return v;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return v;
  for (int ch; (ch = std::fgetc(f)) != EOF;) v.push_back(uint8_t(ch));
  std::fclose(f);
  std::remove(path.c_str());
  return v;
}

template <typename... P>
std::vector<uint8_t> join(const P&... parts) {
  std::vector<uint8_t> v;
  (v.insert(v.end(), parts.begin(), parts.end()), ...);
  return v;
}

TEST(OggPages, ChainsAreToldFromAFewPagesOfALongInput) {
  // 2 MB or more of Vorbis, and a short link after it or before it.
  const auto noise = ffmpeg_ogg("anoisesrc=c=pink:r=44100:a=0.3:seed=3", 240, "libvorbis");
  const auto tone = ffmpeg_ogg("sine=f=440:r=44100", 0.5, "libopus");
  if (noise.empty() || tone.empty()) GTEST_SKIP() << "ffmpeg command not available";
  ASSERT_GT(noise.size(), size_t(2) << 20);
  const std::vector<uint8_t> stray = {0, 1, 2, 3};
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool chain;
  };
  const Case cases[] = {{"one stream", noise, false},
                        {"joined with itself", join(noise, noise), true},
                        {"itself behind stray bytes", join(noise, stray, noise), true},
                        {"a short link after it", join(noise, stray, tone), true},
                        {"a short link before it", join(tone, noise), true}};
  for (const Case& c : cases) {
    int64_t read = 0;
    EXPECT_EQ(chain_of(c.data, &read), c.chain) << c.name;
    // 64 KiB page by page, one block of 32 KiB at each of 16 places, the last page: never
    // the whole input.
    EXPECT_LT(read, int64_t(1) << 20) << c.name;
  }
}

TEST(OggPages, ShortInputsAreReadPageByPageStrayBytesPassedOver) {
  const auto a = ffmpeg_ogg("sine=f=440:r=44100", 0.4, "libvorbis");
  const auto b = ffmpeg_ogg("sine=f=660:r=22050", 0.3, "libvorbis");
  if (a.empty() || b.empty()) GTEST_SKIP() << "ffmpeg command not available";
  const std::string text(100, 'x');
  int64_t read = 0;
  EXPECT_FALSE(chain_of(a, &read));
  EXPECT_TRUE(chain_of(join(a, b), &read));
  EXPECT_TRUE(chain_of(join(a, std::vector<uint8_t>{0}, b), &read));
  EXPECT_TRUE(chain_of(join(a, text, a), &read));
  // Bytes after the last page are no link.
  EXPECT_FALSE(chain_of(join(a, text), &read));
}

}  // namespace
