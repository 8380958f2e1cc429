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
      uint64_t x = 0;
      for (int k = 0; k < 8; ++k) x = (x << 8) | p[i + k];
      x ^= uint64_t{crc} << (64 - kWidth);
      T r = 0;
      for (int k = 0; k < 8; ++k) r ^= t[k][(x >> (8 * k)) & 255];
      crc = r;
    }
    for (; i < n; ++i) crc = static_cast<T>((crc << 8) ^ t[0][((crc >> (kWidth - 8)) ^ p[i]) & 255]);
    return crc;
  }

 private:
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
