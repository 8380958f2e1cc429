#include "audio/decode/stream_decoder.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "audio/decode/mp3_mem.h"
#include "audio/decode/ogg_pages.h"

namespace tavrin::audio::libav {

namespace {

// Seeks land this much before the wanted time (plus the codec's own pre-roll) so that codecs
// with state across frames (the MP3 bit reservoir, AAC and Opus overlap) are warmed up by the
// time the window starts; the decoded pre-roll is trimmed away by timestamp.
constexpr double kSeekPrerollSeconds = 0.2;
// Packets read ahead at the start to find the first one the container dates itself (an Ogg
// page holds at most 255).
constexpr size_t kMaxAhead = 512;
// Errors in a row a draining decoder may report (one per damaged packet still in its
// threads) before it is taken to have nothing more.
constexpr int kMaxDrainErrors = 256;
// A span of missing audio is filled with silence up to this long; a timestamp that jumps
// further, or a packet that claims more, is more likely wrong than a loss.
constexpr double kMaxLostSeconds = 60.0;

// Opus predicts each frame's band energies from the frame before, so a decoder started
// mid-stream differs from one run from the start by an error that only halves per 20 ms
// frame. The 80 ms that Matroska and Ogg state make it inaudible, not gone: a loud stream
// stays 2e-3 off after 280 ms of pre-roll; 500 ms bring it below 1e-6.
constexpr double kOpusConvergeSeconds = 0.3;

// Seconds a decoder must run before its output equals that of a decode from the start: the
// container's statement, or what the codec needs when that is more (containers such as CAF
// state nothing for Opus).
double codec_preroll(const AVCodecParameters* par) {
  double stated = 0.0;
  if (par->seek_preroll > 0 && par->sample_rate > 0)
    stated = double(par->seek_preroll) / par->sample_rate;
  return par->codec_id == AV_CODEC_ID_OPUS ? std::max(stated, kOpusConvergeSeconds) : stated;
}

// Samples a packet decodes to, read from its bytes without decoding it; 0 or less when that
// cannot be told. `vorbis` parses Vorbis packets (made from the stream's headers).
int64_t packet_samples(AVCodecParameters* par, const AVPacket* p, AVVorbisParseContext* vorbis) {
  const uint8_t* d = p->data;
  const int n = p->size;
  if (!d || n < 1) return 0;
  switch (par->codec_id) {
    case AV_CODEC_ID_OPUS: {
      // The table of contents byte: frame length by configuration (SILK 10-60 ms, hybrid
      // 10-20 ms, CELT 2.5-20 ms, at 48 kHz) times the frame count.
      const int config = d[0] >> 3;
      int64_t len;
      if (config < 12)
        len = (config & 3) == 3 ? 2880 : int64_t(480) << (config & 3);
      else if (config < 16)
        len = (config & 1) ? 960 : 480;
      else
        len = int64_t(120) << (config & 3);
      const int code = d[0] & 3;
      const int64_t count = code == 0 ? 1 : code < 3 ? 2 : (n >= 2 ? d[1] & 0x3f : 0);
      return len * count;
    }
    case AV_CODEC_ID_VORBIS:
      return vorbis ? av_vorbis_parse_frame(vorbis, d, n) : 0;
    case AV_CODEC_ID_FLAC: {
      // The frame header: block size code, then after the coded frame or sample number an
      // explicit size for codes 6 and 7.
      if (n < 5 || d[0] != 0xff || (d[1] & 0xfe) != 0xf8) return 0;
      const int code = d[2] >> 4;
      if (code == 1) return 192;
      if (code >= 2 && code <= 5) return int64_t(576) << (code - 2);
      if (code >= 8) return int64_t(256) << (code - 8);
      if (code != 6 && code != 7) return 0;
      // The coded number takes as many bytes as its first byte has leading ones (one when
      // it has none).
      int ones = 0;
      while (ones < 8 && (d[4] & (0x80 >> ones))) ++ones;
      if (ones == 1 || ones > 7) return 0;
      const int len = ones == 0 ? 1 : ones;
      const int at = 4 + len;
      if (code == 6) return at < n ? int64_t(d[at]) + 1 : 0;
      return at + 1 < n ? (int64_t(d[at]) << 8 | d[at + 1]) + 1 : 0;
    }
    case AV_CODEC_ID_AAC:
      return av_get_audio_frame_duration2(par, n);  // the frame size
    default:
      // Others (WMA, whose packets hold a varying number of frames) are not counted.
      return 0;
  }
}

// The largest block a FLAC stream's STREAMINFO states (bare, or behind the FLAC marker and a
// block header); 0 when it states none.
int64_t largest_flac_block(const AVCodecParameters* par) {
  const uint8_t* x = par->extradata;
  const int head = par->extradata_size >= 42 && std::memcmp(x, "fLaC", 4) == 0 ? 8 : 0;
  return par->extradata_size >= head + 34 ? AV_RB16(x + head + 2) : 0;
}

// The most samples an Opus packet holds: 120 ms at 48 kHz.
constexpr int64_t kOpusLongestPacket = 5760;

// Whether an MP4 sample table steps further than a packet holds between two packets. The
// table lists every packet, so nothing is missing between them: such a step (one sample's
// duration edited large) only moves the later packets' times, and places no samples.
// Judged where every packet holds one known count (AAC's frame), from the index the demuxer
// read with the header: nothing more is read. (The step most packets take counts as a
// packet's length too, should the frame size be the core's of a stream that doubles it.)
bool sample_table_jumps(const AVFormatContext* c, AVStream* st) {
  AVCodecParameters* par = st->codecpar;
  if (!c->iformat || std::strncmp(c->iformat->name, "mov,", 4) != 0 || par->sample_rate <= 0 ||
      st->time_base.num <= 0 || st->time_base.den <= 0)
    return false;
  const int n = avformat_index_get_entries_count(st);
  if (n < 3) return false;
  // (Where the decoder could not read the stream's configuration at the open, no frame size
  // is known: an AAC frame holds at most 1024 samples of the core.)
  int frame = av_get_audio_frame_duration2(par, avformat_index_get_entry(st, 0)->size);
  if (frame <= 0 && par->codec_id == AV_CODEC_ID_AAC) frame = 1024;
  if (frame <= 0) return false;
  // The step most packets take (a majority vote over the steps).
  int64_t common = 0, votes = 0;
  auto step = [&](int i) {
    return avformat_index_get_entry(st, i)->timestamp -
           avformat_index_get_entry(st, i - 1)->timestamp;
  };
  for (int i = 1; i < n; ++i) {
    if (votes == 0) common = step(i);
    votes += step(i) == common ? 1 : -1;
  }
  const double tb = av_q2d(st->time_base);
  // (A tick's rounding either way where ticks are not whole samples.)
  const double longest = std::max((frame + 0.5) / par->sample_rate, double(common) * tb) + tb;
  for (int i = 1; i < n; ++i)
    if (double(step(i)) * tb > longest) return true;
  return false;
}

}  // namespace

bool flac_ticks(const AVFormatContext* c, const AVStream* st) {
  return demuxed_as(c, "flac") && st->time_base.num == 1;
}

double stated_frames(const AVFormatContext* c, const AVStream* st, int rate) {
  if (flac_ticks(c, st)) return double(st->duration);
  return double(st->time_base.num) / st->time_base.den * rate * double(st->duration);
}

double stated_delay(const AVFormatContext* c, const AVStream* st, int rate) {
  const AVCodecParameters* par = st->codecpar;
  const char* name = c->iformat ? c->iformat->name : nullptr;
  if (!name || par->initial_padding <= 0 || par->sample_rate <= 0) return 0.0;
  if (std::strcmp(name, "ogg") != 0 && std::strncmp(name, "matroska", 8) != 0) return 0.0;
  return double(par->initial_padding) * rate / par->sample_rate;
}

StreamDecoder::StreamDecoder(Fmt& fmt, int stream, int threads, bool probed, Input* in)
    : input(in), fmt_(fmt), threads_(threads), stream_(stream) {
  pkt.p = av_packet_alloc();
  frm.p = av_frame_alloc();
  if (!pkt.p || !frm.p) throw std::bad_alloc();
  idx = top_idx_ = find_stream(fmt, stream, &streams, !probed);
  top_codec_ = fmt.p->streams[idx]->codecpar->codec_id;
  if (const char* step = open_codec(cc)) fail(step);
  chain_ = ogg_chain(fmt.p, in ? in->path : std::string());
  ogg_vorbis_ = fmt.p->streams[idx]->codecpar->codec_id == AV_CODEC_ID_VORBIS &&
                demuxed_as(fmt.p, "ogg");
  if (AVCodecParameters* par = fmt.p->streams[idx]->codecpar;
      demuxed_as(fmt.p, "aiff") && par->block_align > 0)
    aiff_blocks_ = av_get_audio_frame_duration2(par, par->block_align) > 1;
  if (const AVStream* st = fmt.p->streams[idx];
      (demuxed_as(fmt.p, "wav") || demuxed_as(fmt.p, "w64")) &&
      (st->codecpar->codec_id == AV_CODEC_ID_ADPCM_IMA_WAV ||
       st->codecpar->codec_id == AV_CODEC_ID_ADPCM_MS ||
       st->codecpar->codec_id == AV_CODEC_ID_GSM_MS) &&
      st->codecpar->block_align > 0 && st->time_base.num == 1 &&
      st->time_base.den == st->codecpar->sample_rate) {
    const int n = av_get_audio_frame_duration2(st->codecpar, st->codecpar->block_align);
    if (n > 1) {
      blocks_.align = st->codecpar->block_align;
      blocks_.frames = n;
      blocks_.rest.p = av_packet_alloc();
      if (!blocks_.rest.p) throw std::bad_alloc();
    }
  }
  // Decoders that report no format before their first frame are set up by that frame;
  // a reader must declare its format up front and so locks it.
  const AVCodecID id = fmt.p->streams[idx]->codecpar->codec_id;
  if (id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_MP2 ||
      id == AV_CODEC_ID_MP1)
    conv.one_rate = avcodec_get_name(id);
  conv.links = demuxed_as(fmt.p, "ogg");
  // The most samples a packet holds.
  int64_t most = id == AV_CODEC_ID_OPUS ? kOpusLongestPacket
                 : id == AV_CODEC_ID_FLAC ? largest_flac_block(fmt.p->streams[idx]->codecpar)
                                          : 0;
  if (ogg_vorbis_) {
    // The block sizes, from the identification header among the stream's headers.
    const AVCodecParameters* par = fmt.p->streams[idx]->codecpar;
    const uint8_t* x = par->extradata;
    const int n = par->extradata_size;
    for (int i = 0; x && i + 29 <= n; ++i)
      if (std::memcmp(x + i, "\x01vorbis", 7) == 0) {
        misdate_ = ((int64_t(1) << (x[i + 28] >> 4)) - (int64_t(1) << (x[i + 28] & 15))) / 4;
        most = (int64_t(1) << (x[i + 28] >> 4)) / 2;
        break;
      }
  }
  // Granules that step further than the packets between can hold place no samples.
  if (!chain_ && ogg_granules_jump(fmt.p, idx, most, in ? in->path : std::string()))
    timing_.refute();
  if (sample_table_jumps(fmt.p, fmt.p->streams[idx])) timing_.refute();
  if (!chain_ && demuxed_as(fmt.p, "ogg")) granule_walk_.emplace(idx, most);
  if (cc.p->ch_layout.nb_channels > 0 && cc.p->sample_rate > 0)
    conv.setup(cc.p->ch_layout, cc.p->sample_fmt, cc.p->sample_rate);
  date_start();
  count_start();
}

bool StreamDecoder::seek(double t) {
  return land_back(t, kSeekPrerollSeconds + codec_preroll(stream()->codecpar)) || rewind();
}

bool StreamDecoder::jumps_before(double t) {
  if (!granule_walk_ || chain_ || !exact_timestamps() || idx != top_idx_) return false;
  const AVCodecParameters* par = stream()->codecpar;
  // (Past the pre-roll, and the codec delay that granules count.)
  const int64_t at = clamp_i64((t + 2.0) / time_base()) + std::max(par->initial_padding, 0);
  return granule_walk_->maybe_jumps(fmt_.p, input ? input->path : std::string(), at);
}

bool StreamDecoder::numbers_follow() {
  if (!demuxed_as(fmt_.p, "flac") || !flac_ticks(fmt_.p, stream())) return true;
  return input && numbers_.follow(*input);
}

bool StreamDecoder::exact_timestamps() const {
  const AVRational t = stream()->time_base;
  const int64_t sr = conv.rate;
  // FLAC dated at a STREAMINFO rate that the frames contradict: counted.
  if (flac_ticks(fmt_.p, stream()) && (t.den != sr || t.den != stream()->codecpar->sample_rate))
    return false;
  return !aiff_blocks_ && !chain_ && !refuted() && !rate_changes_ && !undated_start_ &&
         t.num > 0 && t.den > 0 &&
         sr > 0 && int64_t(t.den) % (int64_t(t.num) * sr) == 0;
}

double StreamDecoder::origin() {
  if (have_origin_) return origin_;
  AVFrame* f = next();
  if (!f) return origin_;
  keep_front(f);
  timed_held_ = 1;
  // Frames past the first, decoded ahead and kept, tell whether the container's timing
  // holds before any frame is placed by it.
  // (Decoded frames are counted: silence standing for a loss is no evidence.)
  constexpr size_t kTimingFrames = 4;
  bool ended = false;
  for (size_t seen = 1; seen < kTimingFrames && !refuted() && !counts_on();) {
    AVFrame* g = timed(decode());
    if (!g) {
      ended = true;
      break;
    }
    if (!is_fill(g)) ++seen;
    hold(g);
    ++timed_held_;
  }
  // Gaps that the refuted timing showed among those frames were no losses; refuted by the
  // first frames, it places nothing from the start on, however often the decode starts over.
  if (refuted()) {
    timing_.refute();
    const size_t before = held_.size();
    held_.erase(std::remove_if(held_.begin(), held_.end(),
                               [](const HeldFrame& h) { return is_fill(h.get()); }),
                held_.end());
    timed_held_ -= before - held_.size();
    top_no_fills_ = ended ? SIZE_MAX : held_.size();
  }
  // The start time is part of the refuted timing: frames count from the first one.
  if (const AVFrame* first = held_.empty() ? nullptr : held_.front().get();
      first && refuted() && first->pts != AV_NOPTS_VALUE) {
    origin_ = double(first->pts) * time_base();
    note_first(first);
  }
  return origin_;
}

AVFrame* StreamDecoder::next() {
  for (;;) {
    AVFrame* f = next_frame();
    if (!f || !top_run_) return f;
    if (!is_fill(f)) {
      top_run_ = ++top_decoded_ < top_no_fills_;
      return f;
    }
    av_frame_unref(f);
  }
}

AVFrame* StreamDecoder::next_frame() {
  for (;;) {
    if (!settling_ && !held_.empty()) {
      av_frame_unref(frm.p);
      av_frame_move_ref(frm.p, held_.front().get());
      held_.pop_front();
      if (timed_held_ > 0)
        --timed_held_;
      else
        timed(frm.p);
      return first_out(frm.p);
    }
    AVFrame* f = decode();
    // A demuxer that took a seek to the start but gives nothing from there (Musepack SV8
    // without a seek table) is started over, where a decode from the start found audio.
    if (!f && top_landing_ && decoded && rewind()) continue;
    top_landing_ = false;
    if (!settling_) return first_out(timed(f));
    if (misdated_) {
      // (See expect.)
      if (!land_back(target_, pre_ * 2) && !rewind()) {
        held_.clear();
        settling_ = false;
        done = true;
      }
      continue;
    }
    if (f) {
      hold(f);
      if (held_.back()->pts == AV_NOPTS_VALUE || !date_held()) continue;
      // Dated: unless the seek came down after its target, less the codec's own pre-roll
      // (a demuxer that cannot land in a damaged span comes down after it, where a decoder
      // without that history would not give the samples of one that decoded into it), the
      // held frames go out; from the top, whatever they are dated.
      const AVFrame* first = held_.front().get();
      const double need = codec_preroll(stream()->codecpar);
      const bool early = double(first->pts) * time_base() <= target_ - need + 0.5 / rate_of(first);
      if (from_top_ || (early && warm_by(target_) && expect_.empty())) {
        settling_ = from_top_ = false;
        continue;
      }
      // (Packets of an ADTS stream to be checked: see expect.)
      if (early && !expect_.empty()) continue;
      // A decoder still filling its bit reservoir decodes on towards the target.
      const AVFrame* last = held_.back().get();
      const double end = double(last->pts) * time_base() + double(last->nb_samples) / rate_of(last);
      if (early && end <= target_) continue;
    } else if (from_top_) {
      settling_ = from_top_ = false;  // nothing dated: the frames go out as decoded
      continue;
    } else if (reservoir() && !held_.empty() && held_.back()->pts != AV_NOPTS_VALUE &&
               double(held_.front()->pts) * time_base() <= target_) {
      // An MP3 stream that ended before the target, from before it: nothing lies there to
      // decode as from the start.
      settling_ = false;
      continue;
    }
    // Nothing at or before the target could be dated from where the demuxer came down
    // (the input ended first, or the first dated frame lies past the target): land earlier.
    if (!land_back(target_, pre_ * 2) && !rewind()) {
      held_.clear();
      settling_ = false;
      done = true;
    }
  }
}

bool StreamDecoder::seek_mapped(int64_t frame) {
  // (A chain's packets cannot be sought by time: the demuxer's search would mix the
  // links' clocks, nor can the packets of a container whose timing is refuted. Packets at
  // another rate would be counted at the wrong one. FFmpeg's ADTS parser may cut the packets
  // after a seek otherwise than the read from the start that made the map, past damage: such
  // a stream is counted from the start.)
  if (!converges() || chain_ || refuted() || rate_changes_ || !numbers_follow() ||
      demuxed_as(fmt_.p, "aac"))
    return false;
  const bool built = map_state_ != 0;
  if (build_map()) {
    const double pre = kSeekPrerollSeconds + codec_preroll(stream()->codecpar);
    const int64_t want = frame - clamp_i64(std::ceil(pre * conv.rate));
    // The last packet that starts at or before `want`; those of the start region (up to
    // the one after the first decoded frame's) are left to a decode from the start.
    auto it = std::upper_bound(marks_.begin(), marks_.end(), want + map_shift_,
                               [](int64_t v, const Mark& m) { return v < m.at; });
    const bool far = it - marks_.begin() > first_mark_ + 2;
    if (far) continuous_ = false;
    if (far && av_seek_frame(fmt_.p, idx, std::prev(it)->ts, AVSEEK_FLAG_BACKWARD) >= 0) {
      avcodec_flush_buffers(cc.p);
      drop_pending();
      settling_ = unstamping_ = have_landing_ = false;
      placing_ = true;
      // The landing may come a packet late (a Vorbis decoder's first packet gives nothing):
      // the codec's own pre-roll must remain.
      placing_limit_ = frame - clamp_i64(std::ceil(codec_preroll(stream()->codecpar) * conv.rate));
      return true;
    }
  }
  if (!built && map_state_ != 0) seek(origin());
  return false;
}

int64_t StreamDecoder::mapped_start(const AVFrame* f) {
  if (!placing_) return -1;
  placing_ = false;
  const ptrdiff_t i = find_mark(f->pkt_pos, f->pkt_dts);
  if (i < 0) return -1;
  const auto it = marks_.begin() + i;
  // Placed by its end: a flushed decoder may drop the start of its first packet's samples
  // (Opus drops its codec delay again).
  const int64_t end = std::next(it) != marks_.end() ? std::next(it)->at : map_end_;
  const int64_t at = end - map_shift_ - f->nb_samples;
  return at <= placing_limit_ ? at : -1;
}

const char* StreamDecoder::open_codec(Codec& c) const {
  const AVStream* st = stream();
  const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!dec) return "no decoder";
  c.p = avcodec_alloc_context3(dec);
  if (!c.p) return "alloc codec ctx";
  if (avcodec_parameters_to_context(c.p, st->codecpar) < 0) return "params to ctx";
  // Lets the decoder move frame timestamps past the samples it skips (encoder delay),
  // which the window trimming relies on.
  c.p->pkt_timebase = st->time_base;
  // A raw FLAC stream may hold a second stream's header inside a packet (files joined):
  // the decoder then takes that packet in parts, which its frame threads cannot do (they
  // would drop the frames that follow the header), so it runs on one thread.
  const bool parts = st->codecpar->codec_id == AV_CODEC_ID_FLAC && demuxed_as(fmt_.p, "flac");
  if (threads_ >= 0 && !parts) {
    c.p->thread_count = threads_;
    c.p->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  } else {
    c.p->thread_count = 1;
  }
  // A FLAC frame or WavPack block whose CRC fails is refused, as the FLAC reader refuses it,
  // so that it becomes silence of its length on every path (FFmpeg would otherwise hand out
  // the damaged samples).
  if (st->codecpar->codec_id == AV_CODEC_ID_FLAC || st->codecpar->codec_id == AV_CODEC_ID_WAVPACK)
    c.p->err_recognition |= AV_EF_CRCCHECK;
  if (avcodec_open2(c.p, dec, nullptr) < 0) return "open codec";
  return nullptr;
}

