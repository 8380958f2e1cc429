// Sniffing of files, buffers and pipes, format names, the error scheme and the NativeReader base.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "audio/error.h"
#include "audio/pipe_source.h"
#include "audio/probe.h"
#include "audio/stream.h"

namespace ta = tavrin::audio;
using ta::Format;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}
// Every byte of a string literal but its terminating NUL (embedded NULs included).
template <size_t N>
std::vector<uint8_t> text(const char (&s)[N]) {
  return std::vector<uint8_t>(s, s + N - 1);
}

// A 10-byte ID3v2 header declaring `size` tag bytes (syncsafe), followed by those bytes.
std::vector<uint8_t> id3(size_t size, bool footer = false) {
  std::vector<uint8_t> v(10 + size + (footer ? 10 : 0), 0);
  const uint8_t head[10] = {'I', 'D', '3', 4, 0, uint8_t(footer ? 0x10 : 0),
                            uint8_t((size >> 21) & 0x7F), uint8_t((size >> 14) & 0x7F),
                            uint8_t((size >> 7) & 0x7F), uint8_t(size & 0x7F)};
  std::copy(head, head + 10, v.begin());
  return v;
}
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct SniffCase {
  const char* name;
  std::vector<uint8_t> data;
  Format want;
};

const std::vector<uint8_t> kMp3Frame = bytes({0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0});
const std::vector<uint8_t> kAdts = bytes({0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0});

}  // namespace

TEST(Sniff, FirstBytesTable) {
  const std::vector<SniffCase> cases = {
      {"empty", {}, Format::Other},
      {"three bytes", text("RIF"), Format::Other},
      {"ID3 alone", text("ID3"), Format::Other},
      {"ID3 plus one", text("ID3\x04"), Format::Mp3},
      {"riff", text("RIFF\0\0\0\0WAVE"), Format::Wav},
      {"rf64", text("RF64"), Format::Wav},
      {"wave64", text("riff"), Format::Wav},
      {"case matters", text("Riff"), Format::Other},
      {"flac", text("fLaC"), Format::Flac},
      {"ogg", text("OggS"), Format::Ogg},
      {"mp4", text("\0\0\0\x20" "ftypM4A "), Format::Mp4},
      {"ftyp needs 8 bytes", text("\0\0\0\x20" "fty"), Format::Other},
      {"riff wins over ftyp", text("RIFFftyp"), Format::Wav},
      {"mpeg1 layer3 sync", kMp3Frame, Format::Mp3},
      {"sync without layer", bytes({0xFF, 0xDF, 0x90, 0}), Format::Other},
      {"adts is not mp3", kAdts, Format::Other},
      {"reserved version", bytes({0xFF, 0xEB, 0x90, 0}), Format::Other},
      {"bad bitrate index", bytes({0xFF, 0xFB, 0xF0, 0}), Format::Other},
      {"id3 then mp3", cat(id3(20), kMp3Frame), Format::Mp3},
      {"id3 with footer then flac", cat(id3(5, true), text("fLaC\0\0\0\0")), Format::Flac},
      {"id3 then adts", cat(id3(7), kAdts), Format::Other},
      {"id3 then padding", cat(id3(7), bytes({0, 0, 0, 0, 0})), Format::Mp3},
      {"id3 then ac3", cat(id3(7), bytes({0x0B, 0x77, 0x12, 0x34, 0x56})), Format::Other},
      {"id3 then id3", cat(id3(7), id3(3)), Format::Mp3},
      {"id3, padding, adts", cat(cat(id3(7), bytes({0, 0, 0, 0, 0})), kAdts), Format::Other},
      {"id3, padding, mp3", cat(cat(id3(7), bytes({0, 0, 0})), kMp3Frame), Format::Mp3},
      {"id3 tag past the buffer", id3(100), Format::Mp3},
  };
  for (const auto& c : cases) {
    const uint8_t* p = c.data.empty() ? nullptr : c.data.data();
    EXPECT_EQ(ta::sniff_buf(p, c.data.size()), c.want) << c.name;
    // The same bytes from a file.
    const std::string path = testing::TempDir() + "sniff_case.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    if (!c.data.empty()) std::fwrite(c.data.data(), 1, c.data.size(), f);
    std::fclose(f);
    EXPECT_EQ(ta::sniff(path), c.want) << c.name << " (file)";
    EXPECT_FALSE(ta::is_pipe_path(path));
    std::remove(path.c_str());
    // And from a FIFO, opened once: sniffed alike, every byte handed back in order.
    const std::string fifo = testing::TempDir() + "sniff_case.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(ta::is_pipe_path(fifo));
    std::thread writer([&] {
      std::FILE* w = std::fopen(fifo.c_str(), "wb");
      if (w && !c.data.empty()) std::fwrite(c.data.data(), 1, c.data.size(), w);
      if (w) std::fclose(w);
    });
    ta::PipeSource src(fifo);
    writer.join();
    ASSERT_TRUE(src.ok());
    EXPECT_EQ(src.format(), c.want) << c.name << " (fifo)";
    std::vector<uint8_t> back(c.data.size() + 8);
    size_t got = 0;
    for (int64_t k; (k = src.read(back.data() + got, std::min<size_t>(3, back.size() - got))) > 0;)
      got += size_t(k);
    back.resize(got);
    EXPECT_EQ(back, c.data) << c.name << " (fifo)";
    std::remove(fifo.c_str());
  }
  EXPECT_EQ(ta::sniff("/nonexistent/dir/file.wav"), Format::Other);
}

TEST(Sniff, PipePaths) {
  EXPECT_TRUE(ta::is_pipe_path("/dev/null"));  // a character device
  EXPECT_FALSE(ta::is_pipe_path(testing::TempDir()));
  EXPECT_FALSE(ta::is_pipe_path("/nonexistent/dir/file.wav"));
  EXPECT_FALSE(ta::PipeSource("/nonexistent/dir/file.wav").ok());
  EXPECT_EQ(ta::sniff_span(id3(100).data(), 16), 110u + 256u);
  EXPECT_EQ(ta::sniff_span(id3(100, true).data(), 16), 120u + 256u);
  EXPECT_EQ(ta::sniff_span(kMp3Frame.data(), kMp3Frame.size()), 16u);
}

TEST(Sniff, FormatNames) {
  const std::vector<std::pair<int, std::string>> names = {
      {0, "wav"}, {1, "mp3"}, {2, "flac"}, {3, "ogg"}, {4, "mp4"}, {5, "other"}, {7, "other"}};
  for (const auto& [v, n] : names) EXPECT_EQ(ta::format_name(static_cast<Format>(v)), n);
  EXPECT_TRUE(ta::dr_capable(Format::Flac));
  EXPECT_FALSE(ta::dr_capable(Format::Ogg));
}

TEST(Errors, FailBuildsPrefixedRuntimeError) {
  try {
    ta::detail::fail("dr", "cannot open wav x.wav");
    FAIL() << "fail returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tavrin/dr: cannot open wav x.wav");
  }
}

TEST(NativeReaderBase, SeekIsRefused) {
  struct Silence : ta::NativeReader {
    int64_t read(float*, int64_t) override { return 0; }
  } r;
  r.channels = 2;
  EXPECT_FALSE(r.seek(0));
  EXPECT_FALSE(r.seek(100));
  EXPECT_EQ(r.channels, 2);
  EXPECT_EQ(r.total, -1);
}
