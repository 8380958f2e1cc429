// The Ogg page checksum: CRC-32 of polynomial 0x04C11DB7, most significant bit first, from 0,
// over the page with its checksum field zeroed. Shared by the reader's page checks and the tag
// writer's page repair.
#pragma once
#include <array>
#include <cstdint>

namespace tavrin::audio {

// The checksum of n more bytes, continuing from crc.
inline uint32_t ogg_page_crc(uint32_t crc, const uint8_t* p, int64_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  for (int64_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[(crc >> 24) ^ p[i]];
  return crc;
}

}  // namespace tavrin::audio
