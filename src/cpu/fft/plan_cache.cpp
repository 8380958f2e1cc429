// Fork handlers of the plan and table caches.
#include "cpu/fft/plan_cache.h"

#include <pthread.h>

#include <vector>

namespace tavrin::cpu_engine::detail {
namespace {

// Constant-initialised, so no thread is ever half-way through creating it when another forks.
// The list is never freed: caches that a fork during exit may still reach outlive it.
struct ForkLocks {
  std::mutex mu;  // guards `locks`; held across a fork like the cache locks
  std::vector<std::mutex*>* locks = nullptr;
};
constinit ForkLocks g_fork;

// Cache locks are held only around map operations and never while taking another lock, so
// taking them all one after another cannot deadlock.
void prepare() {
  g_fork.mu.lock();
  if (g_fork.locks)
    for (std::mutex* m : *g_fork.locks) m->lock();
}

void release() {
  if (g_fork.locks)
    for (auto it = g_fork.locks->rbegin(); it != g_fork.locks->rend(); ++it) (*it)->unlock();
  g_fork.mu.unlock();
}

// Installed while the library loads, before any thread of ours runs.
[[maybe_unused]] const int g_handlers = pthread_atfork(prepare, release, release);

}  // namespace

void register_fork_lock(std::mutex* mu, std::atomic<bool>* done) {
  std::lock_guard<std::mutex> lk(g_fork.mu);
  if (done->load(std::memory_order_relaxed)) return;
  if (!g_fork.locks) g_fork.locks = new std::vector<std::mutex*>;
  g_fork.locks->push_back(mu);
  done->store(true, std::memory_order_release);
}

}  // namespace tavrin::cpu_engine::detail
