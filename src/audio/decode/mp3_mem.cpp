// libmpg123 over memory.
#include "audio/decode/mp3_mem.h"

#include <mpg123.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "audio/decode/mp3_seek.h"

namespace tavrin::audio {
namespace {

using Src = Mp3Mem::Src;

constexpr long kPreframes = 12;
// The synthesis filter's delay, which the LAME tag's encoder delay does not include.
constexpr int64_t kDecoderDelay = 529;
// Zeros served past the end: more than the largest MPEG audio frame (2881 bytes).
constexpr size_t kTailPad = 4096;

// libmpg123 before 1.27 needs one global init; later versions ignore it.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

// Reader callbacks over a byte range followed by `tail` zeros, behaving as POSIX read and
// lseek would.
mpg123_ssize_t src_read(void* handle, void* buf, size_t n) {
  auto* s = static_cast<Src*>(handle);
  const size_t end = s->size + s->tail;
  if (s->pos >= end) return 0;
  if (n > end - s->pos) n = end - s->pos;
  const size_t real = s->pos < s->size ? std::min(n, s->size - s->pos) : 0;
  std::memcpy(buf, s->data + s->pos, real);
  std::memset(static_cast<char*>(buf) + real, 0, n - real);
  s->pos += n;
  return static_cast<mpg123_ssize_t>(n);
}

off_t src_lseek(void* handle, off_t off, int whence) {
  auto* s = static_cast<Src*>(handle);
  const int64_t end = static_cast<int64_t>(s->size + s->tail);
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

// Version, layer and rate bits: what every frame of one stream shares.
bool same_stream(const uint8_t* a, const uint8_t* b) {
  return (a[1] & 0x1E) == (b[1] & 0x1E) && ((a[2] >> 2) & 3) == ((b[2] >> 2) & 3);
}

// Offset just past a leading ID3v2 tag (0 without one).
size_t after_id3(const uint8_t* b, size_t size) {
  if (size <= 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return 0;
  const size_t tag = (size_t(b[6] & 0x7F) << 21) | (size_t(b[7] & 0x7F) << 14) |
                     (size_t(b[8] & 0x7F) << 7) | size_t(b[9] & 0x7F);
  return tag + ((b[5] & 0x10) ? 20 : 10);
}

// Samples per frame of the stream whose header is at h.
int64_t samples_per_frame(const uint8_t* h) {
  const int layer = 4 - ((h[1] >> 1) & 3);
  if (layer == 1) return 384;
  return layer == 3 && ((h[1] >> 3) & 3) != 3 ? 576 : 1152;
}

// The frames after the first (the tag's own) frame at `off`, when they follow each other
// unbroken to the end of the data or to a trailing tag; -1 otherwise (damage, a cut, junk),
// when only a scan can tell.
int64_t walk_frames(const uint8_t* data, size_t size, size_t off) {
  int len = off + 4 <= size ? mp3_frame_bytes(data + off) : 0;
  if (len == 0) return -1;
  int64_t n = 0;
  for (size_t j = off + static_cast<size_t>(len);; j += static_cast<size_t>(len), ++n) {
    if (j == size) return n;
    if (j + 4 > size) return -1;
    len = mp3_frame_bytes(data + j);
    if (len == 0 || !same_stream(data + off, data + j)) {
      const bool tag = std::memcmp(data + j, "TAG", 3) == 0 || std::memcmp(data + j, "APET", 4) == 0 ||
                       std::memcmp(data + j, "LYRI", 4) == 0;
      return tag ? n : -1;
    }
  }
}

}  // namespace

int mp3_frame_bytes(const uint8_t* h) {
  // kbps by [MPEG 1 or not][layer I, II, III][index 1..14]
  static constexpr int kKbps[2][3][14] = {
      {{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static constexpr int kRates[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const int version = (h[1] >> 3) & 3, layer_bits = (h[1] >> 1) & 3;
  const int bri = h[2] >> 4, sri = (h[2] >> 2) & 3, pad = (h[2] >> 1) & 1;
  if (layer_bits == 0 || version == 1 || bri == 0 || bri == 15 || sri == 3) return 0;
  const int layer = 4 - layer_bits;  // 1, 2 or 3
  const int64_t bps = int64_t{kKbps[version == 3 ? 0 : 1][layer - 1][bri - 1]} * 1000;
  const int64_t rate = kRates[version][sri];
  if (layer == 1) return static_cast<int>((12 * bps / rate + pad) * 4);
  const int64_t k = layer == 3 && version != 3 ? 72 : 144;
  return static_cast<int>(k * bps / rate + pad);
}

bool mp3_consistent(const uint8_t* data, size_t size) {
  if (!data) return false;
  for (size_t i = after_id3(data, size); i + 4 <= size; ++i) {
    if (data[i] != 0xFF) continue;
    int len = mp3_frame_bytes(data + i);
    if (len == 0) continue;
    size_t j = i;
    int n = 1;
    while (n < 3) {
      j += static_cast<size_t>(len);
      if (j + 4 > size) break;
      len = mp3_frame_bytes(data + j);
      if (len == 0 || !same_stream(data + i, data + j)) break;
      ++n;
    }
    if (n >= 3) return true;
    // A stream of two frames is whole when it ends the data or meets an ID3v1 tag.
    if (n == 2 && (j >= size || (j + 3 <= size && std::memcmp(data + j, "TAG", 3) == 0)))
      return true;
  }
  return false;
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

Mp3Mem::~Mp3Mem() {
  if (h_) {
    mpg123_close(h_);
    mpg123_delete(h_);
  }
}

bool Mp3Mem::open(const uint8_t* data, size_t size) {
  if (h_ || !data || size == 0 || !mp3_consistent(data, size)) return false;
  init_once();
  int err = MPG123_OK;
  h_ = mpg123_new(nullptr, &err);
  if (!h_) return false;
  // Gapless trimming is done here, once the tag has been checked against the stream.
  mpg123_param(h_, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  mpg123_param(h_, MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_AUTO_RESAMPLE | MPG123_FUZZY, 0);
  // A seek must refill the bit reservoir: up to 255 bytes of 24-byte MPEG-2 frames reach 11
  // frames back, and one more frame primes the overlap.
  mpg123_param(h_, MPG123_PREFRAMES, kPreframes, 0);
  // Float output at whatever rate and channel count the stream has: never resampled or mixed.
  mpg123_format_none(h_);
  const long* rates = nullptr;
  size_t n_rates = 0;
  mpg123_rates(&rates, &n_rates);
  for (size_t i = 0; i < n_rates; ++i)
    mpg123_format(h_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  src_ = Src{data, size, kTailPad, 0};
  if (mpg123_replace_reader_handle(h_, src_read, src_lseek, nullptr) != MPG123_OK) return false;
  if (mpg123_open_handle(h_, &src_) != MPG123_OK) return false;

  long rate = 0;
  int ch = 0, enc = 0;
  if (mpg123_getformat(h_, &rate, &ch, &enc) != MPG123_OK || rate <= 0 || ch <= 0 ||
      enc != MPG123_ENC_FLOAT_32)
    return false;
  channels = ch;
  samplerate = static_cast<int>(rate);

  // The stream's own length: every frame it holds, whatever a tag says. A tag whose count
  // matches an unbroken run of frames to the end is the stream's; otherwise a scan decides.
  size_t off = 0;
  Mp3Tag tag;
  if (mp3_header_info(data, size, nullptr, nullptr, &off)) tag = mp3_read_tag(data, size, off);
  int64_t frames = -1, raw = 0;
  if (tag.frames > 0 && walk_frames(data, size, off) == tag.frames) {
    frames = tag.frames;
    raw = frames * samples_per_frame(data + off);
  } else {
    if (mpg123_scan(h_) != MPG123_OK) return false;
    raw = std::max<int64_t>(static_cast<int64_t>(mpg123_length(h_)), 0);
    frames = static_cast<int64_t>(mpg123_framelength(h_));
  }
  skip_ = tag.delay >= 0 ? std::min<int64_t>(tag.delay + kDecoderDelay, raw) : 0;
  int64_t end = raw;
  if (tag.padding >= 0 && frames > 0 && tag.frames == frames)
    end = std::clamp<int64_t>(raw - tag.padding + kDecoderDelay, skip_, raw);
  total = end - skip_;
  pos_ = 0;
  if (skip_ > 0 && mpg123_seek(h_, static_cast<off_t>(skip_), SEEK_SET) != static_cast<off_t>(skip_))
    return false;
  return true;
}

int64_t Mp3Mem::read(float* dst, int64_t frames) {
  if (!h_ || !dst || frames <= 0 || channels <= 0) return 0;
  frames = std::min(frames, total - pos_);
  if (frames <= 0) return 0;
  const size_t frame_bytes = sizeof(float) * static_cast<size_t>(channels);
  auto* out = reinterpret_cast<unsigned char*>(dst);
  const size_t want = static_cast<size_t>(frames) * frame_bytes;
  size_t got = 0;
  int idle = 0;  // calls in a row that made no progress
  while (got < want) {
    size_t done = 0;
    const int rc = mpg123_read(h_, out + got, want - got, &done);
    got += done;
    if (rc == MPG123_NEW_FORMAT) {
      long rate = 0;
      int ch = 0, enc = 0;
      mpg123_getformat(h_, &rate, &ch, &enc);
      if (rate != samplerate || ch != channels || enc != MPG123_ENC_FLOAT_32) break;
      continue;
    }
    if (rc != MPG123_OK) break;
    idle = done == 0 ? idle + 1 : 0;
    if (idle > 16) break;
  }
  const int64_t n = static_cast<int64_t>(got / frame_bytes);
  pos_ += n;
  return n;
}

bool Mp3Mem::seek(int64_t frame) {
  if (!h_ || frame < 0 || frame > total) return false;
  const off_t to = static_cast<off_t>(frame + skip_);
  if (mpg123_seek(h_, to, SEEK_SET) != to) return false;
  pos_ = frame;
  return true;
}

}  // namespace tavrin::audio
