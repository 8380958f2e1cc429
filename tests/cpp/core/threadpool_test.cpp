// Parallel loop: split arithmetic, grain rule, inline nesting, exception hand-back, fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/threadpool.h"

namespace tavrin {
namespace {

// Restores the thread setting after each test.
struct ThreadSetting {
  int saved = get_num_threads();
  explicit ThreadSetting(int n) { set_num_threads(n); }
  ~ThreadSetting() { set_num_threads(saved); }
};

std::vector<std::pair<int64_t, int64_t>> ranges_of(int64_t n, int64_t grain) {
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> out;
  parallel_for(n, grain, [&](int64_t b, int64_t e) {
    std::lock_guard<std::mutex> lk(mu);
    out.emplace_back(b, e);
  });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ParallelFor, SplitsIntoEqualSlices) {
  using R = std::vector<std::pair<int64_t, int64_t>>;
  struct Case { int threads; int64_t n, grain; R want; };
  const Case cases[] = {
      {4, 10, 1, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {4, 9, 1, {{0, 3}, {3, 6}, {6, 9}}},          // fourth chunk empty, skipped
      {4, 9, 0, {{0, 3}, {3, 6}, {6, 9}}},          // grain <= 0: as many as allowed
      {4, 100, 50, {{0, 50}, {50, 100}}},           // grain bounds the chunk count
      {1, 100, 1, {{0, 100}}},                      // one thread: one inline call
      {8, 5, 10, {{0, 5}}},                         // grain >= n: inline
      {64, 128, 1, {}},                             // more chunks than hardware threads
  };
  for (const auto& c : cases) {
    ThreadSetting ts(c.threads);
    R got = ranges_of(c.n, c.grain);
    if (c.want.empty()) {  // 64 slices of 2
      ASSERT_EQ(got.size(), 64u);
      for (size_t i = 0; i < got.size(); ++i) {
        const int64_t b = static_cast<int64_t>(2 * i);
        EXPECT_EQ(got[i], std::make_pair(b, b + 2));
      }
    } else {
      EXPECT_EQ(got, c.want) << "threads=" << c.threads << " n=" << c.n << " grain=" << c.grain;
    }
  }
}

TEST(ParallelFor, EmptyOrNegativeCountCallsNothing) {
  ThreadSetting ts(4);
  for (int64_t n : {0, -1, -100}) EXPECT_TRUE(ranges_of(n, 1).empty());
}

TEST(ParallelFor, EveryIndexExactlyOnceUnderConcurrentCallers) {
  ThreadSetting ts(8);
  constexpr int64_t kN = 100003;
  std::vector<std::thread> callers;
  std::atomic<int> bad{0};
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (int rep = 0; rep < 20; ++rep) {
        std::vector<std::atomic<int>> hits(kN);
        parallel_for(kN, 1000, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) hits[i].fetch_add(1);
        });
        for (auto& h : hits) if (h.load() != 1) bad.fetch_add(1);
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// A chunk that stalls until every other chunk has ended, on the caller or on a worker: its
// owner is busy, so the others take the rest and every chunk still runs once.
TEST(ParallelFor, StalledChunkLeavesTheRestToTheOthers) {
  ThreadSetting ts(4);
  for (int64_t stall : {0, 1, 3}) {
    std::vector<std::atomic<int>> hits(4);
    std::atomic<int> others{0};
    bool timed_out = false;
    parallel_for(4, 1, [&](int64_t b, int64_t e) {
      ASSERT_EQ(e, b + 1);
      if (b == stall) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (others.load() < 3 && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        timed_out = others.load() < 3;
      } else {
        others.fetch_add(1);
      }
      hits[static_cast<size_t>(b)].fetch_add(1);
    });
    EXPECT_FALSE(timed_out) << "stalled chunk " << stall;
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  }
}

// Workers fall asleep after the block time (20 ms by default) and are woken per run; runs
// alternate between sleeping and spinning workers, small and large chunk counts, and throwing
// chunks, and every chunk of every run still runs exactly once.
TEST(ParallelFor, EveryChunkOnceWhetherWorkersSleepOrSpin) {
  ThreadSetting ts(8);
  for (int run = 0; run < 24; ++run) {
    if (run % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const int64_t n = run % 2 ? 2 : 8;
    const bool throws = run % 4 == 1;
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    try {
      parallel_for(n, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
        if (throws && b == 0) throw std::runtime_error("chunk 0");
      });
      EXPECT_FALSE(throws);
    } catch (const std::runtime_error&) {
      EXPECT_TRUE(throws);
    }
    for (auto& h : hits) {
      if (throws) {
        EXPECT_LE(h.load(), 1);
      } else {
        EXPECT_EQ(h.load(), 1) << "run " << run;
      }
    }
  }
}

TEST(ParallelFor, NestedCallsRunInline) {
  ThreadSetting ts(4);
  std::atomic<int> inner_calls{0}, inner_full{0};
  parallel_for(8, 1, [&](int64_t, int64_t) {
    parallel_for(100, 1, [&](int64_t b, int64_t e) {
      inner_calls.fetch_add(1);
      if (b == 0 && e == 100) inner_full.fetch_add(1);
    });
  });
  EXPECT_EQ(inner_calls.load(), 4);
  EXPECT_EQ(inner_full.load(), 4);
}

TEST(ParallelFor, FirstExceptionRethrownAndPoolReusable) {
  ThreadSetting ts(4);
  for (int rep = 0; rep < 3; ++rep) {
    std::atomic<int> ran{0};
    try {
      parallel_for(4, 1, [&](int64_t b, int64_t) {
        ran.fetch_add(1);
        if (b == 0 || b == 3) throw std::runtime_error("chunk " + std::to_string(b));
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      EXPECT_TRUE(m == "chunk 0" || m == "chunk 3") << m;
    }
    EXPECT_GE(ran.load(), 1);
    // The loop still covers everything afterwards.
    std::atomic<int64_t> sum{0};
    parallel_for(1000, 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) sum.fetch_add(i);
    });
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
  }
  // An empty function object fails like a throwing chunk, inline and forked.
  std::function<void(int64_t, int64_t)> empty;
  EXPECT_THROW(parallel_for(4, 1, empty), std::bad_function_call);
  set_num_threads(1);
  EXPECT_THROW(parallel_for(4, 1, empty), std::bad_function_call);
}

TEST(ParallelFor, ForkedChildRunsAFreshPool) {
#if defined(__SANITIZE_ADDRESS__)
  // This AddressSanitizer's allocator lock is not reset in a forked child, so a child whose
  // parent had threads allocating can hang in its own first allocation.
  GTEST_SKIP() << "fork of a threaded process is not safe under AddressSanitizer";
#endif
  ThreadSetting ts(4);
  std::atomic<int64_t> warm{0};
  parallel_for(1000, 1, [&](int64_t b, int64_t e) { warm.fetch_add(e - b); });  // pool exists
  ASSERT_EQ(warm.load(), 1000);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int64_t> n{0};
    std::mutex mu;
    std::set<std::thread::id> ids;
    parallel_for(4000, 1, [&](int64_t b, int64_t e) {
      n.fetch_add(e - b);
      std::lock_guard<std::mutex> lk(mu);
      ids.insert(std::this_thread::get_id());
    });
    _exit(n.load() == 4000 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ChunkGrain, FollowsTheFormula) {
  struct Case { int threads, n_fft; int64_t total, want; };
  const Case cases[] = {
      {8, 512, 10, 8},             // fan 1, work 256 -> 1 -> 8
      {8, 65536, 100000, 8},       // work 2 -> 8
      {8, 512, 100000, 256},       // fan 3125, work 256
      {8, 1024, 10000, 128},       // fan 313, work 128
      {2, 4096, 1000, 32},         // fan 125, work 32
      {4, 2048, 100, 8},           // fan 7 -> 8
      {1, 1, 1 << 20, 131072},     // work 131072, fan 262144
      {3, 100, 1000, 88},          // fan 84, work 1310 -> 84 -> 88
  };
  for (const auto& c : cases) {
    ThreadSetting ts(c.threads);
    EXPECT_EQ(chunk_grain(c.n_fft, c.total), c.want) << c.threads << " " << c.n_fft << " " << c.total;
  }
}

TEST(ThreadSetting, NegativeMeansAutomatic) {
  ThreadSetting ts(-5);
  EXPECT_EQ(get_num_threads(), 0);
  EXPECT_GE(max_parallelism(), 1);
  set_num_threads(3);
  EXPECT_EQ(max_parallelism(), 3);
}

TEST(ThreadSetting, EnvironmentRules) {
  struct Case { const char* tavrin; const char* omp; int want; };
  const Case cases[] = {
      {nullptr, nullptr, 0}, {"4", nullptr, 4},     {"0", "3", 0},    {"5000", "3", 3},
      {"abc", "3", 3},       {"-1", "3", 3},        {nullptr, "0", 0}, {nullptr, "7", 7},
      {"12xyz", nullptr, 12}, {"4096", nullptr, 4096}, {nullptr, "4097", 0}, {"", "2", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::parse_thread_env(c.tavrin, c.omp), c.want)
        << (c.tavrin ? c.tavrin : "unset") << " / " << (c.omp ? c.omp : "unset");
}

TEST(PhysicalCores, CountsDistinctPackageCorePairs) {
  struct Case { const char* text; int want; };
  const Case cases[] = {
      // two packages x two cores, hyper-threads repeat pairs
      {"processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
       "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
       "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
       "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 0\n\n"
       "processor\t: 4\nphysical id\t: 1\ncore id\t\t: 1\n", 4},
      {"processor\t: 0\nphysical id\t: 0\n\nprocessor\t: 1\nphysical id\t: 0\n\n", 0},  // no core id
      {"", 0},
  };
  const std::string path = ::testing::TempDir() + "/cpuinfo_test";
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    EXPECT_EQ(detail::physical_cores_from(path.c_str()), c.want);
  }
  EXPECT_EQ(detail::physical_cores_from("/nonexistent/cpuinfo"), 0);
}

}  // namespace
}  // namespace tavrin
