// The one way the engine caches plans and tables: built once per key, never evicted, held by
// pointer so references handed out stay valid. The cache's mutex guards only the map, never a
// build, and is taken by the fork handlers, so a fork while another thread uses a cache
// leaves the child a consistent map and a free lock.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tavrin::cpu_engine {

namespace detail {
// Locks `mu` before every fork and releases it after, in parent and child.
void register_fork_lock(std::mutex* mu);
}  // namespace detail

template <class Plan>
class PlanCache {
 public:
  PlanCache() { detail::register_fork_lock(&mu_); }
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  // Returns the plan of `key`, filling a new one with build(plan) on first use. Builds run
  // outside the lock (they may use other caches); when two threads build the same key, the
  // first plan stored is kept.
  template <class Build>
  const Plan& get(int64_t key, Build&& build) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = plans_.find(key);
      if (it != plans_.end()) return *it->second;
    }
    auto plan = std::make_unique<Plan>();
    build(*plan);
    std::lock_guard<std::mutex> lk(mu_);
    return *plans_.emplace(key, std::move(plan)).first->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<int64_t, std::unique_ptr<Plan>> plans_;
};

}  // namespace tavrin::cpu_engine
