// Memory cache: best fit within a factor of two, the 1 GiB cap, eviction order, drain.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/host_pool.h"

namespace tavrin {
namespace {

bool aligned64(const void* p) { return reinterpret_cast<uintptr_t>(p) % 64 == 0; }

class HostPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { host_pool_drain(); }
  void TearDown() override { host_pool_drain(); }
};

TEST_F(HostPoolTest, TinyRequestsGetDistinctAlignedBlocks) {
  void* a = host_alloc(0);
  void* b = host_alloc(1);
  EXPECT_NE(a, b);
  EXPECT_TRUE(aligned64(a) && aligned64(b));
  host_release(a);
  EXPECT_EQ(host_alloc(64), a);  // a 64-byte block serves a 64-byte request
  host_release(a);
  host_release(b);
}

TEST_F(HostPoolTest, BestFitWithinTwiceTheRequest) {
  void* k = host_alloc(1000);
  host_release(k);
  struct Case { size_t req; bool reused; };
  for (Case c : {Case{499, false}, Case{1001, false}, Case{500, true}, Case{1000, true}, Case{750, true}}) {
    void* p = host_alloc(c.req);
    EXPECT_EQ(p == k, c.reused) << c.req;
    host_release(p);
    if (p != k) {  // keep only the 1000-byte block cached
      host_pool_drain();
      k = host_alloc(1000);
      host_release(k);
    }
  }
  host_pool_drain();
  void* s600 = host_alloc(600);
  void* s900 = host_alloc(900);
  host_pool_drain();
  host_release(s900);
  host_release(s600);
  EXPECT_EQ(host_alloc(550), s600);  // the smallest that fits
  host_release(s600);
}

TEST_F(HostPoolTest, EqualSizesServeOldestFirstAndCapEvictsSmallestFirst) {
  void* a = host_alloc(4096);
  void* b = host_alloc(4096);
  host_release(a);
  host_release(b);
  EXPECT_EQ(host_alloc(4096), a);
  host_release(a);  // now cached order: b, a

  // A block larger than the cap evicts everything, itself last.
  void* huge = host_alloc((size_t{1} << 30) + 4096);
  host_release(huge);
  EXPECT_EQ(detail::host_pool_cached_bytes(), 0u);
  EXPECT_EQ(detail::host_pool_cached_count(), 0u);

  // Just under the cap: releasing one more evicts the smallest (oldest among equals).
  const size_t big = (size_t{1} << 30) - 8192;
  void* large = host_alloc(big);
  void* s1 = host_alloc(4096);
  void* s2 = host_alloc(4096);
  void* s3 = host_alloc(8192);
  host_release(large);
  host_release(s1);
  host_release(s2);  // total = cap exactly: nothing evicted
  EXPECT_EQ(detail::host_pool_cached_bytes(), size_t{1} << 30);
  host_release(s3);  // over the cap by 8192: s1 and s2 go
  EXPECT_EQ(detail::host_pool_cached_count(), 2u);
  EXPECT_EQ(detail::host_pool_cached_bytes(), big + 8192);
  EXPECT_EQ(host_alloc(8192), s3);
  host_release(s3);
}

// Blocks of 4 MB and more start on a 2 MB boundary (where huge pages can back them), are
// whole to their last byte, and are cached under the size asked for.
TEST_F(HostPoolTest, LargeBlocksSitOnHugePageBoundaries) {
  const size_t below = (size_t{4} << 20) - 64, large = (size_t{5} << 20) + 100;
  void* small = host_alloc(below);
  void* p = host_alloc(large);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (size_t{2} << 20), 0u);
  EXPECT_TRUE(aligned64(small));
  std::memset(p, 0x3c, large);
  EXPECT_EQ(static_cast<unsigned char*>(p)[large - 1], 0x3c);
  host_release(small);
  host_release(p);
  EXPECT_EQ(detail::host_pool_cached_bytes(), below + large);
  EXPECT_EQ(host_alloc(large - 1000), p);
  host_release(p);
}

TEST_F(HostPoolTest, DrainKeepsBlocksInUse) {
  void* used = host_alloc(1 << 20);
  std::memset(used, 0x5a, 1 << 20);
  void* spare = host_alloc(1 << 20);
  host_release(spare);
  host_pool_drain();
  EXPECT_EQ(detail::host_pool_cached_count(), 0u);
  EXPECT_EQ(static_cast<unsigned char*>(used)[12345], 0x5a);
  host_release(used);  // still known: cached again
  EXPECT_EQ(detail::host_pool_cached_count(), 1u);
  host_release(nullptr);
  host_release(std::malloc(100));  // unknown pointer: freed, not cached
  EXPECT_EQ(detail::host_pool_cached_count(), 1u);
}

TEST_F(HostPoolTest, HostBufOwnsAndMoves) {
  HostBufT<double> empty;
  EXPECT_EQ(empty.data(), nullptr);
  HostBufT<float> a(0);
  EXPECT_NE(a.data(), nullptr);
  HostBufT<float> b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_TRUE(aligned64(b.data()));
  HostBufT<float> c(16);
  float* cp = c.data();
  c = std::move(b);
  EXPECT_NE(c.data(), cp);
  EXPECT_THROW(HostBufT<double>(SIZE_MAX / 4), std::overflow_error);
  EXPECT_THROW(HostBufT<double>(size_t{1} << 58), std::bad_alloc);
}

TEST_F(HostPoolTest, ConcurrentAllocReleaseKeepsCanaries) {
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      uint32_t seed = 12345u + static_cast<uint32_t>(t);
      for (int i = 0; i < 2000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const size_t n = 64 + (seed >> 8) % 20000;
        auto* p = static_cast<unsigned char*>(host_alloc(n));
        if (!aligned64(p)) bad.fetch_add(1);
        const unsigned char tag = static_cast<unsigned char>(t * 31 + i);
        std::memset(p, tag, n);  // the whole requested size must be ours
        std::this_thread::yield();
        if (p[0] != tag || p[n - 1] != tag || p[n / 2] != tag) bad.fetch_add(1);
        host_release(p);
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tavrin
