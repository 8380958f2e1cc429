#include "audio/resample_util.h"

#include <immintrin.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tavrin::audio {

namespace {

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error("tavrin/soxr: " + text);
}

soxr_io_spec_t io_spec() { return soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I); }

}  // namespace

namespace {
constexpr unsigned kFlushBits = 0x8040;  // flush-to-zero (0x8000), denormals-are-zero (0x40)
}  // namespace

DenormalScope::DenormalScope() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushBits); }

DenormalScope::~DenormalScope() {
  _mm_setcsr((_mm_getcsr() & ~kFlushBits) | (saved_ & kFlushBits));
}

soxr_t create_soxr_f32(double in_rate, double out_rate, unsigned channels, unsigned recipe) {
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = io_spec();
  const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
  soxr_t s = soxr_create(in_rate, out_rate, channels, &err, &io, &q, nullptr);
  if (err) {
    if (s) soxr_delete(s);
    fail(err);
  }
  return s;
}

size_t oneshot_soxr_f32(const float* in, size_t in_frames, float* out, size_t out_cap_frames,
                        double in_rate, double out_rate, unsigned channels, unsigned recipe) {
  const DenormalScope flush;
  // About 48000 output frames per piece, at least 1000 input frames.
  const size_t div_len = std::max<size_t>(1000, size_t(in_rate * 48000.0 / out_rate));
  if (in_frames <= div_len) {
    size_t idone = 0, odone = 0;
    const soxr_io_spec_t io = io_spec();
    const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
    const soxr_error_t err = soxr_oneshot(in_rate, out_rate, channels, in, in_frames, &idone,
                                          out, out_cap_frames, &odone, &io, &q, nullptr);
    if (err) fail(err);
    if (idone < in_frames)
      fail("resample consumed " + std::to_string(idone) + " of " + std::to_string(in_frames) +
           " frames (output buffer too small)");
    return odone;
  }

  soxr_t s = create_soxr_f32(in_rate, out_rate, channels, recipe);
  size_t ipos = 0, opos = 0;
  while (ipos < in_frames) {
    const size_t ilen = std::min(div_len, in_frames - ipos);
    size_t idone = 0, odone = 0;
    const soxr_error_t err = soxr_process(s, in + ipos * channels, ilen, &idone,
                                          out + opos * channels, out_cap_frames - opos, &odone);
    ipos += idone;
    opos += odone;
    if (err) {
      soxr_delete(s);
      fail(err);
    }
    if (idone == 0 && odone == 0) {
      soxr_delete(s);
      fail("output buffer too small");
    }
  }
  soxr_error_t err = nullptr;
  for (;;) {
    size_t odone = 0;
    err = soxr_process(s, nullptr, 0, nullptr, out + opos * channels, out_cap_frames - opos,
                       &odone);
    opos += odone;
    if (err || odone == 0) break;
  }
  const std::string text = err ? err : "";
  soxr_delete(s);
  if (!text.empty()) fail(text);
  return opos;
}

}  // namespace tavrin::audio
