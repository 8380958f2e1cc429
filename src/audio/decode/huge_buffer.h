// Decode buffers sized once for a whole window. Large ones ask for transparent huge pages
// before their first touch, so filling hundreds of megabytes costs one page fault per 2 MiB
// instead of one per 4 KiB.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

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
  }
  v.assign(n, T{});
}

}  // namespace tavrin::audio
