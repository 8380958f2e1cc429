// WAV (libsndfile), FLAC (libFLAC) and MP3 (libmpg123) decoding: windows, parallel decodes,
// stream information and the pull readers.
#include "audio/decode/dr_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio/decode/flac_in.h"
#include "audio/decode/huge_buffer.h"
#include "audio/decode/mp3_mem.h"
#include "audio/decode/mp3_seek.h"
#include "audio/decode/wav_in.h"
#include "audio/error.h"
#include "audio/simd.h"
#include "core/fs.h"
#include "core/threadpool.h"

namespace tavrin::audio {
namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("dr", msg); }

using detail::resolve;
using detail::Window;

thread_local bool t_serial = false;

constexpr int64_t kParallelGrain = 65536;
constexpr int64_t kParallelMin = 131072;  // windows at least this long may split
constexpr int64_t kChunk = 8192;          // frames per block of the 16-bit readers

// MP3 whole-file decode in segments, one per thread.
constexpr int64_t kMp3MinSegment = 65536;  // frames; shorter segments are not worth a seek
constexpr int64_t kMp3SegmentsPerThread = 4;
// Frames past each segment's end decoded again by that segment and compared, bit for bit,
// with the start of the next one: two MPEG frames, past which the bit reservoir and the
// overlap state of both decoders come from the same bytes.
constexpr int64_t kMp3Seam = 2304;

// FLAC headers are trusted for memory only within what the input can hold: a frame of
// constant subframes takes a few bytes per thousand samples. Below that bound a header's
// length is still checked by seeking to its end before a buffer of that size is taken.
constexpr int64_t kFlacFramesPerByte = 1024;
// Frames past each parallel FLAC chunk decoded again and compared with the next chunk's
// first frames: a block of the common size.
constexpr int64_t kFlacSeam = 4096;
// What is reserved for a FLAC stream of unknown or unproven length before the buffer grows
// with what is decoded: the raw samples of a stream compressed to a quarter.
constexpr int64_t kFlacRatio = 4;

bool parallel_ok(int64_t count) {
  return !t_serial && count >= kParallelMin && max_parallelism() >= 2;
}

void atomic_min_i64(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load();
  while (v < cur && !a.compare_exchange_weak(cur, v)) {
  }
}

template <class T>
T sized(int channels, int samplerate) {
  T r;
  r.channels = channels;
  r.samplerate = samplerate;
  return r;
}

// Reads up to `count` frames through read(dst, n) into r.data. At most `initial` frames are
// allocated before anything is decoded; the buffer grows only as frames arrive, so a header
// that overstates the stream costs nothing. A short read ends the window.
template <class Rec, class Read>
void read_window(Rec& r, int64_t count, int64_t initial, Read&& read) {
  const size_t ch = static_cast<size_t>(r.channels);
  int64_t alloc = std::min(count, std::max<int64_t>(initial, 0));
  size_for_overwrite(r.data, static_cast<size_t>(alloc) * ch, false);
  int64_t got = 0;
  while (got < count) {
    if (got == alloc) {
      alloc = std::min(count, std::max<int64_t>(alloc * 2, kParallelGrain));
      r.data.resize(static_cast<size_t>(alloc) * ch);
    }
    const int64_t want = alloc - got;
    const int64_t n = read(r.data.data() + static_cast<size_t>(got) * ch, want);
    if (n <= 0) break;
    got += n;
    if (n < want) break;
  }
  r.frames = got;
  r.data.resize(static_cast<size_t>(got) * ch);
}

// Splits [0, count) over the runtime pool (one chunk on the calling thread unless `split`);
// each chunk body(begin, end) decodes its range straight into the result and returns the
// frames it obtained (or -1 when it could not start). Returns the frames of the result: it
// ends at the first frame any chunk failed to produce.
template <class Body>
int64_t split_frames(int64_t count, bool split, Body&& body) {
  std::atomic<int64_t> done{count};
  parallel_for(count, split ? kParallelGrain : count, [&](int64_t begin, int64_t end) {
    const int64_t got = body(begin, end);
    if (got < end - begin) atomic_min_i64(done, begin + std::max<int64_t>(got, 0));
  });
  return done.load();
}

// split_frames into an interleaved float result; body(begin, end, dst) writes at dst.
template <class Body>
void decode_parallel(DecodedAudio& r, int64_t count, bool split, Body&& body) {
  size_for_overwrite(r.data, static_cast<size_t>(count) * static_cast<size_t>(r.channels), split);
  r.frames = split_frames(count, split, [&](int64_t begin, int64_t end) {
    return body(begin, end, r.data.data() + begin * r.channels);
  });
  r.data.resize(static_cast<size_t>(r.frames) * static_cast<size_t>(r.channels));
}

