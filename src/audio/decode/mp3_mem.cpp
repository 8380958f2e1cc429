// libmpg123 over memory.
#include "audio/decode/mp3_mem.h"

#include <mpg123.h>
#include <pthread.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio/decode/window.h"
#include "audio/error.h"
#include "audio/probe.h"
#include "audio/simd.h"

namespace tavrin::audio {
namespace {

using Src = Mp3Mem::Src;

// Frames decoded and dropped before a seek target, at the least; streams whose bit
// reservoir reaches further back get more.
constexpr long kPreframes = 12;
// The synthesis filter's delay, which the LAME tag's encoder delay does not include.
constexpr int64_t kDecoderDelay = 529;
// Zeros served past the end: more than the largest MPEG audio frame (2881 bytes).
constexpr size_t kTailPad = 4096;
// How many frames ahead of the walk of a stream's headers their bytes are loaded.
constexpr size_t kPrefetchFrames = 8;
// Frames decoded at a time when the channel mode differs from the first frame's.
constexpr int64_t kConvFrames = 4608;

// libmpg123 before 1.27 needs one global init; later versions ignore it.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

// Decoder handles kept for reuse, each closed: making one probes the processor (cpuid, which a
// virtual machine traps: some 18 us a handle), and a handle opened again starts from a reset
// decoder. Never destroyed: a decoder alive at exit may still give its handle back.
class HandlePool {
 public:
  mpg123_handle* take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!free_.empty()) {
        mpg123_handle* h = free_.back();
        free_.pop_back();
        return h;
      }
    }
    init_once();
    int err = MPG123_OK;
    return mpg123_new(nullptr, &err);
  }
  void give(mpg123_handle* h) {
    mpg123_close(h);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (free_.size() < kKeep) {
        free_.push_back(h);
        return;
      }
    }
    mpg123_delete(h);
  }
  std::mutex mu;

 private:
  static constexpr size_t kKeep = 64;  // more than the threads that decode one window
  std::vector<mpg123_handle*> free_;
};

HandlePool& handles();
// The pool's lock is held across a fork, so that a child gets a free lock even when another
// thread was taking a handle.
void fork_lock() { handles().mu.lock(); }
void fork_unlock() { handles().mu.unlock(); }

HandlePool& handles() {
  static HandlePool* pool = [] {
    auto* p = new HandlePool;
    pthread_atfork(fork_lock, fork_unlock, fork_unlock);
    return p;
  }();
  return *pool;
}

// Reader callbacks over the stream's spans followed by `tail` zeros, behaving as POSIX read
// and lseek would.
mpg123_ssize_t src_read(void* handle, void* buf, size_t n) {
  auto* s = static_cast<Src*>(handle);
  const std::vector<Mp3Layout::Span>& spans = s->layout->spans;
  const size_t body = s->layout->bytes, end = body + s->tail;
  if (s->pos >= end) return 0;
  n = std::min(n, end - s->pos);
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n && s->pos < body) {
    // Reads go forward, so the span is nearly always the last one or the next.
    if (s->span >= spans.size() || s->pos < spans[s->span].pos ||
        s->pos >= spans[s->span].pos + spans[s->span].len) {
      const auto it = std::upper_bound(spans.begin(), spans.end(), s->pos,
                                       [](size_t p, const Mp3Layout::Span& sp) { return p < sp.pos; });
      s->span = static_cast<size_t>(it - spans.begin()) - 1;
    }
    const Mp3Layout::Span& sp = spans[s->span];
    const size_t k = std::min(n - done, sp.pos + sp.len - s->pos);
    std::memcpy(out + done, s->data + sp.at + (s->pos - sp.pos), k);
    done += k;
    s->pos += k;
  }
  std::memset(out + done, 0, n - done);
  s->pos += n - done;
  return static_cast<mpg123_ssize_t>(n);
}