void StreamDecoder::date_start() {
  top_run_ = have_origin_ && top_no_fills_ > 0;
  top_decoded_ = 0;
  // Where every packet states its own first sample (a WavPack block, a FLAC frame), one
  // refused at the top stood there, as it does anywhere later; elsewhere a packet refused
  // before any audio may be none (a tag frame that a container hands out as a packet).
  const AVCodecID id = stream()->codecpar->codec_id;
  if (id == AV_CODEC_ID_WAVPACK || id == AV_CODEC_ID_FLAC) losses_.from_top();
  count_start_ = false;
  ahead_.clear();
  ahead_end_ = 0;
  one_page_ = OnePage{};
  int64_t first_pos = -1;
  int64_t dated = -1;  // an Ogg Vorbis stream: see ogg_dated_from
  for (;;) {
    if (ahead_.size() >= kMaxAhead) return;
    ahead_.emplace_back(av_packet_alloc());
    AVPacket* q = ahead_.back().p;
    if (!q) throw std::bad_alloc();
    if (const int r = demux(q); r < 0) {
      ahead_.pop_back();
      ahead_end_ = r;
      // (Not where a link of another codec follows: its frames are not this stream's.)
      if (first_pos >= 0 && (r == AVERROR_EOF || !input || ogg_refused_link(*input) < 0))
        one_page();
      return;
    }
    if (q->stream_index != idx) {
      ahead_.pop_back();
      continue;
    }
    if (ahead_.size() == 1) {
      if (top_ts_ == AV_NOPTS_VALUE) top_ts_ = q->dts != AV_NOPTS_VALUE ? q->dts : q->pts;
      if (top_pos_ < 0) top_pos_ = q->pos;
      first_pos = q->pos;
      if (first_pos < 0) return;
      if (ogg_vorbis_ && !chain_) dated = ogg_dated_from(fmt_.p, first_pos);
      continue;
    }
    if (q->pos == first_pos || (q->pos >= 0 && q->pos < dated)) continue;
    // (A packet dated at or before the first one begins a new link's clock: no gap.)
    if (q->pts != AV_NOPTS_VALUE && ahead_[0].p->pts != AV_NOPTS_VALUE &&
        q->pts <= ahead_[0].p->pts)
      return;
    count_start_ = ogg_vorbis_ && exact_timestamps() && q->pts != AV_NOPTS_VALUE;
    const AVPacket* last = ahead_[ahead_.size() - 2].p;
    if (!exact_timestamps() || q->pts == AV_NOPTS_VALUE || last->pts == AV_NOPTS_VALUE ||
        last->duration <= 0)
      return;
    const int64_t gap = q->pts - (last->pts + last->duration);
    for (size_t i = 0; gap != 0 && i + 1 < ahead_.size(); ++i) {
      AVPacket* a = ahead_[i].p;
      if (a->pts != AV_NOPTS_VALUE) a->pts += gap;
      if (a->dts != AV_NOPTS_VALUE) a->dts += gap;
    }
    return;
  }
}

