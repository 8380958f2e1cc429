#include "core/host_pool.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

namespace tavrin {
namespace {

constexpr size_t kHuge = size_t{2} << 20;     // a transparent huge page
constexpr size_t kHugeFrom = size_t{4} << 20;  // blocks from this size take them

struct HostPool {
  std::mutex mu;
  std::multimap<size_t, void*> free_blocks;  // size -> block; equal sizes in caching order
  std::unordered_map<void*, size_t> sizes;   // every block handed out and not yet freed
  size_t bytes = 0;                          // total size of free_blocks
  static constexpr size_t kCap = size_t{1} << 30;

  // Frees one cached block. Its record goes first, so a later block that the system places
  // at the same address is never served under the old (possibly larger) size.
  void free_cached(std::multimap<size_t, void*>::iterator it) {
    bytes -= it->first;
    sizes.erase(it->second);
    std::free(it->second);
    free_blocks.erase(it);
  }
};

HostPool& host_pool();

// The cache's lock is held across a fork, so the child inherits a consistent cache and a
// free lock even when another thread was inside it.
void fork_lock() { host_pool().mu.lock(); }
void fork_unlock() { host_pool().mu.unlock(); }

HostPool& host_pool() {
  static HostPool* p = [] {
    auto* hp = new HostPool;  // never freed: blocks may be released at exit
    pthread_atfork(fork_lock, fork_unlock, fork_unlock);
    return hp;
  }();
  return *p;
}

}  // namespace

void* host_alloc(size_t bytes) {
  const size_t n = bytes < 64 ? 64 : bytes;
  HostPool& hp = host_pool();
  {
    std::lock_guard<std::mutex> lk(hp.mu);
    auto it = hp.free_blocks.lower_bound(n);
    if (it != hp.free_blocks.end() && it->first - n <= n) {  // never more than twice n
      void* p = it->second;
      hp.bytes -= it->first;
      hp.free_blocks.erase(it);
      return p;
    }
  }
  void* p = nullptr;
  if (n >= kHugeFrom) {
    // Large blocks sit on 2 MB boundaries and ask for transparent huge pages (numpy does the
    // same for its arrays): a pass over a large result then costs a TLB entry and a page fault
    // per 2 MB instead of per 4 KB, and hardware prefetching runs on across 4 KB borders. The
    // cache keeps the requested size.
    if (n > SIZE_MAX - kHuge) throw std::bad_alloc();
    const size_t span = (n + kHuge - 1) & ~(kHuge - 1);
    if (posix_memalign(&p, kHuge, span) != 0 || !p) throw std::bad_alloc();
    madvise(p, span, MADV_HUGEPAGE);  // a hint: without it the block works the same
  } else if (posix_memalign(&p, 64, n) != 0 || !p) {
    throw std::bad_alloc();
  }
  try {
    std::lock_guard<std::mutex> lk(hp.mu);
    // A stale record at this address (freed behind the cache's back) is overwritten.
    hp.sizes[p] = n;
  } catch (...) {
    std::free(p);
    throw std::bad_alloc();
  }
  return p;
}

void host_release(void* p) noexcept {
  if (!p) return;
  HostPool& hp = host_pool();
  std::lock_guard<std::mutex> lk(hp.mu);
  auto rec = hp.sizes.find(p);
  if (rec == hp.sizes.end()) {
    std::free(p);
    return;
  }
  try {
    hp.free_blocks.emplace(rec->second, p);  // multimap: after blocks of the same size
  } catch (...) {
    hp.sizes.erase(rec);
    std::free(p);
    return;
  }
  hp.bytes += rec->second;
  while (hp.bytes > HostPool::kCap && !hp.free_blocks.empty()) hp.free_cached(hp.free_blocks.begin());
}

void host_pool_drain() noexcept {
  HostPool& hp = host_pool();
  std::lock_guard<std::mutex> lk(hp.mu);
  while (!hp.free_blocks.empty()) hp.free_cached(hp.free_blocks.begin());
}

namespace detail {
size_t host_pool_cached_bytes() {
  HostPool& hp = host_pool();
  std::lock_guard<std::mutex> lk(hp.mu);
  return hp.bytes;
}
size_t host_pool_cached_count() {
  HostPool& hp = host_pool();
  std::lock_guard<std::mutex> lk(hp.mu);
  return hp.free_blocks.size();
}
}  // namespace detail

}  // namespace tavrin
