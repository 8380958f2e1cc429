// FLAC decoding of buffers and files: whole, windowed, and the file path with its length check
// and parallel split.
#include "audio/decode/dr_decoder.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  namespace ta = tavrin::audio;
  const fuzz::Input in = fuzz::split(d, n);
  if (!in.data) return 0;
  fuzz::expect_errors([&] {
    fuzz::use(ta::decode_dr_mem(ta::Format::Flac, in.data, in.size, in.offset, in.duration), in);
  });
  if (in.as_file) {
    fuzz::MemFile f(in.data, in.size);
    fuzz::expect_errors([&] { fuzz::use(ta::decode_dr_flac(f.path, in.offset, in.duration), in); });
  }
  return 0;
}