void StreamDecoder::one_page() {
  if (!ogg_vorbis_ || ahead_.empty()) return;
  one_page_.on = true;
  for (const Pkt& q : ahead_) {
    size_t size = 0;
    uint8_t* sd = av_packet_get_side_data(q.p, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (!sd || size < 8 || AV_RL32(sd + 4) == 0) continue;
    one_page_.trim_pts = q.p->pts;
    one_page_.trim = AV_RL32(sd + 4);
    AV_WL32(sd + 4, 0);
  }
}

AVFrame* StreamDecoder::first_out(AVFrame* f) {
  if (!have_origin_) {
    have_origin_ = true;
    origin_ = start_seconds();
    if (f && f->pts != AV_NOPTS_VALUE)
      origin_ = std::max(origin_, double(f->pts) * time_base());
    if (f) {
      note_first(f);
      conv.adopt(f);
      first_rate_ = rate_of(f);
      undated_start_ = f->pts == AV_NOPTS_VALUE;
    }
  }
  return f;
}

void StreamDecoder::note_first(const AVFrame* f) {
  first_pkt_pos_ = f->pkt_pos;
  first_pkt_dts_ = f->pkt_dts;
  first_len_ = f->nb_samples;
  first_at_ = f->pts != AV_NOPTS_VALUE
                  ? -clamp_i64(std::round((origin_ - double(f->pts) * time_base()) * rate_of(f)))
                  : 0;
}

bool StreamDecoder::build_map() {
  if (map_state_ != 0) return map_state_ > 0;
  map_state_ = -1;
  AVCodecParameters* par = stream()->codecpar;
  if (first_pkt_pos_ < 0 || first_len_ <= 0 || conv.rate <= 0 || par->sample_rate != conv.rate ||
      (flac_ticks(fmt_.p, stream()) && stream()->time_base.den != conv.rate))
    return false;
  struct VorbisFree {
    void operator()(AVVorbisParseContext* c) const { av_vorbis_parse_free(&c); }
  };
  std::unique_ptr<AVVorbisParseContext, VorbisFree> vorbis;
  if (par->codec_id == AV_CODEC_ID_VORBIS) {
    vorbis.reset(av_vorbis_parse_init(par->extradata, par->extradata_size));
    if (!vorbis) return false;
  }
  if (!seek(origin())) return false;
  par = stream()->codecpar;  // a seek may have opened the input again
  std::vector<Mark> marks;
  int64_t at = 0;
  bool ok = true;
  while (ok && read_packet() >= 0) {
    const AVPacket* p = pkt.p;
    if (p->stream_index == idx) {
      const int64_t n = packet_samples(par, p, vorbis.get());
      const Mark m{p->pos, p->dts, p->pts != AV_NOPTS_VALUE ? p->pts : p->dts, at};
      // A Vorbis stream's first packet counts 0 (it only primes the decoder).
      ok = (n > 0 || (n == 0 && vorbis && marks.empty())) && m.pos >= 0 &&
           m.dts != AV_NOPTS_VALUE && (marks.empty() || Mark::before(marks.back(), m));
      marks.push_back(m);
      at += n;
    }
    av_packet_unref(pkt.p);
  }
  marks_ = std::move(marks);
  first_mark_ = find_mark(first_pkt_pos_, first_pkt_dts_);
  if (!ok || first_mark_ < 0) {
    marks_.clear();
    return false;
  }
  const size_t next = size_t(first_mark_) + 1;
  map_shift_ = (next < marks_.size() ? marks_[next].at : at) - (first_at_ + first_len_);
  map_end_ = at;
  map_state_ = 1;
  return true;
}

AVFrame* StreamDecoder::one_page_frame() {
  auto& q = one_page_.frames;
  if (!one_page_.gathered) {
    one_page_.gathered = true;
    while (AVFrame* f = decode_frame()) hold_in(q, f);
    if (one_page_.trim_pts != AV_NOPTS_VALUE && !q.empty()) {
      const AVStream* st = stream();
      const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
      const AVRational sample{1, rate_of(q.front().get())};
      int64_t cut = one_page_.trim -
                    av_rescale_q(one_page_.first_pts - start, st->time_base, sample);
      while (cut > 0 && !q.empty()) {
        AVFrame* b = q.back().get();
        const int k = int(std::min<int64_t>(cut, b->nb_samples));
        b->nb_samples -= k;
        cut -= k;
        if (b->nb_samples == 0) q.pop_back();
      }
    }
  }
  if (q.empty()) return nullptr;
  av_frame_unref(frm.p);
  av_frame_move_ref(frm.p, q.front().get());
  q.pop_front();
  return frm.p;
}

AVFrame* StreamDecoder::decode_frame() {
  if (after_gap_) {
    av_frame_unref(frm.p);
    av_frame_move_ref(frm.p, after_gap_.get());
    after_gap_.reset();
    return ended(frm.p);
  }
  while (!done) {
    const int r = avcodec_receive_frame(cc.p, frm.p);
    if (r == 0) {
      drain_errors_ = 0;
      if (!one_page_.on) return place(frm.p);
      if (redate(frm.p)) {
        decoded = decoded || frm.p->nb_samples > 0;
        return frm.p;
      }
      av_frame_unref(frm.p);
      continue;
    }
    const bool again = r == AVERROR(EAGAIN);
    if (!again && r != AVERROR_EOF) {
      refused = true;
      losses_.error();
    }
    // A decoder running frame threads reports a damaged packet's error in its turn, which
    // may come while it drains: the frames of the packets after it are still to come.
    if (r == AVERROR_EOF || (flushed && (again || ++drain_errors_ > kMaxDrainErrors))) {
      if (link_at_ >= 0 && next_link()) continue;
      done = true;
      return finish();
    }
    if (flushed) continue;
    // EAGAIN, or a decoding error: feed the next packet (a damaged packet is skipped).
    if (!waiting_) {
      if (const int e = read_packet(); e < 0) {
        if (reads_on(e)) continue;
        if (e != AVERROR_EOF && input) link_at_ = ogg_refused_link(*input);
        refused = refused || (e != AVERROR_EOF && link_at_ < 0);
        avcodec_send_packet(cc.p, nullptr);
        flushed = true;
        continue;
      }
      if (pkt.p->stream_index != idx) {
        av_packet_unref(pkt.p);
        continue;
      }
      if (reservoir()) mp3_end_padding(pkt.p);
      if (!expect_.empty()) expect(pkt.p);
      if (unstamping_) unstamp(pkt.p);
      read_room_ = room_before(pkt.p, packet_length(pkt.p));
    }
    // After an error, a decoder running frame threads may still hold packets and refuse
    // this one for now: it waits for the next turn rather than being lost.
    const int sent = avcodec_send_packet(cc.p, pkt.p);
    waiting_ = sent == AVERROR(EAGAIN) && !again;
    if (sent != AVERROR(EAGAIN)) note_reservoir(pkt.p, sent >= 0);
    // (An error here is a decoding error of a packet taken, this one or one before.)
    if (sent != AVERROR(EAGAIN))
      losses_.sent(pkt.p->dts, packet_length(pkt.p), read_room_, pkt.p->pos);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      refused = true;
      losses_.error();
    }
    if (!waiting_) av_packet_unref(pkt.p);
  }
  return nullptr;
}

