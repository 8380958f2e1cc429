// MP3 decoding of buffers (windows, the mapped window decoder) and of files (whole with its
// two-segment split, windows, int16), and the stream reader.
#include <algorithm>
#include <memory>

#include "audio/decode/dr_decoder.h"
#include "audio/decode/mp3_seek.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  namespace ta = tavrin::audio;
  const fuzz::Input in = fuzz::split(d, n);
  if (!in.data) return 0;
  fuzz::expect_errors([&] {
    fuzz::use(ta::decode_dr_mem(ta::Format::Mp3, in.data, in.size, in.offset, in.duration), in);
  });
  int ch = 0, rate = 0;
  size_t first = 0;
  if (ta::mp3_header_info(in.data, in.size, &ch, &rate, &first)) {
    // Left uninitialised: the decoder must write every frame it reports.
    const int64_t cap = std::min<int64_t>(ta::mp3_cap_frames(rate, in.size), int64_t{1} << 18);
    auto dst = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(cap) * static_cast<size_t>(ch));
    const int64_t got = ta::decode_mp3_window_mapped(in.data + first, in.size - first, in.offset,
                                                     in.duration, dst.get(), cap, ch, rate);
    if (got > cap) __builtin_trap();
  }
  if (in.as_file) {
    fuzz::MemFile f(in.data, in.size);
    fuzz::expect_errors([&] { fuzz::use(ta::decode_dr_mp3(f.path, in.offset, in.duration), in); });
    fuzz::expect_errors([&] { fuzz::use(ta::decode_dr_mp3_s16(f.path, in.offset, in.duration), in); });
    if (auto r = ta::make_dr_reader(ta::Format::Mp3, f.path)) {
      std::vector<float> buf(4096 * static_cast<size_t>(r->channels));
      r->seek(static_cast<int64_t>(in.offset * r->samplerate));
      fuzz::expect_errors([&] {  // a read that reaches a change of rate raises
        while (r->read(buf.data(), 4096) > 0) {
        }
      });
    }
  }
  return 0;
}
