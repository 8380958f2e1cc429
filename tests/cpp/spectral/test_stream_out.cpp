// The non-temporal copy that large results leave through, and when they take it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/stream_out.h"

namespace tc = tavrin::cpu;

// Every head alignment and length against memcpy, the bytes around the destination untouched.
TEST(StreamOut, CopyEqualsMemcpyAtEveryAlignmentAndLength) {
  std::vector<uint8_t> src(1208);  // the longest copy from the furthest source offset
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 3);
  alignas(64) uint8_t dst[1400];
  for (size_t head = 0; head < 64; head += 4) {
    for (size_t bytes : {0, 4, 28, 32, 36, 124, 128, 132, 260, 1000, 1196}) {
      std::memset(dst, 0xAB, sizeof dst);
      tc::stream_copy(dst + 64 + head, src.data() + head % 12, bytes);
      for (size_t i = 0; i < sizeof dst; ++i) {
        const bool inside = i >= 64 + head && i < 64 + head + bytes;
        const uint8_t want = inside ? src[head % 12 + (i - 64 - head)] : 0xAB;
        ASSERT_EQ(dst[i], want) << "head " << head << " bytes " << bytes << " at " << i;
      }
    }
  }
}

// Large results stream only onto pages the system already backs; small ones never.
TEST(StreamOut, OnlyLargeResultsOnBackedPagesStream) {
  const size_t big = size_t{9} << 20;
  void* p = mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_FALSE(tc::stream_worthwhile(p, big));  // untouched: no page behind it yet
  std::memset(p, 0, big);
  EXPECT_TRUE(tc::stream_worthwhile(p, big));
  EXPECT_FALSE(tc::stream_worthwhile(p, size_t{1} << 20));
  static_cast<char*>(p)[big - 1] = 1;
  EXPECT_EQ(munmap(p, big), 0);
}
