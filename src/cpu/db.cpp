#include "cpu/db.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavrin::cpu {

namespace detail {

using vf = __m256;

// Splits x into exponent e and t = m - 1, with m folded into [sqrt(1/2), sqrt(2)).
static inline vf reduce(vf x, vf& e) {
  const __m256i xi = _mm256_castps_si256(x);
  const __m256i ei = _mm256_sub_epi32(_mm256_srli_epi32(xi, 23), _mm256_set1_epi32(127));
  e = _mm256_cvtepi32_ps(ei);
  vf m = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(xi, _mm256_set1_epi32(0x007FFFFF)),
                                             _mm256_set1_epi32(0x3F800000)));
  const vf fold = _mm256_cmp_ps(m, _mm256_set1_ps(1.4142135f), _CMP_GT_OQ);
  m = _mm256_blendv_ps(m, _mm256_mul_ps(m, _mm256_set1_ps(0.5f)), fold);
  e = _mm256_add_ps(e, _mm256_and_ps(fold, _mm256_set1_ps(1.0f)));
  return _mm256_sub_ps(m, _mm256_set1_ps(1.0f));
}

static constexpr float kLnTail[9] = {0.070376836f, -0.1151461f,  0.116769984f,
                                     -0.12420141f, 0.14249323f,  -0.16668057f,
                                     0.20000714f,  -0.24999994f, 0.3333333f};

// log10 of eight positive normal floats.
static inline vf log10_v(vf x) {
  vf e;
  const vf t = reduce(x, e);
  const vf z = _mm256_mul_ps(t, t);
  vf y = _mm256_set1_ps(kLnTail[0]);
  for (int i = 1; i < 9; ++i) y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(kLnTail[i]));
  y = _mm256_mul_ps(t, y);
  y = _mm256_fmadd_ps(z, y, _mm256_mul_ps(_mm256_set1_ps(-0.5f), z));
  const vf L10EA = _mm256_set1_ps(0.43359375f), L10EB = _mm256_set1_ps(0.0007007319f);
  const vf L102A = _mm256_set1_ps(0.30078125f), L102B = _mm256_set1_ps(0.00024874567f);
  vf r = _mm256_add_ps(t, y);
  r = _mm256_fmadd_ps(r, L10EB, _mm256_mul_ps(y, L10EA));
  r = _mm256_fmadd_ps(t, L10EA, r);
  r = _mm256_fmadd_ps(e, L102B, r);
  r = _mm256_fmadd_ps(e, L102A, r);
  return r;
}

// Bit l of the result is set when lane l holds a positive normal float, whose bit pattern
// lies in [0x00800000, 0x7F800000).
static inline int positive_normal_lanes(vf v) {
  const __m256i shifted =
      _mm256_sub_epi32(_mm256_castps_si256(v), _mm256_set1_epi32(0x00800000));
  return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(
      _mm256_set1_epi32(static_cast<int32_t>(0x7F000000u ^ 0x80000000u)),
      _mm256_xor_si256(shifted, _mm256_set1_epi32(INT32_MIN)))));
}

// log10 of the `lanes` (4 or 8) floats at x, in place; lanes outside the polynomial's domain
// take the library's answer.
static inline void log10_block(float* x, int lanes) {
  const vf v = lanes == 8 ? _mm256_loadu_ps(x) : _mm256_castps128_ps256(_mm_loadu_ps(x));
  const int all = (1 << lanes) - 1;
  const int ok = positive_normal_lanes(v) & all;
  alignas(32) float r[8];
  _mm256_store_ps(r, log10_v(v));
  if (ok != all) {
    alignas(32) float orig[8];
    _mm256_store_ps(orig, v);
    for (int l = 0; l < lanes; ++l)
      if (!(ok >> l & 1)) r[l] = std::log10(orig[l]);
  }
  std::memcpy(x, r, sizeof(float) * lanes);
}

}  // namespace detail

void log10_inplace(double* x, int n) {
  for (int i = 0; i < n; ++i) x[i] = std::log10(x[i]);
}

void log10_inplace(float* x, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) detail::log10_block(x + i, 8);
  if (i + 4 <= n) {
    detail::log10_block(x + i, 4);
    i += 4;
  }
  for (; i < n; ++i) x[i] = std::log10(x[i]);
}

}  // namespace tavrin::cpu
