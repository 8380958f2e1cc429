// Tag engine limits that Python cannot reach cheaply: sizes beyond TagLib's 32-bit byte
// counts are refused before any byte is read, never handed over shortened.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/tags.h"
#include "audio_test_util.h"

namespace ta = tavrin::audio;
using audio_test::error_of;

TEST(Tags, SizesBeyond32BitsAreRefused) {
  const std::vector<uint8_t> small(16, 0);
  const size_t huge = size_t(1) << 32;
  const std::string buffer_msg =
      "tavrin/tags: buffer of 4294967296 bytes exceeds TagLib's limit of 4294967295 bytes";
  const std::string image_msg =
      "tavrin/tags: image of 4294967296 bytes exceeds TagLib's limit of 4294967295 bytes";
  EXPECT_EQ(error_of([&] { ta::read_tags_mem(small.data(), huge); }), buffer_msg);
  EXPECT_EQ(error_of([&] { ta::read_cover_mem(small.data(), huge); }), buffer_msg);
  EXPECT_EQ(error_of([&] { ta::write_tags_mem(small.data(), huge, {}); }), buffer_msg);
  EXPECT_EQ(error_of([&] {
              ta::write_cover_mem(small.data(), small.size(), small.data(), huge, "", "");
            }),
            image_msg);
  EXPECT_EQ(error_of([&] { ta::write_cover("/nonexistent.mp3", small.data(), huge, "", ""); }),
            image_msg);
}

TEST(Tags, OpenFailures) {
  EXPECT_EQ(error_of([] { ta::read_tags("/nonexistent/a.flac"); }),
            "tavrin/tags: cannot open /nonexistent/a.flac");
  const std::vector<uint8_t> junk(64, 7);
  EXPECT_EQ(error_of([&] { ta::read_cover_mem(junk.data(), junk.size()); }),
            "tavrin/tags: cannot read tags from buffer (unrecognised format)");
}
