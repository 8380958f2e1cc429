// One audio stream of an opened input, decoded frame by frame on one clock: where the
// stream starts, seeks that land before a target and settle on a dated frame, and a map of
// the packets for streams whose timestamps are not sample-exact.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "audio/av_common.h"
#include "audio/decode/flac_numbers.h"
#include "audio/decode/frame_converter.h"
#include "audio/decode/frame_timing.h"
#include "audio/decode/libav_input.h"
#include "audio/decode/lost_packets.h"
#include "audio/decode/ogg_pages.h"

namespace tavrin::audio::libav {

// The FLAC demuxer dates a stream in ticks of its STREAMINFO's rate, which the frames may
// contradict (the stream's rate is its first frame's): its ticks count samples all the same.
bool flac_ticks(const AVFormatContext* c, const AVStream* st);

// Frames the stream's stated duration (in ticks) comes to at `rate`.
double stated_frames(const AVFormatContext* c, const AVStream* st, int rate);
// Frames at `rate` that a stated length counts before the first decoded frame: Ogg's
// granules and Matroska's block times include the codec delay (Opus's pre-skip) that the
// decoder drops; other containers state the length after it.
double stated_delay(const AVFormatContext* c, const AVStream* st, int rate);

// An opened decoder of one audio stream, pulled frame by frame. Errors of the opening steps
// are thrown with the component's messages; once decoding runs, nothing is thrown and every
// problem ends the stream like its end.
class StreamDecoder {
 public:
  int idx = -1;
  int streams = 0;
  Codec cc;
  Pkt pkt;
  Frm frm;
  FrameConverter conv;
  bool flushed = false;
  bool done = false;
  // Whether any audio came out, and whether the demuxer or the decoder refused something.
  // A stream that gave nothing but refused nothing is empty (a clean end, or samples that the
  // codec's delay swallows); one that gave nothing and refused something has nothing readable.
  bool decoded = false;
  bool refused = false;
  // The input the demuxer reads, when it may be opened again (see rewind).
  Input* input = nullptr;
  // After a decode from the start that gave nothing: whether that is no audio to give rather
  // than an empty stream. A stream that refused something, whose container states frames (a
  // file cut inside its first packet, a broken sample table), or whose format was taken from
  // the file name alone (bytes that are no such format) has nothing readable.
  bool nothing_readable() const {
    const AVStream* st = stream();
    // (A duration, not a packet count: a packet that the codec's delay swallows is empty. A
    // WAV of blocks with no whole one is empty, whatever its header states: see Blocks.)
    const bool states = st->duration != AV_NOPTS_VALUE && st->duration > 0 && !blocks_.align;
    const bool by_name = fmt_.p->probe_score <= AVPROBE_SCORE_EXTENSION;
    return !decoded && (refused || states || by_name);
  }

  // threads < 0 keeps FFmpeg's default threading (the reader); otherwise frame and slice
  // threads with that count (0: FFmpeg chooses). `probed`: the demuxer's stream information
  // has been read already. `in`: see input.
  StreamDecoder(Fmt& fmt, int stream, int threads, bool probed = false, Input* in = nullptr);

