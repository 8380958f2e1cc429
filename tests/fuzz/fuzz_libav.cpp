// FFmpeg decoding of buffers: whole and windowed, then int16 and resampled.
#include "audio/decode/libav_decoder.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  namespace ta = tavrin::audio;
  const fuzz::Input in = fuzz::split(d, n);
  if (!in.data) return 0;
  fuzz::expect_errors([&] {
    fuzz::use(ta::decode_libav_mem(in.data, in.size, in.offset, in.duration, 1, 0), in);
  });
  return 0;
}
