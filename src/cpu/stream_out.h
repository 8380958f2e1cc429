// Large results written past the caches, and the rule that decides when.
#pragma once
#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace tavrin::cpu {

// memcpy of `bytes` (a multiple of 4) past the caches: the lines are written whole, without
// first being read for ownership. dst needs 4-byte alignment; the body goes out in aligned
// 32-byte stores. Ends with a store fence.
inline void stream_copy(void* dst, const void* src, size_t bytes) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  auto word = [&] {
    int v;
    __builtin_memcpy(&v, s, 4);
    _mm_stream_si32(reinterpret_cast<int*>(d), v);
    d += 4, s += 4, bytes -= 4;
  };
  while (bytes >= 4 && reinterpret_cast<uintptr_t>(d) % 32 != 0) word();
  for (; bytes >= 128; d += 128, s += 128, bytes -= 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64));
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 32), b);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 64), c);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 96), e);
  }
  for (; bytes >= 32; d += 32, s += 32, bytes -= 32)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
  while (bytes >= 4) word();
  _mm_sfence();
}

// Whether a result of `bytes` at dst goes out through stream_copy. Past 8 MB it outgrows the
// caches, and normal stores add a read of every line they write; but only onto memory the
// system already backs (a block the memory cache hands out again). A fresh block's pages are
// zeroed by the system as they are first touched, leaving them in cache, and streaming onto
// them would write each line twice. Its first, middle and last pages stand for the block.
inline bool stream_worthwhile(const void* dst, size_t bytes) {
  if (bytes < (size_t{8} << 20)) return false;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(dst);
  for (uintptr_t p : {at, at + bytes / 2, at + bytes - 1}) {
    unsigned char in = 0;
    if (mincore(reinterpret_cast<void*>(p & ~(page - 1)), 1, &in) != 0 || !(in & 1)) return false;
  }
  return true;
}

// Asks for the cache lines of [p, p + bytes) ahead of their use.
inline void prefetch_range(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t o = 0; o < bytes; o += 64) _mm_prefetch(c + o, _MM_HINT_T0);
}

}  // namespace tavrin::cpu
