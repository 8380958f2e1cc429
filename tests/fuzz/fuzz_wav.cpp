// WAV decoding of buffers (windows, 16-bit samples read in place) and of files (float,
// int16, channel-major).
#include "audio/decode/dr_decoder.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  namespace ta = tavrin::audio;
  const fuzz::Input in = fuzz::split(d, n);
  if (!in.data) return 0;
  fuzz::expect_errors([&] {
    fuzz::use(ta::decode_dr_mem(ta::Format::Wav, in.data, in.size, in.offset, in.duration), in);
  });
  const ta::StoredS16 s = ta::stored_wav_s16(in.data, in.size, in.offset, in.duration);
  if (s.samples) {
    const auto* end = reinterpret_cast<const uint8_t*>(s.samples + s.frames * s.channels);
    if (reinterpret_cast<const uint8_t*>(s.samples) < in.data || end > in.data + in.size)
      __builtin_trap();
  }
  if (in.as_file) {
    fuzz::MemFile f(in.data, in.size);
    fuzz::expect_errors([&] { fuzz::use(ta::decode_dr_wav(f.path, in.offset, in.duration), in); });
    fuzz::expect_errors([&] { fuzz::use(ta::decode_dr_wav_s16(f.path, in.offset, in.duration), in); });
    const ta::DecodedAudio p = ta::decode_dr_wav_planar(f.path, in.offset, in.duration);
    fuzz::use(p, in);
  }
  return 0;
}
