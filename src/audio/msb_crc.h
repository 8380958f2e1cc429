// Checksums of polynomials taken most significant bit first, from 0 (the Ogg page checksum,
// FLAC's frame CRC-16), folded in eight bytes at a time: eight lookups instead of eight
// dependent steps, for checks over every page or frame looked at. Long runs (an Ogg input's
// first megabyte of pages, checked on every open) are folded 64 bytes at a time by carry-less
// multiplication, where the processor has it.
#pragma once
#include <immintrin.h>

#include <array>
#include <cstdint>

namespace tavrin::audio {

template <class T, T Poly>
class MsbCrc {
  static constexpr int kWidth = 8 * sizeof(T);

 public:
  // The checksum of n more bytes, continuing from crc.
  static T update(T crc, const uint8_t* p, int64_t n) {
    if (n >= kFoldMin && has_clmul()) {
      const int64_t k = n & ~int64_t{15};
      crc = fold(crc, p, k);
      p += k;
      n -= k;
    }
    return update_table(crc, p, n);
  }

 private:
  // Below this many bytes the tables are as quick.
  static constexpr int64_t kFoldMin = 256;

  static T update_table(T crc, const uint8_t* p, int64_t n) {
    const auto& t = tables();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const uint32_t a = (uint32_t{crc} << (32 - kWidth)) ^ load_be32(p + i);
      const uint32_t b = load_be32(p + i + 4);
      crc = static_cast<T>(t[7][a >> 24] ^ t[6][(a >> 16) & 255] ^ t[5][(a >> 8) & 255] ^
                           t[4][a & 255] ^ t[3][b >> 24] ^ t[2][(b >> 16) & 255] ^
                           t[1][(b >> 8) & 255] ^ t[0][b & 255]);
    }
    for (; i < n; ++i)
      crc = static_cast<T>((crc << 8) ^ t[0][((crc >> (kWidth - 8)) ^ p[i]) & 255]);
    return crc;
  }

  static bool has_clmul() {
    static const bool on = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return on;
  }

  // x^e mod Poly (degree below kWidth), as a 64-bit carry-less factor.
  static uint64_t x_pow_mod(int e) {
    constexpr uint64_t top = uint64_t{1} << kWidth;
    uint64_t r = 1;
    for (int i = 0; i < e; ++i) {
      r <<= 1;
      if (r & top) r ^= top | Poly;
    }
    return r;
  }

  struct FoldKeys {
    __m128i by64, by16;  // {x^(d+64), x^d} mod Poly for d = 512, 128 bits
    uint64_t x64, xw64;  // x^64, x^(kWidth+64) mod Poly
  };
  static const FoldKeys& keys() {
    static const FoldKeys k{
        _mm_set_epi64x(int64_t(x_pow_mod(576)), int64_t(x_pow_mod(512))),
        _mm_set_epi64x(int64_t(x_pow_mod(192)), int64_t(x_pow_mod(128))), x_pow_mod(64),
        x_pow_mod(kWidth + 64)};
    return k;
  }

  // 16 bytes as one 128-bit polynomial, the first byte's top bit the highest term.
  __attribute__((target("pclmul,sse4.1"))) static __m128i load_be128(const uint8_t* p) {
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
  }
  // x * x^d mod Poly, up to a remainder of fewer than 96 bits, for the keys of d.
  __attribute__((target("pclmul,sse4.1"))) static __m128i shift(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
  }

  // The checksum over n bytes (a multiple of 16, at least 64), continuing from crc: the bytes
  // in four 128-bit lanes, each lane moved 512 bits on and the next bytes added, the lanes
  // then merged 128 bits at a time, the rest reduced to kWidth bits.
  __attribute__((target("pclmul,sse4.1"))) static T fold(T crc, const uint8_t* p, int64_t n) {
    const FoldKeys& k = keys();
    __m128i x[4];
    for (int j = 0; j < 4; ++j) x[j] = load_be128(p + 16 * j);
    // The register continues the message: it adds to its first kWidth bits.
    x[0] = _mm_xor_si128(x[0], _mm_set_epi64x(int64_t(uint64_t{crc} << (64 - kWidth)), 0));
    int64_t i = 64;
    for (; i + 64 <= n; i += 64)
      for (int j = 0; j < 4; ++j) x[j] = _mm_xor_si128(shift(x[j], k.by64), load_be128(p + i + 16 * j));
    __m128i a = x[0];
    for (int j = 1; j < 4; ++j) a = _mm_xor_si128(shift(a, k.by16), x[j]);
    for (; i < n; i += 16) a = _mm_xor_si128(shift(a, k.by16), load_be128(p + i));
    // a * x^kWidth mod Poly: the high half moved by x^(kWidth+64), the low half shifted.
    const uint64_t hi = uint64_t(_mm_extract_epi64(a, 1)), lo = uint64_t(_mm_extract_epi64(a, 0));
    const __m128i m = _mm_clmulepi64_si128(_mm_set_epi64x(0, int64_t(hi)),
                                           _mm_set_epi64x(0, int64_t(k.xw64)), 0x00);
    // s = m + lo * x^kWidth, below 64 + kWidth bits: s_hi * x^64 + s_lo.
    const uint64_t s_lo = uint64_t(_mm_extract_epi64(m, 0)) ^ (lo << kWidth);
    const uint64_t s_hi = uint64_t(_mm_extract_epi64(m, 1)) ^ (lo >> (64 - kWidth));
    const __m128i t = _mm_clmulepi64_si128(_mm_set_epi64x(0, int64_t(s_hi)),
                                           _mm_set_epi64x(0, int64_t(k.x64)), 0x00);
    // v (64 bits) mod Poly: its bits above kWidth through the tables, the rest added.
    const uint64_t v = uint64_t(_mm_extract_epi64(t, 0)) ^ s_lo;
    uint8_t b[8];
    for (int j = 0; j < 8; ++j) b[j] = uint8_t(v >> (56 - 8 * j));
    return static_cast<T>(update_table(0, b, (64 - kWidth) / 8) ^ T(v));
  }

  static uint32_t load_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  // t[k][b]: the checksum of byte b followed by k zero bytes.
  static const std::array<std::array<T, 256>, 8>& tables() {
    static const auto tables = [] {
      constexpr T top = T{1} << (kWidth - 1);
      std::array<std::array<T, 256>, 8> t{};
      for (uint32_t i = 0; i < 256; ++i) {
        T r = static_cast<T>(T(i) << (kWidth - 8));
        for (int k = 0; k < 8; ++k) r = static_cast<T>((r & top) ? (r << 1) ^ Poly : r << 1);
        t[0][i] = r;
      }
      for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
          t[k][i] = static_cast<T>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> (kWidth - 8)]);
      return t;
    }();
    return tables;
  }
};

}  // namespace tavrin::audio
