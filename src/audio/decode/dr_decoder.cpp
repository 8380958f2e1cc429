// WAV (libsndfile), FLAC (libFLAC) and MP3 (libmpg123) decoding: windows, parallel decodes,
// stream information and the pull readers.
#include "audio/decode/dr_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "audio/decode/flac_in.h"
#include "audio/decode/huge_buffer.h"
#include "audio/decode/mp3_mem.h"
#include "audio/decode/mp3_seek.h"
#include "audio/decode/wav_in.h"
#include "audio/error.h"
#include "audio/simd.h"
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

// MP3 two-segment decode.
constexpr int kMp3MaxWorkers = 2;  // segments of a whole-file decode
constexpr int64_t kMp3Prime = 6;
constexpr int64_t kMp3MaxFrameSamples = 1152;
constexpr int64_t kMp3ChunkSlack = 16000;
constexpr int64_t kMp3SeamSearch = 16000;
constexpr int64_t kMp3Match = 128;
constexpr double kMp3MatchTol = 1e-6;

// FLAC headers are trusted for memory only within what the input can hold: a frame of
// constant subframes takes a few bytes per thousand samples. Below that bound a header's
// length is still checked by seeking to its end before a buffer of that size is taken.
constexpr int64_t kFlacFramesPerByte = 1024;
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
// each chunk body decodes its range straight into the result and returns the frames it
// obtained (or -1 when it could not start). The result ends at the first frame any chunk
// failed to produce.
template <class Body>
void decode_parallel(DecodedAudio& r, int64_t count, bool split, Body&& body) {
  size_for_overwrite(r.data, static_cast<size_t>(count) * static_cast<size_t>(r.channels), split);
  std::atomic<int64_t> done{count};
  parallel_for(count, split ? kParallelGrain : count, [&](int64_t begin, int64_t end) {
    const int64_t got = body(begin, end, r.data.data() + begin * r.channels);
    if (got < end - begin) atomic_min_i64(done, begin + std::max<int64_t>(got, 0));
  });
  r.frames = done.load();
  r.data.resize(static_cast<size_t>(r.frames) * static_cast<size_t>(r.channels));
}

// ---- WAV -------------------------------------------------------------------------------

