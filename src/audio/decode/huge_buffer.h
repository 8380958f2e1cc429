// Decode buffers sized once for a whole window. Large ones ask for transparent huge pages
// and are first touched by the runtime pool, so that the kernel's clearing of hundreds of
// megabytes of fresh pages is spread over the threads, one fault per 2 MiB.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/threadpool.h"

namespace tavrin::audio {

// Resizes v to n zeroed values.
template <class T>
void assign_zeroed(std::vector<T>& v, size_t n) {
  constexpr size_t kHugeMin = size_t{8} << 20;
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  v.clear();
  if (n * sizeof(T) >= kHugeMin && n > v.capacity()) {
    v.shrink_to_fit();
    v.reserve(n);
    // Only whole huge pages inside the block can be advised.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data()) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(v.data() + n)) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    auto* bytes = reinterpret_cast<volatile unsigned char*>(v.data());
    const int64_t pages = static_cast<int64_t>((n * sizeof(T) + kHuge - 1) / kHuge);
    parallel_for(pages, 8, [&](int64_t b, int64_t e) {
      for (int64_t p = b; p < e; ++p) bytes[p * static_cast<int64_t>(kHuge)] = 0;
    });
  }
  v.assign(n, T{});
}

}  // namespace tavrin::audio