// Channel rows laid out `stride` frames apart, moved together to r.frames frames each.
template <class Rec>
void cut_rows(Rec& r, int64_t stride) {
  if (r.frames < stride)
    for (int c = 1; c < r.channels; ++c)
      std::memmove(r.data.data() + c * r.frames, r.data.data() + c * stride,
                   sizeof(r.data[0]) * static_cast<size_t>(r.frames));
  r.data.resize(static_cast<size_t>(r.frames) * static_cast<size_t>(r.channels));
}

// An int16 record filled interleaved (by the serial readers) turned channel-major.
void rows_from_interleaved(DecodedS16& r) {
  if (r.channels <= 1 || r.frames <= 0) return;
  SampleVec<int16_t> rows;
  size_for_overwrite(rows, r.data.size(), false);
  to_rows(r.data.data(), r.channels, r.frames, rows.data(), r.frames);
  r.data = std::move(rows);
}

// ---- WAV -------------------------------------------------------------------------------

// A WAV the reader refuses: of an encoding libsndfile does not decode, it may be FFmpeg's
// (CannotOpen); with a damaged header, it is refused.
void fail_wav_unless(bool opened, const WavIn& w, const std::string& path) {
  if (opened) return;
  if (w.foreign()) detail::fail_open("dr", "cannot open wav " + path);
  fail("cannot open wav " + path);
}

// Opens a WAV file through its mapping when it can be mapped (so that the stored samples can
// be read in place), else through the file.
void open_wav(WavIn& w, FileMap& map, const std::string& path) {
  const bool ok = map.map(path) ? w.open_mem(map.data, map.size) : w.open_file(path);
  fail_wav_unless(ok, w, path);
}

// Reads up to `count` frames of `ch` channels in 8192-frame blocks of In through
// read(block, n), handing each block to use(block, first_frame, frames); ends after a read
// that gives fewer frames than asked. Returns the frames read.
template <class In, class Read, class Use>
int64_t read_blocks(int ch, int64_t count, Read&& read, Use&& use) {
  // Sized by the window as well: a short window of a file with many channels stays small.
  const int64_t chunk = std::max<int64_t>(std::min(kChunk, count), 1);
  std::vector<In> block(static_cast<size_t>(chunk * ch));
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min(chunk, count - done);
    const int64_t got = read(block.data(), n);
    if (got < 1) break;
    use(block.data(), done, got);
    done += got;
    if (got < n) break;
  }
  return done;
}

// 16-bit PCM in int16 blocks converted with the 256-bit kernel.
int64_t read_s16_chunks(WavIn& w, float* dst, int64_t count) {
  const int ch = w.channels;
  return read_blocks<int16_t>(
      ch, count, [&](int16_t* b, int64_t n) { return w.read_s16(b, n); },
      [&](const int16_t* b, int64_t at, int64_t got) { s16_to_f32(b, dst + at * ch, got * ch); });
}

// Float frames from read(block, n) rounded to int16 (the loaders' rule) into dst.
template <class Read>
int64_t read_as_s16(int ch, int16_t* dst, int64_t count, Read&& read) {
  return read_blocks<float>(ch, count, read, [&](const float* b, int64_t at, int64_t got) {
    f32_to_s16(b, dst + at * ch, got * ch);
  });
}

// The same into channel rows `stride` frames apart, the first at dst.
template <class Read>
int64_t read_rows_s16(int ch, int16_t* dst, int64_t stride, int64_t count, Read&& read) {
  return read_blocks<float>(ch, count, read, [&](const float* b, int64_t at, int64_t got) {
    f32_to_s16_rows(b, ch, got, dst + at, stride);
  });
}

// Seeks when the window does not start at 0; a failed seek is the end of the data.
template <class Dec>
bool seek_to(Dec& d, int64_t start) {
  return start <= 0 || d.seek(start);
}

// Up to n int16 frames of a seekable decoder into channel rows `stride` frames apart: FLAC of
// at most 16 bits as stored, anything else through its float samples.
template <class Dec>
int64_t read_rows(Dec& d, int16_t* rows, int64_t stride, int64_t n) {
  if constexpr (std::is_same_v<Dec, FlacIn>)
    if (d.bits <= 16) return d.read_s16_rows(rows, stride, n);
  return read_rows_s16(d.channels, rows, stride, n,
                       [&](float* b, int64_t k) { return d.read_f32(b, k); });
}

