// The shared input scheme of the fuzz targets: two control bytes, then the file's bytes.
// Control byte 0 picks the window (offset and duration), byte 1 which extra paths run:
// the same bytes as a file (the path decoders, parallel and int16 paths included), and
// resampling of the result.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "audio/buffer.h"
#include "audio/resample_util.h"
#include "audio/simd.h"

namespace fuzz {

struct Input {
  double offset = 0;
  double duration = -1;
  bool as_file = false;
  bool resample = false;
  bool int16 = false;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

inline Input split(const uint8_t* d, size_t n) {
  Input in;
  if (n < 2) return in;
  in.offset = (d[0] & 0x0F) * 0.013;
  in.duration = (d[0] >> 4) == 0 ? -1.0 : (d[0] >> 4) * 0.011;
  in.as_file = d[1] & 1;
  in.resample = d[1] & 2;
  in.int16 = d[1] & 4;
  in.data = d + 2;
  in.size = n - 2;
  return in;
}

// An in-memory file holding the bytes, named by a path every opener accepts.
struct MemFile {
  int fd = -1;
  std::string path;
  MemFile(const uint8_t* d, size_t n) {
    fd = memfd_create("tavrin-fuzz", MFD_CLOEXEC);
    if (fd < 0) __builtin_trap();
    for (size_t done = 0; done < n;) {
      const ssize_t k = write(fd, d + done, n - done);
      if (k <= 0) __builtin_trap();
      done += static_cast<size_t>(k);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemFile() { close(fd); }
};

// A result must be consistent whatever the input: samples for every frame, a rate and
// channels when there are frames. Then every sample is read (so ASan sees them all), and the
// optional int16 conversion and resampling run over them.
template <class Rec>
void use(const Rec& r, const Input& in) {
  if (r.frames < 0 || r.data.size() != static_cast<size_t>(r.frames) * static_cast<size_t>(r.channels > 0 ? r.channels : 0))
    __builtin_trap();
  if (r.frames > 0 && (r.channels < 1 || r.samplerate < 1)) __builtin_trap();
  volatile double sum = 0;
  for (const auto v : r.data) sum = sum + v;
  if constexpr (std::is_same_v<Rec, tavrin::audio::DecodedAudio>) {
    if (in.int16 && r.frames > 0) {
      std::vector<int16_t> s(r.data.size());
      tavrin::audio::f32_to_s16(r.data.data(), s.data(), static_cast<int64_t>(s.size()));
    }
    if (in.resample && r.frames > 0) {
      // A ratio of two either way: the output stays the size of the input, whatever its rate.
      const double out_rate = r.samplerate > 1 ? r.samplerate / 2 : 2.0;
      const size_t cap = static_cast<size_t>(r.frames * out_rate / r.samplerate) + 64;
      std::vector<float> out(cap * static_cast<size_t>(r.channels));
      tavrin::audio::oneshot_soxr_f32(r.data.data(), static_cast<size_t>(r.frames), out.data(),
                                      cap, r.samplerate, out_rate,
                                      static_cast<unsigned>(r.channels), SOXR_HQ);
    }
  }
}

// Decoder errors are the expected answer to bad input; anything else escapes.
template <class F>
void expect_errors(F&& f) {
  try {
    f();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace fuzz
