#include "core/threadpool.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/job_blocks.h"

namespace tavrin {
namespace detail {

namespace {
// strtol with "at least one character consumed and value in [lo, hi]"; else `fallback`.
long parse_long_in(const char* s, long lo, long hi, long fallback) {
  if (!s) return fallback;
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || v < lo || v > hi) return fallback;
  return v;
}
}  // namespace

int parse_thread_env(const char* tavrin_num_threads, const char* omp_num_threads) {
  if (tavrin_num_threads) {
    const long v = parse_long_in(tavrin_num_threads, 0, 4096, -1);
    if (v >= 0) return static_cast<int>(v);  // 0 selects automatic even with OMP set
  }
  if (omp_num_threads) {
    const long v = parse_long_in(omp_num_threads, 1, 4096, -1);
    if (v >= 1) return static_cast<int>(v);
  }
  return 0;
}

int physical_cores_from(const char* cpuinfo_path) {
  std::ifstream in(cpuinfo_path);
  if (!in) return 0;
  long phys = -1, core = -1;
  std::set<std::pair<long, long>> cores;
  std::string line;
  auto flush = [&] {
    if (phys >= 0 && core >= 0) {
      cores.insert({phys, core});
      phys = core = -1;
    }
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const char* value = line.c_str() + colon + 1;
    if (line.rfind("physical id", 0) == 0)
      phys = std::strtol(value, nullptr, 10);
    else if (line.rfind("core id", 0) == 0)
      core = std::strtol(value, nullptr, 10);
  }
  flush();
  return static_cast<int>(cores.size());
}

int hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace detail

namespace {

std::atomic<int> g_threads{detail::parse_thread_env(std::getenv("TAVRIN_NUM_THREADS"),
                                                    std::getenv("OMP_NUM_THREADS"))};
thread_local bool t_in_pool = false;

constexpr int kPausesPerYield = 16;

int default_threads() {
  static const int n = [] {
    const int p = detail::physical_cores_from("/proc/cpuinfo");
    return p >= 1 ? p : detail::hardware_threads();
  }();
  return n;
}

std::chrono::nanoseconds blocktime() {
  static const std::chrono::nanoseconds bt = std::chrono::milliseconds(
      detail::parse_long_in(std::getenv("TAVRIN_BLOCKTIME_MS"), 0, 100000, 20));
  return bt;
}

inline void cpu_relax() { _mm_pause(); }

inline void spin_step(int& spins) {
  cpu_relax();
  if (++spins % kPausesPerYield == 0) sched_yield();
}

struct alignas(64) WakeFlag {
  std::atomic<int> v{0};
  char pad[60];
};

class Pool {
 public:
  static Pool& instance();

  void run(int n_chunks, const std::function<void(int)>& job) {
    std::lock_guard<std::mutex> region(run_mu_);
    ensure(std::min(n_chunks - 1, detail::hardware_threads() - 1));
    job_ = &job;
    error_ = nullptr;
    const size_t nw = workers_.size();
    blocks_.reset(n_chunks, std::min(n_chunks, static_cast<int>(nw) + 1));
    for (size_t id = 0; id < nw; ++id) done_[id].v.store(0, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (size_t id = 0; id < nw; ++id) wake_[id].v.store(1, std::memory_order_release);
    }
    cv_.notify_all();
    t_in_pool = true;
    work(0);
    t_in_pool = false;
    for (size_t id = 0; id < nw; ++id) {
      int spins = 0;
      while (done_[id].v.load(std::memory_order_acquire) == 0) spin_step(spins);
    }
    job_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

 private:
  Pool()
      : wake_(static_cast<size_t>(detail::hardware_threads())),
        done_(static_cast<size_t>(detail::hardware_threads())),
        blocks_(detail::hardware_threads()) {}

  void ensure(int helpers) {
    while (static_cast<int>(workers_.size()) < helpers) {
      const int id = static_cast<int>(workers_.size());
      workers_.emplace_back([this, id] { loop(id); });
    }
  }

  // Thread `self` (the caller is 0, worker id is id + 1) takes its own chunk first, so a
  // repeated loop over the same data finds each chunk's rows in the cache of the thread that
  // had them last time.
  void work(int self) {
    for (int scan = 0;;) {
      const int i = blocks_.next(self, scan);
      if (i < 0) return;
      try {
        (*job_)(i);
      } catch (...) {
        blocks_.stop();  // nobody claims further chunks
        std::lock_guard<std::mutex> lk(mu_);
        if (!error_) error_ = std::current_exception();
      }
    }
  }

  void loop(int id) {
    t_in_pool = true;
    std::atomic<int>& wake = wake_[static_cast<size_t>(id)].v;
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() + blocktime();
      int spins = 0;
      while (wake.load(std::memory_order_acquire) == 0) {
        cpu_relax();
        if (++spins % kPausesPerYield == 0) {
          sched_yield();
          if (std::chrono::steady_clock::now() >= deadline) {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [&] { return wake.load(std::memory_order_acquire) != 0; });
            break;
          }
        }
      }
      wake.store(0, std::memory_order_release);
      work(id + 1);
      done_[static_cast<size_t>(id)].v.store(1, std::memory_order_release);
    }
  }

  std::mutex run_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<WakeFlag> wake_;
  std::vector<WakeFlag> done_;
  const std::function<void(int)>* job_ = nullptr;
  std::exception_ptr error_;
  JobBlocks blocks_;
};

// The current pool and the lock that guards its creation. A forked child has only the forking
// thread: the fork handler abandons the parent's pool (its threads do not exist in the child)
// and gives the child a fresh creation lock, so replacement never races and never waits on a
// lock some vanished parent thread held.
std::atomic<Pool*> g_pool{nullptr};
std::mutex* g_pool_mu = new std::mutex;

void on_fork_child() {
  g_pool.store(nullptr, std::memory_order_release);
  g_pool_mu = new std::mutex;
  t_in_pool = false;
}

Pool& Pool::instance() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p) return *p;
  std::lock_guard<std::mutex> lk(*g_pool_mu);
  p = g_pool.load(std::memory_order_acquire);
  if (!p) {
    static const int registered = pthread_atfork(nullptr, nullptr, on_fork_child);
    (void)registered;
    p = new Pool;  // never freed: workers live until the process ends
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

void set_num_threads(int n) { g_threads.exchange(n > 0 ? n : 0); }

int get_num_threads() { return g_threads.load(); }

int max_parallelism() {
  const int t = g_threads.load();
  return t > 0 ? t : default_threads();
}

void parallel_for(int64_t n_items, int64_t grain,
                  const std::function<void(int64_t, int64_t)>& chunk) {
  if (n_items <= 0) return;
  const int64_t max_threads = max_parallelism();
  const int64_t by_grain = grain > 0 ? (n_items + grain - 1) / grain : n_items;
  const int t = static_cast<int>(std::min(by_grain, max_threads));
  if (t < 2 || t_in_pool) {
    if (!chunk) throw std::bad_function_call();
    chunk(0, n_items);
    return;
  }
  const int64_t per = (n_items + t - 1) / t;
  const std::function<void(int)> job = [&](int i) {
    const int64_t b = i * per;
    const int64_t e = std::min(n_items, b + per);
    if (b < e) chunk(b, e);
  };
  Pool::instance().run(t, job);
}

}  // namespace tavrin
