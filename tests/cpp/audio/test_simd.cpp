// Sample kernels against scalar loops, at lengths around the vector widths.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/sample_fmt.h"
#include "audio/simd.h"

namespace ta = tavrin::audio;

TEST(Kernels, MatchScalarAtEveryTailLength) {
  for (int64_t n : {0, 1, 3, 4, 7, 8, 15, 16, 17, 33, 100}) {
    std::vector<int16_t> s16(size_t(2 * n));
    std::vector<float> f(size_t(2 * n));
    for (int64_t i = 0; i < 2 * n; ++i) {
      s16[size_t(i)] = int16_t((i * 7919) % 65536 - 32768);
      f[size_t(i)] = float(i) * 0.25f - 3.0f;
    }
    std::vector<float> conv(size_t(2 * n));
    ta::s16_to_f32(s16.data(), conv.data(), 2 * n);
    const size_t un = static_cast<size_t>(n);
    std::vector<float> mono(un), inter(2 * un);
    ta::downmix2(f.data(), mono.data(), n);
    std::vector<float> mono16(un);
    ta::downmix2_i16(s16.data(), mono16.data(), n);
    ta::interleave2(f.data(), f.data() + n, inter.data(), n);
    std::vector<int16_t> L(un), R(un);
    ta::deinterleave2(s16.data(), L.data(), R.data(), n);
    for (int64_t i = 0; i < 2 * n; ++i)
      ASSERT_EQ(conv[size_t(i)], float(s16[size_t(i)]) / 32768.0f) << n << " " << i;
    for (int64_t i = 0; i < n; ++i) {
      ASSERT_EQ(mono[size_t(i)], (f[size_t(2 * i)] + f[size_t(2 * i + 1)]) * 0.5f) << n;
      ASSERT_EQ(mono16[size_t(i)],
                (float(s16[size_t(2 * i)]) + float(s16[size_t(2 * i + 1)])) / 65536.0f) << n;
      ASSERT_EQ(inter[size_t(2 * i)], f[size_t(i)]) << n;
      ASSERT_EQ(inter[size_t(2 * i + 1)], f[size_t(n + i)]) << n;
      ASSERT_EQ(L[size_t(i)], s16[size_t(2 * i)]) << n;
      ASSERT_EQ(R[size_t(i)], s16[size_t(2 * i + 1)]) << n;
    }
  }
}

TEST(Kernels, FloatToS16RoundsAndClamps) {
  const std::pair<float, int16_t> rows[] = {
      {0.0f, 0},          {-0.0f, 0},         {1.0f, 32767},     {-1.0f, -32768},
      {2.0f, 32767},      {-2.0f, -32768},    {0.5f, 16384},     {-0.5f, -16384},
      {1.0f / 32768, 1},  {-3.0f / 32768, -3}, {0.49f / 32768, 0}, {0.51f / 32768, 1},
      {__builtin_nanf(""), 0}, {__builtin_inff(), 32767}, {-__builtin_inff(), -32768},
  };
  for (const auto& [v, want] : rows) EXPECT_EQ(ta::float_to_s16(v), want) << v;
  // Every 16-bit value survives the round trip through float, also through the kernel,
  // which agrees with the scalar rule at every tail length.
  std::vector<float> all;
  for (int x = -32768; x <= 32767; ++x) {
    ASSERT_EQ(ta::float_to_s16(float(x) / 32768.0f), x);
    all.push_back(float(x) / 32768.0f);
  }
  for (const auto& [v, want] : rows) all.push_back(v);
  for (int k = 0; k < 40; ++k) all.push_back(float(k) * 0.37f - 7.0f + 0.5f / 32768);
  std::vector<int16_t> out(all.size());
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(17), all.size()}) {
    const size_t off = all.size() - n;
    ta::floats_to_s16(all.data() + off, out.data(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], ta::float_to_s16(all[off + i])) << all[off + i];
  }
}

// Interleaved frames into channel rows: the float-to-int16 rule through the fused kernel
// and the plain int16 and float gathers, for one to three channels and every tail length.
TEST(Kernels, InterleavedToRows) {
  for (int ch = 1; ch <= 3; ++ch) {
    for (int64_t frames : {0, 1, 7, 8, 9, 33, 1000}) {
      SCOPED_TRACE(::testing::Message() << ch << " channels, " << frames << " frames");
      const int64_t stride = frames + 5;  // rows further apart than they are long
      std::vector<float> f(size_t(frames * ch));
      std::vector<int16_t> s(f.size());
      for (size_t i = 0; i < f.size(); ++i) {
        f[i] = float(int64_t(i * 2654435761u % 70001) - 35000) / 32768.0f + 0.3f / 32768;
        s[i] = int16_t(i * 40503u);
      }
      std::vector<int16_t> rows(size_t(stride * ch), 7), srows(rows);
      std::vector<float> frows(size_t(stride * ch), 7.0f);
      ta::f32_to_s16_rows(f.data(), ch, frames, rows.data(), stride);
      ta::to_rows(s.data(), ch, frames, srows.data(), stride);
      ta::to_rows(f.data(), ch, frames, frows.data(), stride);
      for (int c = 0; c < ch; ++c) {
        for (int64_t i = 0; i < frames; ++i) {
          const size_t at = size_t(c * stride + i), from = size_t(i * ch + c);
          ASSERT_EQ(rows[at], ta::float_to_s16(f[from])) << c << " " << i;
          ASSERT_EQ(srows[at], s[from]) << c << " " << i;
          ASSERT_EQ(frows[at], f[from]) << c << " " << i;
        }
        for (int64_t i = frames; i < stride; ++i) ASSERT_EQ(rows[size_t(c * stride + i)], 7);
      }
    }
  }
}
