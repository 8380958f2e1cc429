// libmpg123 over memory.
#include "audio/decode/mp3_mem.h"

#include <mpg123.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "audio/decode/mp3_seek.h"

namespace tavrin::audio {
namespace {

using Src = Mp3Mem::Src;

constexpr long kPreframes = 12;

// libmpg123 before 1.27 needs one global init; later versions ignore it.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

// Reader callbacks over a byte range, behaving as POSIX read and lseek would.
mpg123_ssize_t src_read(void* handle, void* buf, size_t n) {
  auto* s = static_cast<Src*>(handle);
  const size_t left = s->size - s->pos;
  if (n > left) n = left;
  std::memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return static_cast<mpg123_ssize_t>(n);
}

off_t src_lseek(void* handle, off_t off, int whence) {
  auto* s = static_cast<Src*>(handle);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(s->pos);
  else if (whence == SEEK_END) base = static_cast<int64_t>(s->size);
  else if (whence != SEEK_SET) return -1;
  const int64_t to = base + static_cast<int64_t>(off);
  if (to < 0 || to > static_cast<int64_t>(s->size)) return -1;
  s->pos = static_cast<size_t>(to);
  return static_cast<off_t>(to);
}

}  // namespace

bool mp3_has_length_tag(const uint8_t* data, size_t size, size_t off) {
  // The tag sits right after the side information of the first frame (and its CRC, when
  // present); scanning the few bytes where it can start covers every version and mode.
  constexpr size_t kFirst = 4 + 9, kLast = 4 + 2 + 32;
  for (size_t p = off + kFirst; p <= off + kLast && p + 8 <= size; ++p) {
    if (std::memcmp(data + p, "Xing", 4) != 0 && std::memcmp(data + p, "Info", 4) != 0) continue;
    return (data[p + 7] & 1) != 0;  // frames field present
  }
  return false;
}

Mp3Mem::~Mp3Mem() {
  if (h_) {
    mpg123_close(h_);
    mpg123_delete(h_);
  }
}

bool Mp3Mem::open(const uint8_t* data, size_t size, Length how) {
  if (h_ || !data || size == 0) return false;
  init_once();
  int err = MPG123_OK;
  h_ = mpg123_new(nullptr, &err);
  if (!h_) return false;
  mpg123_param(h_, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0);
  mpg123_param(h_, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE | MPG123_FUZZY, 0);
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
  src_ = Src{data, size, 0};
  if (mpg123_replace_reader_handle(h_, src_read, src_lseek, nullptr) != MPG123_OK) return false;
  if (mpg123_open_handle(h_, &src_) != MPG123_OK) return false;

  long rate = 0;
  int ch = 0, enc = 0;
  if (mpg123_getformat(h_, &rate, &ch, &enc) != MPG123_OK || rate <= 0 || ch <= 0 ||
      enc != MPG123_ENC_FLOAT_32)
    return false;
  channels = ch;
  samplerate = static_cast<int>(rate);

  bool known = false;
  if (how != Length::Scan) {
    size_t off = 0;
    known = mp3_header_info(data, size, nullptr, nullptr, &off) &&
            mp3_has_length_tag(data, size, off);
  }
  if (how == Length::Scan || (how == Length::Exact && !known)) {
    if (mpg123_scan(h_) != MPG123_OK) return false;
    known = true;
  }
  if (known) {
    const off_t len = mpg123_length(h_);
    total = len > 0 ? static_cast<int64_t>(len) : 0;
  }
  return true;
}

int64_t Mp3Mem::read(float* dst, int64_t frames) {
  if (!h_ || !dst || frames <= 0 || channels <= 0) return 0;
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
  return static_cast<int64_t>(got / frame_bytes);
}

bool Mp3Mem::seek(int64_t frame) {
  if (!h_ || frame < 0) return false;
  return mpg123_seek(h_, static_cast<off_t>(frame), SEEK_SET) == static_cast<off_t>(frame);
}

}  // namespace tavrin::audio