void StreamDecoder::expect(const AVPacket* p) {
  // (FFmpeg thins a long index out: packets between its entries are not checked.)
  if (p->stream_index != idx || (p->dts != AV_NOPTS_VALUE && p->dts < expect_.front().second))
    return;
  const auto [pos, ts] = expect_.front();
  expect_.pop_front();
  if (p->pos != pos || p->dts != ts) {
    misdated_ = true;
    expect_.clear();
  }
}

bool StreamDecoder::read_over(int e, int64_t& at) const {
  if (e != AVERROR_INVALIDDATA || !demuxed_as(fmt_.p, "aac") || !fmt_.p->pb) return false;
  // (Only while each refusal moves the reader on.)
  const int64_t now = avio_tell(fmt_.p->pb);
  if (now <= at) return false;
  at = now;
  return true;
}

bool StreamDecoder::reads_on(int e) {
  if (!read_over(e, refused_at_)) return false;
  refused = true;
  ahead_end_ = 0;
  return true;
}

AVFrame* StreamDecoder::place(AVFrame* f) {
  decoded = decoded || f->nb_samples > 0;
  if (!shape_) shape_.reset(av_frame_alloc());
  if (shape_) {
    shape_->format = f->format;
    shape_->sample_rate = f->sample_rate;
    av_channel_layout_uninit(&shape_->ch_layout);
    if (av_channel_layout_copy(&shape_->ch_layout, &f->ch_layout) < 0) shape_.reset();
  }
  const AVRational tb = stream()->time_base, sample{1, rate_of(f)};
  // Packets lost since the frame before (none before the first: the output starts here).
  const bool after_frame = losses_.started();
  const int64_t lost_from = losses_.first_unanswered();
  const int64_t refused_samples = losses_.frame(f->pkt_dts, frame_threads(), f->pkt_pos);
  int64_t gap = refused_samples;
  int64_t at = AV_NOPTS_VALUE;
  if (f->pts != AV_NOPTS_VALUE) at = f->pts - av_rescale_q(gap, sample, tb);
  if (exact_timestamps() && f->pts != AV_NOPTS_VALUE) {
    // Timestamps that place every sample say what is missing, whatever took it: packets
    // that gave nothing, or data missing between the packets.
    // (FFmpeg dates the first packet of an Ogg page after a loss on from the page before:
    // the jump may show at any packet of that page.)
    if (losses_.room() > 0 || f->pkt_pos != room_pos_) {
      room_ = losses_.room();
      room_pos_ = f->pkt_pos;
    }
    const int64_t most = gap + room_;
    if (next_pts_ != AV_NOPTS_VALUE) {
      gap = av_rescale_q(f->pts - next_pts_, tb, sample);
      at = next_pts_;
      // (Within an Ogg Vorbis page a packet is dated from its bytes, not by a granule, and
      // may come up to a long block's quarter less a short one's late: no loss. See
      // counts_on.)
      if (counts_on() && f->pkt_pos == last_pos_ && gap <= misdate_) gap = 0;
      // A jump past what the missing data could hold: that much is lost at most, and the
      // timestamps place nothing from here on.
      if (gap > most) {
        gap = most;
        timing_.jumped(f);
      }
      room_ -= std::clamp<int64_t>(gap, 0, room_);
    } else if (after_frame) {
      // After an undated frame (where a seek came down), the packets that gave nothing since
      // span from the first one's time to this frame's packet: a decoder running frame threads
      // may not report each one's error. The frames held before are dated back over it.
      gap = lost_from != AV_NOPTS_VALUE && f->pkt_dts != AV_NOPTS_VALUE
                ? std::min(av_rescale_q(f->pkt_dts - lost_from, tb, sample), most)
                : 0;
      at = f->pts - av_rescale_q(gap, sample, tb);
    } else if (refused_samples > 0 && lost_from != AV_NOPTS_VALUE) {
      // The first frame from the top, after packets the decoder refused: they stand as
      // silence from where the first of them is dated, as far as they can hold.
      gap = std::clamp<int64_t>(av_rescale_q(f->pts - lost_from, tb, sample), 0, most);
      at = f->pts - av_rescale_q(gap, sample, tb);
    } else {
      gap = 0;
    }
  }
  last_pos_ = f->pkt_pos;
  timing_.at(f);  // (after its own place: the frame that showed a jump)
  if (!fills(gap, sample.den)) return ended(f);
  after_gap_ = take_frame(f);
  if (!silent_frame(frm.p, after_gap_.get(), int(gap), at)) {
    av_frame_move_ref(frm.p, after_gap_.get());
    after_gap_.reset();
    return ended(frm.p);
  }
  // Silence where the decoder refused packets stands for them, not for a timestamp's jump.
  if (refused_samples > 0) frm.p->flags |= AV_FRAME_FLAG_CORRUPT;
  return frm.p;
}

