// The table and carry-less folding checksums against the bit-by-bit definition, over every
// length around the folding's thresholds, unaligned starts and continued registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "audio/msb_crc.h"

namespace {

template <class T, T Poly>
T bitwise(T crc, const uint8_t* p, int64_t n) {
  constexpr int w = 8 * sizeof(T);
  for (int64_t i = 0; i < n; ++i) {
    crc = static_cast<T>(crc ^ (T(p[i]) << (w - 8)));
    for (int b = 0; b < 8; ++b)
      crc = static_cast<T>((crc >> (w - 1)) & 1 ? T(crc << 1) ^ Poly : T(crc << 1));
  }
  return crc;
}

template <class T, T Poly>
void check_all() {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(5000 + 16);
  for (auto& b : buf) b = uint8_t(rng());
  std::vector<int64_t> lengths;
  for (int64_t n = 0; n <= 400; ++n) lengths.push_back(n);
  for (int64_t n : {1023, 1024, 1025, 2047, 4095, 4096, 4097, 5000}) lengths.push_back(n);
  for (int64_t n : lengths)
    for (int off : {0, 1, 7, 13}) {
      const T start = static_cast<T>(rng());
      for (T crc : {T(0), start}) {
        const uint8_t* p = buf.data() + off;
        ASSERT_EQ((tavrin::audio::MsbCrc<T, Poly>::update(crc, p, n)),
                  (bitwise<T, Poly>(crc, p, n)))
            << "length " << n << " offset " << off << " register " << crc;
      }
    }
}

TEST(MsbCrc, EqualsTheBitwiseDefinition) {
  check_all<uint32_t, 0x04C11DB7u>();  // Ogg pages
  check_all<uint16_t, 0x8005>();       // FLAC frames
}

}  // namespace