// Opens a WAV file through its mapping when it can be mapped (so that the stored samples can
// be read in place), else through the file.
void open_wav(WavIn& w, FileMap& map, const std::string& path) {
  const bool ok = map.map(path) ? w.open_mem(map.data, map.size) : w.open_file(path);
  if (!ok) fail("cannot open wav " + path);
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

// Seeks when the window does not start at 0; a failed seek is the end of the data.
template <class Dec>
bool seek_to(Dec& d, int64_t start) {
  return start <= 0 || d.seek(start);
}

// A window of a seekable decoder (WavIn, FlacIn). Windows of files of at least 131072 frames
// are split over the runtime pool, each chunk reopening the file and decoding its range
// straight into the result. `initial` bounds the frames allocated before decoding.
template <class Dec>
DecodedAudio decode_seekable(Dec& d, const std::string* path, const Window& win, int64_t initial) {
  auto r = sized<DecodedAudio>(d.channels, d.samplerate);
  if (!path || !parallel_ok(win.count) || win.count > initial) {
    if (!seek_to(d, win.start)) return r;
    read_window(r, win.count, initial, [&](float* p, int64_t n) { return d.read_f32(p, n); });
    return r;
  }
  decode_parallel(r, win.count, true, [&](int64_t begin, int64_t end, float* dst) -> int64_t {
    Dec own;
    if (!own.open_file(*path) || own.channels != r.channels) return -1;
    if (!seek_to(own, win.start + begin)) return -1;
    return own.read_f32(dst, end - begin);
  });
  return r;
}

// Reads up to n bytes at `offset` of fd into dst; returns the bytes obtained.
int64_t pread_all(int fd, void* dst, int64_t n, int64_t offset) {
  int64_t got = 0;
  while (got < n) {
    const ssize_t k = pread(fd, static_cast<char*>(dst) + got, static_cast<size_t>(n - got),
                            static_cast<off_t>(offset + got));
    if (k <= 0) break;
    got += k;
  }
  return got;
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

// 16-bit PCM is always serial: read in place when stored in memory, else as int16 in
// 8192-frame blocks.
// `path` and `file` are null for a memory buffer, which is always decoded serially.
DecodedAudio decode_wav(WavIn& w, const std::string* path, const FileMap* file, double offset_s,
                        double duration_s) {
  const Window win = resolve(offset_s, duration_s, w.samplerate, w.total);
  if (const WavIn::Raw raw = w.raw(win.start, win.count); raw.data)
    return decode_stored(w, raw, file);
  if (!w.pcm16()) return decode_seekable(w, path, win, w.total);  // total is bounded by the bytes
  auto r = sized<DecodedAudio>(w.channels, w.samplerate);
  if (!seek_to(w, win.start)) return r;
  read_window(r, win.count, w.total, [&](float* d, int64_t n) { return read_s16_chunks(w, d, n); });
  return r;
}

// A length of 0 in the stream information means unknown: the window then runs to the end of
// the stream. A header's length is trusted for memory (and a parallel split) only when it is
// within what the input can hold and the stream really reaches the window's last frame;
// otherwise the buffer starts at what the bytes plausibly decode to and grows.
DecodedAudio decode_flac(FlacIn& f, const std::string* path, double offset_s, double duration_s) {
  const bool known = f.total > 0;
  const Window win =
      resolve(offset_s, duration_s, f.samplerate, known ? f.total : detail::kHugeFrames);
  const int64_t bytes = std::max<int64_t>(f.bytes, 1);
  const bool plausible = known && win.count > 0 &&
                         win.count <= std::min(bytes, detail::kHugeFrames / kFlacFramesPerByte) *
                                          kFlacFramesPerByte;
  const bool proven = plausible && f.reaches(win.start + win.count - 1);
  if (plausible && !f.seek(0)) return sized<DecodedAudio>(f.channels, f.samplerate);
  const int64_t frame_bytes = int64_t{f.channels} * ((f.bits + 7) / 8);
  const int64_t estimate = std::min(bytes, detail::kHugeFrames / kFlacRatio) * kFlacRatio /
                               std::max<int64_t>(frame_bytes, 1) +
                           kChunk;
  DecodedAudio r = decode_seekable(f, proven ? path : nullptr, win,
                                   proven ? win.count : std::min(win.count, estimate));
  if (r.frames >= win.count || !proven || !path) return r;
  // A parallel chunk came out short (a damaged file): the serial decode is the reference.
  FlacIn again;
  if (!again.open_file(*path)) return r;
  return decode_seekable(again, nullptr, win, win.count);
}

// ---- MP3 -------------------------------------------------------------------------------

// A mapped MP3 file with its decoder; the exact length (tag, else a scan).
struct Mp3File {
  FileMap map;
  Mp3Mem dec;
  explicit Mp3File(const std::string& path) {
    if (!map.map(path) || !dec.open(map.data, map.size, Mp3Mem::Length::Exact))
      fail("cannot open mp3 " + path);
  }
  int64_t initial() const {
    return static_cast<int64_t>(std::min<size_t>(map.size, detail::kHugeFrames / kMp3FramesPerByte)) *
           kMp3FramesPerByte;
  }
};

// Best placement of seg's first 128 frames in acc within guess +- half; -1 when none matches
// within the tolerance. Among equal scores the earliest wins.
int64_t mp3_match(int64_t half, const float* acc, int64_t acclen, const float* seg, int64_t guess,
                  int ch) {
  const int64_t n = kMp3Match * ch;
  double best = 1e30;
  int64_t at = -1;
  for (int64_t p = std::max<int64_t>(guess - half, 0); p < guess + half; ++p) {
    if (p + kMp3Match > acclen) break;
    const float* a = acc + p * ch;
    double score = 0;
    bool dropped = false;
    for (int64_t i = 0; i < n; ++i) {
      const double d = std::fabs(seg[i] - a[i]);
      if (d >= best) {
        dropped = true;
        break;
      }
      score = std::max(score, d);
    }
    if (!dropped && score < best) {
      best = score;
      at = p;
    }
  }
  return best < kMp3MatchTol ? at : -1;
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
  if (!f.open_file(path)) fail("cannot open flac " + path);
  return decode_flac(f, &path, offset_s, duration_s);
}

DecodedS16 decode_dr_wav_s16(const std::string& path, double offset_s, double duration_s) {
  FileMap map;
  WavIn w;
  open_wav(w, map, path);
  const Window win = resolve(offset_s, duration_s, w.samplerate, w.total);
  auto r = sized<DecodedS16>(w.channels, w.samplerate);
  if (const WavIn::Raw raw = w.pcm16() ? w.raw(win.start, win.count) : WavIn::Raw{}; raw.data) {
    const auto* s = reinterpret_cast<const int16_t*>(raw.data);
    r.data.assign(s, s + raw.frames * w.channels);
    r.frames = raw.frames;
    return r;
  }
  if (!seek_to(w, win.start)) return r;
  if (w.pcm16()) {
    read_window(r, win.count, w.total, [&](int16_t* d, int64_t n) { return w.read_s16(d, n); });
    return r;
  }
  // Other encodings through float, rounded like every other int16 result.
  read_window(r, win.count, w.total, [&](int16_t* d, int64_t n) {
    return read_as_s16(w.channels, d, n, [&](float* b, int64_t k) { return w.read_f32(b, k); });
  });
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
  if (done < count)
    for (int c = 1; c < ch; ++c)
      std::memmove(r.data.data() + c * done, r.data.data() + c * count,
                   sizeof(float) * static_cast<size_t>(done));
  r.frames = done;
  r.data.resize(static_cast<size_t>(done) * static_cast<size_t>(ch));
  return r;
}

DecodedAudio decode_dr_mp3_parallel(const std::string& path, int channels, int samplerate,
                                    int64_t total, Samples& out) {
  FileMap m;
  if (!m.map(path) || channels < 1) return {};
  const int64_t k = std::min<int64_t>(std::min(max_parallelism(), kMp3MaxWorkers), total / 65536);
  if (k <= 1) return {};
  // The later segment starts at a sample-accurate seek to the middle; the seam check below
  // proves that it continues the earlier one before anything of it is kept. The earlier
  // segment decodes straight into the output (its slack lies inside the output, since the
  // file has at least 131072 frames) and the later one into a buffer of its own.
  const size_t ch = static_cast<size_t>(channels);
  const int64_t chunk = total / 2 + kMp3ChunkSlack + kMp3Prime * kMp3MaxFrameSamples;
  const int64_t guess = total / 2;
  size_for_overwrite(out, static_cast<size_t>(std::max(total, chunk)) * ch, false);
  std::vector<float> later;
  int64_t lens[2] = {0, 0};
  parallel_for(2, 1, [&](int64_t b, int64_t e) {
    for (int64_t s = b; s < e; ++s) {
      Mp3Mem d;
      if (!d.open(m.data, m.size, Mp3Mem::Length::Tag) || d.channels != channels ||
          d.samplerate != samplerate)
        continue;
      if (s == 0) {
        lens[0] = d.read(out.data(), chunk);
      } else if (seek_to(d, guess)) {
        assign_zeroed(later, static_cast<size_t>(chunk) * ch);
        lens[1] = d.read(later.data(), chunk);
      }
    }
  });
  if (lens[0] <= 0 || lens[1] <= 0) return {};
  const int64_t at = mp3_match(kMp3SeamSearch, out.data(), lens[0], later.data(), guess, channels);
  if (at < 0) return {};
  const int64_t place = at;  // first frame of the later segment in the output
  if (place + kMp3Match > lens[0]) return {};
  for (int64_t i = 0; i < kMp3Match * channels; ++i)
    if (std::fabs(static_cast<double>(later[static_cast<size_t>(i)]) - out[static_cast<size_t>(place * channels + i)]) >
        kMp3MatchTol)
      return {};
  // The output ends at the first frame that neither segment produced.
  const int64_t n0 = std::min(lens[0], place);
  const int64_t n1 = std::max<int64_t>(std::min(lens[1], total - place), 0);
  const int64_t cut = n0 < place ? n0 : place + n1;
  const int64_t copy = std::max<int64_t>(std::min(n1, cut - place), 0);
  parallel_for(copy, kParallelGrain, [&](int64_t b, int64_t e) {
    std::memcpy(out.data() + static_cast<size_t>(place + b) * ch, later.data() + static_cast<size_t>(b) * ch,
                sizeof(float) * static_cast<size_t>(e - b) * ch);
  });
  out.resize(static_cast<size_t>(cut) * ch);
  DecodedAudio r = sized<DecodedAudio>(channels, samplerate);
  r.data = std::move(out);
  r.frames = cut;
  return r;
}

DecodedAudio decode_dr_mp3(const std::string& path, double offset_s, double duration_s) {
  Mp3File f(path);
  const int64_t total = f.dec.total;
  const Window win = resolve(offset_s, duration_s, f.dec.samplerate, total);
  auto r = sized<DecodedAudio>(f.dec.channels, f.dec.samplerate);
  if (!(duration_s >= 0) && win.start == 0 && parallel_ok(win.count) &&
      win.count <= f.initial()) {
    Samples out;
    DecodedAudio p = decode_dr_mp3_parallel(path, r.channels, r.samplerate, total, out);
    if (p.frames > 0) return p;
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
  Mp3File f(path);
  const Window win = resolve(offset_s, duration_s, f.dec.samplerate, f.dec.total);
  auto r = sized<DecodedS16>(f.dec.channels, f.dec.samplerate);
  if (!seek_to(f.dec, win.start)) return r;
  read_window(r, win.count, f.initial(), [&](int16_t* d, int64_t n) {
    return read_as_s16(r.channels, d, n, [&](float* b, int64_t k) { return f.dec.read(b, k); });
  });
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
    if (!f.open_mem(buf, size)) fail("cannot decode flac buffer");
    return decode_flac(f, nullptr, offset_s, duration_s);
  }
  WavIn w;
  if (!buf || size == 0 || !w.open_mem(buf, size)) fail("cannot decode wav buffer");
  return decode_wav(w, nullptr, nullptr, offset_s, duration_s);
}

AudioInfo info_dr_wav(const std::string& path) {
  WavIn w;
  if (!w.open_file(path)) fail("cannot open wav " + path);
  return AudioInfo{w.total, w.samplerate, w.channels, 1};
}

AudioInfo info_dr_flac(const std::string& path) {
  FlacIn f;
  if (!f.open_file(path)) fail("cannot open flac " + path);
  return AudioInfo{f.total, f.samplerate, f.channels, 1};
}

AudioInfo info_dr_mp3(const std::string& path) {
  Mp3File f(path);
  return AudioInfo{f.dec.total, f.dec.samplerate, f.dec.channels, 1};
}

AudioInfo info_dr_mem(Format fmt, const uint8_t* buf, size_t size) {
  try {
    if (fmt == Format::Mp3) return probe_mp3_mem(buf, size);
    if (fmt == Format::Flac) {
      FlacIn f;
      if (!f.open_mem(buf, size)) return AudioInfo{};
      return AudioInfo{f.total, f.samplerate, f.channels, 1};
    }
    WavIn w;
    if (!w.open_mem(buf, size)) return AudioInfo{};
    return AudioInfo{w.total, w.samplerate, w.channels, 1};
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
    if (!ok) return;
    channels = d.channels;
    samplerate = d.samplerate;
    // A FLAC header's total of 0 means the length is unknown.
    total = std::is_same_v<Dec, FlacIn> && d.total <= 0 ? -1 : d.total;
  }
  int64_t read(float* dst, int64_t n) override { return ok && n > 0 ? d.read_f32(dst, n) : 0; }
  bool seek(int64_t frame) override { return ok && d.seek(frame); }

 private:
  Dec d;
  bool ok = false;
};

using DrWavReader = DrReader<WavIn>;
using DrFlacReader = DrReader<FlacIn>;

}  // namespace

std::unique_ptr<NativeReader> make_dr_reader(Format fmt, const std::string& path) {
  std::unique_ptr<NativeReader> r;
  if (fmt == Format::Mp3) return make_mp3_stream_reader(path);
  if (fmt == Format::Flac) r = std::make_unique<DrFlacReader>(path);
  else r = std::make_unique<DrWavReader>(path);
  if (r->channels < 1) return nullptr;
  return r;
}

}  // namespace tavrin::audio