  const AVStream* stream() const { return fmt_.p->streams[idx]; }
  // Timestamps place samples exactly only when one sample is a whole number of time-base
  // ticks (1/44100, the MP3 demuxer's 1/14112000, ...). Others (Matroska's milliseconds, raw
  // AC-3's 1/90000 accumulated per frame) drift by samples; such streams are positioned by
  // counting decoded samples from the start instead of by seeking. So are AIFF streams of
  // blocks of several frames (IMA4: 64 per 34 bytes per channel): FFmpeg dates the packets
  // after a seek from a rounded bit rate, a frame off every few seconds, and its IMA4 decoder
  // carries the predictor over from the block before, so even a seek to the exact block
  // would not give the samples of a decode from the start.
  // An Ogg chain's timestamps start again at each link: its frames are counted too, and so
  // are the frames of a stream whose timing its frames refute (see refuted), and those of a
  // stream whose rate changes (ADTS streams joined): a frame at another rate than the first
  // frame's is resampled to it, and its samples are where the resampler, run from the
  // start, puts them.
  bool exact_timestamps() const;
  // Whether the container states the stream's length: not a guess from the bit rate (raw
  // ADTS and AC-3), nor a statement whose timing the frames refute.
  bool states_length() const {
    return fmt_.p->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE && !refuted();
  }
  // Whether the length is FFmpeg's guess from the bit rate over samples of one size (PCM in
  // CAF or IRCAM, DSD in DSF or DSDIFF): the bytes past the header hold no more samples than
  // that, but what the decode gives is fewer where something follows them (a DSF's padded
  // last block, a chunk after the data), so the decode's own count is the length.
  bool sized_guess() const {
    return fmt_.p->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE && !refuted() &&
           av_get_exact_bits_per_sample(stream()->codecpar->codec_id) > 0;
  }
  // Whether the container's timing is refuted by what decodes (see FrameTiming): such a
  // stream is positioned by decoding from the start, as one that cannot seek, and its
  // stated length is not told. Known from the first frames on (see origin), or from where
  // a decode finds it out.
  bool refuted() const { return timing_.refuted(); }
  bool chain() const { return chain_; }
  // Whether the first frame of the decode from the start came undated: it stands at the
  // origin, whatever a later decode from the top dates it (see undated_start_).
  bool undated_start() const { return undated_start_; }
  // Whether only the first frame of a decode or of a seek is placed by its timestamp, and
  // the frames after it follow it: within an Ogg Vorbis page FFmpeg dates packets from
  // durations read from their first bytes, a block off the decoder's where a short block
  // follows a long one on some layouts; the pages' granules, from which the first frame is
  // dated (see ogg_dated_from), count what the decoder gives.
  bool counts_on() const { return ogg_vorbis_ && !chain_; }
  // Whether a decode that starts at a seek comes to equal the decode from the start. Speex's
  // decoder holds state that no pre-roll rebuilds (its output after a seek stays off by up
  // to half the signal), and the AC-3 decoders fill bands with noise from one generator
  // run from the start; such streams are positioned by decoding from the start.
  bool converges() const {
    const AVCodecID id = stream()->codecpar->codec_id;
    return id != AV_CODEC_ID_SPEEX && id != AV_CODEC_ID_AC3 && id != AV_CODEC_ID_EAC3;
  }
  // Whether a raw FLAC stream's frames number on from the first to the last (see
  // FlacNumbers; other streams: true). FFmpeg dates the frames it reads from the top by the
  // samples before them, but a seek by their numbers: where they do not run on, a window or
  // seek counts the frames from the start, as the whole decode lies them end to end.
  bool numbers_follow();
  double time_base() const { return av_q2d(stream()->time_base); }
  double start_seconds() const {
    const AVStream* st = stream();
    return st->start_time != AV_NOPTS_VALUE ? double(st->start_time) * time_base() : 0.0;
  }

  // Where frames are counted from, in seconds on the stream clock: the first sample that a
  // decode from the start returns (the start time when the first frame begins before it).
  // A container's start time need not be that sample's (Matroska's lies before the codec
  // delay that the decoder drops), so it is taken from the first frame. Found on the first
  // call, before anything else moves the decoder; that frame, and the few decoded after it
  // to check the container's timing, are kept for next().
  double origin();

  // The next decoded frame (valid until the next call), or null at the end of the stream.
  // After a seek, the frames decoded before one with a timestamp that can be trusted are
  // held back and dated from it (see unstamp).
  AVFrame* next();

  // Seeks the demuxer backward to a pre-roll before t seconds (stream clock) and resets the
  // decoder; where the demuxer cannot seek, not even to the start, the input starts over
  // (see rewind). False when neither can be done.
  bool seek(double t);

