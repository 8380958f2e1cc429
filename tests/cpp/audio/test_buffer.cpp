// Sample buffers: large blocks come from the memory cache and go back to it; small ones do not.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "audio/buffer.h"
#include "core/host_pool.h"

namespace ta = tavrin::audio;

TEST(SampleVec, LargeBlocksAreReusedFromTheCache) {
  tavrin::host_pool_drain();
  const size_t big = ta::kPooledBytes / sizeof(int16_t);
  const void* first = nullptr;
  {
    ta::SampleVec<int16_t> v(big);
    v[big - 1] = 5;
    first = v.data();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
    ta::SampleVec<int16_t> moved(std::move(v));  // the block changes owner, not place
    EXPECT_EQ(moved.data(), first);
  }
  EXPECT_EQ(tavrin::detail::host_pool_cached_count(), 1u);
  {
    ta::SampleVec<float> small(ta::kPooledBytes / sizeof(float) - 1);
    ta::SampleVec<float> reuse(big / 2);  // the same byte size in another type
    EXPECT_EQ(static_cast<const void*>(reuse.data()), first);
    EXPECT_EQ(tavrin::detail::host_pool_cached_count(), 0u);
  }
  EXPECT_EQ(tavrin::detail::host_pool_cached_count(), 1u);  // the small one went to the system
  EXPECT_EQ(tavrin::detail::host_pool_cached_bytes(), ta::kPooledBytes);
  tavrin::host_pool_drain();
}
