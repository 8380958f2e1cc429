// A windowed frame read as the complex row of a half-length transform, for the row engine's
// first pass: value k is (y[2k] w[2k], y[2k+1] w[2k+1]). The products are formed as the pass
// loads them, so the frame is never stored and reloaded. Every pass calls step() once per
// column block (the first through the reader, the later ones through PacedRowOut): the writes
// of earlier spectra then go out spread over the whole transform instead of in bursts that
// stall its stores, and the samples the next frame adds arrive before it loads them (the
// frames overlap, so the rest are in cache already).
#pragma once
#include <immintrin.h>

#include <cstddef>

#include "cpu/simd.h"
#include "cpu/stream_out.h"

namespace tavrin::cpu {

// Side work of a frame's transform, done a piece per column block: a piece of the
// LineStream (if any), and a line of [fetch, fetch_end) asked for ahead of its use.
struct Pace {
  LineStream* stream = nullptr;
  const char* fetch = nullptr;
  const char* fetch_end = nullptr;
  size_t fetch_step = 64;  // bytes asked for per step, whole lines
  bool to_l2 = false;      // into the second-level cache only
  int steps = 0;           // step() calls so far
  void step() {
    ++steps;
    if (stream) stream->step();
    for (size_t o = 0; o < fetch_step && fetch < fetch_end; o += 64, fetch += 64) {
      if (to_l2) _mm_prefetch(fetch, _MM_HINT_T1);
      else _mm_prefetch(fetch, _MM_HINT_T0);
    }
  }
  // Asks for [p, p + bytes) over `steps` steps.
  void fetch_over(const void* p, size_t bytes, int steps) {
    fetch = static_cast<const char*>(p);
    fetch_end = fetch + bytes;
    fetch_step = 64 * (bytes / 64 / static_cast<size_t>(steps > 0 ? steps : 1) + 1);
  }
};

template <class T>
struct FrameIn {
  const T* y;  // the frame's first sample
  const T* w;  // the window
  Pace* pace;  // stepped once per column block; may be null
  const T* base() const { return y; }
  cpu_engine::cvec<T> load(size_t k) const;
  // The products are rounded here, as a stored frame would be, not fused into the butterfly.
  void load1(size_t k, T& re, T& im) const {
    re = y[2 * k] * w[2 * k];
    im = y[2 * k + 1] * w[2 * k + 1];
    asm("" : "+x"(re), "+x"(im));
  }
  void step() const {
    if (pace) pace->step();
  }
};
template <>
inline cpu_engine::cvec<float> FrameIn<float>::load(size_t k) const {
  __m256 v = _mm256_mul_ps(_mm256_loadu_ps(y + 2 * k), _mm256_loadu_ps(w + 2 * k));
  asm("" : "+x"(v));  // rounded, as load1's
  return {v};
}
template <>
inline cpu_engine::cvec<double> FrameIn<double>::load(size_t k) const {
  __m256d v = _mm256_mul_pd(_mm256_loadu_pd(y + 2 * k), _mm256_loadu_pd(w + 2 * k));
  asm("" : "+x"(v));
  return {v};
}

// A plain interleaved row whose reader does a Pace's work as the first pass goes.
template <class T>
struct PacedRowIn {
  const T* p;
  Pace* pace;  // may be null
  const T* base() const { return p; }
  cpu_engine::cvec<T> load(size_t k) const { return cpu_engine::cvec<T>::load(p + 2 * k); }
  void load1(size_t k, T& re, T& im) const {
    re = p[2 * k];
    im = p[2 * k + 1];
  }
  void step() const {
    if (pace) pace->step();
  }
};

// A plain interleaved row written by a pass after the first, whose writer does a Pace's work
// once per column block; over() hands the same side work to the writer of another row, so a
// transform's intermediate passes step it too and the side work spreads over the whole frame.
template <class T>
struct PacedRowOut {
  T* p;
  Pace* pace;  // may be null
  T* row() const { return p; }
  PacedRowOut at(size_t k) const { return {p + 2 * k, pace}; }
  PacedRowOut over(T* q) const { return {q, pace}; }
  void store(size_t k, cpu_engine::cvec<T> v) const { v.store(p + 2 * k); }
  void store1(size_t k, T re, T im) const {
    p[2 * k] = re;
    p[2 * k + 1] = im;
  }
  void step() const {
    if (pace) pace->step();
  }
};

}  // namespace tavrin::cpu