bool StreamDecoder::fills(int64_t n, int rate) const {
  // (A WAV's blocks each hold their frames: what its lost blocks held is known, at any rate.)
  return n > 0 && n <= INT_MAX &&
         (blocks_.align > 0 || double(n) <= kMaxLostSeconds * std::max(rate, 1));
}

AVFrame* StreamDecoder::finish() {
  // A decoder running frame threads drops the errors of packets still in flight when it
  // drains: a packet that gave nothing by the end was refused, whatever the thread count.
  const bool threads = frame_threads();
  if (threads && losses_.unanswered() > 0) refused = true;
  const int64_t lost = losses_.end(threads);
  if (!shape_ || !fills(lost, shape_->sample_rate)) return nullptr;
  if (!silent_frame(frm.p, shape_.get(), int(lost), next_pts_)) return nullptr;
  return ended(frm.p);
}

AVFrame* StreamDecoder::ended(AVFrame* f) {
  // An undated frame after a dated one plays right after it (FFmpeg's FLAC parser leaves the
  // frames before damage it resyncs over undated): a loss after it is still measured.
  const int64_t from = f->pts != AV_NOPTS_VALUE ? f->pts : next_pts_;
  next_pts_ = from != AV_NOPTS_VALUE
                  ? from + av_rescale_q(f->nb_samples, AVRational{1, rate_of(f)},
                                        stream()->time_base)
                  : AV_NOPTS_VALUE;
  return f;
}

