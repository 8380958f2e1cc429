// The one way the engine caches plans and tables: built once per key under the cache's own
// mutex, never evicted, held by pointer so references handed out stay valid.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tavrin::cpu_engine {

template <class Plan>
class PlanCache {
 public:
  // Returns the plan of `key`, filling a new one with build(plan) on first use.
  template <class Build>
  const Plan& get(int64_t key, Build&& build) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = plans_.find(key);
    if (it != plans_.end()) return *it->second;
    auto plan = std::make_unique<Plan>();
    build(*plan);
    return *plans_.emplace(key, std::move(plan)).first->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<int64_t, std::unique_ptr<Plan>> plans_;
};

}  // namespace tavrin::cpu_engine
