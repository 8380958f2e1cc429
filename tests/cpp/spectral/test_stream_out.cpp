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

// Blocks handed over one after another, each written in pieces (and some left to the next
// push), land as one memcpy of their concatenation: lines two blocks share, blocks shorter
// than a line, every head alignment, and nothing outside the range touched.
TEST(StreamOut, BlocksInPiecesEqualOneMemcpy) {
  const std::vector<std::vector<size_t>> plans = {
      {8200, 8200, 8200}, {4, 8, 60, 4, 200}, {64, 64, 128}, {1000, 36, 0, 2052}, {12}};
  std::vector<uint8_t> src(8 * 8200);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13 + 5);
  std::vector<uint8_t> dst(src.size() + 256);
  uint8_t* base = dst.data() + (64 - reinterpret_cast<uintptr_t>(dst.data()) % 64);
  for (size_t head = 0; head < 64; head += 4) {
    for (const auto& blocks : plans) {
      for (int pieces : {1, 3}) {
        std::memset(dst.data(), 0xAB, dst.size());
        tc::LineStream s(base + head);
        size_t at = 0;
        for (size_t bytes : blocks) {
          s.push(src.data() + at, bytes, pieces);
          for (int p = 0; p < pieces - 1; ++p) s.step();  // one step short: push finishes it
          at += bytes;
        }
        s.finish();
        for (size_t i = 0; i < dst.size(); ++i) {
          const uint8_t* d = dst.data() + i;
          const bool inside = d >= base + head && d < base + head + at;
          const uint8_t want = inside ? src[d - (base + head)] : 0xAB;
          ASSERT_EQ(*d, want) << "head " << head << " pieces " << pieces << " at " << i;
        }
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

// After settle() the source of the blocks handed over may change: a caller reusing its buffer
// between pushes still gets the bytes it handed over, at every head alignment and whether the
// block left a partial line or several whole ones (pieces not yet stepped).
TEST(StreamOut, SettledBlocksNoLongerReadTheirSource) {
  std::vector<uint8_t> want(3 * 700);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i * 11 + 7);
  std::vector<uint8_t> dst(want.size() + 256);
  uint8_t* base = dst.data() + (64 - reinterpret_cast<uintptr_t>(dst.data()) % 64);
  for (size_t head = 0; head < 64; head += 4) {
    for (size_t bytes : {size_t{36}, size_t{700}}) {
      std::memset(dst.data(), 0xAB, dst.size());
      std::vector<uint8_t> room(bytes);  // one buffer for every block, as a chunk's own
      tc::LineStream s(base + head);
      for (size_t at = 0; at < 3 * bytes; at += bytes) {
        std::memcpy(room.data(), want.data() + at, bytes);
        s.push(room.data(), bytes, 4);
        s.settle();
        std::memset(room.data(), 0xCD, bytes);
      }
      s.finish();
      for (size_t i = 0; i < dst.size(); ++i) {
        const uint8_t* d = dst.data() + i;
        const bool inside = d >= base + head && d < base + head + 3 * bytes;
        ASSERT_EQ(*d, inside ? want[d - (base + head)] : 0xAB)
            << "head " << head << " bytes " << bytes << " at " << i;
      }
    }
  }
}
