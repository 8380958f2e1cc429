// The FFT engine's own fork-join pool and the per-thread serial flag.
// Batched transforms fork their jobs here; code that already runs on many threads (the
// per-thread real-FFT plans) marks itself serial so its transforms stay on the caller.
#pragma once
#include <immintrin.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/job_blocks.h"

namespace tavrin::cpu_engine {

bool& fft_serial_flag();

// Makes every engine run on this thread execute on this thread; nests.
struct SerialFFTGuard {
  bool prev;
  SerialFFTGuard() : prev(fft_serial_flag()) { fft_serial_flag() = true; }
  ~SerialFFTGuard() { fft_serial_flag() = prev; }
  SerialFFTGuard(const SerialFFTGuard&) = delete;
  SerialFFTGuard& operator=(const SerialFFTGuard&) = delete;
};

inline void cpu_relax() { _mm_pause(); }

class Pool {
 public:
  // The process's pool (a fresh one in a forked child), created on first use.
  static Pool& get();

  // Calls fn(i) once for every i in [0, jobs); the caller takes part. One caller at a time
  // forks onto the workers; a concurrent caller runs its own jobs in order instead. The
  // first exception of a job stops unstarted jobs and is rethrown here once all have ended.
  // Thread k (the caller is 0) first runs its own block of consecutive jobs, the same block
  // for the same job count every run (see JobBlocks), then helps with the others'.
  void run(int jobs, const std::function<void(int)>& fn);

  // Calls fn(begin, end) on disjoint ranges of at most per_job items covering [0, items),
  // through run(). Thread k's own block is the k-th of threads() near-equal shares of the
  // items, cut into jobs, so the threads' shares differ by at most one item even when the
  // jobs do not divide evenly among them (64 jobs on 6 threads would leave some 11, some 10).
  void run_items(int64_t items, int64_t per_job,
                 const std::function<void(int64_t begin, int64_t end)>& fn);

  // Threads of a forking run, the caller included.
  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  Pool();
  void drain(int self);
  void call(int i);
  void worker(int self);
  static int spin_us();
  friend struct PoolHolder;

  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex fork_mu_;  // held by the one forking run in progress
  const std::function<void(int)>* fn_ = nullptr;
  JobBlocks blocks_;
  std::atomic<int> done_{0};
  std::atomic<uint64_t> gen_{0};
  std::atomic<bool> stop_{false};
  // A worker touches the run's fields only while counted in inside_ and having seen open_;
  // the caller closes the run and waits for inside_ to drop to 0 before the fields change.
  std::atomic<bool> open_{false};
  std::atomic<int> inside_{0};
  std::atomic<bool> failed_{false};
  std::mutex err_mu_;
  std::exception_ptr err_;
};

namespace detail {
// TAVRIN_CPU_THREADS rule: unset/0/no digits -> hw; clamped to [1, 4096].
int engine_threads_from(const char* env, int hw);
}  // namespace detail

}  // namespace tavrin::cpu_engine