// Whether each seam (a chunk's decode past its end, as floats from the given frame) equals the
// result there: interleaved floats, or int16 channel rows `stride` frames apart compared
// after the same rounding as the result's.
template <class Rec>
bool seams_match(const Rec& r, const std::vector<std::pair<int64_t, std::vector<float>>>& seams,
                 int64_t stride) {
  const int ch = r.channels;
  for (const auto& [at, tail] : seams) {
    const int64_t n = std::ssize(tail) / ch;
    if (n != std::min(kFlacSeam, r.frames - at)) return false;
    if constexpr (std::is_same_v<Rec, DecodedS16>) {
      std::vector<int16_t> rows(tail.size());
      f32_to_s16_rows(tail.data(), ch, n, rows.data(), n);
      for (int c = 0; c < ch; ++c)
        if (!std::equal(rows.begin() + c * n, rows.begin() + (c + 1) * n,
                        r.data.begin() + c * stride + at))
          return false;
    } else if (std::memcmp(tail.data(), r.data.data() + at * ch, sizeof(float) * tail.size()) != 0) {
      return false;
    }
  }
  return true;
}

// A window of a seekable decoder (WavIn, FlacIn), as interleaved float32 (DecodedAudio) or
// channel-major int16 (DecodedS16, the float decode rounded by the loaders' rule). Windows of
// files of at least 131072 frames are split over the runtime pool, each chunk reopening the
// file and decoding its range straight into the result. `initial` bounds the frames
// allocated before decoding.
template <class Rec, class Dec>
Rec decode_seekable(Dec& d, const std::string* path, const Window& win, int64_t initial) {
  constexpr bool kS16 = std::is_same_v<Rec, DecodedS16>;
  auto r = sized<Rec>(d.channels, d.samplerate);
  const int ch = r.channels;
  auto read_f32 = [](Dec& dec) {
    return [&dec](float* b, int64_t k) { return dec.read_f32(b, k); };
  };
  if (!path || !parallel_ok(win.count) || win.count > initial) {
    if (!seek_to(d, win.start)) return r;
    if constexpr (kS16) {
      if (win.count <= initial) {  // sized once, as the float window would be
        size_for_overwrite(r.data, static_cast<size_t>(win.count) * static_cast<size_t>(ch), false);
        r.frames = read_rows(d, r.data.data(), win.count, win.count);
        cut_rows(r, win.count);
      } else {
        read_window(r, win.count, initial,
                    [&](int16_t* p, int64_t n) { return read_as_s16(ch, p, n, read_f32(d)); });
        rows_from_interleaved(r);
      }
    } else {
      read_window(r, win.count, initial, read_f32(d));
    }
    return r;
  }
  // Each chunk opens its own decoder at the chunk's first frame; -1 when it cannot. A FLAC
  // chunk that lands on the wrong frame (a damaged stream, sample numbers that are not
  // positions) would go unnoticed, so each one decodes on past its end into a seam that the
  // next chunk's first frames must equal bit for bit.
  constexpr bool kFlac = std::is_same_v<Dec, FlacIn>;
  std::mutex seam_mu;
  std::vector<std::pair<int64_t, std::vector<float>>> seams;  // (frame, floats from it)
  auto chunk = [&](int64_t begin, int64_t end, auto&& read) -> int64_t {
    Dec own;
    if (!own.open_file(*path) || own.channels != ch || own.samplerate != r.samplerate) return -1;
    if constexpr (kFlac) own.exact = true;  // the caller proved the file's length
    if (!seek_to(own, win.start + begin)) return -1;
    const int64_t got = read(own);
    if constexpr (kFlac) {
      // The last chunk of a decode to the stated end checks that nothing follows it.
      if (got == end - begin && end == win.count && win.start + win.count == own.total &&
          own.read_f32(nullptr, 1) > 0)
        return got - 1;
      if (got == end - begin && end < win.count) {
        std::vector<float> tail(static_cast<size_t>(std::min(kFlacSeam, win.count - end) * ch));
        tail.resize(static_cast<size_t>(own.read_f32(tail.data(), std::ssize(tail) / ch) * ch));
        const std::lock_guard<std::mutex> lock(seam_mu);
        seams.emplace_back(end, std::move(tail));
      }
    }
    return got;
  };
  if constexpr (kS16) {
    size_for_overwrite(r.data, static_cast<size_t>(win.count) * static_cast<size_t>(ch), true);
    r.frames = split_frames(win.count, true, [&](int64_t begin, int64_t end) {
      return chunk(begin, end, [&](Dec& own) {
        return read_rows(own, r.data.data() + begin, win.count, end - begin);
      });
    });
  } else {
    decode_parallel(r, win.count, true, [&](int64_t begin, int64_t end, float* dst) {
      return chunk(begin, end, [&](Dec& own) { return own.read_f32(dst, end - begin); });
    });
  }
  // A seam that disagrees leaves the result empty, for the caller's serial decode.
  if (r.frames == win.count && !seams_match(r, seams, win.count)) r.frames = 0;
  if constexpr (kS16) cut_rows(r, win.count);
  else r.data.resize(static_cast<size_t>(r.frames) * static_cast<size_t>(ch));
  return r;
}

