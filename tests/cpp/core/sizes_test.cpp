// Checked sizes of results and work buffers at the extremes: negative dimensions, products past
// 64 bits or past what can be addressed, zero dimensions next to huge ones, and the strides of
// results, which must come out of the check without any overflow on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sizes.h"

namespace tavrin {
namespace {

constexpr int64_t kMax = INT64_MAX;  // PTRDIFF_MAX here
constexpr int64_t P(int k) { return int64_t(1) << k; }

enum class Want { Count, Negative, Overflow };

struct Case {
  std::vector<int64_t> shape;
  size_t elem;
  Want want;
  uint64_t count;
};

const Case kCases[] = {
    {{}, 1, Want::Count, 1},
    {{2, 0, 5}, 4, Want::Count, 0},
    {{0, P(40), P(40)}, 8, Want::Overflow, 0},  // numpy refuses these too
    {{P(62), 0}, 8, Want::Overflow, 0},
    {{P(60), 0}, 4, Want::Count, 0},
    {{3, -1}, 4, Want::Negative, 0},
    {{P(62), 0, -1}, 4, Want::Negative, 0},  // the sign of every dimension is checked
    {{P(40), P(40)}, 1, Want::Overflow, 0},
    {{P(32), P(32)}, 1, Want::Overflow, 0},  // 2^64 wraps to 0
    {{1, 84, P(62)}, 8, Want::Overflow, 0},
    {{2, P(31) - 1, P(32)}, 16, Want::Overflow, 0},
    {{P(31) - 1, P(31) - 1, 2}, 1, Want::Count, uint64_t(P(31) - 1) * uint64_t(P(31) - 1) * 2},
    {{kMax}, 1, Want::Count, uint64_t(kMax)},
    {{kMax}, 2, Want::Overflow, 0},
    {{P(61), 3}, 1, Want::Count, 3 * uint64_t(P(61))},
    {{P(61), 4}, 1, Want::Overflow, 0},
};

TEST(Sizes, ResultCountsAndStridesAtTheExtremes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " x " + std::to_string(c.elem));
    switch (c.want) {
      case Want::Negative:
        EXPECT_THROW(checked_count(c.shape, c.elem), std::invalid_argument);
        EXPECT_THROW(c_strides(c.shape, c.elem), std::invalid_argument);
        break;
      case Want::Overflow:
        EXPECT_THROW(checked_count(c.shape, c.elem), std::overflow_error);
        EXPECT_THROW(c_strides(c.shape, c.elem), std::overflow_error);
        break;
      case Want::Count: {
        EXPECT_EQ(checked_count(c.shape, c.elem), c.count);
        // C order, a zero dimension counting as one: every stride is the product of the
        // dimensions inside it, none past the byte size.
        const std::vector<int64_t> s = c_strides(c.shape, c.elem);
        int64_t want = int64_t(c.elem);
        for (size_t i = c.shape.size(); i-- > 0;) {
          EXPECT_EQ(s[i], want);
          want *= c.shape[i] > 0 ? c.shape[i] : 1;
        }
      }
    }
  }
}

TEST(Sizes, WorkBuffersPastTheLimitAreRefusedWithTheirName) {
  try {
    buffer_count<float>({P(40), P(24)}, "conv: padded buffer");
    FAIL() << "no error";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "conv: padded buffer of 1099511627776 x 16777216 values is too large");
  }
  EXPECT_THROW(buffer_count<double>({P(30), P(30), P(3)}), std::length_error);
  EXPECT_THROW(buffer_count<char>({-1, 5}), std::invalid_argument);
  EXPECT_EQ(buffer_count<float>({P(33), P(24)}), uint64_t(P(57)));  // valid, if not allocatable
  EXPECT_EQ(buffer_count<double>({P(40), 0}), 0u);
}

}  // namespace
}  // namespace tavrin