  // Whether a seek to t seconds (stream clock) may come down past granules that jump (see
  // GranuleWalk): the decode from the start counts past such a jump, which the timestamps
  // after it do not, so a window or a read there decodes from the start instead.
  bool jumps_before(double t);

  // Streams whose timestamps are not sample-exact are positioned through a map of their
  // packets (see build_map): seeks through the container's index to a packet a pre-roll
  // before output frame `frame` (counted from the origin). False when the stream cannot be
  // mapped, the frame lies near the start, or the demuxer cannot seek there; the demuxer is
  // then back at the start if this call moved it.
  bool seek_mapped(int64_t frame);

  // After seek_mapped: where the first frame since starts (frames from the origin), from its
  // packet's place in the map; -1 when that packet is not in the map or lies after the
  // pre-roll (the index had no entry early enough). Later frames follow it without gaps.
  bool placing() const { return placing_; }
  int64_t mapped_start(const AVFrame* f);

 private:
  struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
  };
  using HeldFrame = std::unique_ptr<AVFrame, FrameFree>;

  // Opens a decoder of the stream into c; null, or the failed step's message.
  const char* open_codec(Codec& c) const;

  // The packets read from where the stream begins are dated by FFmpeg, not by the container
  // (a cut Ogg FLAC stream's first page counts from 0, its later pages by granule), while
  // a seek dates them from the first packet read elsewhere (see unstamp). So that the start
  // and every seek share one clock, they are read ahead up to that packet and moved by the
  // gap between where they end and where it begins. Only sample-exact timestamps show a
  // gap that is not rounding. A stream that ends before any such packet lies in one piece
  // (an Ogg page): see one_page().
  void date_start();

  // FFmpeg's Ogg demuxer dates a Vorbis stream by counting back from its first page's
  // granule over that page's packets, the first of which decodes to no samples. When the
  // first page is also the last, it dates that first packet at the start instead: every
  // later timestamp runs late by the packet's length, and the end trimming it derives from
  // them for the last packet cuts as many samples too many (or, being longer than that
  // packet's output, is dropped and the encoder's padding kept). So when a Vorbis stream
  // read from the top ends in its first page, the decoder is kept from trimming, and its
  // frames are dated by counting samples from the stream's start and end where the stream's
  // length (its last granule) says (see redate).
  void one_page();

  // FFmpeg dates the packets of an Ogg Vorbis stream's first page from the durations its
  // parser reads from the packets' first bytes, which are not what the decoder gives where
  // the page is laid out unusually (a page that opens with 1-byte packets of long blocks):
  // frames of that page would be dated up to a block off the samples a decode from the
  // start gives, and a window from the top would start or end that far off. So from the
  // top, when a packet of the first page that a granule dates (see ogg_dated_from) is
  // dated, the frames before it are held and dated by counting their samples back from its
  // frame, as after a seek (count_start_, set by date_start).
  void count_start();

  // Whether silence of n samples at `rate` may stand for audio lost: up to a length that a
  // loss can be believed to have (see kMaxLostSeconds), any in a WAV of blocks.
  bool fills(int64_t n, int rate) const;

  // The demuxer's next packet; in a WAV of blocks, its next block (see Blocks).
  int demux(AVPacket* q);
  // The first block of blocks_.rest into q, dated by its place; false when there is none.
  bool next_block(AVPacket* q);
  // Seeks the demuxer back to `ts` (stream ticks) or before; in a WAV of blocks, to the
  // block that holds it.
  int seek_back(int64_t ts);

  // The next packet: one read ahead, else the demuxer's (or the error that ended the
  // read-ahead).
  int read_packet() {
    if (ahead_.empty()) return ahead_end_ < 0 ? ahead_end_ : demux(pkt.p);
    av_packet_move_ref(pkt.p, ahead_.front().p);
    ahead_.pop_front();
    return 0;
  }

