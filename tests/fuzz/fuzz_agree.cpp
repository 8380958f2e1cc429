// One answer for a buffer, whatever reads it. The whole decode is decoded on each path that
// must give the same result, windows the input chooses are cut on each path and compared with
// the slice of that path's whole decode, and no result may be longer than the input can hold.
// Any disagreement traps, so that the input is kept.
//
// Paths compared (each pair must succeed alike or fail alike, and give equal results):
//  - FFmpeg's memory decoder at 1 thread and at 4: bit-exact.
//  - load_bytes: the native decoder for WAV, FLAC and MP3 (by sniffing), FFmpeg alone for
//    every other format; with strict=False FFmpeg also where the native decoder raises
//    anything but a FLAC frame's change of rate or layout, whose refusal stands (a strict
//    load_bytes raises then, as the native decoder in memory does). The
//    lenient one's windows make the same choice per call, so a window that the native
//    decoder refuses comes from FFmpeg and must still be the slice of the whole.
//  - With bit 0 of control byte 4, the same bytes as a file:
//    . the native decoder by path against the native decoder in memory (the same library:
//      bit-exact, the same refusals);
//    . FFmpeg by path against FFmpeg in memory at the same thread count;
//    . the load by path (the native decoder, FFmpeg only where the native decoder cannot
//      open a WAV or MP3 input) against the lenient load_bytes: the same decoder and the
//      same result, but where the native decoder refuses the input otherwise than by not
//      opening it, the load raises and load_bytes gives FFmpeg's answer (both raise a
//      FLAC frame's change of rate or layout);
//    . AudioStream over the file read whole against the load, and its seeks.
// The native decoders and FFmpeg are not compared with each other: they are different
// libraries that legitimately part on damaged input, and load_bytes takes the native answer
// wherever there is one.
//
// The bound: FFmpeg's own decoders run over the demuxer's packets with no placing of any kind
// give `raw` frames from the packets they take, `taken` bytes; everything else in the input
// (headers, damaged or undecodable packets, a span the demuxer skipped) is at most
// size - taken bytes, which can stand for at most as many frames a byte as the stream's own
// packets give (with a margin of 4), plus two of its longest frames and 4096 for rounding and
// codec delay. Silence that a timestamp jump alone puts in (a granule or block time that
// skips ahead over nothing missing) breaks it. Without such a reference (FFmpeg cannot open
// the input) a frame per byte of 8192 is the cap: no codec packs more.
//
// Input: 5 control bytes, then the file. Bytes 0-1 and 2-3 give two windows (start as a
// fraction of the whole decode, length: up to 15 frames, a fraction, or to the end), byte 4
// bit 0 the file paths, bits 1-7 the start of a third window that many frames times 37 before
// the end, read to the end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/av_common.h"
#include "audio/decode/dr_decoder.h"
#include "audio/decode/flac_in.h"
#include "audio/decode/libav_decoder.h"
#include "audio/decode/libav_input.h"
#include "audio/error.h"
#include "audio/probe.h"
#include "audio/stream.h"
#include "fuzz_input.h"