off_t src_lseek(void* handle, off_t off, int whence) {
  auto* s = static_cast<Src*>(handle);
  const int64_t end = static_cast<int64_t>(s->layout->bytes + s->tail);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(s->pos);
  else if (whence == SEEK_END) base = end;
  else if (whence != SEEK_SET) return -1;
  const int64_t to = base + static_cast<int64_t>(off);
  if (to < 0 || to > end) return -1;
  s->pos = static_cast<size_t>(to);
  return static_cast<off_t>(to);
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Sample rates by version bits (MPEG 2.5, reserved, 2, 1) and rate index.
constexpr int kRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// Version, layer and rate bits: what every frame of one stream shares. The channel mode may
// change from frame to frame; the reader keeps the first frame's channel count.
bool same_stream(const uint8_t* a, const uint8_t* b) {
  return (a[1] & 0x1E) == (b[1] & 0x1E) && ((a[2] >> 2) & 3) == ((b[2] >> 2) & 3);
}

int rate_of(const uint8_t* h) { return kRates[(h[1] >> 3) & 3][(h[2] >> 2) & 3]; }

// The single-channel mode (the others: stereo, joint stereo, dual channel).
bool is_mono(const uint8_t* h) { return (h[3] >> 6) == 3; }

// Bytes of side information in a layer III frame: by version and channel mode.
int side_info_bytes(const uint8_t* h) {
  const bool mpeg1 = ((h[1] >> 3) & 3) == 3;
  return mpeg1 ? (is_mono(h) ? 17 : 32) : (is_mono(h) ? 9 : 17);
}

// Where the search for the stream starts: just past a leading ID3v2 tag (0 without one). A
// tag that claims to reach the end of the data or beyond lies about its size (a tag alone
// holds no audio either way): the search starts past its 10-byte header instead, and the
// frames are told from the tag's bytes by their run.
size_t after_id3(const uint8_t* b, size_t size) {
  const size_t end = id3v2_end(b, size);
  return end < size ? end : std::min<size_t>(end, 10);
}

// Samples per frame of the stream whose header is at h.
int64_t samples_per_frame(const uint8_t* h) {
  const int layer = 4 - ((h[1] >> 1) & 3);
  if (layer == 1) return 384;
  return layer == 3 && ((h[1] >> 3) & 3) != 3 ? 576 : 1152;
}

bool tag_at(const uint8_t* data, size_t size, size_t j) {
  return (j + 3 <= size && std::memcmp(data + j, "TAG", 3) == 0) ||
         (j + 4 <= size && (std::memcmp(data + j, "APET", 4) == 0 ||
                            std::memcmp(data + j, "LYRI", 4) == 0));
}

// The running reach of Mp3Layout: the main-data bytes of the latest frames, newest last.
class ReservoirReach {
 public:
  void add(const MainData& m) {
    int64_t got = 0;
    int k = 0;
    for (size_t i = sizes_.size(); got < m.begin && i > 0; --i, ++k) got += sizes_[i - 1];
    reach = std::max(reach, k);
    sizes_.push_back(m.bytes);
    // main_data_begin is at most 511 bytes, and every frame but an empty one holds some.
    if (sizes_.size() > 2 * kKeep) sizes_.erase(sizes_.begin(), sizes_.end() - kKeep);
  }
  int reach = 0;

 private:
  static constexpr size_t kKeep = 512;
  std::vector<int> sizes_;
};

// Whether a run of real frames starts at i: three in a row, each header where the previous
// frame ends and of the same stream, or two that end the data or meet an ID3v1 tag. A stray
// sync word in junk or damage passes this by chance about once in 10^14 bytes.
bool starts_run(const uint8_t* data, size_t size, size_t i) {
  if (data[i] != 0xFF) return false;
  int len = mp3_frame_bytes(data + i);
  if (len == 0) return false;
  size_t j = i;
  int n = 1;
  while (n < 3) {
    j += static_cast<size_t>(len);
    if (j + 4 > size) break;
    len = mp3_frame_bytes(data + j);
    if (len == 0 || !same_stream(data + i, data + j)) break;
    ++n;
  }
  return n >= 3 ||
         (n == 2 && (j >= size || (j + 3 <= size && std::memcmp(data + j, "TAG", 3) == 0)));
}

// Whether the layer III frame at `off` is a Xing/Info tag frame: side information all zero
// (as encoders write it), then the tag's name. Checked where the name must stand, so that
// no audio frame passes for one.
bool is_tag_frame(const uint8_t* data, size_t size, size_t off) {
  const uint8_t* h = data + off;
  if (((h[1] >> 1) & 3) != 1) return false;
  const auto side = static_cast<size_t>(side_info_bytes(h));
  const size_t from = off + 4 + ((h[1] & 1) ? 0 : 2);  // past the CRC, when present
  const size_t at = from + side;
  if (at + 4 > size) return false;
  for (size_t i = from; i < at; ++i)
    if (data[i] != 0) return false;
  return std::memcmp(data + at, "Xing", 4) == 0 || std::memcmp(data + at, "Info", 4) == 0;
}

constexpr size_t kNone = static_cast<size_t>(-1);

// Whether the first frame (at `at`) is all the stream holds and is a Xing/Info frame that
// states no frames: what an encoder writes for no input.
bool lone_empty_tag(const uint8_t* data, size_t size, size_t at) {
  if (at >= size || size - at < 4) return false;
  const int len = mp3_frame_bytes(data + at);
  if (len == 0) return false;
  const size_t end = at + static_cast<size_t>(len);
  return (end == size || tag_at(data, size, end)) && mp3_read_tag(data, size, at).frames == 0;
}

// The first run at or after `from`; kNone when there is none.
size_t next_run(const uint8_t* data, size_t size, size_t from) {
  for (size_t i = from; i + 4 <= size; ++i) {
    const void* ff = std::memchr(data + i, 0xFF, size - 3 - i);
    if (!ff) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - data);
    if (starts_run(data, size, i)) return i;
  }
  return kNone;
}

