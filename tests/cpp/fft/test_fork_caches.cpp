// fork while other threads fill the plan, table and memory caches: every child must be able to
// build plans of its own and allocate, so no cache lock may stay held in the child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <thread>
#include <vector>

#include "core/host_pool.h"
#include "cpu/fft/c2c.h"
#include "cpu/fft/pool.h"

namespace ce = tavrin::cpu_engine;

namespace {

// A transform of length n with a known answer: the DFT of a unit impulse at 1.
bool impulse_ok(int n) {
  std::vector<std::complex<double>> x(static_cast<size_t>(n)), y(x.size());
  x[1] = 1.0;
  ce::fft_c2c(x.data(), y.data(), 1, n, false);
  const std::complex<double> w = std::polar(1.0, -2.0 * M_PI * (n - 1) / n);
  return std::abs(y[static_cast<size_t>(n - 1)] - w) < 1e-9;
}

}  // namespace

TEST(ForkCaches, ChildrenNeverInheritAHeldCacheLock) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's own allocator lock is not reset in a forked child: a child of threads
  // that allocate can hang in its first allocation, whatever the caches do.
  GTEST_SKIP() << "fork of a threaded process is not safe under AddressSanitizer";
#endif
  constexpr int kBuilders = 3, kForks = 60;
  std::atomic<bool> stop{false};
  std::atomic<int> next_len{2000};
  std::vector<std::thread> builders;
  for (int b = 0; b < kBuilders; ++b) {
    builders.emplace_back([&] {
      ce::SerialFFTGuard serial;
      while (!stop.load()) {
        // New lengths of every kind: smooth, prime (Rader or Bluestein), odd composites.
        const int n = next_len.fetch_add(1);
        impulse_ok(n);
        void* p = tavrin::host_alloc(static_cast<size_t>(n) * 64);
        tavrin::host_release(p);
      }
    });
  }
  int failed = 0;
  for (int i = 0; i < kForks; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child stuck on an inherited lock dies instead of hanging the test; generous, since
      // a loaded machine under the sanitizers can take seconds over the child's plans.
      alarm(30);
      ce::SerialFFTGuard serial;
      const int n = 600 + i * 23;  // below every length the builders make
      void* p = tavrin::host_alloc(4096);
      tavrin::host_release(p);
      _exit(impulse_ok(n) && impulse_ok(n + 11) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
      break;
    }
  }
  stop.store(true);
  for (auto& t : builders) t.join();
  EXPECT_EQ(failed, 0);
}
