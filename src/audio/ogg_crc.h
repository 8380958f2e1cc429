// The Ogg page checksum: CRC-32 of polynomial 0x04C11DB7, most significant bit first, from 0,
// over the page with its checksum field zeroed. Shared by the reader's page checks and the tag
// writer's page repair.
#pragma once
#include <cstdint>

#include "audio/msb_crc.h"

namespace tavrin::audio {

// The checksum of n more bytes, continuing from crc.
inline uint32_t ogg_page_crc(uint32_t crc, const uint8_t* p, int64_t n) {
  return MsbCrc<uint32_t, 0x04C11DB7u>::update(crc, p, n);
}

}  // namespace tavrin::audio