// A window stored as little-endian 16-bit PCM or float, in one pass from the stored bytes
// into the result. 16-bit PCM is converted serially from memory. Float is copied as stored:
// from a file by the kernel straight into the result (the mapping's pages are never faulted
// in), over the runtime pool for windows of at least 131072 frames; from a buffer by memcpy.
DecodedAudio decode_stored(const WavIn& w, const WavIn::Raw& raw, const FileMap* file) {
  auto r = sized<DecodedAudio>(w.channels, w.samplerate);
  const int64_t ch = w.channels;
  if (w.pcm16() || !file) {
    size_for_overwrite(r.data, static_cast<size_t>(raw.frames * ch), false);
    r.frames = raw.frames;
    if (w.pcm16())
      s16_to_f32(reinterpret_cast<const int16_t*>(raw.data), r.data.data(), raw.frames * ch);
    else if (raw.frames > 0)
      std::memcpy(r.data.data(), raw.data, static_cast<size_t>(raw.frames * ch) * sizeof(float));
    return r;
  }
  const int64_t frame_bytes = ch * static_cast<int64_t>(sizeof(float));
  const int64_t at = raw.data - file->data;
  decode_parallel(r, raw.frames, parallel_ok(raw.frames),
                  [&](int64_t b, int64_t e, float* dst) -> int64_t {
                    return pread_all(file->fd, dst, (e - b) * frame_bytes, at + b * frame_bytes) /
                           frame_bytes;
                  });
  return r;
}

// The path under which a window of w may split over the runtime pool. MPEG data stays serial:
// each worker would scan the whole stream again to open it, and a decoder that seeks need not
// match, bit for bit, one that ran from the start. So does data libsndfile cannot seek in:
// each worker would decode from the start up to its range.
const std::string* split_path(const WavIn& w, const std::string* path) {
  return w.mpeg() || !w.seekable() ? nullptr : path;
}

// 16-bit PCM is always serial: read in place when stored in memory, else as int16 in
// 8192-frame blocks.
// `path` and `file` are null for a memory buffer, which is always decoded serially.
DecodedAudio decode_wav(WavIn& w, const std::string* path, const FileMap* file, double offset_s,
                        double duration_s) {
  const Window win = resolve(offset_s, duration_s, w.samplerate, w.total);
  if (const WavIn::Raw raw = w.raw(win.start, win.count); raw.data)
    return decode_stored(w, raw, file);
  // total is bounded by the bytes
  if (!w.pcm16()) return decode_seekable<DecodedAudio>(w, split_path(w, path), win, w.total);
  auto r = sized<DecodedAudio>(w.channels, w.samplerate);
  if (!seek_to(w, win.start)) return r;
  read_window(r, win.count, w.total, [&](float* d, int64_t n) { return read_s16_chunks(w, d, n); });
  return r;
}

// A length of 0 in the stream information means unknown: the window then runs to the end of
// the stream. A header's length is trusted for memory (and a parallel split) only when it is
// within what the input can hold and the stream really reaches the window's last frame;
// otherwise the buffer starts at what the bytes plausibly decode to and grows.
template <class Rec>
Rec decode_flac(FlacIn& f, const std::string* path, double offset_s, double duration_s) {
  // A decode of the whole stated stream reads every byte anyway, so its proof also searches
  // them for a second stream; a window reads only near the end for it.
  const Window stated = resolve(offset_s, duration_s, f.samplerate, f.total);
  const bool exact = f.prove_length(stated.start == 0 && stated.count == f.total);
  const Window win =
      resolve(offset_s, duration_s, f.samplerate, exact ? f.total : detail::kHugeFrames);
  const int64_t bytes = std::max<int64_t>(f.bytes, 1);
  const bool proven = exact && win.count > 0 &&
                      win.count <= std::min(bytes, detail::kHugeFrames / kFlacFramesPerByte) *
                                       kFlacFramesPerByte;
  const int64_t frame_bytes = int64_t{f.channels} * ((f.bits + 7) / 8);
  const int64_t estimate = std::min(bytes, detail::kHugeFrames / kFlacRatio) * kFlacRatio /
                               std::max<int64_t>(frame_bytes, 1) +
                           kChunk;
  const bool split = proven && path && parallel_ok(win.count);
  Rec r = decode_seekable<Rec>(f, proven ? path : nullptr, win,
                               proven ? win.count : std::min(win.count, estimate));
  FlacIn again;
  FlacIn* serial = split ? nullptr : &f;
  if (split && r.frames < win.count) {
    // A parallel chunk came out short (a damaged file), a seam disagreed or frames follow the
    // stated end: the serial decode is the reference.
    if (!again.open_file(*path)) return r;
    again.exact = true;
    r = decode_seekable<Rec>(again, nullptr, win, win.count);
    serial = &again;
  }
  // A frame past the stated end (frame numbers that restart, so that the length check landed
  // in a later part): the stream is decoded to its end instead.
  if (!serial || !exact || r.frames < win.count || win.start + win.count < f.total ||
      serial->read_f32(nullptr, 1) == 0)
    return r;
  serial->exact = false;
  const Window all = resolve(offset_s, duration_s, f.samplerate, detail::kHugeFrames);
  if (!serial->seek(all.start)) return sized<Rec>(f.channels, f.samplerate);
  return decode_seekable<Rec>(*serial, nullptr, all, std::min(all.count, estimate));
}