int64_t StreamDecoder::packet_length(const AVPacket* p) const {
  const AVStream* st = stream();
  // The headers of an Ogg link that shares the serial number of the one before reach the
  // decoder as packets: they stand for no samples.
  if (st->codecpar->codec_id == AV_CODEC_ID_OPUS && p->data && p->size >= 8 &&
      (std::memcmp(p->data, "OpusHead", 8) == 0 || std::memcmp(p->data, "OpusTags", 8) == 0))
    return 0;
  const AVCodecParameters* par = st->codecpar;
  int64_t n = packet_samples(st->codecpar, p, nullptr);
  const bool states = par->codec_id == AV_CODEC_ID_OPUS || par->codec_id == AV_CODEC_ID_FLAC;
  if (const int64_t most = largest_flac_block(par); par->codec_id == AV_CODEC_ID_FLAC && most > 0)
    n = std::min(n, most);
  const int rate = conv.rate > 0 ? conv.rate : cc.p->sample_rate;
  if (n <= 0 && !states && p->duration > 0 && rate > 0)
    n = av_rescale_q(p->duration, st->time_base, AVRational{1, rate});
  size_t size = 0;
  if (const uint8_t* sd = av_packet_get_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, &size);
      sd && size >= 8)
    n -= int64_t(AV_RL32(sd)) + int64_t(AV_RL32(sd + 4));
  return std::max<int64_t>(n, 0);
}

int64_t StreamDecoder::room_before(const AVPacket* p, int64_t n) {
  const Read last = read_;
  read_ = Read{p->pos, p->size, n, n};
  if (last.pos < 0 || p->pos < 0 || p->pos < last.pos) return 0;
  if (demuxed_as(fmt_.p, "ogg")) {
    if (p->pos == last.pos) {
      read_.page = last.page + n;
      return 0;
    }
    // (Pages that cannot be read are taken for one.)
    int64_t missing = ogg_missing_pages(fmt_.p, last.pos, p->pos);
    if (missing == 0) return 0;
    if (missing < 0) missing = 1;
    return missing * std::max(last.page, page_ahead(p->pos));
  }
  const int64_t bytes = p->pos - (last.pos + last.size);
  if (bytes <= 0 || last.size <= 0 || p->size <= 0) return 0;
  const double dense = std::max(double(last.samples) / last.size, double(n) / p->size);
  return clamp_i64(std::ceil(double(bytes) * dense));
}

const AVPacket* StreamDecoder::packet_ahead(size_t i) {
  while (i >= ahead_.size()) {
    if (ahead_end_ < 0) return nullptr;
    ahead_.emplace_back(av_packet_alloc());
    if (!ahead_.back().p) throw std::bad_alloc();
    if (const int r = demux(ahead_.back().p); r < 0) {
      ahead_.pop_back();
      ahead_end_ = r;
      return nullptr;
    }
  }
  return ahead_[i].p;
}

