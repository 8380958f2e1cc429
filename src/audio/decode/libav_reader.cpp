// The FFmpeg pull reader: frames on demand, seeks to a frame of the decode from the start.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/decode/dr_decoder.h"
#include "audio/decode/libav_decoder.h"
#include "audio/decode/libav_input.h"
#include "audio/decode/libav_window.h"
#include "audio/decode/stream_decoder.h"

namespace tavrin::audio {

namespace {

using namespace libav;

class LibavReader final : public NativeReader {
 public:
  LibavReader(const std::string& path, int stream) {
    try {
      open_path(in_, path);
      // Handed to the FLAC reader (see make_libav_reader): nothing more to set up here.
      if (native_flac(in_, stream)) return;
      dec_ = std::make_unique<StreamDecoder>(in_.fmt, stream, -1, false, &in_);
      dec_->origin();  // the first frames: where frames count from, whether timing holds
    } catch (const std::exception& e) {
      dec_.reset();
      // Channels past what the converter takes are refused with their count, as the loaders
      // refuse them, and an input that no decoder reads as the load refuses it; any other
      // failure to open leaves the reader without channels.
      const int i = in_.fmt.p ? resolve_audio_stream(in_.fmt.p, stream, nullptr) : -1;
      const int n = i >= 0 ? in_.fmt.p->streams[i]->codecpar->ch_layout.nb_channels : 0;
      if (!too_many_channels(n).empty() || in_.refused) refusal = e.what();
      return;
    }
    const AVStream* st = dec_->stream();
    channels = dec_->conv.channels;
    samplerate = dec_->conv.rate;
    // A pipe's header cannot be checked against its size (writers to a pipe leave their
    // length fields as placeholders): its length is unknown.
    if (in_.seekable() && st->duration != AV_NOPTS_VALUE && samplerate > 0 &&
        dec_->states_length())
      total = std::max<int64_t>(0, clamp_i64(stated_frames(in_.fmt.p, st, samplerate) -
                                             stated_delay(in_.fmt.p, st, samplerate)));
    exact_ = dec_->exact_timestamps();
    if (dec_->chain()) total = -1;  // as info: a chain's length is not stated
    if (counts_length(in_, *dec_)) {
      if (const int64_t n = decoded_frames(in_, *dec_); n >= 0) total = n;
      lost = !restart(0);
    }
    // An Ogg stream ends at its last granule, which its length states: a frame past it is
    // refused without moving. (Elsewhere a stated length may fall short of the decode: AAC
    // in MP4 decodes its padding past the stated end with FFmpeg before 7.)
    ends_at_total_ = total >= 0 && demuxed_as(in_.fmt.p, "ogg");
    // A stream with nothing readable is refused here rather than read as an empty one: the
    // first audio is decoded now, and converted (which tells a FLAC stream's rate), to be
    // served by the first read.
    while (channels >= 1 && (!dec_->decoded || spill_.empty()) && fill()) {
    }
    // A FLAC stream's rate is its first frame's, which the stream information may not be.
    if (dec_->conv.one_rate && dec_->decoded) samplerate = dec_->conv.rate;
    if (channels < 1 || dec_->nothing_readable()) {
      channels = 0;
      undecodable = true;
    }
  }

  bool flac_behind_junk(int stream) const { return native_flac(in_, stream); }

  int64_t read(float* dst, int64_t n) override {
    if (channels < 1 || !dst || n <= 0 || lost) return 0;
    int64_t out = serve(dst, n, 0);
    while (out < n && fill()) out = serve(dst, n, out);
    return out;
  }

  // Streams without exact timestamps go back to the start and count their way to the frame.
  // The decoder is run up to the frame before the seek reports success, so a frame past the
  // end is found out here. A seek that fails goes back to where reading stood (a frame that
  // was decoded already is decoded again); when that fails too the position is lost.
  bool seek(int64_t frame) override {
    // An input that cannot seek (a pipe) is left as it is.
    if (channels < 1 || samplerate < 1 || frame < 0 || !in_.seekable()) return false;
    if (ends_at_total_ && frame > total) return false;
    // Where reading stands: a target not yet reached (nothing read since a seek, or only
    // frames that a decode from the start dates before the origin), or past what is served.
    const int64_t here = lost ? -1 : skip_to_ >= 0 ? skip_to_ : cur_pos_ - unserved();
    if (reposition(frame)) {
      lost = false;
      return true;
    }
    lost = !(here >= 0 && reposition(here));
    return false;
  }

 private:
  // Seeks to `frame` and decodes up to it; false when the demuxer cannot seek there or the
  // stream ends before the frame (ending right at it is fine: that frame is the end).
  bool reposition(int64_t frame) {
    if (!restart(frame)) return false;
    while (skip_to_ >= 0) {
      if (fill()) continue;
      // The end came first: fine when it is the frame itself (a stream without frames
      // ends at frame 0).
      if (cur_pos_ < 0 && frame == 0) cur_pos_ = 0;
      if (cur_pos_ < frame) return false;
      skip_to_ = -1;
    }
    return true;
  }