  // Notes the origin from the first frame that comes out after the decoder is made.
  AVFrame* first_out(AVFrame* f);

  // MP3's bit reservoir: a frame decodes as from the start only once the decoder holds the
  // main data its frame reaches back for (main_data_begin bytes, which over small frames may
  // span dozens of them, and over packets the decoder refuses may lie anywhere before), and
  // the frames before it whose overlap its samples carry. Followed packet by packet from
  // each seek (see warm_by).
  void note_reservoir(const AVPacket* p, bool taken);
  bool reservoir() const { return stream()->codecpar->codec_id == AV_CODEC_ID_MP3; }
  // After a seek: whether the frames of an MP3 stream decode as from the start by time t
  // (stream clock), the frame at t and those after it; other streams are taken to by the
  // seek's pre-roll.
  bool warm_by(double t) const;

  // Follows the timing and rate of a frame that goes out (or, when decoded ahead, is kept).
  // Silence standing for a loss is left out: the container's timing is judged on what
  // decodes, not on what was filled in from that timing; only the samples that refused
  // packets state (silence marked corrupt, see place) tell it how far the next frame may
  // step. An Ogg Vorbis stream is placed by its granules and counted samples, not by its
  // packets' times (see counts_on): those are not judged.
  AVFrame* timed(AVFrame* f) {
    if (!f) return f;
    if (is_fill(f) && (f->flags & AV_FRAME_FLAG_CORRUPT)) timing_.lost(f->nb_samples);
    if (!is_fill(f) && !counts_on()) timing_.see(f, rate_of(f), stream()->time_base);
    if (have_origin_ && f->sample_rate > 0 && f->sample_rate != first_rate_) rate_changes_ = true;
    return f;
  }

  // The first frame a decode from the start returns: its packet, length and start (frames
  // from the origin; at or before 0), which tie a map of the packets to the output.
  void note_first(const AVFrame* f);

  // The mark of a frame's packet: the one at its byte position, or of those (one container
  // page's) the one at its decoding time; a decoder that drops samples at the start of a
  // frame moves that time, so it tells packets apart only where it must.
  // Its index, or -1.
  ptrdiff_t find_mark(int64_t pos, int64_t dts) const {
    auto [lo, hi] = std::equal_range(marks_.begin(), marks_.end(), Mark{pos, 0, 0, 0},
                                     [](const Mark& a, const Mark& b) { return a.pos < b.pos; });
    if (hi - lo != 1) lo = std::find_if(lo, hi, [&](const Mark& m) { return m.dts == dts; });
    return lo != hi ? lo - marks_.begin() : -1;
  }

  // Demuxes the stream from the start without decoding it and notes where each packet's
  // samples start, counted from the packets' bytes (packet_samples); the first decoded
  // frame's packet ties these counts to the output, past the samples the decoder drops at
  // the start. Built once; false when any packet cannot be counted or placed (no byte
  // position, positions not increasing), or the decoder's rate is not the stream's.
  bool build_map();

  // next() but for the fills a decode from the top drops again (see top_no_fills_).
  AVFrame* next_frame();

  // Puts a frame that next() returned back in front, to be returned again.
  void keep_front(AVFrame* f) { held_.push_front(take_frame(f)); }

  AVFrame* decode() {
    if (one_page_.on && stream()->duration == AV_NOPTS_VALUE) return one_page_frame();
    return decode_frame();
  }

  // Without a stated length (a pipe) a one-page stream's end is known only from the demuxer's
  // trimming of its last packet, and that trimming, less the lateness of the timestamps, may
  // reach back over earlier frames. Such a stream is small (one page), so it is decoded
  // whole first and cut from its end.
  AVFrame* one_page_frame();

  AVFrame* decode_frame();