// Opens a FLAC file that has audio to give: its header read and a frame decoded, unless the
// stream is empty.
void open_flac(FlacIn& f, const std::string& path) {
  if (!f.open_file(path)) fail("cannot open flac " + path);
  if (f.undecodable) fail("no audio frame could be decoded from flac " + path);
}

// Every reader decodes a FLAC to its last frame, so a stated length is reported only where the
// stream proves it; otherwise (no length stated, a header wrong about the channels or the
// length, files joined end to end) the frames are counted by decoding them.
AudioInfo flac_info(FlacIn& f) {
  const int64_t frames =
      f.prove_length(false) ? f.total : f.read_f32(nullptr, detail::kHugeFrames);
  return AudioInfo{frames, f.samplerate, f.channels, 1};
}

// ---- MP3 -------------------------------------------------------------------------------

// A mapped MP3 file with its decoder; the exact length (tag, else a scan).
struct Mp3File {
  FileMap map;
  Mp3Mem dec;
  // Raises when the window reaches a stream at another rate joined after this one.
  Mp3File(const std::string& path, double offset_s, double duration_s) {
    dec.name = "mp3 " + path;
    if (!map.map(path) || !dec.open(map.data, map.size))
      detail::fail_open("dr", "cannot open mp3 " + path);
    if (dec.reaches_change(offset_s, duration_s)) dec.fail_on_change();
  }
  int64_t initial() const {
    return static_cast<int64_t>(std::min<size_t>(map.size, detail::kHugeFrames / kMp3FramesPerByte)) *
           kMp3FramesPerByte;
  }
};

// Up to n frames of d into the result at frame `at`: floats as decoded into interleaved out,
// int16 by the loaders' rounding into channel rows `stride` frames apart. The first
// min(got, kMp3Seam) frames are also kept, as floats, in head.
template <class T>
int64_t mp3_read_segment(Mp3Mem& d, T* out, int64_t stride, int64_t at, int64_t n, float* head) {
  const int ch = d.channels;
  if constexpr (std::is_same_v<T, float>) {
    const int64_t got = d.read(out + at * ch, n);
    std::memcpy(head, out + at * ch,
                sizeof(float) * static_cast<size_t>(std::min(got, kMp3Seam) * ch));
    return got;
  } else {
    int64_t kept = 0;
    return read_rows_s16(ch, out + at, stride, n, [&](float* b, int64_t k) {
      const int64_t got = d.read(b, k);
      const int64_t keep = std::min(got, kMp3Seam - kept);
      if (keep > 0) {
        std::memcpy(head + kept * ch, b, sizeof(float) * static_cast<size_t>(keep * ch));
        kept += keep;
      }
      return got;
    });
  }
}

