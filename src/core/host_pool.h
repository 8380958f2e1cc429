// Process-wide cache of 64-byte-aligned memory blocks behind every _cpu result and scratch
// buffer: repeated calls of one shape reuse memory instead of going back to the system.
#pragma once
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>

namespace tavrin {

// A block of at least max(bytes, 64) bytes, 64-byte aligned; throws std::bad_alloc.
void* host_alloc(size_t bytes);
// Gives a block back (null ignored; a pointer the cache never handed out goes to free()).
void host_release(void* p) noexcept;
// Frees every cached block; blocks in use are untouched.
void host_pool_drain() noexcept;

namespace detail {
// For tests: bytes and count of the cached (free) blocks.
size_t host_pool_cached_bytes();
size_t host_pool_cached_count();
}  // namespace detail

// Move-only owner of one cache block of n values of T.
template <class T>
class HostBufT {
 public:
  HostBufT() = default;
  explicit HostBufT(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T))
      throw std::overflow_error("array size overflows");
    p_ = static_cast<T*>(host_alloc(n * sizeof(T)));
  }
  HostBufT(const HostBufT&) = delete;
  HostBufT& operator=(const HostBufT&) = delete;
  HostBufT(HostBufT&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  HostBufT& operator=(HostBufT&& o) noexcept {
    if (this != &o) {
      host_release(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~HostBufT() { host_release(p_); }
  T* data() const { return p_; }

 private:
  T* p_ = nullptr;
};

}  // namespace tavrin
