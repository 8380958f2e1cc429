#include "audio/encode/resampling_writer.h"

#include <stdexcept>
#include <string>

#include "audio/resample_util.h"

namespace tavrin::audio {

namespace {

constexpr size_t kFlushFrames = 8192;

// A soxr processing error ends the call instead of dropping audio silently.
void check(soxr_error_t err) {
  if (err) throw std::runtime_error(std::string("tavrin/soxr: ") + err);
}

}  // namespace

ResamplingWriter::ResamplingWriter(std::unique_ptr<NativeWriter> inner, int in_sr, int out_sr,
                                   int channels, unsigned recipe)
    : inner_(std::move(inner)),
      ch_(channels),
      ratio_(double(out_sr) / double(in_sr)),
      soxr_(create_soxr_f32(in_sr, out_sr, unsigned(channels), recipe)) {}

ResamplingWriter::~ResamplingWriter() {
  if (!finished_) {
    try {
      finish();
    } catch (...) {
    }
  }
  if (soxr_) soxr_delete(soxr_);
}

void ResamplingWriter::write(const float* in, int64_t frames) {
  if (frames < 1) return;
  // soxr must not see input after its end-of-input flush (it spins); the finished inner
  // writer refuses the call.
  if (finished_) return inner_->write(in, frames);
  const size_t cap = size_t(double(frames) * ratio_) + 256;
  buf_.resize(cap * size_t(ch_));
  const DenormalScope flush;
  int64_t consumed = 0;
  while (consumed < frames) {
    size_t idone = 0, odone = 0;
    check(soxr_process(soxr_, in + consumed * ch_, size_t(frames - consumed), &idone,
                       buf_.data(), cap, &odone));
    if (odone > 0) inner_->write(buf_.data(), int64_t(odone));
    if (idone == 0 && odone == 0) break;
    consumed += int64_t(idone);
  }
}

void ResamplingWriter::finish() {
  if (finished_) return;
  finished_ = true;
  buf_.resize(kFlushFrames * size_t(ch_));
  {
    const DenormalScope flush;
    for (;;) {
      size_t odone = 0;
      check(soxr_process(soxr_, nullptr, 0, nullptr, buf_.data(), kFlushFrames, &odone));
      if (odone == 0) break;
      inner_->write(buf_.data(), int64_t(odone));
    }
  }
  inner_->finish();
}

}  // namespace tavrin::audio
