#include "audio/stream.h"

#include <stdexcept>
#include <string>

#include "audio/decode/dr_decoder.h"
#include "audio/decode/libav_decoder.h"
#include "audio/error.h"
#include "audio/pipe_source.h"
#include "audio/probe.h"
#include "audio/resample_util.h"
#include "audio/simd.h"

namespace tavrin::audio {

namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("stream", msg); }

bool usable(const std::unique_ptr<NativeReader>& r) {
  return r && r->channels >= 1 && r->samplerate >= 1;
}

// FFmpeg's reader; an input it opens but refuses (too many channels) raises the loaders'
// message.
std::unique_ptr<NativeReader> libav_reader(const std::string& path, int stream) {
  std::string refusal;
  std::unique_ptr<NativeReader> r = make_libav_reader(path, stream, nullptr, &refusal);
  if (!refusal.empty()) throw std::runtime_error(refusal);
  return r;
}

std::unique_ptr<NativeReader> open_reader(const std::string& path, int stream) {
  // A pipe is opened once, by the one reader that streams it from its start: sniffing it
  // first would read away its head, and a FIFO's writer may not outlive a second open.
  if (is_pipe_path(path)) return libav_reader(path, stream);
  const Format fmt = sniff(path);
  if (stream != 0 || !dr_capable(fmt)) return libav_reader(path, stream);
  std::unique_ptr<NativeReader> r = make_dr_reader(fmt, path);
  // Bytes that merely look like MP3 (ADTS AAC, AC-3 behind a frame sync) are FFmpeg's, as
  // is a WAV of an encoding the WAV reader does not take (FLAC).
  if (!usable(r) && (fmt == Format::Mp3 || (fmt == Format::Wav && wav_foreign(path))))
    r = libav_reader(path, 0);
  return r;
}

}  // namespace

AudioStream::AudioStream(std::unique_ptr<NativeReader> src, int out_sr, bool mono,
                         unsigned recipe)
    : src_(std::move(src)) {
  if (!usable(src_)) fail("invalid native reader");
  init(out_sr, mono, recipe);
}

AudioStream::AudioStream(const std::string& path, int out_sr, bool mono, unsigned recipe,
                         int stream)
    : src_(open_reader(path, stream)) {
  if (!usable(src_)) fail("cannot open " + path);
  init(out_sr, mono, recipe);
}

void AudioStream::init(int out_sr, bool mono, unsigned recipe) {
  mono_ = mono && src_->channels != 1;
  out_ch_ = mono_ ? 1 : src_->channels;
  out_sr_ = out_sr < 1 ? src_->samplerate : out_sr;
  if (out_sr_ != src_->samplerate)
    soxr_ = create_soxr_f32(src_->samplerate, out_sr_, unsigned(out_ch_), recipe);
}

AudioStream::~AudioStream() {
  if (soxr_) soxr_delete(soxr_);
}

int64_t AudioStream::read_native_mono(float* dst, int64_t frames) {
  if (!mono_) return src_->read(dst, frames);
  const int ch = src_->channels;
  nat_.resize(size_t(frames) * size_t(ch));
  const int64_t got = src_->read(nat_.data(), frames);
  if (got <= 0) return 0;
  if (ch == 2) {
    downmix2(nat_.data(), dst, got);
    return got;
  }
  const float inv = 1.0f / float(ch);
  for (int64_t i = 0; i < got; ++i) {
    const float* f = nat_.data() + size_t(i) * size_t(ch);
    float acc = 0.0f;
    for (int c = 0; c < ch; ++c) acc += f[c];
    dst[i] = inv * acc;
  }
  return got;
}

int64_t AudioStream::read(float* out, int64_t frames) {
  if (frames < 1) return 0;
  // An empty read would pass for the end of the input.
  if (lost_) fail("position lost after a failed seek");
  if (!soxr_) return read_native_mono(out, frames);
  return read_resampled(out, frames);
}

int64_t AudioStream::read_resampled(float* out, int64_t frames) {
  const DenormalScope flush;
  int64_t produced = 0;
  size_t written = 0;
  do {
    const float* input = nullptr;
    size_t len = 0;
    if (in_pos_ < in_have_) {
      input = in_buf_.data() + size_t(in_pos_) * size_t(out_ch_);
      len = size_t(in_have_ - in_pos_);
    } else if (!drained_) {
      in_buf_.resize(size_t(out_ch_) * size_t(kChunk));
      in_have_ = read_native_mono(in_buf_.data(), kChunk);
      in_pos_ = 0;
      if (in_have_ <= 0) {
        in_have_ = 0;
        drained_ = true;
      } else {
        input = in_buf_.data();
        len = size_t(in_have_);
      }
    }
    size_t consumed = 0;
    written = 0;
    // A null input of length 0 is soxr's end-of-input signal: it flushes what it holds.
    const soxr_error_t err =
        soxr_process(soxr_, input, len, input ? &consumed : nullptr,
                     out + produced * out_ch_, size_t(frames - produced), &written);
    if (err) throw std::runtime_error(std::string("tavrin/soxr: ") + err);
    // Input offered and nothing taken or given would repeat for ever.
    if (input && consumed == 0 && written == 0)
      throw std::runtime_error("tavrin/soxr: resampler made no progress");
    in_pos_ += int64_t(consumed);
    produced += int64_t(written);
  } while ((written > 0 || !drained_) && produced < frames);
  return produced;
}

bool AudioStream::seek(int64_t out_frame) {
  if (out_frame < 0) return false;
  const int sr = src_->samplerate;
  const int64_t frame =
      out_sr_ == sr ? out_frame
                    : int64_t(double(out_frame) * double(sr) / double(out_sr_) + 0.5);
  if (!src_->seek(frame)) {
    // A source that stayed where it was feeds the buffered input and the resampler on.
    lost_ = lost_ || src_->lost;
    return false;
  }
  lost_ = false;
  drained_ = false;
  in_pos_ = in_have_ = 0;
  if (soxr_) soxr_clear(soxr_);
  return true;
}

int64_t AudioStream::out_length() const {
  const int64_t total = src_->total;
  if (total < 0) return -1;
  if (out_sr_ == src_->samplerate) return total;
  return int64_t(double(total) * double(out_sr_) / double(src_->samplerate));
}

}  // namespace tavrin::audio