  // Whether the decode reads on after the demuxer refused a read with error e. The ADTS
  // demuxer refuses a header whose frame length is shorter than a header, and on the next
  // read looks for the next frame past it; FFmpeg's stream probing reads on so over the
  // refusals it meets at the start. So does every decode, wherever it meets one (from the
  // top after a seek, or past the probing), so that every decode reads the stream alike.
  bool reads_on(int e);
  // Whether a read refused with e is read over (see reads_on); `at`: where the reader stood
  // after the last one, moved on.
  bool read_over(int e, int64_t& at) const;

  // One timeline for damaged input: a packet the decoder could not decode is silence of its
  // length where its samples belong, and so is a span the demuxer skipped (an Ogg page that
  // fails its checksum) where sample-exact timestamps show it. Returns the frame, or the
  // silence before it (the frame then comes next).
  AVFrame* place(AVFrame* f);
  // At the end of the stream: the silence of the packets lost after the last frame, or null.
  AVFrame* finish();
  // Notes where a frame handed out ends; returns it.
  AVFrame* ended(AVFrame* f);
  // The samples a packet stands for: counted from its bytes, else its duration, less what
  // the container trims from it. A codec whose packets state their length (Opus, FLAC) is
  // believed only there: bytes that state none (another stream's, a file joined after the
  // stream) stand for nothing, and a FLAC header stands for no more than the stream's
  // largest block.
  int64_t packet_length(const AVPacket* p) const;
  // The most samples that data missing right before a packet just read can have held (see
  // LostPackets::room); `n`: its packet_length. Ogg: the pages whose sequence numbers are
  // skipped, each as long as the longer of the pages beside them. Elsewhere: the bytes
  // between it and the packet before, as densely filled as the denser of the two.
  int64_t room_before(const AVPacket* p, int64_t n);
  // Samples of the packets of the Ogg page at `pos` from the one just read on (read ahead).
  int64_t page_ahead(int64_t pos);
  // The packet `i` places after the one just read (read ahead), null at the end of the input.
  const AVPacket* packet_ahead(size_t i);

  // FFmpeg trims the end padding that an MP3 stream's LAME tag states from the packets where
  // the tag says the stream ends, on a pipe whatever follows, and on a file only when the
  // file is not longer than the tag states (by more than a 16th). One rule for both: the
  // padding is trimmed only where the input ends there, neither more packets following (a
  // file joined after, junk read as frames) nor more bytes than the tag states (a pipe's
  // size, known at its end). The decision is taken at the first packet it concerns, by
  // reading ahead over the packets the padding spans.
  void mp3_end_padding(AVPacket* p);
  int end_pad_ = 0;  // 0: not decided yet; 1: trimmed; -1: kept

  // Dates a frame of a one-page stream and cuts it at the stream's end; false when nothing
  // is left of it.
  bool redate(AVFrame* f);

  // FFmpeg dates the packets a container leaves undated from where it believes a seek came
  // down. Its generic index pairs each packet's time with the byte position the packet was
  // read from, which for containers that pack several packets in a page (Ogg) is the page's
  // start; a seek served from that index comes down at the page start believing it is at a
  // later packet, and the page's first packets are dated too late. So the packets read from
  // where the seek came down count as undated; from the first packet read elsewhere on, the
  // times are the container's own or counted from one of them.
  void unstamp(AVPacket* p);

  // Raw ADTS has no times of its own: its packets are counted on from the index entry a
  // seek took. Where damage breaks the framing, FFmpeg's parser cuts packets by where its
  // reads of the input began as much as by the headers, so a parse started afresh at an
  // entry's byte may cut the packets after it otherwise than the parse from the start did
  // (come down a packet further on, yet dated with the entry's time): frames would be
  // placed off. So the index is made by the parse from the start (see index_on), and each
  // packet read after a seek up to its target must be the one that parse read there, at
  // the same byte and time; else the landing counts as misdated (misdated_) and the seek
  // lands earlier, down to the start where need be.
  void expect(const AVPacket* p);

