// Decode buffers sized once for a whole window. Large ones ask for transparent huge pages,
// so that the kernel clears and maps hundreds of megabytes of fresh pages one 2 MiB page per
// fault; a serial writer's pages are first touched by the runtime pool, spreading that
// clearing over the threads (a parallel writer faults its own range).
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/buffer.h"
#include "core/threadpool.h"

namespace tavrin::audio {

namespace detail {

inline constexpr size_t kHugeMin = size_t{8} << 20;
inline constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Gives v capacity for n values; a large new block is advised for huge pages and, with
// first_touch, faulted in on the runtime pool.
template <class V>
void reserve_fresh(V& v, size_t n, bool first_touch) {
  using T = typename V::value_type;
  v.clear();
  if (n * sizeof(T) < kHugeMin || n <= v.capacity()) return;
  v.shrink_to_fit();
  v.reserve(n);
  // Only whole huge pages inside the block can be advised.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data()) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(v.data() + n)) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  if (!first_touch) return;
  auto* bytes = reinterpret_cast<volatile unsigned char*>(v.data());
  const int64_t pages = static_cast<int64_t>((n * sizeof(T) + kHugePage - 1) / kHugePage);
  parallel_for(pages, 8, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) bytes[p * static_cast<int64_t>(kHugePage)] = 0;
  });
}

}  // namespace detail

// Resizes v to n values left as they are, for a writer that fills all of them (or cuts the
// buffer to what it wrote). `parallel_writer`: the writer itself runs on the runtime pool.
template <class T>
void size_for_overwrite(SampleVec<T>& v, size_t n, bool parallel_writer) {
  detail::reserve_fresh(v, n, !parallel_writer);
  v.resize(n);
}

}  // namespace tavrin::audio