// The window [start, start + count) of an MP3 stream decoded into out (interleaved floats, or
// int16 rows `count` frames apart) in segments over the runtime pool. Each thread has a
// decoder of its own and claims segments in order, seeking (sample-accurately, always
// forward) to each one's first frame and writing straight into out, so that nothing is
// copied or merged afterwards and each thread faults in its own pages. There are a few
// segments per thread, so that a thread slowed by other work on the machine holds up little.
// Every segment but the last decodes kMp3Seam frames past its end, which must equal the next
// segment's first frames bit for bit. Returns the frames of the result, which ends at the
// first frame some segment did not produce, or -1 when the window is too short to split or a
// seam does not match (the caller then decodes serially).
template <class T>
int64_t mp3_segments(const FileMap& m, int channels, int samplerate, int64_t start, int64_t count,
                     SampleVec<T>& out) {
  const int64_t most = count / kMp3MinSegment;
  const int64_t threads = std::min<int64_t>(max_parallelism(), most);
  if (threads <= 1 || channels < 1) return -1;
  const int64_t segs = std::min(threads * kMp3SegmentsPerThread, most);
  const size_t ch = static_cast<size_t>(channels);
  const size_t seam = static_cast<size_t>(kMp3Seam) * ch;
  size_for_overwrite(out, static_cast<size_t>(count) * ch, true);
  std::vector<float> heads(static_cast<size_t>(segs) * seam), tails(heads.size());
  std::vector<int64_t> lens(static_cast<size_t>(segs), -1), tail_lens(lens.size(), 0);
  auto first = [&](int64_t s) { return s == segs ? count : count / segs * s; };
  std::atomic<int64_t> next{0};
  parallel_for(threads, 1, [&](int64_t, int64_t) {
    Mp3Mem d;
    if (!d.open(m.data, m.size) || d.channels != channels ||
        d.samplerate != samplerate || d.mixed_channels)
      return;  // its segments stay unclaimed or fail below
    bool used = false;
    for (int64_t s = next.fetch_add(1); s < segs; s = next.fetch_add(1)) {
      const int64_t pos = start + first(s);
      if ((used || pos > 0) && !d.seek(pos)) return;
      used = true;
      const int64_t want = first(s + 1) - first(s);
      const size_t at = static_cast<size_t>(s) * seam;
      const int64_t got = mp3_read_segment(d, out.data(), count, first(s), want, &heads[at]);
      lens[static_cast<size_t>(s)] = got;
      if (s + 1 < segs && got == want)
        tail_lens[static_cast<size_t>(s)] = d.read(&tails[at], kMp3Seam);
    }
  });
  for (int64_t s = 0; s < segs; ++s) {
    const auto i = static_cast<size_t>(s);
    if (lens[i] < 0) return -1;
    if (lens[i] < first(s + 1) - first(s)) return first(s) + lens[i];
    if (s + 1 == segs) break;
    const int64_t next = std::min(kMp3Seam, std::max<int64_t>(lens[i + 1], 0));
    if (tail_lens[i] != next ||
        std::memcmp(&tails[i * seam], &heads[(i + 1) * seam],
                    sizeof(float) * static_cast<size_t>(next) * ch) != 0)
      return -1;
  }
  return count;
}

// Whether a window of an MP3 file may be split into segments: long enough, no longer than
// the file's bytes can hold, and of one channel mode throughout (the seams are compared
// bit for bit, and a seam in a stretch of two channels cannot show how a later stretch of
// one channel is rounded).
bool mp3_split_ok(const Mp3File& f, const Window& win) {
  return parallel_ok(win.count) && win.count <= f.initial() && !f.dec.mixed_channels;
}

}  // namespace

void set_serial_decode(bool serial) { t_serial = serial; }

DecodedAudio decode_dr_wav(const std::string& path, double offset_s, double duration_s) {
  FileMap map;  // outlives the decoder reading it
  WavIn w;
  open_wav(w, map, path);
  return decode_wav(w, &path, map.data ? &map : nullptr, offset_s, duration_s);
}

DecodedAudio decode_dr_flac(const std::string& path, double offset_s, double duration_s) {
  FlacIn f;
  open_flac(f, path);
  return decode_flac<DecodedAudio>(f, &path, offset_s, duration_s);
}

DecodedS16 decode_dr_flac_s16(const std::string& path, double offset_s, double duration_s) {
  FlacIn f;
  open_flac(f, path);
  return decode_flac<DecodedS16>(f, &path, offset_s, duration_s);
}

DecodedS16 decode_dr_wav_s16(const std::string& path, double offset_s, double duration_s) {
  FileMap map;
  WavIn w;
  open_wav(w, map, path);
  const Window win = resolve(offset_s, duration_s, w.samplerate, w.total);
  auto r = sized<DecodedS16>(w.channels, w.samplerate);
  if (const WavIn::Raw raw = w.pcm16() ? w.raw(win.start, win.count) : WavIn::Raw{}; raw.data) {
    size_for_overwrite(r.data, static_cast<size_t>(raw.frames * w.channels), false);
    to_rows(reinterpret_cast<const int16_t*>(raw.data), w.channels, raw.frames, r.data.data(),
            raw.frames);
    r.frames = raw.frames;
    return r;
  }
  // Other encodings through float, rounded like every other int16 result.
  if (!w.pcm16()) return decode_seekable<DecodedS16>(w, split_path(w, &path), win, w.total);
  if (!seek_to(w, win.start)) return r;
  read_window(r, win.count, w.total, [&](int16_t* d, int64_t n) { return w.read_s16(d, n); });
  rows_from_interleaved(r);
  return r;
}

StoredS16 stored_wav_s16(const uint8_t* buf, size_t size, double offset_s, double duration_s) {
  WavIn w;
  if (!w.open_mem(buf, size) || !w.pcm16()) return {};
  const Window win = resolve(offset_s, duration_s, w.samplerate, w.total);
  const WavIn::Raw raw = w.raw(win.start, win.count);
  if (!raw.data) return {};
  return StoredS16{reinterpret_cast<const int16_t*>(raw.data), raw.frames, w.channels,
                   w.samplerate};
}

