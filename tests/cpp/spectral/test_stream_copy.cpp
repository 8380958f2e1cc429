// The non-temporal copy that large results leave through: every head alignment and length
// against memcpy, with the bytes around the destination untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/simd.h"

TEST(StreamCopy, EqualsMemcpyAtEveryAlignmentAndLength) {
  std::vector<uint8_t> src(1200);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 3);
  alignas(64) uint8_t dst[1400];
  for (size_t head = 0; head < 64; head += 4) {
    for (size_t bytes : {0, 4, 28, 32, 36, 124, 128, 132, 260, 1000, 1196}) {
      std::memset(dst, 0xAB, sizeof dst);
      tavrin::cpu_engine::stream_copy(dst + 64 + head, src.data() + head % 12, bytes);
      for (size_t i = 0; i < sizeof dst; ++i) {
        const bool inside = i >= 64 + head && i < 64 + head + bytes;
        const uint8_t want = inside ? src[head % 12 + (i - 64 - head)] : 0xAB;
        ASSERT_EQ(dst[i], want) << "head " << head << " bytes " << bytes << " at " << i;
      }
    }
  }
}
