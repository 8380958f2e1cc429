// Fork handlers of the plan and table caches.
#include "cpu/fft/plan_cache.h"

#include <pthread.h>

#include <vector>

namespace tavrin::cpu_engine::detail {
namespace {

// Never freed: caches are function-local statics that a fork during exit may still reach.
struct ForkLocks {
  std::mutex mu;  // guards `locks`; held across a fork like the cache locks
  std::vector<std::mutex*> locks;
};

ForkLocks& fork_locks() {
  static ForkLocks* f = new ForkLocks;
  return *f;
}

// Cache locks are held only around map operations and never while taking another lock, so
// taking them all one after another cannot deadlock.
void prepare() {
  ForkLocks& f = fork_locks();
  f.mu.lock();
  for (std::mutex* m : f.locks) m->lock();
}

void release() {
  ForkLocks& f = fork_locks();
  for (auto it = f.locks.rbegin(); it != f.locks.rend(); ++it) (*it)->unlock();
  f.mu.unlock();
}

}  // namespace

void register_fork_lock(std::mutex* mu) {
  static const int registered = pthread_atfork(prepare, release, release);
  (void)registered;
  ForkLocks& f = fork_locks();
  std::lock_guard<std::mutex> lk(f.mu);
  f.locks.push_back(mu);
}

}  // namespace tavrin::cpu_engine::detail
