// Large results written past the caches, and the rule that decides when.
#pragma once
#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tavrin::cpu {

// A destination range written past the caches block by block, in whole 64-byte lines: the
// lines are written whole, without first being read for ownership, and a block can go out in
// pieces between other work, which then overlaps their way to memory. Only the range's first
// and last partial lines go out in 4-byte stores (a neighbouring range may hold their other
// bytes); a line two blocks share waits in a small buffer until it is complete. No fence
// between pieces (each would wait for the memory): one at finish().
class LineStream {
 public:
  explicit LineStream(void* dst) : d_(static_cast<char*>(dst)) {}

  // The next `bytes` (a multiple of 4) of the range, read from src until the next push() or
  // finish() (so src must stay as it is until then), in `pieces` calls of step(). Whatever is
  // left of the previous block goes out first.
  void push(const void* src, size_t bytes, int pieces = 1) {
    drain();
    s_ = static_cast<const char*>(src);
    left_ = bytes;
    if (carry_ > 0) {
      const size_t take = std::min<size_t>(left_, 64 - carry_);
      __builtin_memcpy(line_ + carry_, s_, take);
      carry_ += take, s_ += take, d_ += take, left_ -= take;
      if (carry_ == 64) {
        put_line(d_ - 64, line_);
        carry_ = 0;
      }
    }
    while (left_ > 0 && reinterpret_cast<uintptr_t>(d_) % 64 != 0) word();  // the range's head
    const size_t per = left_ / static_cast<size_t>(std::max(pieces, 1));
    quota_ = (per + 63) & ~size_t{63};
  }

  // The next piece of the current block.
  void step() {
    const size_t b = std::min(quota_, left_ & ~size_t{63});
    // The piece two steps on is asked for now, past the caches' usual ways (the block is read
    // once): its loads would otherwise hold up the stores behind them.
    for (size_t o = 0; o < b; o += 64) _mm_prefetch(s_ + 2 * b + o, _MM_HINT_NTA);
    lines(b);
  }

  // What was handed over goes out now but for its last partial line, which is copied: the
  // source may change from here on.
  void settle() { drain(); }

  // Everything handed over is written; call once, last.
  void finish() {
    drain();
    char* p = d_ - carry_;  // the range's last partial line
    for (size_t k = 0; k < carry_; k += 4) {
      int v;
      __builtin_memcpy(&v, line_ + k, 4);
      _mm_stream_si32(reinterpret_cast<int*>(p + k), v);
    }
    carry_ = 0;
    _mm_sfence();
  }

 private:
  static void put_line(char* d, const char* s) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 32), b);
  }
  void word() {
    int v;
    __builtin_memcpy(&v, s_, 4);
    _mm_stream_si32(reinterpret_cast<int*>(d_), v);
    d_ += 4, s_ += 4, left_ -= 4;
  }
  // `bytes` (a multiple of 64) of the block to the aligned d_. The loop runs on locals: the
  // stores could alias the members, which would otherwise be written back every line.
  void lines(size_t bytes) {
    char* d = d_;
    const char* s = s_;
    for (size_t k = 0; k < bytes; k += 64) put_line(d + k, s + k);
    d_ = d + bytes, s_ = s + bytes, left_ -= bytes;
  }
  // The block's whole lines out, its last partial line into the buffer (then empty: a block
  // leaves a partial line behind only once it has filled what the buffer held).
  void drain() {
    if (left_ == 0) return;
    lines(left_ & ~size_t{63});
    __builtin_memcpy(line_, s_, left_);
    carry_ = left_, d_ += left_, s_ += left_, left_ = 0;
  }

  char* d_;                    // the first byte neither written nor in line_
  const char* s_ = nullptr;    // the current block's next byte, bound for d_
  size_t left_ = 0;            // bytes of the current block not yet written
  size_t quota_ = 0;           // bytes per step()
  size_t carry_ = 0;           // bytes of line_ in use: those of d_ - carry_ ... d_ - 1
  alignas(32) char line_[64];
};

// memcpy of `bytes` (a multiple of 4) past the caches, then a store fence.
inline void stream_copy(void* dst, const void* src, size_t bytes) {
  LineStream s(dst);
  s.push(src, bytes);
  s.finish();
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
