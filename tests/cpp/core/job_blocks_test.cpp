// Job hand-out: own block first, then the others' leftovers; every job exactly once however
// the threads arrive; nothing after stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/job_blocks.h"

namespace tavrin {
namespace {

std::vector<int> drain(JobBlocks& b, int self) {
  std::vector<int> got;
  for (int scan = 0, i; (i = b.next(self, scan)) >= 0;) got.push_back(i);
  return got;
}

std::vector<int> iota(int b, int e) {
  std::vector<int> v;
  for (int i = b; i < e; ++i) v.push_back(i);
  return v;
}

TEST(JobBlocks, EachThreadAloneTakesItsOwnBlockThenTheRestInTurn) {
  struct Case { int jobs, threads, max_threads, self; std::vector<int> want; };
  const Case cases[] = {
      {8, 4, 8, 0, iota(0, 8)},
      {8, 4, 8, 1, {2, 3, 4, 5, 6, 7, 0, 1}},
      {8, 4, 8, 3, {6, 7, 0, 1, 2, 3, 4, 5}},
      {10, 4, 8, 1, {2, 3, 4, 5, 6, 7, 8, 9, 0, 1}},  // blocks 2,3,2,3
      {3, 4, 8, 2, {1, 2, 0}},                         // blocks 0,1,1,1: owner 0 has none
      {5, 16, 4, 3, {3, 4, 0, 1, 2}},                  // owners clamped to max_threads
      {0, 4, 4, 1, {}},
      {1, 1, 4, 0, {0}},
  };
  for (const auto& c : cases) {
    JobBlocks b(c.max_threads);
    b.reset(c.jobs, c.threads);
    EXPECT_EQ(drain(b, c.self), c.want) << c.jobs << " jobs, " << c.threads << " threads, self "
                                        << c.self;
    EXPECT_TRUE(drain(b, (c.self + 1) % b.owners()).empty());
  }
}

TEST(JobBlocks, InterleavedThreadsKeepTheirBlocksAndShareNothing) {
  JobBlocks b(4);
  for (int run = 0; run < 3; ++run) {  // reset reuses the cursors
    b.reset(12, 4);
    std::vector<int> scan(4, 0), seen(12, 0);
    std::vector<std::vector<int>> got(4);
    // Threads 0 and 2 take turns; 1 and 3 never come: 0 and 2 split their blocks.
    for (int step = 0, i; step < 100; ++step) {
      const int self = step % 2 ? 2 : 0;
      if ((i = b.next(self, scan[self])) >= 0) got[self].push_back(i), ++seen[i];
    }
    EXPECT_EQ(std::vector<int>(got[0].begin(), got[0].begin() + 3), iota(0, 3));
    EXPECT_EQ(std::vector<int>(got[2].begin(), got[2].begin() + 3), iota(6, 9));
    for (int s : seen) EXPECT_EQ(s, 1);
  }
}

TEST(JobBlocks, EveryJobOnceUnderRacingThreads) {
  constexpr int kThreads = 8;
  JobBlocks b(kThreads);
  for (int jobs : {1, 7, 8, 9, 1000}) {
    for (int arriving : {1, 3, kThreads}) {  // late threads never arrive
      b.reset(jobs, kThreads);
      std::vector<std::atomic<int>> hits(static_cast<size_t>(jobs));
      std::vector<std::thread> ts;
      for (int t = 0; t < arriving; ++t)
        ts.emplace_back([&, t] {
          for (int scan = 0, i; (i = b.next(t, scan)) >= 0;) hits[static_cast<size_t>(i)]++;
        });
      for (auto& t : ts) t.join();
      for (int i = 0; i < jobs; ++i)
        EXPECT_EQ(hits[static_cast<size_t>(i)].load(), 1) << jobs << " jobs, job " << i;
    }
  }
}

TEST(JobBlocks, StopHandsOutNothingMore) {
  JobBlocks b(4);
  b.reset(40, 4);
  int scan = 0;
  EXPECT_EQ(b.next(1, scan), 10);
  b.stop();
  EXPECT_EQ(b.next(1, scan), -1);
  for (int self = 0; self < 4; ++self) EXPECT_TRUE(drain(b, self).empty());
  b.reset(4, 4);  // the next run starts afresh
  EXPECT_EQ(drain(b, 0), iota(0, 4));
}

}  // namespace
}  // namespace tavrin
