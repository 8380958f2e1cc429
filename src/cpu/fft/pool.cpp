#include "cpu/fft/pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <new>
#include <system_error>

namespace tavrin::cpu_engine {

bool& fft_serial_flag() {
  thread_local bool f = false;
  return f;
}

namespace detail {
int engine_threads_from(const char* env, int hw) {
  long n = hw;
  if (env) {
    const long v = std::strtol(env, nullptr, 10);
    if (v != 0) n = v;
  }
  if (n < 1) n = 1;
  if (n > 4096) n = 4096;
  return static_cast<int>(n);
}
}  // namespace detail

// The current pool lives behind a pointer so that a forked child can drop the parent's
// (whose threads do not exist there) without joining it, and build its own.
struct PoolHolder {
  std::mutex mu;
  Pool* pool = nullptr;
  ~PoolHolder() { delete pool; }
};

namespace {
PoolHolder& holder() {
  static PoolHolder h;
  return h;
}
void atfork_prepare() { holder().mu.lock(); }
void atfork_parent() { holder().mu.unlock(); }
void atfork_child() {
  PoolHolder& h = holder();
  h.pool = nullptr;  // the parent's pool is abandoned, never joined
  new (&h.mu) std::mutex();
}
}  // namespace

Pool& Pool::get() {
  static const bool registered = [] {
    holder();
    pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
    return true;
  }();
  (void)registered;
  PoolHolder& h = holder();
  std::lock_guard<std::mutex> lk(h.mu);
  if (!h.pool) h.pool = new Pool();
  return *h.pool;
}

namespace {
int engine_threads() {
  const int hw = static_cast<int>(std::thread::hardware_concurrency());
  return detail::engine_threads_from(std::getenv("TAVRIN_CPU_THREADS"), hw);
}
}  // namespace

Pool::Pool() : blocks_(engine_threads()) {
  const int n = blocks_.capacity();  // the environment is read once, above
  workers_.reserve(static_cast<size_t>(n - 1));
  for (int i = 0; i + 1 < n; ++i) {
    try {
      workers_.emplace_back([this, i] { worker(i + 1); });
    } catch (const std::system_error&) {
      break;  // keep the smaller pool
    }
  }
}

Pool::~Pool() {
  stop_.store(true);
  gen_.fetch_add(1);
  { std::lock_guard<std::mutex> lk(mu_); }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

int Pool::spin_us() {
  static const int v = [] {
    const char* e = std::getenv("TAVRIN_CPU_SPIN_US");
    return e ? static_cast<int>(std::strtol(e, nullptr, 10)) : 150;
  }();
  return v;
}

void Pool::call(int i) {
  if (failed_.load(std::memory_order_relaxed)) return;  // a job failed: skip the rest
  try {
    (*fn_)(i);
  } catch (...) {
    std::lock_guard<std::mutex> lk(err_mu_);
    if (!err_) err_ = std::current_exception();
    failed_.store(true);
  }
}

void Pool::drain(int self) {
  int count = 0;
  for (int scan = 0, i; (i = blocks_.next(self, scan)) >= 0; ++count) call(i);
  if (count) done_.fetch_add(count);
}

void Pool::run(int jobs, const std::function<void(int)>& fn) {
  if (jobs <= 0) return;
  std::unique_lock<std::mutex> fork_lk(fork_mu_, std::defer_lock);
  if (jobs == 1 || workers_.empty() || fft_serial_flag() || !fork_lk.try_lock()) {
    for (int i = 0; i < jobs; ++i) fn(i);
    return;
  }
  fn_ = &fn;
  blocks_.reset(jobs, threads());
  done_.store(0);
  failed_.store(false);
  err_ = nullptr;
  open_.store(true);
  gen_.fetch_add(1);
  { std::lock_guard<std::mutex> lk(mu_); }
  cv_.notify_all();

  {
    SerialFFTGuard nested;  // a transform inside a job runs inline on this thread
    drain(0);
  }
  while (done_.load() < jobs) cpu_relax();
  open_.store(false);
  while (inside_.load() != 0) cpu_relax();
  fn_ = nullptr;
  std::exception_ptr e = err_;
  err_ = nullptr;
  fork_lk.unlock();
  if (e) std::rethrow_exception(e);
}

void Pool::run_items(int64_t items, int64_t per_job,
                     const std::function<void(int64_t, int64_t)>& fn) {
  if (items <= 0) return;
  per_job = std::max<int64_t>(per_job, 1);
  // Shares for as many threads as there are jobs' worth of items: one job stays on the caller.
  const int64_t jobs = (items + per_job - 1) / per_job;
  const int64_t t = workers_.empty() || fft_serial_flag() ? 1 : std::min<int64_t>(threads(), jobs);
  const int64_t per_thread = ((items + t - 1) / t + per_job - 1) / per_job;
  run(static_cast<int>(t * per_thread), [&](int j) {
    const int64_t k = j / per_thread, i = j % per_thread;
    const int64_t b = items * k / t, len = items * (k + 1) / t - b;
    const int64_t lo = b + len * i / per_thread, hi = b + len * (i + 1) / per_thread;
    if (lo < hi) fn(lo, hi);
  });
}

void Pool::worker(int self) {
  fft_serial_flag() = true;  // transforms inside jobs never fork again
  uint64_t seen = 0;  // the generation at construction, so a stop issued before start is seen
  for (;;) {
    using clock = std::chrono::steady_clock;
    bool have_end = false;
    clock::time_point spin_end;
    unsigned spins = 0;
    while (gen_.load() == seen) {
      cpu_relax();
      if ((++spins & 255u) != 0) continue;
      const auto now = clock::now();
      if (!have_end) {
        spin_end = now + std::chrono::microseconds(spin_us());
        have_end = true;
      } else if (now >= spin_end) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return gen_.load() != seen; });
        break;
      }
    }
    seen = gen_.load();
    if (stop_.load()) return;
    inside_.fetch_add(1);
    if (open_.load()) drain(self);
    inside_.fetch_sub(1);
  }
}

}  // namespace tavrin::cpu_engine