  bool restart(int64_t frame) {
    const double org = dec_->origin();
    // (Where a raw FLAC stream's frame numbers do not run on: counted from the start.)
    if (exact_ && frame > 0 && !dec_->numbers_follow()) exact_ = false;
    const bool mapped = !exact_ && frame > 0 && dec_->seek_mapped(frame);
    const double t = double(frame) / samplerate + org;
    from_top_ = !mapped && !(exact_ && dec_->converges() && !dec_->jumps_before(t));
    if (!mapped && !dec_->seek(from_top_ ? org : t)) return false;
    spill_.clear();
    spill_pos_ = 0;
    skip_to_ = frame;
    cur_pos_ = -1;  // known from the next frame
    placed_ = false;
    return true;
  }

  // Whether the next frame is placed by its own timestamp: the first since a restart, and one
  // after frames dated before the origin (the first frames of a decode whose timing is
  // refuted may be dated apart), except in an Ogg chain, whose clock starts again at each
  // link: there, as in a load, frames count on from the first.
  bool unplaced() const { return !placed_ || (cur_pos_ < 0 && !dec_->chain()); }

  int64_t unserved() const { return int64_t(spill_.size()) / channels - spill_pos_; }

  int64_t serve(float* dst, int64_t n, int64_t out) {
    const int64_t take = std::min(n - out, unserved());
    if (take > 0) {
      std::memcpy(dst + out * channels, spill_.data() + spill_pos_ * channels,
                  size_t(take) * channels * sizeof(float));
      spill_pos_ += take;
      out += take;
    }
    if (spill_pos_ * channels >= int64_t(spill_.size())) {
      spill_.clear();
      spill_pos_ = 0;
    }
    return out;
  }

  // Decodes one more frame into the spill; false at the end of the stream.
  bool fill() {
    const AVFrame* f = dec_->next();
    int64_t got = 0;
    if (!f) {
      // After the last frame, what the resampler still holds follows it.
      const float* p = dec_->conv.drain(&got);
      if (got <= 0 || unplaced()) return false;
      keep(p, got);
      return true;
    }
    if (exact_ && !dec_->exact_timestamps()) {
      // Timestamps found out not to place samples (see exact_timestamps): counted on from
      // here, or, when a seek is still being settled by them, from the start.
      // (From the top, what was placed by them is what a decode from the start places.)
      exact_ = false;
      if (skip_to_ > 0 && !from_top_) return restart(skip_to_);
    }
    bool dated = false;
    if (unplaced() && dec_->placing()) {
      // The first frame after a seek through the packet map; when it cannot be placed, the
      // frame is counted to from the start instead.
      cur_pos_ = dec_->mapped_start(f);
      if (cur_pos_ < 0) return dec_->seek(dec_->origin());
    } else if (f->pts != AV_NOPTS_VALUE && !dec_->undated_start() &&
               ((exact_ && !dec_->counts_on()) || unplaced())) {
      // A counted stream places only its first frame (from the start) by timestamp, as a
      // window decode does (one whose first frame came undated puts it at the origin).
      const double at = samplerate * (double(f->pts) * dec_->time_base() - dec_->origin());
      cur_pos_ = clamp_i64(exact_ ? std::ceil(at - 1e-6) : std::round(at));
      dated = true;
    } else if (unplaced() && (!exact_ || skip_to_ == 0)) {
      cur_pos_ = 0;  // an undated first frame lies at the origin
    } else if (unplaced()) {
      // A seek came down somewhere without a timestamp: count from the start from now on.
      exact_ = false;
      return restart(skip_to_);
    }
    placed_ = true;
    const float* p = dec_->conv.convert(f, &got);
    if (dated) cur_pos_ -= dec_->conv.lead;  // the held samples end where the frame starts
    keep(p, got);
    return true;
  }

  // Spills `got` converted frames that start at cur_pos_; those before a pending seek target
  // are dropped.
  void keep(const float* p, int64_t got) {
    const int64_t drop = skip_to_ >= 0 ? std::clamp<int64_t>(skip_to_ - cur_pos_, 0, got) : 0;
    if (got > drop) spill_.insert(spill_.end(), p + drop * channels, p + got * channels);
    cur_pos_ += got;
    if (skip_to_ >= 0 && cur_pos_ >= skip_to_) skip_to_ = -1;
  }

  Input in_;
  std::unique_ptr<StreamDecoder> dec_;  // declared after in_: destroyed before the demuxer
  std::vector<float> spill_;
  int64_t spill_pos_ = 0;
  // Reading starts as a seek to frame 0 that needs no demuxer seek: frames that a decode from
  // the start dates before the origin (a cut stream's pre-roll) are dropped as a window drops
  // them.
  int64_t cur_pos_ = -1;
  bool placed_ = false;  // a frame has been placed since the last restart (see unplaced)
  int64_t skip_to_ = 0;
  bool exact_ = true;
  bool from_top_ = true;  // the last restart decodes from the start
  bool ends_at_total_ = false;  // a frame past `total` holds nothing (see the constructor)

 public:
  bool undecodable = false;  // opened, but nothing decodes
  std::string refusal;       // opened, but refused with this message
};

}  // namespace

std::unique_ptr<NativeReader> make_libav_reader(const std::string& path, int stream,
                                                bool* undecodable, std::string* refusal) {
  auto r = std::make_unique<LibavReader>(path, stream);
  if (r->flac_behind_junk(stream)) {
    auto n = make_dr_reader(Format::Flac, path);
    if (undecodable) *undecodable = !n;
    return n;
  }
  if (undecodable) *undecodable = r->undecodable;
  if (refusal) *refusal = r->refusal;
  if (r->channels < 1) return nullptr;
  return r;
}

}  // namespace tavrin::audio