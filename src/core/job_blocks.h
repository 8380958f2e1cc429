// Job hand-out of one fork-join run: thread k owns the contiguous block of jobs
// [k*jobs/threads, (k+1)*jobs/threads), drains it first, then takes what is left of the others'
// blocks in turn. A run repeated on the same data therefore gives every job to the thread that
// ran it last time, whose cache still holds its rows, while the block of a late or descheduled
// thread is still finished by the others. Both fork-join pools hand out jobs through this.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace tavrin {

class JobBlocks {
 public:
  explicit JobBlocks(int max_threads) : cur_(static_cast<size_t>(std::max(1, max_threads))) {}

  // Starts a run of `jobs` jobs over `threads` owners (clamped to [1, max_threads]). Must not
  // overlap next() calls of another run; the pool publishes it before waking its threads.
  void reset(int jobs, int threads) {
    threads_ = std::clamp(threads, 1, static_cast<int>(cur_.size()));
    for (int k = 0; k < threads_; ++k) {
      Cursor& c = cur_[static_cast<size_t>(k)];
      c.end = block_edge(jobs, k + 1);
      c.next.store(block_edge(jobs, k), std::memory_order_relaxed);
    }
  }

  // The next job for thread `self`, or -1 once every block is drained. `scan` is the thread's
  // position in its round over the owners; it starts at 0 for each run.
  int next(int self, int& scan) {
    while (scan < threads_) {
      Cursor& c = cur_[static_cast<size_t>((self + scan) % threads_)];
      // The plain load keeps exhausted cursors read-only, so thieves leave their lines alone.
      if (c.next.load(std::memory_order_relaxed) < c.end) {
        const int i = c.next.fetch_add(1, std::memory_order_relaxed);
        if (i < c.end) return i;
      }
      ++scan;
    }
    return -1;
  }

  // No job is handed out after this (jobs already handed out still run).
  void stop() {
    for (int k = 0; k < threads_; ++k) {
      Cursor& c = cur_[static_cast<size_t>(k)];
      c.next.store(c.end, std::memory_order_relaxed);
    }
  }

  int owners() const { return threads_; }
  // The most owners a run can have: max_threads as constructed, at least 1.
  int capacity() const { return static_cast<int>(cur_.size()); }

 private:
  struct alignas(64) Cursor {
    std::atomic<int> next{0};
    int end = 0;
  };
  int block_edge(int jobs, int k) const {
    return static_cast<int>(static_cast<int64_t>(jobs) * k / threads_);
  }

  std::vector<Cursor> cur_;
  int threads_ = 1;
};

}  // namespace tavrin
