// Checksums of polynomials taken most significant bit first, from 0 (the Ogg page checksum,
// FLAC's frame CRC-16), folded in eight bytes at a time: eight lookups instead of eight
// dependent steps, for checks over every page or frame looked at.
#pragma once
#include <array>
#include <cstdint>

namespace tavrin::audio {

template <class T, T Poly>
class MsbCrc {
  static constexpr int kWidth = 8 * sizeof(T);

 public:
  // The checksum of n more bytes, continuing from crc.
  static T update(T crc, const uint8_t* p, int64_t n) {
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

 private:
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
