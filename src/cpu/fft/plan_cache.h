// The one way the engine caches plans and tables: built once per key, never evicted, held by
// pointer so references handed out stay valid. The cache's mutex guards only the map, never a
// build, and is taken by the fork handlers, so a fork while another thread uses a cache
// leaves the child a consistent map and a free lock. A cache is constant-initialised and
// never destroyed, so a function-local one needs no initialisation guard: a fork while
// another thread first reaches it cannot leave the child waiting on that thread's guard.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>

namespace tavrin::cpu_engine {

namespace detail {
// Locks `mu` before every fork and releases it after, in parent and child, from the first
// call on (later calls, once *done is set, change nothing).
void register_fork_lock(std::mutex* mu, std::atomic<bool>* done);
}  // namespace detail

template <class Plan>
class PlanCache {
 public:
  constexpr PlanCache() = default;
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  // Returns the plan of `key`, filling a new one with build(plan) on first use. Builds run
  // outside the lock (they may use other caches); when two threads build the same key, the
  // first plan stored is kept.
  template <class Build>
  const Plan& get(int64_t key, Build&& build) {
    if (!registered_.load(std::memory_order_acquire))
      detail::register_fork_lock(&mu_, &registered_);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (plans_) {
        auto it = plans_->find(key);
        if (it != plans_->end()) return *it->second;
      }
    }
    auto plan = std::make_unique<Plan>();
    build(*plan);
    std::lock_guard<std::mutex> lk(mu_);
    if (!plans_) plans_ = new Map;
    return *plans_->emplace(key, std::move(plan)).first->second;
  }

 private:
  using Map = std::unordered_map<int64_t, std::unique_ptr<Plan>>;
  std::mutex mu_;
  std::atomic<bool> registered_{false};
  Map* plans_ = nullptr;  // never freed, like the plans in it
};

static_assert(std::is_trivially_destructible_v<PlanCache<int>>,
              "a cache with a destructor would need an initialisation guard again");

}  // namespace tavrin::cpu_engine