// The decoded samples a stream's frames give, less the encoder and decoder delay at the start
// (skip) and, when the tag's frame count is the stream's, the tag's padding at the end.
struct Trimmed {
  int64_t skip = 0;
  int64_t total = 0;
  bool tag_length = false;  // the end is the tag's
};
Trimmed trimmed(const Mp3Tag& tag, int64_t frames, int64_t raw) {
  Trimmed t;
  t.skip = tag.delay >= 0 ? std::min<int64_t>(tag.delay + kDecoderDelay, raw) : 0;
  int64_t end = raw;
  t.tag_length = tag.padding >= 0 && frames > 0 && tag.frames == frames;
  if (t.tag_length) end = std::clamp<int64_t>(raw - tag.padding + kDecoderDelay, t.skip, raw);
  t.total = end - t.skip;
  return t;
}

// Whether the walk proves the tag's frame count: the count of an unbroken run of frames to
// the end, the tag frame aside.
bool tag_counts(const Mp3Tag& tag, const Mp3Layout& l) {
  return tag.frames > 0 && l.whole && l.frames - 1 == tag.frames;
}

}  // namespace

MainData main_data(const uint8_t* data, size_t size, size_t at) {
  if (at + 4 > size) return {};
  const uint8_t* h = data + at;
  if (((h[1] >> 1) & 3) != 1) return {};
  const bool mpeg1 = ((h[1] >> 3) & 3) == 3;
  const int side = side_info_bytes(h);
  const int crc = (h[1] & 1) ? 0 : 2;
  const size_t s = at + 4 + static_cast<size_t>(crc);
  if (s + 2 > size) return {};
  const int begin = mpeg1 ? (data[s] << 1) | (data[s + 1] >> 7) : data[s];
  return {std::max(mp3_frame_bytes(h) - 4 - crc - side, 0), begin};
}

