// Where the row engine's first pass reads its n complex inputs and where its last pass writes
// the n outputs. Complex value k need not sit at 2k of one interleaved row: a caller whose data
// is laid out otherwise (two real rows, say) hands a reader or writer that maps k to its
// layout, and the transform reads or writes it there in the same sweep as a pass instead of
// in a separate copy through memory.
//
// A reader has base() (the start of its data, n complex values' worth of bytes; the first pass
// prefetches the same span after it, the next row of a batch), load(k) (values k .. k+VC-1)
// and load1(k, re, im). A writer has store(k, v), store1(k, re, im), at(k) (the same writer
// moved on to value k) and row() (the plain interleaved row, or null when there is none).
#pragma once
#include <immintrin.h>

#include <cstddef>

#include "cpu/simd.h"

namespace tavrin::cpu_engine {

// One interleaved complex row: value k at p[2k], p[2k + 1].
template <class T>
struct RowIn {
  const T* p;
  const T* base() const { return p; }
  cvec<T> load(size_t k) const { return cvec<T>::load(p + 2 * k); }
  void load1(size_t k, T& re, T& im) const {
    re = p[2 * k];
    im = p[2 * k + 1];
  }
};

template <class T>
struct RowOut {
  T* p;
  T* row() const { return p; }
  RowOut at(size_t k) const { return {p + 2 * k}; }
  void store(size_t k, cvec<T> v) const { v.store(p + 2 * k); }
  void store1(size_t k, T re, T im) const {
    p[2 * k] = re;
    p[2 * k + 1] = im;
  }
};

// Two real rows of n as one complex row: value k is a[k] + i sb b[k] (sb a power of two that
// brings b to a's scale, pair_rows.h). b follows a in a batch, so base() = a covers the pair
// and the prefetch finds the next pair.
template <class T>
struct PairIn {
  const T* a;
  const T* b;
  T sb = T(1);
  const T* base() const { return a; }
  cvec<T> load(size_t k) const;
  void load1(size_t k, T& re, T& im) const {
    re = a[k];
    im = sb * b[k];
  }
};
template <>
inline cvec<double> PairIn<double>::load(size_t k) const {
  const __m128d b2 = _mm_mul_pd(_mm_loadu_pd(b + k), _mm_set1_pd(sb));
  const __m256d ab = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + k)), b2, 1);
  return {_mm256_permute4x64_pd(ab, 0xD8)};  // (a0 a1 b0 b1) -> (a0 b0 a1 b1)
}
template <>
inline cvec<float> PairIn<float>::load(size_t k) const {
  const __m128 b4 = _mm_mul_ps(_mm_loadu_ps(b + k), _mm_set1_ps(sb));
  const __m256 ab = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a + k)), b4, 1);
  return {_mm256_permutevar8x32_ps(ab, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7))};
}

// One real row as a complex row with zero imaginary parts: the last, unpaired row of a batch
// taken in pairs.
template <class T>
struct RealIn {
  const T* a;
  const T* base() const { return a; }
  cvec<T> load(size_t k) const;
  void load1(size_t k, T& re, T& im) const {
    re = a[k];
    im = T(0);
  }
};
template <>
inline cvec<double> RealIn<double>::load(size_t k) const {
  const __m256d t = _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + k)), 0x50);
  return {_mm256_blend_pd(t, _mm256_setzero_pd(), 0xA)};  // (a0 a0 a1 a1) -> (a0 0 a1 0)
}
template <>
inline cvec<float> RealIn<float>::load(size_t k) const {
  const __m256 t = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(a + k)),
                                            _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
  return {_mm256_blend_ps(t, _mm256_setzero_ps(), 0xAA)};
}

// The spectrum of a + ib for two real rows of even length n, read from their half spectra xa,
// xb (n/2 + 1 interleaved bins each): value k < n/2 is Xa[k] + i Xb[k], value k > n/2 the same
// of the conjugated bins n - k; the imaginary parts of bins 0 and n/2 are dropped. Xb is taken
// times sb (a power of two, pair_rows.h). base() is the pair's spectra, which a batch lays end
// to end.
template <class T>
struct MergeIn {
  const T* xa;
  const T* xb;
  size_t n;
  T sb = T(1);
  const T* base() const { return xa; }
  // Inlined into the first pass whatever its size: a call per load costs more than the merge.
  [[gnu::always_inline]] cvec<T> load(size_t k) const {
    using C = cvec<T>;
    constexpr size_t VC = C::VC;
    if (k > n / 2) {  // all lanes above the middle: bins n-k-VC+1 .. n-k, reversed
      const size_t m = n - k - VC + 1;
      const C A = C::load(xa + 2 * m), B = C::load(xb + 2 * m).scaled(sb);
      return (A.conj() + B.conj().muli()).rev();
    }
    if (k > 0 && k + VC <= n / 2) {
      const C A = C::load(xa + 2 * k), B = C::load(xb + 2 * k).scaled(sb);
      return A + B.muli();
    }
    return load_edge(k);
  }
  [[gnu::noinline]] cvec<T> load_edge(size_t k) const {  // a vector holding bin 0 or n/2
    alignas(32) T v[2 * cvec<T>::VC];
    for (size_t j = 0; j < cvec<T>::VC; ++j) load1(k + j, v[2 * j], v[2 * j + 1]);
    return cvec<T>::load(v);
  }
  void load1(size_t k, T& re, T& im) const {
    if (k == 0 || 2 * k == n) {
      re = xa[2 * k] - T(0);
      im = T(0) + sb * xb[2 * k];
    } else if (2 * k < n) {
      re = xa[2 * k] - sb * xb[2 * k + 1];
      im = xa[2 * k + 1] + sb * xb[2 * k];
    } else {
      const size_t m = n - k;
      re = xa[2 * m] - -(sb * xb[2 * m + 1]);
      im = -xa[2 * m + 1] + sb * xb[2 * m];
    }
  }
};

// The reverse of PairIn: real parts of the outputs to row a, imaginary parts to row b.
template <class T>
struct PairOut {
  T* a;
  T* b;
  T* row() const { return nullptr; }
  PairOut at(size_t k) const { return {a + k, b + k}; }
  void store(size_t k, cvec<T> v) const;
  void store1(size_t k, T re, T im) const {
    a[k] = re;
    b[k] = im;
  }
};
template <>
inline void PairOut<double>::store(size_t k, cvec<double> v) const {
  const __m256d s = _mm256_permute4x64_pd(v.v, 0xD8);  // (r0 i0 r1 i1) -> (r0 r1 i0 i1)
  _mm_storeu_pd(a + k, _mm256_castpd256_pd128(s));
  _mm_storeu_pd(b + k, _mm256_extractf128_pd(s, 1));
}
template <>
inline void PairOut<float>::store(size_t k, cvec<float> v) const {
  const __m256 s = _mm256_permutevar8x32_ps(v.v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  _mm_storeu_ps(a + k, _mm256_castps256_ps128(s));
  _mm_storeu_ps(b + k, _mm256_extractf128_ps(s, 1));
}

}  // namespace tavrin::cpu_engine