int64_t StreamDecoder::page_ahead(int64_t pos) {
  int64_t n = read_.samples;
  for (size_t i = 0;; ++i) {
    const AVPacket* q = packet_ahead(i);
    if (!q) return n;
    if (q->stream_index != idx) continue;
    if (q->pos != pos) return n;
    n += packet_length(q);
  }
}

namespace {
// The end padding FFmpeg asks the decoder to trim from packet p, or null.
uint8_t* end_trim(const AVPacket* p) {
  size_t size = 0;
  uint8_t* sd = av_packet_get_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, &size);
  return sd && size >= 8 && AV_RL32(sd + 4) != 0 ? sd : nullptr;
}
}  // namespace

void StreamDecoder::mp3_end_padding(AVPacket* p) {
  uint8_t* sd = end_trim(p);
  if (!sd) return;
  if (end_pad_ == 0) {
    end_pad_ = 1;
    for (size_t i = 0; end_pad_ > 0; ++i) {
      const AVPacket* q = packet_ahead(i);
      if (!q) break;
      if (q->stream_index == idx && !end_trim(q)) end_pad_ = -1;
    }
    // (The demuxer has read the whole input by now: its position is a pipe's size.)
    if (end_pad_ > 0 && input && input->pipe && input->mp3_longest >= 0 && fmt_.p->pb &&
        fmt_.p->pb->pos > input->mp3_longest)
      end_pad_ = -1;
  }
  if (end_pad_ < 0) AV_WL32(sd + 4, 0);
}

bool StreamDecoder::redate(AVFrame* f) {
  const AVStream* st = stream();
  const AVRational tb = st->time_base, sample{1, rate_of(f)};
  const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  if (one_page_.first_pts == AV_NOPTS_VALUE)
    one_page_.first_pts = f->pts != AV_NOPTS_VALUE ? f->pts : start;
  // Without a length (a pipe), one_page_frame() cuts the end.
  int64_t keep = f->nb_samples;
  if (st->duration != AV_NOPTS_VALUE)
    keep = av_rescale_q(st->duration, tb, sample) - one_page_.samples;
  f->nb_samples = int(std::clamp<int64_t>(keep, 0, f->nb_samples));
  f->pts = start + av_rescale_q(one_page_.samples, sample, tb);
  one_page_.samples += f->nb_samples;
  return f->nb_samples > 0;
}

void StreamDecoder::unstamp(AVPacket* p) {
  if (!have_landing_) {
    landing_ = p->pos;
    have_landing_ = true;
    dated_from_ = ogg_vorbis_ ? ogg_dated_from(fmt_.p, landing_) : -1;
  }
  // (An Ogg Vorbis stream stays undated up to a page that a granule dates.)
  if (p->pos < 0 || (dated_from_ >= 0 ? p->pos >= dated_from_ : p->pos != landing_)) {
    unstamping_ = false;  // an unknown or a new position
    return;
  }
  p->pts = p->dts = AV_NOPTS_VALUE;
}

bool StreamDecoder::date_held() {
  const AVRational tb = stream()->time_base;
  int64_t t = held_.back()->pts;
  for (size_t i = held_.size() - 1; i-- > 0;) {
    AVFrame* h = held_[i].get();
    const int64_t d = av_rescale_q(h->nb_samples, AVRational{1, rate_of(h)}, tb);
    if (d < 0 || t < INT64_MIN / 2 + d) return false;
    t -= d;
    h->pts = t;
  }
  return true;
}

bool StreamDecoder::rewind() {
  if (!reopen_input()) return false;
  Codec fresh;
  if (!open_codec(fresh))
    std::swap(cc.p, fresh.p);
  else
    avcodec_flush_buffers(cc.p);
  drop_pending();
  timing_.from_top();
  date_start();
  settling_ = unstamping_ = have_landing_ = placing_ = top_landing_ = false;
  count_start();
  return true;
}

void StreamDecoder::count_start() {
  if (!count_start_) return;
  settling_ = unstamping_ = from_top_ = true;
  have_landing_ = false;
}

void StreamDecoder::drop_pending() {
  top_run_ = false;
  restart_reading();
  expect_.clear();
  misdated_ = false;
  conv.discard();
  held_.clear();
  timed_held_ = 0;
  from_top_ = false;
}

void StreamDecoder::note_reservoir(const AVPacket* p, bool taken) {
  if (!reservoir()) return;
  // (A refused packet may have left the decoder anywhere: the run starts again.)
  if (!taken || !p->data) {
    complete_run_ = 0;
    return;
  }
  const MainData m = main_data(p->data, size_t(p->size), 0);
  const bool complete = m.begin <= reservoir_;
  if (complete && complete_run_ >= kMp3OverlapFrames && warm_pos_ < 0) warm_pos_ = p->pos;
  complete_run_ = complete ? complete_run_ + 1 : 0;
  reservoir_ = std::min<int64_t>(reservoir_ + m.bytes, INT32_MAX);
}

bool StreamDecoder::warm_by(double t) const {
  if (!reservoir()) return true;
  if (warm_pos_ < 0) return false;
  for (const HeldFrame& h : held_)
    if (!is_fill(h.get()) && h->pkt_pos == warm_pos_)
      return double(h->pts) * time_base() <= t + 0.5 / rate_of(h.get());
  return false;
}

void StreamDecoder::restart_reading() {
  if (blocks_.rest.p) av_packet_unref(blocks_.rest.p);
  reservoir_ = 0;
  complete_run_ = 0;
  warm_pos_ = -1;
  losses_.reset();
  read_ = Read{};
  room_ = 0;
  room_pos_ = -1;
  after_gap_.reset();
  next_pts_ = AV_NOPTS_VALUE;
  last_pos_ = -1;
  flushed = done = waiting_ = false;
  drain_errors_ = 0;
  refused_at_ = -1;
  av_packet_unref(pkt.p);
  timing_.restart();
  ahead_.clear();
  ahead_end_ = 0;
  one_page_ = OnePage{};
  link_at_ = -1;
  end_pad_ = 0;
}

bool StreamDecoder::next_link() {
  const int64_t at = link_at_;
  link_at_ = -1;
  const int i = input->open_link(at, stream_);
  if (i < 0) return false;
  idx = i;
  Codec fresh;
  if (open_codec(fresh)) return false;
  std::swap(cc.p, fresh.p);
  // Counted on from here, as any chain: the link's clock starts again. (What the converter
  // holds of the link before goes out ahead of this one's first frame.)
  chain_ = true;
  restart_reading();
  return true;
}