namespace {

namespace ta = tavrin::audio;

constexpr size_t kControl = 5;
constexpr size_t kMaxInput = 65536;
constexpr int kThreads = 4;
// Past this many samples a result is not cut into windows (the bound still applies).
constexpr int64_t kMaxWindowedSamples = int64_t{1} << 22;

// What one call gave: a result, or the kind of its refusal.
struct Outcome {
  enum Kind { Ok, CannotOpen, Error } kind = Error;
  ta::DecodedAudio a;
  std::string err;
  bool native = false;  // the native decoder's answer, not FFmpeg's
  bool format_change = false;  // a FLAC frame at another rate or layout: a refusal that stands
  bool ok() const { return kind == Ok; }
};

template <class F>
Outcome attempt(F&& f, bool native = false) {
  Outcome o;
  o.native = native;
  try {
    o.a = f();
    o.kind = Outcome::Ok;
  } catch (const ta::detail::CannotOpen& e) {
    o.kind = Outcome::CannotOpen;
    o.err = e.what();
  } catch (const ta::FlacFormatChange& e) {
    o.err = e.what();
    o.format_change = true;
  } catch (const std::runtime_error& e) {
    o.err = e.what();
  }
  return o;
}

[[noreturn]] void disagree(const std::string& what) {
  std::fprintf(stderr, "fuzz_agree: %s\n", what.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

std::string shape(const ta::DecodedAudio& a) {
  return std::to_string(a.frames) + " frames x " + std::to_string(a.channels) + " ch at " +
         std::to_string(a.samplerate) + " Hz";
}

std::string describe(const Outcome& o) {
  if (o.kind == Outcome::Ok) return shape(o.a);
  return std::string(o.kind == Outcome::CannotOpen ? "cannot open: " : "error: ") + o.err;
}

float peak(const float* p, size_t n) {
  float m = 0.0f;
  for (size_t i = 0; i < n; ++i)
    if (std::fabs(p[i]) > m) m = std::fabs(p[i]);
  return m;
}

// Largest difference of two runs of samples (NaN matches NaN only); a NaN against a number
// counts as infinite.
double max_diff(const float* x, const float* y, size_t n) {
  double m = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const bool nx = std::isnan(x[i]), ny = std::isnan(y[i]);
    if (nx || ny) {
      if (nx != ny) return INFINITY;
      continue;
    }
    if (x[i] == y[i]) continue;  // infinities of one sign
    m = std::max(m, std::fabs(double(x[i]) - double(y[i])));
  }
  return m;
}

// tol is relative to the larger of 1 and the reference's peak.
void same(const std::string& what, const ta::DecodedAudio& got, const ta::DecodedAudio& ref,
          double tol) {
  if (got.frames != ref.frames || got.channels != ref.channels ||
      (got.frames > 0 && got.samplerate != ref.samplerate))
    disagree(what + ": " + shape(got) + " against " + shape(ref));
  const size_t n = ref.data.size();
  const double d = max_diff(got.data.data(), ref.data.data(), n);
  const double scale = std::max(1.0f, peak(ref.data.data(), n));
  if (d > tol * scale) disagree(what + ": samples differ by " + std::to_string(d));
}

// Both succeed and agree, or both refuse.
void agree(const std::string& what, const Outcome& x, const Outcome& y, double tol) {
  if (x.ok() != y.ok())
    disagree(what + ": " + describe(x) + " | " + describe(y));
  if (x.ok()) same(what, x.a, y.a, tol);
}

// A window in frames of a whole decode: len < 0 reads to the end.
struct Win {
  int64_t start = 0;
  int64_t len = -1;
};

Win window_of(uint8_t at, uint8_t len, int64_t total) {
  Win w;
  w.start = total * at / 255;
  if (len < 16) w.len = len;
  else if (len == 255) w.len = -1;
  else w.len = total * (len - 16) / 238;
  return w;
}

// The slice of `whole` that window w must give.
ta::DecodedAudio slice(const ta::DecodedAudio& whole, Win w) {
  ta::DecodedAudio s;
  s.channels = whole.channels;
  s.samplerate = whole.samplerate;
  const int64_t b = std::min(w.start, whole.frames);
  s.frames = w.len < 0 ? whole.frames - b : std::min(w.len, whole.frames - b);
  const size_t ch = size_t(whole.channels);
  s.data.assign(whole.data.begin() + ptrdiff_t(size_t(b) * ch),
                whole.data.begin() + ptrdiff_t(size_t(b + s.frames) * ch));
  return s;
}

// A window's result against the slice: an empty slice only asks for no frames (an input that
// is cut past its end has no shape to agree on).
void window_agrees(const std::string& what, const Outcome& o, const ta::DecodedAudio& whole,
                   Win w, double tol) {
  const std::string at = what + " window at " + std::to_string(w.start) + " of " +
                         std::to_string(w.len);
  if (!o.ok()) disagree(at + ": " + describe(o) + ", whole " + shape(whole));
  const ta::DecodedAudio want = slice(whole, w);
  if (want.frames == 0 && o.a.frames == 0) return;
  same(at, o.a, want, tol);
}

// FFmpeg's decoders over its demuxer's packets, unplaced: see the bound above.
struct Reference {
  bool known = false;
  double frames = 0;    // at the first frame's rate
  int64_t taken = 0;    // bytes of the packets the decoders took
  double longest = 0;   // the longest frame
  bool lossless = true; // every stream's codec is lossless
  bool drawn_noise = false;  // AAC: bands of noise drawn from a state a seek does not restore
  // Frames a byte of ADPCM or GSM blocks in a WAV holds, as the format states them: a block
  // the decoder refuses is silence of its length, and where it refuses most blocks the few
  // it takes tell nothing of how many frames a byte holds.
  double block_density = 0;
};

Reference reference(const uint8_t* d, size_t n) {
  namespace lv = ta::libav;
  Reference r;
  try {
    lv::Input in;
    lv::open_mem(in, d, n);
    int count = 0;
    lv::find_stream(in.fmt, -1, &count);
    AVFormatContext* c = in.fmt.p;
    std::vector<ta::Codec> dec(c->nb_streams);
    for (unsigned i = 0; i < c->nb_streams; ++i) {
      const AVCodecParameters* par = c->streams[i]->codecpar;
      if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      r.taken += par->extradata_size;  // headers: no audio in them
      const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
      if (!desc || !(desc->props & AV_CODEC_PROP_LOSSLESS)) r.lossless = false;
      if (par->codec_id == AV_CODEC_ID_AAC) r.drawn_noise = true;
      if ((par->codec_id == AV_CODEC_ID_ADPCM_IMA_WAV || par->codec_id == AV_CODEC_ID_ADPCM_MS ||
           par->codec_id == AV_CODEC_ID_GSM_MS) && par->block_align > 0)
        r.block_density = std::max(
            r.block_density,
            double(av_get_audio_frame_duration2(c->streams[i]->codecpar, par->block_align)) /
                par->block_align);
      const AVCodec* codec = avcodec_find_decoder(par->codec_id);
      if (!codec) continue;
      dec[i].p = avcodec_alloc_context3(codec);
      if (!dec[i].p || avcodec_parameters_to_context(dec[i].p, par) < 0) return r;
      dec[i].p->thread_count = 1;
      if (avcodec_open2(dec[i].p, codec, nullptr) < 0) avcodec_free_context(&dec[i].p);
    }
    ta::Pkt pkt(av_packet_alloc());
    ta::Frm frm(av_frame_alloc());
    int rate0 = 0;
    // The frames decoded so far; false when the decoder refused one.
    auto drain = [&](AVCodecContext* cc) {
      for (;;) {
        const int e = avcodec_receive_frame(cc, frm.p);
        if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return true;
        if (e < 0) return false;
        const int rate = frm.p->sample_rate > 0 ? frm.p->sample_rate : cc->sample_rate;
        if (rate > 0) {
          if (!rate0) rate0 = rate;
          const double f = double(frm.p->nb_samples) * rate0 / rate;
          r.frames += f;
          r.longest = std::max(r.longest, f);
        }
        av_frame_unref(frm.p);
      }
    };
    // A packet counts as taken when the decoder accepts it and decodes what it has without
    // error (frame threading reports a packet's error later: such counts err on the
    // generous side).
    while (av_read_frame(c, pkt.p) >= 0 && r.frames < 1e9) {
      const int i = pkt.p->stream_index;
      if (i >= 0 && unsigned(i) < dec.size() && dec[i].p) {
        const int size = pkt.p->size;
        const bool sent = avcodec_send_packet(dec[i].p, pkt.p) >= 0;
        if (drain(dec[i].p) && sent) r.taken += size;
      }
      av_packet_unref(pkt.p);
    }
    for (auto& cc : dec) {
      if (!cc.p) continue;
      avcodec_send_packet(cc.p, nullptr);
      drain(cc.p);
    }
    r.known = true;
  } catch (const std::runtime_error&) {
  }
  return r;
}

void within_bound(const std::string& what, const Outcome& o, const Reference& ref, size_t n) {
  if (!o.ok()) return;
  double cap = 8192.0 * double(n);
  if (ref.known && ref.frames > 0) {
    const double per_byte =
        std::max(ref.frames / double(std::max<int64_t>(ref.taken, 1)), ref.block_density);
    const double missing = double(n) - double(std::min<int64_t>(ref.taken, int64_t(n)));
    cap = ref.frames + 4 * per_byte * missing + 2 * ref.longest + 4096;
  }
  if (double(o.a.frames) > cap)
    disagree(what + ": " + shape(o.a) + " from " + std::to_string(n) + " bytes, at most " +
             std::to_string(int64_t(cap)) + " (the decoders give " +
             std::to_string(int64_t(ref.frames)) + " from " + std::to_string(ref.taken) +
             " bytes)");
}

// The answer of load_bytes(strict=False) (and of its windows): see the top of the file.
Outcome load_bytes(ta::Format fmt, const uint8_t* d, size_t n, double off, double dur) {
  if (ta::dr_capable(fmt)) {
    Outcome o = attempt([&] { return ta::decode_dr_mem(fmt, d, n, off, dur); }, true);
    if (o.ok() || o.format_change) return o;
  }
  return attempt([&] { return ta::decode_libav_mem(d, n, off, dur, kThreads, 0); });
}

// The native decoder by path, as the load by path calls it.
ta::DecodedAudio native_path(ta::Format fmt, const std::string& path, double off, double dur) {
  if (fmt == ta::Format::Mp3) return ta::decode_dr_mp3(path, off, dur);
  if (fmt == ta::Format::Flac) return ta::decode_dr_flac(path, off, dur);
  return ta::decode_dr_wav(path, off, dur);
}

// The load by path: the native decoder, FFmpeg where it cannot open a WAV or MP3 input (a
// FLAC's refusal stands).
Outcome load_path(ta::Format fmt, const std::string& path, double off, double dur) {
  if (!ta::dr_capable(fmt))
    return attempt([&] { return ta::decode_libav(path, off, dur, kThreads, 0); });
  Outcome o = attempt([&] { return native_path(fmt, path, off, dur); }, true);
  if (o.kind != Outcome::CannotOpen || fmt == ta::Format::Flac) return o;
  Outcome l = attempt([&] { return ta::decode_libav(path, off, dur, kThreads, 0); });
  return l.ok() ? l : o;
}

// AudioStream over a path, read to its end after a seek to `start` (none when 0), at most
// `len` frames (len < 0: to the end); a failed seek is an error.
Outcome stream_read(const std::string& path, int64_t start, int64_t len) {
  return attempt([&] {
    ta::AudioStream s(path, 0, false, SOXR_HQ, 0);
    ta::DecodedAudio a;
    a.channels = s.out_channels();
    a.samplerate = s.out_samplerate();
    if (start > 0 && !s.seek(start)) throw std::runtime_error("seek refused");
    std::vector<float> block(size_t(4096) * size_t(a.channels));
    while (len < 0 || a.frames < len) {
      const int64_t want = len < 0 ? 4096 : std::min<int64_t>(4096, len - a.frames);
      const int64_t got = s.read(block.data(), want);
      if (got <= 0) break;
      a.data.insert(a.data.end(), block.begin(), block.begin() + ptrdiff_t(got * a.channels));
      a.frames += got;
      if (a.frames > kMaxWindowedSamples) throw std::runtime_error("stream too long");
    }
    return a;
  });
}

double secs(int64_t frames, int rate) { return double(frames) / double(rate); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  if (n < kControl || n > kControl + kMaxInput) return 0;
  const uint8_t* ctl = d;
  d += kControl;
  n -= kControl;
  const ta::Format fmt = ta::sniff_buf(d, n);
  const Reference ref = reference(d, n);
  // Lossless codecs and PCM give the same samples at any place; others after a seek's
  // pre-roll converge to within this. AAC's substituted noise is drawn anew after a seek (the
  // README's exception): its windows are held to the slice's frames alone.
  const double win_tol = ref.lossless ? 1e-6 : ref.drawn_noise ? HUGE_VAL : 1e-3;

  const Outcome l1 = attempt([&] { return ta::decode_libav_mem(d, n, 0, -1, 1, 0); });
  const Outcome ln = attempt([&] { return ta::decode_libav_mem(d, n, 0, -1, kThreads, 0); });
  agree("FFmpeg in memory at 1 and " + std::to_string(kThreads) + " threads", l1, ln, 0);
  Outcome native;
  if (ta::dr_capable(fmt)) {
    native = attempt([&] { return ta::decode_dr_mem(fmt, d, n, 0, -1); }, true);
  }
  const Outcome& bytes = native.ok() || native.format_change ? native : ln;
  within_bound("FFmpeg in memory", ln, ref, n);
  within_bound("load_bytes(strict=False)", bytes, ref, n);

  const bool paths = ctl[4] & 1;
  Outcome by_path;
  std::unique_ptr<fuzz::MemFile> file;
  if (paths) {
    file = std::make_unique<fuzz::MemFile>(d, n);
    const std::string& p = file->path;
    if (ta::dr_capable(fmt)) {
      const Outcome np = attempt([&] { return native_path(fmt, p, 0, -1); });
      agree("native decoder by path and in memory", np, native, 0);
    }
    const Outcome lp = attempt([&] { return ta::decode_libav(p, 0, -1, kThreads, 0); });
    agree("FFmpeg by path and in memory", lp, ln, 0);
    by_path = load_path(fmt, p, 0, -1);
    // The load stands by a native refusal other than to open; the lenient load_bytes gives way
    // to FFmpeg.
    const bool refusal_stands = !by_path.ok() && by_path.native &&
                                by_path.kind == Outcome::Error && !bytes.native;
    if (!refusal_stands) {
      if (by_path.ok() && bytes.ok() && by_path.native != bytes.native)
        disagree(std::string("load decodes with ") +
                 (by_path.native ? "the native decoder" : "FFmpeg") +
                 ", load_bytes(strict=False) with " +
                 (bytes.native ? "the native decoder" : "FFmpeg"));
      agree("load and load_bytes(strict=False)", by_path, bytes, 0);
    }
    within_bound("load", by_path, ref, n);
    if (!by_path.ok() || by_path.a.frames <= kMaxWindowedSamples)
      agree("AudioStream and load", stream_read(p, 0, -1), by_path, 1e-6);
  }

  // Windows of each path with a result, against its slice.
  const int64_t total = bytes.ok() ? bytes.a.frames : ln.ok() ? ln.a.frames : 0;
  const int64_t tail = std::max<int64_t>(0, total - int64_t(ctl[4] >> 1) * 37);
  const Win wins[3] = {window_of(ctl[0], ctl[1], total), window_of(ctl[2], ctl[3], total),
                       Win{tail, -1}};
  for (const Win& w : wins) {
    auto windowed = [&](const Outcome& whole) {
      return whole.ok() && whole.a.frames > 0 && whole.a.samplerate > 0 &&
             whole.a.frames * whole.a.channels <= kMaxWindowedSamples;
    };
    auto off = [&](const Outcome& whole) { return secs(w.start, whole.a.samplerate); };
    auto dur = [&](const Outcome& whole) {
      return w.len < 0 ? -1.0 : secs(w.len, whole.a.samplerate);
    };
    if (windowed(bytes))
      window_agrees("load_bytes(strict=False)", load_bytes(fmt, d, n, off(bytes), dur(bytes)),
                    bytes.a, w, bytes.native ? 1e-6 : win_tol);
    if (windowed(l1))
      window_agrees("FFmpeg in memory at 1 thread",
                    attempt([&] { return ta::decode_libav_mem(d, n, off(l1), dur(l1), 1, 0); }),
                    l1.a, w, win_tol);
    if (paths && windowed(by_path)) {
      const std::string& p = file->path;
      const double tol = by_path.native ? 1e-6 : win_tol;
      window_agrees("load", load_path(fmt, p, off(by_path), dur(by_path)), by_path.a, w, tol);
      window_agrees("AudioStream seek", stream_read(p, w.start, w.len), by_path.a, w, tol);
    }
  }
  return 0;
}