  // A decoder running frame threads drops the errors of some damaged packets.
  bool frame_threads() const { return (cc.p->active_thread_type & FF_THREAD_FRAME) != 0; }

  int rate_of(const AVFrame* f) const {
    return f->sample_rate > 0 ? f->sample_rate : std::max(cc.p->sample_rate, 1);
  }

  void hold(AVFrame* f) { hold_in(held_, f); }

  static void hold_in(std::deque<HeldFrame>& q, AVFrame* f) { q.push_back(take_frame(f)); }

  // A frame of our own holding what f held (f is left blank for the decoder to refill).
  static HeldFrame take_frame(AVFrame* f) {
    HeldFrame h(av_frame_alloc());
    if (!h) throw std::bad_alloc();
    av_frame_move_ref(h.get(), f);
    return h;
  }

  // Dates the undated frames held before the last one, which is dated, by counting their
  // samples back from it; false when a count does not fit the time base.
  bool date_held();

  // A target past the end is aimed at from the end, so that landing earlier and earlier
  // walks back from there, not from the target.
  double aim_at(double t) const {
    const AVStream* st = stream();
    return st->duration != AV_NOPTS_VALUE
               ? std::min(t, start_seconds() + double(st->duration) * time_base())
               : t;
  }

  // FFmpeg's own seek fails at some points (Ogg pages it cannot bisect) and may have moved
  // the demuxer when it does: the pre-roll doubles until a seek is taken, down to the start;
  // false when not even the start can be reached.
  bool land_back(double t, double pre) {
    for (;; pre *= 2) {
      if (land(t, pre)) return true;
      if (aim_at(t) - pre <= start_seconds()) return false;
    }
  }

  // Opens the input again and decodes from its start, as a decode from the start does (frames
  // dated by the demuxer, nothing held back); false when the input cannot be opened again,
  // the demuxer then left where it stood.
  bool rewind();

  // The input opened again from its first byte, its demuxer in place of ours.
  bool reopen_input() {
    if (!input || &input->fmt != &fmt_ || !input->reopen(top_idx_, top_codec_)) return false;
    idx = top_idx_;
    continuous_ = true;
    return true;
  }

  // Where the demuxer ended: an Ogg link of another codec is decoded on by a demuxer and a
  // decoder of its own (once ours has drained), its frames converted as those of a link of
  // another rate are. False when there is none, or it cannot be opened.
  bool next_link();

  // After the demuxer moved: nothing read or decoded before is handed out.
  void drop_pending();
  // The part of that which a new demuxer needs too: nothing read or sent before is decoded.
  void restart_reading();

  // ADTS (see expect): while the demuxer has read on from its first byte, the packets up to
  // `ts` are read on, which enters them in FFmpeg's index as the parse from the start cuts
  // them (a seek would read about as far to find its entry, from the index's last one
  // afresh).
  void index_on(int64_t ts);

  // Seeks the demuxer to the first packet, at or before `before` (stream ticks). The MP3
  // demuxer refuses times before its first frame's 0, and its start time lies past the
  // encoder delay, which at 576 samples a frame spans more than one frame: the frame found
  // for the start time would leave out the bit reservoir of the frames before it. So a
  // refused time is followed by the time the demuxer gave the first packet from the start.
  bool seek_top(int64_t before) {
    // (At the first packet the demuxer reads on as from its first byte.)
    continuous_ = av_seek_frame(fmt_.p, idx, before, AVSEEK_FLAG_BACKWARD) >= 0 ||
                  (top_ts_ != AV_NOPTS_VALUE && top_ts_ > before &&
                   av_seek_frame(fmt_.p, idx, top_ts_, AVSEEK_FLAG_BACKWARD) >= 0);
    return continuous_;
  }