DecodedAudio decode_dr_wav_planar(const std::string& path, double offset_s, double duration_s) {
  FileMap map;  // outlives the decoder reading it
  WavIn w;
  const bool opened = map.map(path) ? w.open_mem(map.data, map.size) : w.open_file(path);
  if (!opened || !w.pcm16()) return {};
  const Window win = resolve(offset_s, duration_s, w.samplerate, w.total);
  auto r = sized<DecodedAudio>(w.channels, w.samplerate);
  const int ch = w.channels;
  const int64_t count = win.count;  // bounded by the file's bytes
  std::vector<float> scratch(ch > 2 ? static_cast<size_t>(kChunk * ch) : 0);
  constexpr float kScale = 1.0f / 32768.0f;
  // Frames [at, at + got) from interleaved int16 into the channel runs.
  auto to_planar = [&](const int16_t* block, int64_t at, int64_t got) {
    float* base = r.data.data();
    if (ch == 1) {
      s16_to_f32(block, base + at, got);
    } else if (ch == 2) {
      float* left = base + at;
      float* right = base + count + at;
      for (int64_t i = 0; i < got; ++i) {
        left[i] = static_cast<float>(block[2 * i]) * kScale;
        right[i] = static_cast<float>(block[2 * i + 1]) * kScale;
      }
    } else {
      s16_to_f32(block, scratch.data(), got * ch);
      for (int c = 0; c < ch; ++c) {
        float* o = base + c * count + at;
        for (int64_t i = 0; i < got; ++i) o[i] = scratch[i * ch + c];
      }
    }
  };
  int64_t done = 0;
  if (const WavIn::Raw raw = w.raw(win.start, count); raw.data) {
    // Stored in the mapping: converted in place, block by block.
    size_for_overwrite(r.data, static_cast<size_t>(count) * static_cast<size_t>(ch), false);
    const auto* src = reinterpret_cast<const int16_t*>(raw.data);
    for (; done < raw.frames; done += kChunk)
      to_planar(src + done * ch, done, std::min(kChunk, raw.frames - done));
    done = raw.frames;
  } else {
    if (!seek_to(w, win.start)) return r;
    size_for_overwrite(r.data, static_cast<size_t>(count) * static_cast<size_t>(ch), false);
    done = read_blocks<int16_t>(
        ch, count, [&](int16_t* b, int64_t n) { return w.read_s16(b, n); }, to_planar);
  }
  r.frames = done;
  cut_rows(r, count);
  return r;
}

DecodedAudio decode_dr_mp3_parallel(const std::string& path, int channels, int samplerate,
                                    int64_t total, Samples& out) {
  FileMap m;
  if (!m.map(path) || channels < 1) return {};
  const int64_t got = mp3_segments(m, channels, samplerate, 0, total, out);
  if (got <= 0) return {};
  out.resize(static_cast<size_t>(got) * static_cast<size_t>(channels));
  DecodedAudio r = sized<DecodedAudio>(channels, samplerate);
  r.data = std::move(out);
  r.frames = got;
  return r;
}

DecodedAudio decode_dr_mp3(const std::string& path, double offset_s, double duration_s) {
  Mp3File f(path, offset_s, duration_s);
  const int64_t total = f.dec.total;
  const Window win = resolve(offset_s, duration_s, f.dec.samplerate, total);
  auto r = sized<DecodedAudio>(f.dec.channels, f.dec.samplerate);
  // Whole files split here; windows go to the mapped window decoder below.
  if (!(duration_s >= 0) && win.start == 0 && mp3_split_ok(f, win)) {
    const int64_t got = mp3_segments(f.map, r.channels, r.samplerate, 0, total, r.data);
    if (got > 0) {
      r.frames = got;
      r.data.resize(static_cast<size_t>(got) * static_cast<size_t>(r.channels));
      return r;
    }
    r.data = Samples();
  }
  if (win.start > 0 || win.count < total) {
    DecodedAudio a = decode_mp3_offset_fast(path, offset_s, duration_s);
    if (a.frames > 0 && a.channels == r.channels && a.samplerate == r.samplerate) return a;
  }
  if (!seek_to(f.dec, win.start)) return r;
  read_window(r, win.count, f.initial(), [&](float* d, int64_t n) { return f.dec.read(d, n); });
  return r;
}

DecodedS16 decode_dr_mp3_s16(const std::string& path, double offset_s, double duration_s) {
  Mp3File f(path, offset_s, duration_s);
  const Window win = resolve(offset_s, duration_s, f.dec.samplerate, f.dec.total);
  auto r = sized<DecodedS16>(f.dec.channels, f.dec.samplerate);
  if (mp3_split_ok(f, win)) {
    const int64_t got =
        mp3_segments(f.map, r.channels, r.samplerate, win.start, win.count, r.data);
    if (got > 0) {
      r.frames = got;
      cut_rows(r, win.count);
      return r;
    }
    r.data = SampleVec<int16_t>();
  }
  if (!seek_to(f.dec, win.start)) return r;
  read_window(r, win.count, f.initial(), [&](int16_t* d, int64_t n) {
    return read_as_s16(r.channels, d, n, [&](float* b, int64_t k) { return f.dec.read(b, k); });
  });
  rows_from_interleaved(r);
  return r;
}

