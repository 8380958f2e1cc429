// Format sniffing and stream information of buffers: every native prober and FFmpeg's, whatever
// the sniffed format says.
#include "audio/decode/dr_decoder.h"
#include "audio/decode/libav_decoder.h"
#include "audio/decode/mp3_mem.h"
#include "audio/decode/mp3_seek.h"
#include "audio/probe.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  namespace ta = tavrin::audio;
  const fuzz::Input in = fuzz::split(d, n);
  if (!in.data) return 0;
  ta::sniff_buf(in.data, in.size);
  for (const ta::Format f : {ta::Format::Wav, ta::Format::Mp3, ta::Format::Flac}) {
    const ta::AudioInfo i = ta::info_dr_mem(f, in.data, in.size);
    if (i.channels < 0 || i.frames < 0) __builtin_trap();
  }
  int ch = 0, rate = 0;
  size_t first = 0;
  if (ta::mp3_header_info(in.data, in.size, &ch, &rate, &first) && first >= in.size) __builtin_trap();
  ta::mp3_consistent(in.data, in.size);
  fuzz::expect_errors([&] { ta::info_libav_mem(in.data, in.size, 0); });
  if (in.as_file) {
    fuzz::MemFile f(in.data, in.size);
    ta::sniff(f.path);
    fuzz::expect_errors([&] { ta::info_dr_wav(f.path); });
    fuzz::expect_errors([&] { ta::info_dr_flac(f.path); });
    fuzz::expect_errors([&] { ta::info_dr_mp3(f.path); });
  }
  return 0;
}