void StreamDecoder::index_on(int64_t ts) {
  if (!continuous_) return;
  AVStream* st = fmt_.p->streams[idx];
  Pkt q;
  q.p = av_packet_alloc();
  if (!q.p) throw std::bad_alloc();
  int64_t refused_at = -1;
  for (;;) {
    const int n = avformat_index_get_entries_count(st);
    if (n > 0 && avformat_index_get_entry(st, n - 1)->timestamp >= ts) return;
    // (Read as a decode reads: see reads_on.)
    if (const int e = av_read_frame(fmt_.p, q.p); e < 0) {
      if (read_over(e, refused_at)) continue;
      return;
    }
    av_packet_unref(q.p);
  }
}

bool StreamDecoder::land(double t, double pre) {
  const double lo = start_seconds();
  const double aim = aim_at(t);
  const bool top = aim - pre <= (have_origin_ ? std::max(lo, origin_) : lo);
  const int64_t ts = clamp_i64(std::max(aim - pre, lo) / time_base());
  // (The packets of a codec delay are dated before the start, over as many pages as it
  // spans: the top lies before them all.)
  const AVCodecParameters* par = stream()->codecpar;
  const double delay = par->initial_padding > 0 && par->sample_rate > 0
                            ? double(par->initial_padding) / par->sample_rate
                            : 0.0;
  const int64_t before = clamp_i64((lo - pre - delay) / time_base());
  // FFmpeg's seeks in a chain come down in the link it last read, even at the start; nor
  // does its Ogg demuxer read a stream's headers again at the start: where a header page was
  // lost, the first read took an audio packet for it, which the next read gives as audio.
  // FFmpeg's FLAC parser dates the frames it reads from the top by the samples of the frames
  // before (a false header in the padding before the first frame counts), but a seek by
  // their coded numbers. So an Ogg or raw FLAC input is opened again from the top, and read
  // as the first time.
  const bool again =
      top && (demuxed_as(fmt_.p, "ogg") || demuxed_as(fmt_.p, "flac")) && reopen_input();
  std::deque<std::pair<int64_t, int64_t>> entries;  // see expect
  if (chain_) {
    if (!again) return false;
  } else if (!again && !(top && seek_top(before))) {
    const bool adts = demuxed_as(fmt_.p, "aac");
    if (adts) index_on(clamp_i64(aim / time_base()));
    continuous_ = false;
    if (seek_back(ts) < 0) return false;
    if (adts) {
      // The entries from the one the seek took up to the target.
      AVStream* st = fmt_.p->streams[idx];
      const int n = avformat_index_get_entries_count(st);
      const int64_t to = clamp_i64(aim / time_base());  // (index_on read as far)
      for (int i = av_index_search_timestamp(st, ts, AVSEEK_FLAG_BACKWARD); i >= 0 && i < n; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e->timestamp > to) break;
        entries.emplace_back(e->pos, e->timestamp);
      }
    }
  }
  // From the top the decoder starts afresh and the start is dated again, as a decode
  // from the start goes (a flushed Opus decoder would not drop its codec delay again); a
  // decoder that cannot be made again is flushed instead.
  Codec fresh;
  if (top && !open_codec(fresh))
    std::swap(cc.p, fresh.p);
  else
    avcodec_flush_buffers(cc.p);
  drop_pending();
  expect_ = std::move(entries);
  if (top) {
    timing_.from_top();
    date_start();
  }
  // A seek by time to the start may come down in a later part of files joined, whose times
  // repeat the first part's, or past the start (FFmpeg's index leaves out an ADTS stream's
  // first packets where its probing could not date them: the seek takes the first dated
  // one, where a parse afresh may cut what follows otherwise, or be refused): one whose
  // first read is not the stream's first packet (another, or a refusal) opens the input
  // anew.
  if (top && !again && top_pos_ >= 0 && (ahead_.empty() || ahead_.front().p->pos != top_pos_) &&
      !rewind())
    return false;
  target_ = t;
  pre_ = pre;
  top_landing_ = top;
  settling_ = unstamping_ = !top;
  have_landing_ = false;
  if (top) count_start();
  return true;
}

int StreamDecoder::demux(AVPacket* q) {
  for (;;) {
    if (blocks_.align > 0 && blocks_.rest.p->size > 0) {
      if (next_block(q)) return 0;
      continue;
    }
    const int r = av_read_frame(fmt_.p, q);
    if (r < 0 || blocks_.align <= 0 || q->stream_index != idx) return r;
    // (The first packet read is the data chunk's first: a decoder is made on a demuxer that
    // has read nothing but its header and what probing buffered.)
    if (blocks_.from < 0 && q->pos >= 0) {
      blocks_.from = q->pos;
      blocks_.ts = q->dts != AV_NOPTS_VALUE ? q->dts : 0;
    }
    av_packet_move_ref(blocks_.rest.p, q);
  }
}

bool StreamDecoder::next_block(AVPacket* q) {
  AVPacket* rest = blocks_.rest.p;
  const int64_t off = rest->pos - blocks_.from;
  // A packet off the blocks (none in a WAV shown up to its data chunk's end) goes on whole
  // and undated: its frames follow those before it.
  if (blocks_.from < 0 || rest->pos < 0 || off < 0 || off % blocks_.align != 0) {
    av_packet_move_ref(q, rest);
    q->pts = q->dts = AV_NOPTS_VALUE;
    return true;
  }
  // A block cut short is no audio, as the WAV reader counts only whole ones.
  if (rest->size < blocks_.align) {
    av_packet_unref(rest);
    return false;
  }
  if (rest->size == blocks_.align) {
    av_packet_move_ref(q, rest);
  } else if (av_packet_ref(q, rest) < 0) {
    av_packet_move_ref(q, rest);  // (no memory for a reference: the packet as it came)
  } else {
    q->size = int(blocks_.align);
    rest->data += blocks_.align;
    rest->size -= int(blocks_.align);
    rest->pos += blocks_.align;
  }
  q->pts = q->dts = blocks_.ts + off / blocks_.align * blocks_.frames;
  q->duration = blocks_.frames;
  return true;
}

int StreamDecoder::seek_back(int64_t ts) {
  if (blocks_.align <= 0 || blocks_.from < 0)
    return av_seek_frame(fmt_.p, idx, ts, AVSEEK_FLAG_BACKWARD);
  int64_t k = ts > blocks_.ts ? (ts - blocks_.ts) / blocks_.frames : 0;
  // Not past the last block that begins in the input (a byte seek there comes down on its
  // last byte).
  const int64_t size = fmt_.p->pb ? avio_size(fmt_.p->pb) : -1;
  if (size > blocks_.from) k = std::min(k, (size - 1 - blocks_.from) / blocks_.align);
  k = std::min(k, (INT64_MAX - blocks_.from) / blocks_.align);
  return av_seek_frame(fmt_.p, idx, blocks_.from + k * blocks_.align, AVSEEK_FLAG_BYTE);
}

}  // namespace tavrin::audio::libav