DecodedAudio decode_dr_mem(Format fmt, const uint8_t* buf, size_t size, double offset_s,
                           double duration_s) {
  if (fmt == Format::Mp3) {
    DecodedAudio a = decode_mp3_mem(buf, size, offset_s, duration_s);
    if (a.channels < 1) fail("cannot decode mp3 buffer");
    return a;
  }
  if (fmt == Format::Flac) {
    FlacIn f;
    if (!f.open_mem(buf, size) || f.undecodable) fail("cannot decode flac buffer");
    return decode_flac<DecodedAudio>(f, nullptr, offset_s, duration_s);
  }
  WavIn w;
  if (!buf || size == 0 || !w.open_mem(buf, size)) fail("cannot decode wav buffer");
  return decode_wav(w, nullptr, nullptr, offset_s, duration_s);
}

AudioInfo info_dr_wav(const std::string& path) {
  WavIn w;
  fail_wav_unless(w.open_file(path), w, path);
  return AudioInfo{w.total, w.samplerate, w.channels, 1};
}

AudioInfo info_dr_flac(const std::string& path) {
  FlacIn f;
  open_flac(f, path);
  return flac_info(f);
}

AudioInfo info_dr_mp3(const std::string& path) {
  // The walk of the frames alone, where it proves the length; else the decoder's open.
  FileMap map;
  Mp3Mem d;
  d.name = "mp3 " + path;
  if (!map.map(path) || !(d.describe(map.data, map.size) || d.open(map.data, map.size)))
    detail::fail_open("dr", "cannot open mp3 " + path);
  if (d.reaches_change(0.0, -1.0)) d.fail_on_change();
  return AudioInfo{d.total, d.samplerate, d.channels, 1};
}

AudioInfo info_dr_mem(Format fmt, const uint8_t* buf, size_t size) {
  try {
    if (fmt == Format::Mp3) return probe_mp3_mem(buf, size);
    if (fmt == Format::Flac) {
      FlacIn f;
      if (!f.open_mem(buf, size) || f.undecodable) return AudioInfo{};
      return flac_info(f);
    }
    WavIn w;
    if (!w.open_mem(buf, size)) return AudioInfo{};
    return AudioInfo{w.total, w.samplerate, w.channels, 1};
  } catch (const FlacFormatChange&) {
    throw;  // the frame is named, as a load of the same bytes names it
  } catch (const std::exception&) {
    return AudioInfo{};
  }
}

namespace {

// The pull reader over a seekable decoder of a file (WavIn, FlacIn).
template <class Dec>
class DrReader final : public NativeReader {
 public:
  explicit DrReader(const std::string& path) {
    ok = d.open_file(path);
    if constexpr (std::is_same_v<Dec, FlacIn>) ok = ok && !d.undecodable;
    if (!ok) return;
    channels = d.channels;
    samplerate = d.samplerate;
    total = d.total;
    // A FLAC stream whose stated length is not its decode's (0, misstated, files joined)
    // is read to its end: the length is unknown.
    if constexpr (std::is_same_v<Dec, FlacIn>)
      if (!d.prove_length(false)) total = -1;
  }
  int64_t read(float* dst, int64_t n) override { return ok && n > 0 ? d.read_f32(dst, n) : 0; }
  bool seek(int64_t frame) override {
    return ok && checked_seek(frame, d.position(), [this](int64_t f) { return d.seek(f); });
  }

 private:
  Dec d;
  bool ok = false;
};

using DrWavReader = DrReader<WavIn>;
using DrFlacReader = DrReader<FlacIn>;

}  // namespace

bool wav_foreign(const std::string& path) {
  FileMap map;
  WavIn w;
  const bool ok = map.map(path) ? w.open_mem(map.data, map.size) : w.open_file(path);
  return !ok && w.foreign();
}

bool wav_foreign_mem(const uint8_t* buf, size_t size) {
  WavIn w;
  return !w.open_mem(buf, size) && w.foreign();
}

std::unique_ptr<NativeReader> make_dr_reader(Format fmt, const std::string& path) {
  std::unique_ptr<NativeReader> r;
  if (fmt == Format::Mp3) return make_mp3_stream_reader(path);
  if (fmt == Format::Flac) r = std::make_unique<DrFlacReader>(path);
  else r = std::make_unique<DrWavReader>(path);
  if (r->channels < 1) return nullptr;
  return r;
}

}  // namespace tavrin::audio