  // Seeks to a pre-roll `pre` seconds before t. A target within the pre-roll of the start,
  // or of the first sample out (which a long codec delay, Opus's pre-skip, puts up to 1.37 s
  // after the start; a flushed decoder landing inside the delay would not drop it), goes
  // before the start: codec priming packets (AAC's, stamped below the start time) are
  // decoded as they are from the top, and there FFmpeg's timestamps are taken as they come.
  // Anywhere else the frames are settled as next() describes.
  bool land(double t, double pre);

  // A packet of the map: byte position and decoding time (which tell apart the packets of
  // one container page, and a frame's packet), time to seek to, and the samples of the
  // packets before it as their bytes count them. Ordered by position and decoding time.
  struct Mark {
    int64_t pos, dts, ts, at;
    static bool before(const Mark& a, const Mark& b) {
      return a.pos < b.pos || (a.pos == b.pos && a.dts < b.dts);
    }
  };
  std::vector<Mark> marks_;
  int map_state_ = 0;           // 0: not built, 1: built, -1: cannot be built
  int64_t map_shift_ = 0;       // a mark's `at` less this is its place in the output
  int64_t map_end_ = 0;         // samples of all the packets
  ptrdiff_t first_mark_ = 0;    // the mark of the first decoded frame's packet
  int64_t first_pkt_pos_ = -1;  // the first decoded frame (see note_first)
  int64_t first_pkt_dts_ = AV_NOPTS_VALUE;
  int64_t first_len_ = 0;
  int64_t first_at_ = 0;
  bool placing_ = false;        // after seek_mapped: the next frame is placed by its packet
  int64_t placing_limit_ = 0;   // and must start at or before this frame

  Fmt& fmt_;
  int threads_;                 // as given to the constructor
  int stream_;                  // the audio stream asked for (see find_stream)
  int top_idx_ = -1;            // the stream and codec that the input starts with
  AVCodecID top_codec_ = AV_CODEC_ID_NONE;
  int64_t link_at_ = -1;        // where a link of another codec begins (see next_link)
  int64_t top_ts_ = AV_NOPTS_VALUE;  // the first packet's time, read from the start,
  int64_t top_pos_ = -1;             // and its byte position
  // See note_reservoir: main-data bytes the decoder holds since the last seek, complete
  // frames in a row, and the packet of the first frame that decodes as from the start.
  int64_t reservoir_ = 0;
  int complete_run_ = 0;
  int64_t warm_pos_ = -1;
  std::deque<HeldFrame> held_;  // frames decoded after a seek, not yet handed out
  std::deque<Pkt> ahead_;       // packets read ahead at the start, not yet decoded
  double target_ = 0.0;         // the last seek's target and pre-roll, in seconds
  double pre_ = 0.0;
  bool settling_ = false;       // after a seek: frames are held until one is dated
  bool top_landing_ = false;    // after a seek to the start: no frame has come out yet
  bool count_start_ = false;    // see count_start
  bool from_top_ = false;       // settling frames read from the top (see count_start)
  bool unstamping_ = false;     // after a seek: packets from the landing position are undated
  bool have_landing_ = false;
  int64_t landing_ = -1;        // byte position of the first packet read after a seek
  int64_t dated_from_ = -1;     // and where a granule dates packets again (Ogg Vorbis)
  // ADTS: the packets (byte position, time) the parse from the start read from where the
  // last seek came down up to its target, still to be read (see expect), and whether one
  // read since was not the one expected.
  std::deque<std::pair<int64_t, int64_t>> expect_;
  bool misdated_ = false;
  bool continuous_ = true;      // the demuxer has read on from its first byte, never moved
  bool have_origin_ = false;
  double origin_ = 0.0;
  FrameTiming timing_;
  FlacNumbers numbers_;
  size_t timed_held_ = 0;       // frames at the front of held_ whose timing was followed
  // Where the first frames refuted the timing, the fills among them were no losses: up to
  // this many decoded frames from the top (all of them where the stream ended first), a
  // fill is dropped by every decode from the top, as the first one dropped it (see origin).
  size_t top_no_fills_ = 0;
  bool top_run_ = false;        // decoding again from the top, within top_no_fills_
  size_t top_decoded_ = 0;      // decoded frames out since then
  int first_rate_ = 0;          // the first frame's rate
  bool rate_changes_ = false;   // a frame at another rate has been decoded
  // The first frame from the start came undated (an ADTS stream whose first packets FFmpeg's
  // parser could not date, which it dates once they are in its index): it stands at the
  // origin, where a seek's times, counted from an index entry, would not put it; such a
  // stream is counted (see exact_timestamps).
  bool undated_start_ = false;

