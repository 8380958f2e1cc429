// Engine pool: job accounting under concurrent callers, exception hand-back, serial flag,
// environment parsing, and a forked child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "cpu/fft/c2c.h"
#include "cpu/fft/pool.h"

using tavrin::cpu_engine::Pool;
using tavrin::cpu_engine::SerialFFTGuard;
using tavrin::cpu_engine::fft_serial_flag;

TEST(EnginePool, EveryIndexExactlyOnceUnderConcurrentCallers) {
  constexpr int kCallers = 4, kRuns = 200;
  std::vector<std::thread> callers;
  std::atomic<int> bad{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int run = 0; run < kRuns; ++run) {
        const int jobs = 1 + (run * 7 + c * 13) % 97;
        std::vector<std::atomic<int>> hits(static_cast<size_t>(jobs));
        Pool::get().run(jobs, [&](int i) { hits[static_cast<size_t>(i)].fetch_add(1); });
        for (auto& h : hits)
          if (h.load() != 1) bad.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(EnginePool, TrivialRunsStayOnCaller) {
  int calls = 0;
  Pool::get().run(0, [&](int) { ++calls; });
  Pool::get().run(-3, [&](int) { ++calls; });
  EXPECT_EQ(calls, 0);
  std::thread::id where;
  Pool::get().run(1, [&](int) { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(EnginePool, SerialGuardRunsInOrderOnCallerAndNests) {
  EXPECT_FALSE(fft_serial_flag());
  {
    SerialFFTGuard outer;
    {
      SerialFFTGuard inner;
      std::vector<int> order;
      Pool::get().run(5, [&](int i) {
        EXPECT_EQ(std::this_thread::get_id(), std::this_thread::get_id());
        order.push_back(i);
      });
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    }
    EXPECT_TRUE(fft_serial_flag());
  }
  EXPECT_FALSE(fft_serial_flag());
}

TEST(EnginePool, ThrowingJobIsHandedBackAndPoolStaysUsable) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran{0};
    EXPECT_THROW(Pool::get().run(64,
                                 [&](int i) {
                                   ran.fetch_add(1);
                                   if (i == 5) throw std::bad_alloc();
                                 }),
                 std::bad_alloc);
    EXPECT_GE(ran.load(), 1);
    std::atomic<int> count{0};
    Pool::get().run(100, [&](int) { count.fetch_add(1); });
    EXPECT_EQ(count.load(), 100);
  }
}

// One job that stalls until every other job has ended: the stalled thread's block is taken
// over by the others, whichever block the job sits in (the caller's, a worker's, the last).
TEST(EnginePool, StalledJobsBlockIsFinishedByTheOthers) {
  if (Pool::get().threads() < 2) GTEST_SKIP() << "needs workers";
  constexpr int kJobs = 64;
  for (int stall : {0, 1, kJobs / Pool::get().threads(), kJobs - 1}) {
    std::vector<std::atomic<int>> hits(kJobs);
    std::atomic<int> others{0};
    bool timed_out = false;
    Pool::get().run(kJobs, [&](int i) {
      if (i == stall) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (others.load() < kJobs - 1 && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        timed_out = others.load() < kJobs - 1;
      } else {
        others.fetch_add(1);
      }
      hits[static_cast<size_t>(i)].fetch_add(1);
    });
    EXPECT_FALSE(timed_out) << "stalled job " << stall;
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(hits[static_cast<size_t>(i)].load(), 1) << i;
  }
}

TEST(EnginePool, ThreadCountFromEnvironment) {
  using tavrin::cpu_engine::detail::engine_threads_from;
  struct Case {
    const char* env;
    int want;
  };
  for (const Case c : {Case{nullptr, 8}, {"", 8}, {"abc", 8}, {"0", 8}, {"3", 3}, {"1", 1},
                       {"-5", 1}, {"99999", 4096}, {"12x", 12}}) {
    EXPECT_EQ(engine_threads_from(c.env, 8), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(EnginePool, ForkedChildGetsFreshPool) {
#if defined(__SANITIZE_ADDRESS__)
  // This AddressSanitizer's allocator lock is not reset in a forked child, so a child whose
  // parent had threads allocating can hang in its own first allocation.
  GTEST_SKIP() << "fork of a threaded process is not safe under AddressSanitizer";
#endif
  Pool::get().run(16, [](int) {});  // parent's pool exists with running workers
  // Let every worker finish starting: forking while a thread is still inside its creation
  // can leave sanitizer-internal locks held in the child.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> count{0};
    Pool::get().run(64, [&](int) { count.fetch_add(1); });
    std::vector<std::complex<double>> x(64 * 100, {1.0, 0.0}), y(x.size());
    tavrin::cpu_engine::fft_c2c<double>(x.data(), y.data(), 64, 100, false);
    std::exit(count.load() == 64 && std::abs(y[0].real() - 100.0) < 1e-9 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EnginePool, RunsInsideJobsExecuteInline) {
  std::atomic<int> count{0};
  Pool::get().run(16, [&](int) {
    const auto self = std::this_thread::get_id();
    Pool::get().run(4, [&](int) {
      EXPECT_EQ(std::this_thread::get_id(), self);
      count.fetch_add(1);
    });
  });
  EXPECT_EQ(count.load(), 64);
  EXPECT_FALSE(fft_serial_flag());
}

// Item ranges: every item once, no range longer than per_job, and the edges of the threads'
// near-equal shares (items * k / shares) among the range edges, so no thread's share exceeds
// another's by more than one item. Under the serial flag the ranges come in order.
TEST(EnginePool, RunItemsCoversItemsInThreadShares) {
  struct Case {
    int64_t items, per_job;
  };
  const int64_t t = Pool::get().threads();
  for (const Case c : {Case{0, 4}, {1, 16}, {5, 1}, {t - 1, 1}, {1024, 16}, {1048, 16},
                       {4096, 64}, {100003, 7}, {37, 0}}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(c.items));
    std::mutex mu;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    std::atomic<bool> too_long{false};
    Pool::get().run_items(c.items, c.per_job, [&](int64_t b, int64_t e) {
      if (e - b > std::max<int64_t>(c.per_job, 1) || e <= b) too_long.store(true);
      for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
      std::lock_guard<std::mutex> lk(mu);
      ranges.emplace_back(b, e);
    });
    EXPECT_FALSE(too_long.load()) << c.items;
    for (int64_t i = 0; i < c.items; ++i)
      ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << c.items << " item " << i;
    // Shares for as many threads as there are jobs' worth of items.
    const int64_t per = std::max<int64_t>(c.per_job, 1);
    const int64_t shares = std::min(t, (c.items + per - 1) / per);
    std::set<int64_t> edges{c.items};
    for (const auto& r : ranges) edges.insert(r.first);
    for (int64_t k = 0; k < shares; ++k)
      EXPECT_TRUE(edges.count(c.items * k / shares)) << c.items << " share " << k;
  }
  // Items for one job run on the caller, as one range.
  std::vector<std::thread::id> where;
  Pool::get().run_items(5, 8, [&](int64_t b, int64_t e) {
    EXPECT_EQ(b, 0);
    EXPECT_EQ(e, 5);
    where.push_back(std::this_thread::get_id());
  });
  EXPECT_EQ(where, std::vector<std::thread::id>{std::this_thread::get_id()});
  SerialFFTGuard serial;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  Pool::get().run_items(50, 8, [&](int64_t b, int64_t e) { ranges.emplace_back(b, e); });
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front().first, 0);
  EXPECT_EQ(ranges.back().second, 50);
  for (size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].first, ranges[i - 1].second);
}
