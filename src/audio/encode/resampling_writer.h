// A writer that converts the rate of what is written to it with a streaming soxr resampler
// and passes the result on to an inner writer made for the output rate.
#pragma once
#include <soxr.h>

#include <memory>
#include <vector>

#include "audio/encode/writer.h"

namespace tavrin::audio {

class ResamplingWriter final : public NativeWriter {
 public:
  // Throws "tavrin/soxr: ..." when soxr refuses the rates, channels or recipe (the inner
  // writer is then destroyed, which finishes its empty output).
  ResamplingWriter(std::unique_ptr<NativeWriter> inner, int in_sr, int out_sr, int channels,
                   unsigned recipe);
  ~ResamplingWriter() override;
  ResamplingWriter(const ResamplingWriter&) = delete;
  ResamplingWriter& operator=(const ResamplingWriter&) = delete;

  void write(const float* in, int64_t frames) override;
  // Flushes what soxr holds, then finishes the inner writer.
  void finish() override;
  Bytes take_bytes() override { return inner_->take_bytes(); }

 private:
  std::unique_ptr<NativeWriter> inner_;
  int ch_ = 0;
  double ratio_ = 1.0;
  soxr_t soxr_ = nullptr;
  std::vector<float> buf_;  // output scratch, reused by every call
  bool finished_ = false;
};

}  // namespace tavrin::audio