  // An Ogg Vorbis stream read from the top whose first page is its last (see date_start).
  struct OnePage {
    bool on = false;
    int64_t first_pts = AV_NOPTS_VALUE;  // the demuxer's timestamp of the first frame
    int64_t samples = 0;                 // samples decoded before the next frame
    int64_t trim_pts = AV_NOPTS_VALUE;   // the packet whose end trimming was taken off,
    int64_t trim = 0;                    // and that trimming in samples
    bool gathered = false;               // without a length: decoded whole, into `frames`
    std::deque<HeldFrame> frames;
  };
  std::optional<GranuleWalk> granule_walk_;  // an Ogg stream's (see jumps_before)
  bool ogg_vorbis_ = false;
  bool chain_ = false;        // an Ogg chain (see ogg_chain)
  bool aiff_blocks_ = false;  // see exact_timestamps
  // A WAV or Wave64 stream of blocks of several frames (IMA and MS ADPCM, GSM 6.10): FFmpeg's
  // demuxer dates the packets after a seek from the byte rate its header states, which for
  // such data is rounded or made up (FFmpeg's own IMA ADPCM writer states 16000 bytes a
  // second for 11025), so a window came down seconds off its place; and its packets hold
  // several blocks, of which the decoder gives one frame each, undated past the first, and
  // drops the rest of a packet after a block it cannot decode. The packets are whole blocks
  // from the data chunk's start, each holding as many frames: they are handed on one block a
  // packet, each dated by its place (a block that cannot be decoded is then silence of its
  // length, as any lost packet), and seeks go to the block that holds the target.
  struct Blocks {
    int64_t align = 0;   // bytes a block; 0: not such a stream
    int64_t frames = 0;  // frames a block (ticks: the time base is one frame)
    int64_t from = -1;   // the first block's byte position, read from the top
    int64_t ts = 0;      // and its time
    Pkt rest;            // the blocks of the last packet read not yet handed on
  } blocks_;
  int ahead_end_ = 0;  // av_read_frame's error that ended the read-ahead
  bool waiting_ = false;  // pkt holds a packet the decoder refused for now (EAGAIN)
  int drain_errors_ = 0;  // errors in a row while the decoder drains
  int64_t refused_at_ = -1;  // where the reader stood after the last read refused (reads_on)
  OnePage one_page_;
  LostPackets losses_;
  HeldFrame after_gap_;  // a frame held back while the silence before it goes out
  HeldFrame shape_;      // format, layout and rate of the last decoded frame (no samples)
  int64_t next_pts_ = AV_NOPTS_VALUE;  // where the last frame handed out ends
  int64_t last_pos_ = -1;              // the byte position of its packet
  int64_t misdate_ = 0;  // Ogg Vorbis: how late a packet dated from its bytes may come
  // The packet read last (see room_before): where it lies, its size and samples; in Ogg,
  // its page's samples so far.
  struct Read {
    int64_t pos = -1, size = 0, samples = 0, page = 0;
  };
  Read read_;
  int64_t read_room_ = 0;  // room_before of the packet in pkt
  // Samples that missing data can still have held at the frames of the packet at room_pos_.
  int64_t room_ = 0;
  int64_t room_pos_ = -1;
};

}  // namespace tavrin::audio::libav
