#include "cpu/db.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace tavrin::cpu {

namespace detail {

using vf = __m128;

// Splits x into exponent e and t = m - 1, with m folded into [sqrt(1/2), sqrt(2)).
static inline vf reduce(vf x, vf& e) {
  const __m128i xi = _mm_castps_si128(x);
  const __m128i ei = _mm_sub_epi32(_mm_srli_epi32(xi, 23), _mm_set1_epi32(127));
  e = _mm_cvtepi32_ps(ei);
  vf m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(xi, _mm_set1_epi32(0x007FFFFF)),
                                       _mm_set1_epi32(0x3F800000)));
  const vf fold = _mm_cmpgt_ps(m, _mm_set1_ps(1.4142135f));
  m = _mm_blendv_ps(m, _mm_mul_ps(m, _mm_set1_ps(0.5f)), fold);
  e = _mm_add_ps(e, _mm_and_ps(fold, _mm_set1_ps(1.0f)));
  return _mm_sub_ps(m, _mm_set1_ps(1.0f));
}

static constexpr float kLnTail[9] = {0.070376836f, -0.1151461f,  0.116769984f,
                                     -0.12420141f, 0.14249323f,  -0.16668057f,
                                     0.20000714f,  -0.24999994f, 0.3333333f};

// log10 of four positive normal floats.
static inline vf log10_v(vf x) {
  vf e;
  const vf t = reduce(x, e);
  const vf z = _mm_mul_ps(t, t);
  vf y = _mm_set1_ps(kLnTail[0]);
  for (int i = 1; i < 9; ++i) y = _mm_fmadd_ps(y, t, _mm_set1_ps(kLnTail[i]));
  y = _mm_mul_ps(t, y);
  y = _mm_fmadd_ps(z, y, _mm_mul_ps(_mm_set1_ps(-0.5f), z));
  const vf L10EA = _mm_set1_ps(0.43359375f), L10EB = _mm_set1_ps(0.0007007319f);
  const vf L102A = _mm_set1_ps(0.30078125f), L102B = _mm_set1_ps(0.00024874567f);
  vf r = _mm_add_ps(t, y);
  r = _mm_fmadd_ps(r, L10EB, _mm_mul_ps(y, L10EA));
  r = _mm_fmadd_ps(t, L10EA, r);
  r = _mm_fmadd_ps(e, L102B, r);
  r = _mm_fmadd_ps(e, L102A, r);
  return r;
}

}  // namespace detail

void log10_inplace(double* x, int n) {
  for (int i = 0; i < n; ++i) x[i] = std::log10(x[i]);
}

void log10_inplace(float* x, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const detail::vf v = _mm_loadu_ps(x + i);
    // Positive normal floats have bit patterns in [0x00800000, 0x7F800000).
    const __m128i bits = _mm_castps_si128(v);
    const __m128i shifted = _mm_sub_epi32(bits, _mm_set1_epi32(0x00800000));
    _mm_storeu_ps(x + i, detail::log10_v(v));
    // The few lanes outside the polynomial's domain take the library's answer.
    const int ok = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(
        _mm_xor_si128(shifted, _mm_set1_epi32(INT32_MIN)),
        _mm_set1_epi32(static_cast<int32_t>(0x7F000000u ^ 0x80000000u)))));
    if (ok != 0xF) {
      alignas(16) float orig[4];
      _mm_store_ps(orig, v);
      for (int l = 0; l < 4; ++l)
        if (!(ok >> l & 1)) x[i + l] = std::log10(orig[l]);
    }
  }
  for (; i < n; ++i) x[i] = std::log10(x[i]);
}

}  // namespace tavrin::cpu
