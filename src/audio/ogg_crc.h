// The Ogg page checksum: CRC-32 of polynomial 0x04C11DB7, most significant bit first, from 0,
// over the page with its checksum field zeroed. Shared by the reader's page checks and the tag
// writer's page repair.
#pragma once
#include <array>
#include <cstdint>

namespace tavrin::audio {

namespace detail {

// t[k][b]: the checksum of byte b followed by k zero bytes, so that eight bytes are folded in
// with eight lookups instead of eight dependent steps (the reader checks every page it looks at).
inline const std::array<std::array<uint32_t, 256>, 8>& ogg_crc_tables() {
  static const auto tables = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[0][i] = r;
    }
    for (int k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
  }();
  return tables;
}

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace detail

// The checksum of n more bytes, continuing from crc.
inline uint32_t ogg_page_crc(uint32_t crc, const uint8_t* p, int64_t n) {
  const auto& t = detail::ogg_crc_tables();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint32_t a = crc ^ detail::load_be32(p + i), b = detail::load_be32(p + i + 4);
    crc = t[7][a >> 24] ^ t[6][(a >> 16) & 255] ^ t[5][(a >> 8) & 255] ^ t[4][a & 255] ^
          t[3][b >> 24] ^ t[2][(b >> 16) & 255] ^ t[1][(b >> 8) & 255] ^ t[0][b & 255];
  }
  for (; i < n; ++i) crc = (crc << 8) ^ t[0][(crc >> 24) ^ p[i]];
  return crc;
}

}  // namespace tavrin::audio