namespace {

// kbps by [MPEG 1 or not][layer I, II, III][index 1..14]
constexpr int kKbps[2][3][14] = {
    {{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};

// The frame length that header bytes 1 and 2 give (byte 0 being the sync), from the tables.
constexpr int frame_bytes_of(uint8_t h1, uint8_t h2) {
  const int version = (h1 >> 3) & 3, layer_bits = (h1 >> 1) & 3;
  const int bri = h2 >> 4, sri = (h2 >> 2) & 3, pad = (h2 >> 1) & 1;
  if (layer_bits == 0 || version == 1 || bri == 0 || bri == 15 || sri == 3) return 0;
  const int layer = 4 - layer_bits;  // 1, 2 or 3
  const int64_t bps = int64_t{kKbps[version == 3 ? 0 : 1][layer - 1][bri - 1]} * 1000;
  const int64_t rate = kRates[version][sri];
  if (layer == 1) return static_cast<int>((12 * bps / rate + pad) * 4);
  const int64_t k = layer == 3 && version != 3 ? 72 : 144;
  return static_cast<int>(k * bps / rate + pad);
}

// Every length the 11 bits of version, layer, bit rate, rate and padding can give, worked out
// at compile time: a stream's layout asks for each of its frames' twice.
constexpr auto kFrameBytes = [] {
  std::array<int, 2048> t{};
  for (int i = 0; i < 2048; ++i)
    t[size_t(i)] = frame_bytes_of(static_cast<uint8_t>(0xE0 | (i >> 7) << 1),
                                  static_cast<uint8_t>((i & 127) << 1));
  return t;
}();

}  // namespace

int mp3_frame_bytes(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  return kFrameBytes[size_t(((h[1] >> 1) & 15) << 7 | h[2] >> 1)];
}

bool mp3_consistent(const uint8_t* data, size_t size) {
  return data && next_run(data, size, after_id3(data, size)) != kNone;
}

Mp3Layout mp3_layout(const uint8_t* data, size_t size, bool reach) {
  Mp3Layout l;
  if (!data) return l;
  const size_t first = next_run(data, size, after_id3(data, size));
  if (first == kNone) return l;
  const uint8_t* ref = data + first;
  size_t begin = first;  // of the span being followed
  auto close = [&](size_t end) {
    if (end > begin) {
      l.spans.push_back({begin, end - begin, l.bytes});
      l.bytes += end - begin;
    }
  };
  ReservoirReach reservoir;
  for (size_t p = first;;) {
    const size_t len = static_cast<size_t>(mp3_frame_bytes(data + p));
    const size_t next = p + len;
    // Each header is the first touch of its cache line, and where it lies is known only from
    // the one before: loading the line a few frames ahead (frames of a stream are of nearly
    // one length) keeps the walk from waiting on memory frame after frame.
    if (len * kPrefetchFrames < size - p) __builtin_prefetch(data + p + len * kPrefetchFrames);
    // A Xing/Info frame past the first (the start of another file joined to this one) holds
    // no audio: it is a tag, left out as the first one is, so that what follows keeps its
    // place in time.
    const bool tag = p != first && is_tag_frame(data, size, p);
    if (tag) {
      close(p);
      begin = std::min(next, size);
    } else {
      ++l.frames;
      l.mixed = l.mixed || is_mono(data + p) != is_mono(ref);
      if (reach && (p != first || !is_tag_frame(data, size, p)))
        reservoir.add(main_data(data, size, p));
    }
    if (next >= size) {  // the last frame, perhaps cut short
      close(size);
      l.whole = next == size && l.spans.size() == 1;
      break;
    }
    if (next + 4 <= size && mp3_frame_bytes(data + next) > 0 && same_stream(ref, data + next)) {
      p = next;
      continue;
    }
    const size_t q = next_run(data, size, p + 1);
    if (q < next) {  // inside this frame: its header was damaged
      if (!tag) --l.frames;
      close(p);
    } else {
      close(next);
    }
    if (q == kNone || !same_stream(ref, data + q)) {  // the end, or another stream
      if (q != kNone && rate_of(data + q) != rate_of(ref)) l.next_rate = rate_of(data + q);
      l.whole = q == kNone && l.spans.size() == 1 && tag_at(data, size, next) &&
                l.spans[0].at + l.spans[0].len == next;
      break;
    }
    begin = p = q;
  }
  l.reach = reservoir.reach;
  return l;
}

Mp3Tag mp3_read_tag(const uint8_t* data, size_t size, size_t off) {
  Mp3Tag t;
  // The tag sits right after the side information of the first frame (and its CRC, when
  // present); scanning the few bytes where it can start covers every version and mode.
  constexpr size_t kFirst = 4 + 9, kLast = 4 + 2 + 32;
  for (size_t p = off + kFirst; p <= off + kLast && p + 8 <= size; ++p) {
    if (std::memcmp(data + p, "Xing", 4) != 0 && std::memcmp(data + p, "Info", 4) != 0) continue;
    const uint32_t flags = be32(data + p + 4);
    size_t q = p + 8;
    if (flags & 1) {
      if (q + 4 > size) return t;
      t.frames = be32(data + q);
      q += 4;
    }
    q += (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
    // The LAME extension: encoder name, then the delay and padding 21 bytes in, 12 bits each.
    if (q + 24 > size) return t;
    const uint8_t* l = data + q;
    if (std::memcmp(l, "LAME", 4) == 0 || std::memcmp(l, "Lavf", 4) == 0 ||
        std::memcmp(l, "Lavc", 4) == 0 || std::memcmp(l, "GOGO", 4) == 0) {
      t.delay = (l[21] << 4) | (l[22] >> 4);
      t.padding = ((l[22] & 0x0F) << 8) | l[23];
    }
    return t;
  }
  return t;
}

int64_t mp3_tag_longest(const uint8_t* data, size_t size) {
  // (As FFmpeg reads them: ID3v2 tags one after another, each with its footer.)
  size_t at = 0;
  while (at + 10 <= size && std::memcmp(data + at, "ID3", 3) == 0 && data[at + 3] != 0xff &&
         data[at + 4] != 0xff &&
         !((data[at + 6] | data[at + 7] | data[at + 8] | data[at + 9]) & 0x80))
    at += 10 + ((size_t(data[at + 6]) << 21) | (size_t(data[at + 7]) << 14) |
                (size_t(data[at + 8]) << 7) | data[at + 9]) +
          ((data[at + 5] & 0x10) ? 10 : 0);
  if (at + 4 > size) return -1;
  const uint8_t* h = data + at;
  if (mp3_frame_bytes(h) == 0 || ((h[1] >> 1) & 3) != 1) return -1;
  const size_t p = at + 4 + size_t(side_info_bytes(h));
  if (p + 8 > size ||
      (std::memcmp(data + p, "Xing", 4) != 0 && std::memcmp(data + p, "Info", 4) != 0))
    return -1;
  const uint32_t flags = be32(data + p + 4);
  const size_t q = p + 8 + ((flags & 1) ? 4 : 0);
  if (!(flags & 1) || !(flags & 2) || q + 4 > size) return -1;
  const int64_t stated = be32(data + q);
  return stated > 0 ? int64_t(at) + 4 + stated + (stated >> 4) : -1;
}

Mp3Mem::~Mp3Mem() {
  if (h_) handles().give(h_);
}

bool Mp3Mem::open(const uint8_t* data, size_t size) {
  if (h_ || !data || size == 0) return false;
  layout_ = mp3_layout(data, size);
  if (layout_.spans.empty()) {
    // An empty stream, not junk: known format, no frames, nothing to decode.
    const size_t at = after_id3(data, size);
    if (!lone_empty_tag(data, size, at)) return false;
    channels = dec_ch_ = is_mono(data + at) ? 1 : 2;
    samplerate = rate_of(data + at);
    total = 0;
    return true;
  }
  h_ = handles().take();
  if (!h_) return false;
  // Gapless trimming is done here, once the tag has been checked against the stream.
  mpg123_param(h_, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  mpg123_param(h_, MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_AUTO_RESAMPLE | MPG123_FUZZY, 0);
  // A seek must refill the bit reservoir as far back as this stream's reaches (small
  // MPEG-2 frames hold a few bytes of main data each, so 255 bytes can span dozens of them),
  // and decode the frames whose overlap the target's first samples hold.
  mpg123_param(h_, MPG123_PREFRAMES, std::max<long>(kPreframes, layout_.reach + kMp3OverlapFrames), 0);
  // Float output at whatever rate and channel count the stream has: never resampled or mixed.
  mpg123_format_none(h_);
  const long* rates = nullptr;
  size_t n_rates = 0;
  mpg123_rates(&rates, &n_rates);
  for (size_t i = 0; i < n_rates; ++i)
    mpg123_format(h_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  src_ = Src{data, &layout_, kTailPad, 0, 0};
  if (mpg123_replace_reader_handle(h_, src_read, src_lseek, nullptr) != MPG123_OK) return false;
  if (mpg123_open_handle(h_, &src_) != MPG123_OK) return false;

  long rate = 0;
  int ch = 0, enc = 0;
  if (mpg123_getformat(h_, &rate, &ch, &enc) != MPG123_OK || rate <= 0 || ch <= 0 ||
      enc != MPG123_ENC_FLOAT_32)
    return false;
  channels = ch;
  dec_ch_ = ch;
  mixed_channels = layout_.mixed;
  changed_rate = layout_.next_rate;
  samplerate = static_cast<int>(rate);

  // The stream's own length: every frame it holds, whatever a tag says. A tag whose count
  // matches an unbroken run of frames to the end is the stream's; otherwise a scan decides.
  const size_t off = layout_.spans[0].at;
  const Mp3Tag tag = mp3_read_tag(data, size, off);
  int64_t frames = -1, raw = 0;
  if (tag_counts(tag, layout_)) {
    frames = tag.frames;
    raw = frames * samples_per_frame(data + off);
  } else {
    if (mpg123_scan(h_) != MPG123_OK) return false;
    raw = std::max<int64_t>(static_cast<int64_t>(mpg123_length(h_)), 0);
    frames = static_cast<int64_t>(mpg123_framelength(h_));
  }
  const Trimmed t = trimmed(tag, frames, raw);
  skip_ = t.skip;
  total = t.total;
  // Nothing past the encoder delay: an empty stream when its tag states that length, else
  // one cut before its audio, which holds nothing to decode.
  if (total <= 0 && !t.tag_length) return false;
  pos_ = 0;
  if (skip_ > 0 && mpg123_seek(h_, static_cast<off_t>(skip_), SEEK_SET) != static_cast<off_t>(skip_))
    return false;
  return true;
}

bool Mp3Mem::describe(const uint8_t* data, size_t size) {
  if (h_ || !data || size == 0) return false;
  // (Without a tag that counts frames, the walk is left to open(), which needs it anyway.)
  const size_t first = next_run(data, size, after_id3(data, size));
  if (first == kNone || mp3_read_tag(data, size, first).frames <= 0) return false;
  const Mp3Layout l = mp3_layout(data, size, false);
  if (l.spans.empty() || l.mixed) return false;
  const size_t off = l.spans[0].at;
  const Mp3Tag tag = mp3_read_tag(data, size, off);
  if (!tag_counts(tag, l)) return false;
  const Trimmed t = trimmed(tag, tag.frames, tag.frames * samples_per_frame(data + off));
  // (An empty stream, and one whose delay reaches its end, are open()'s to tell.)
  if (t.total <= 0) return false;
  // Every frame is of the first one's rate and channel mode, which the decoder's output has.
  channels = is_mono(data + off) ? 1 : 2;
  samplerate = rate_of(data + off);
  total = t.total;
  mixed_channels = false;
  changed_rate = l.next_rate;
  return true;
}

void Mp3Mem::fail_on_change() const {
  detail::fail("dr", name + " changes from " + std::to_string(samplerate) + " to " +
                         std::to_string(changed_rate) + " Hz at frame " + std::to_string(total));
}

bool Mp3Mem::reaches_change(double offset_s, double duration_s) const {
  if (changed_rate <= 0) return false;
  if (!(duration_s >= 0)) return true;
  const int64_t start = detail::start_frame(offset_s, samplerate, detail::kHugeFrames);
  return detail::duration_frames(duration_s, samplerate, total, start) > total - start;
}

int64_t Mp3Mem::read(float* dst, int64_t frames) {
  if (!h_ || !dst || frames <= 0 || channels <= 0) return 0;
  if (changed_rate > 0 && frames > total - pos_) fail_on_change();
  frames = std::min(frames, total - pos_);
  if (frames <= 0) return 0;
  int64_t got = 0;
  int idle = 0;  // calls in a row that made no progress
  while (got < frames) {
    // Frames of the first frame's channel count go straight to dst, others through conv_.
    const bool direct = dec_ch_ == channels;
    const int64_t n = direct ? frames - got : std::min(frames - got, kConvFrames);
    if (!direct) conv_.resize(static_cast<size_t>(kConvFrames) * 2);
    float* to = direct ? dst + got * channels : conv_.data();
    const size_t frame_bytes = sizeof(float) * static_cast<size_t>(dec_ch_);
    size_t done = 0;
    const int rc = mpg123_read(h_, reinterpret_cast<unsigned char*>(to),
                               static_cast<size_t>(n) * frame_bytes, &done);
    const auto k = static_cast<int64_t>(done / frame_bytes);
    if (!direct && k > 0) {
      float* out = dst + got * channels;
      if (channels == 1) {
        downmix2(to, out, k);
      } else {
        for (int64_t i = 0; i < k; ++i) out[2 * i] = out[2 * i + 1] = to[i];
      }
    }
    got += k;
    if (rc == MPG123_NEW_FORMAT) {
      long rate = 0;
      int ch = 0, enc = 0;
      mpg123_getformat(h_, &rate, &ch, &enc);
      if (rate != samplerate || (ch != 1 && ch != 2) || enc != MPG123_ENC_FLOAT_32) break;
      dec_ch_ = ch;
      continue;
    }
    if (rc != MPG123_OK) break;
    idle = done == 0 ? idle + 1 : 0;
    if (idle > 16) break;
  }
  pos_ += got;
  return got;
}

bool Mp3Mem::seek(int64_t frame) {
  if (channels <= 0 || frame < 0 || frame > total) return false;
  if (!h_) return true;  // the empty stream, at its only position
  const off_t to = static_cast<off_t>(frame + skip_);
  if (mpg123_seek(h_, to, SEEK_SET) != to) return false;
  pos_ = frame;
  return true;
}

}  // namespace tavrin::audio
