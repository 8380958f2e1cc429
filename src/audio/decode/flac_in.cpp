// libFLAC over files and memory.
#include "audio/decode/flac_in.h"

#include <FLAC/stream_decoder.h>
#include <immintrin.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "audio/msb_crc.h"
#include "audio/probe.h"
#include "audio/simd.h"
#include "core/fs.h"
#include "core/threadpool.h"

namespace tavrin::audio {
namespace {

using State = FlacIn::State;
using FrameHead = FlacIn::FrameHead;

FLAC__StreamDecoderReadStatus mem_read(const FLAC__StreamDecoder*, FLAC__byte buf[], size_t* n,
                                       void* u) {
  auto* s = static_cast<State*>(u);
  const size_t k = std::min(*n, s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, k);
  s->pos += k;
  *n = k;
  return k == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}
FLAC__StreamDecoderSeekStatus mem_seek(const FLAC__StreamDecoder*, FLAC__uint64 to, void* u) {
  auto* s = static_cast<State*>(u);
  if (to > s->size) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  s->pos = static_cast<size_t>(to);
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}
FLAC__StreamDecoderTellStatus mem_tell(const FLAC__StreamDecoder*, FLAC__uint64* at, void* u) {
  *at = static_cast<State*>(u)->pos;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}
FLAC__StreamDecoderLengthStatus mem_length(const FLAC__StreamDecoder*, FLAC__uint64* n, void* u) {
  *n = static_cast<State*>(u)->size;
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}
FLAC__bool mem_eof(const FLAC__StreamDecoder*, void* u) {
  auto* s = static_cast<State*>(u);
  return s->pos >= s->size;
}

// A file whose stream starts `skip` bytes in, read as if it started there.
FLAC__StreamDecoderReadStatus file_read(const FLAC__StreamDecoder*, FLAC__byte buf[], size_t* n,
                                        void* u) {
  auto* s = static_cast<State*>(u);
  *n = std::fread(buf, 1, *n, s->file);
  if (*n > 0) return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  return std::ferror(s->file) ? FLAC__STREAM_DECODER_READ_STATUS_ABORT
                              : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}
FLAC__StreamDecoderSeekStatus file_seek(const FLAC__StreamDecoder*, FLAC__uint64 to, void* u) {
  auto* s = static_cast<State*>(u);
  return fseeko(s->file, static_cast<off_t>(s->skip + static_cast<int64_t>(to)), SEEK_SET) == 0
             ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
             : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
}
FLAC__StreamDecoderTellStatus file_tell(const FLAC__StreamDecoder*, FLAC__uint64* at, void* u) {
  auto* s = static_cast<State*>(u);
  const int64_t pos = ftello(s->file);
  if (pos < s->skip) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
  *at = static_cast<FLAC__uint64>(pos - s->skip);
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}
FLAC__StreamDecoderLengthStatus file_length(const FLAC__StreamDecoder*, FLAC__uint64* n,
                                            void* u) {
  *n = static_cast<State*>(u)->size;
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}
FLAC__bool file_eof(const FLAC__StreamDecoder*, void* u) {
  return std::feof(static_cast<State*>(u)->file) != 0;
}

// Where the next frame starts: the end of what libFLAC has decoded.
void note_frame_byte(const FLAC__StreamDecoder* dec, State* s) {
  FLAC__uint64 at = 0;
  if (FLAC__stream_decoder_get_decode_position(dec, &at)) s->frame_byte = static_cast<int64_t>(at);
}

// Frames lost to damage are restored as silence of their length only up to this many blocks
// in a row; a larger jump in the sample numbers is a damaged header, not lost audio.
constexpr int64_t kMaxGapBlocks = 64;

// Gives the caller what it still wants straight into its buffer (or drops it when skipping)
// and keeps the rest of the frame for the next read. In a plain decode step, a frame handed
// over after libFLAC reported damage is not taken: whatever libFLAC did to recover (read on
// past the damaged frame's end, gone back to its header, filled in silence of its own) must
// not decide what the decode gives, so the step stops and the search for the next frame
// starts again right behind the damaged frame's start. The next intact frame's sample number
// then shows the hole, which is filled with silence so that everything after it keeps its
// place in time. A stream whose channel count changes keeps its first frame's: a
// one-channel frame goes to every channel and, in a one-channel stream, a multichannel frame
// is mixed to its mean (as the loaders mix to mono); no rule maps one multichannel layout
// onto another, nor plays one rate at another, so such a frame stops the decode and is
// recorded for read_into to report.
FLAC__StreamDecoderWriteStatus on_frame(const FLAC__StreamDecoder* dec, const FLAC__Frame* f,
                                        const FLAC__int32* const buf[], void* u) {
  auto* s = static_cast<State*>(u);
  if (s->stepping && s->damage_since) {
    s->resync = s->frame_byte;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const int fch = static_cast<int>(f->header.channels);
  const int frate = static_cast<int>(f->header.sample_rate);
  const int bits = f->header.bits_per_sample ? static_cast<int>(f->header.bits_per_sample) : s->bits;
  if (bits < 1 || bits > 32) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const int64_t n = f->header.blocksize;
  const int64_t first = f->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                            ? static_cast<int64_t>(f->header.number.sample_number)
                            : -1;
  // A frame numbered within what was decoded already, with no stream header since the frame
  // before, repeats bytes the input holds twice (a copy that went wrong); its samples are in
  // place already. A new stream's frames (numbered from 0 again, or behind a stream header)
  // are decoded.
  if (first > 0 && first + n <= s->next && !s->new_stream) {
    note_frame_byte(dec, s);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  s->new_stream = false;
  s->last_channels = fch;
  s->damage_since = false;
  const float scale = std::ldexp(1.0f, -(bits - 1));
  int64_t gap = 0;
  if (s->next >= 0 && first > s->next &&
      first - s->next <= kMaxGapBlocks * std::max(s->max_block, 4096))
    gap = first - s->next;
  if (first >= 0 && s->next >= 0 && first < s->next) s->restarted = true;
  s->next = first >= 0 ? first + n : (s->next >= 0 ? s->next + gap + n : -1);
  // The stream's channel count and rate are its first decodable frame's; a hole before it
  // becomes silence in front of it.
  if (s->channels == 0) {
    s->channels = fch;
    s->rate = frate;
  }
  const int ch = s->channels;
  const bool other_layout = fch != ch && fch > 1 && ch > 1;
  if (other_layout || frate != s->rate) {
    s->changed_to = other_layout ? fch : 0;
    s->changed_rate = frate != s->rate ? frate : 0;
    s->changed_at = s->base + s->wrote + static_cast<int64_t>(s->pending.size()) / ch + gap;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const bool mix = fch > 1 && ch == 1;
  // Output channel c comes from source channel c, or from a one-channel frame's only one.
  const auto src = [&](int c) { return buf[fch == ch ? c : 0]; };
  const float inv = 1.0f / static_cast<float>(fch);
  // Frames [from, from + k) of the gap followed by the block, interleaved into o.
  auto convert = [&](int64_t from, int64_t k, float* o) {
    const int64_t z = std::clamp<int64_t>(gap - from, 0, k);
    if (z > 0) std::memset(o, 0, sizeof(float) * static_cast<size_t>(z * ch));
    o += z * ch;
    from = from + z - gap;
    k -= z;
    if (mix) {
      for (int64_t i = 0; i < k; ++i) {
        if (fch == 2) {
          o[i] = (static_cast<float>(buf[0][from + i]) * scale +
                  static_cast<float>(buf[1][from + i]) * scale) * 0.5f;
          continue;
        }
        float acc = 0.0f;
        for (int c = 0; c < fch; ++c) acc += static_cast<float>(buf[c][from + i]) * scale;
        o[i] = inv * acc;
      }
      return;
    }
    if (ch == 2) {
      const FLAC__int32* l = src(0) + from;
      const FLAC__int32* r = src(1) + from;
      for (int64_t i = 0; i < k; ++i) {
        o[2 * i] = static_cast<float>(l[i]) * scale;
        o[2 * i + 1] = static_cast<float>(r[i]) * scale;
      }
      return;
    }
    for (int c = 0; c < ch; ++c)
      for (int64_t i = 0; i < k; ++i) o[i * ch + c] = static_cast<float>(src(c)[from + i]) * scale;
  };
  // libFLAC may hand over more than one frame per step (a damaged frame and the next), so
  // frames append: first to the caller's buffer, then behind what is already pending.
  // int16 rows take samples of at most 16 bits as they are (exact); a wider frame, or a mix,
  // goes through the float samples kept for the next read, which round them.
  const int64_t all = gap + n;
  const bool narrow = s->rows && bits <= 16 && !mix;
  const int64_t direct = (s->rows && !narrow) || !s->pending.empty()
                             ? 0
                             : std::clamp<int64_t>(s->want - s->wrote, 0, all);
  if (narrow) {
    const int shift = 16 - bits;
    for (int c = 0; c < ch; ++c) {
      int16_t* o = s->rows + c * s->stride + s->wrote;
      const int64_t z = std::min(gap, direct);
      std::fill(o, o + z, int16_t{0});
      const FLAC__int32* from = src(c);
      for (int64_t i = z; i < direct; ++i)
        o[i] = static_cast<int16_t>(from[i - gap] * (1 << shift));
    }
  } else if (s->out) {
    convert(0, direct, s->out + s->wrote * ch);
  }
  s->wrote += direct;
  const size_t held = s->pending.size();
  s->pending.resize(held + static_cast<size_t>((all - direct) * ch));
  convert(direct, all - direct, s->pending.data() + held);
  note_frame_byte(dec, s);
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_meta(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* u) {
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  auto* s = static_cast<State*>(u);
  s->info_channels = static_cast<int>(m->data.stream_info.channels);
  s->bits = static_cast<int>(m->data.stream_info.bits_per_sample);
  s->samplerate = static_cast<int>(m->data.stream_info.sample_rate);
  s->total = static_cast<int64_t>(m->data.stream_info.total_samples);
  s->max_block = static_cast<int>(m->data.stream_info.max_blocksize);
  s->min_block = static_cast<int>(m->data.stream_info.min_blocksize);
  s->max_frame = static_cast<int64_t>(m->data.stream_info.max_framesize);
  // The MD5 of no samples at all: the encoder finished a stream that holds none.
  static constexpr uint8_t kEmptyMd5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                            0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  s->states_empty = s->total == 0 &&
                    std::memcmp(m->data.stream_info.md5sum, kEmptyMd5, sizeof kEmptyMd5) == 0;
  s->info = true;
}

constexpr size_t kFrameHead = kFlacFrameHead;

// The offsets of every frame header (libFLAC's checks, see flac_frame_header_at) in the n bytes at
// p, in order, with what each states.
std::vector<std::pair<int64_t, FrameHead>> frame_heads(const uint8_t* p, int64_t n) {
  std::vector<std::pair<int64_t, FrameHead>> heads;
  for (const uint8_t* q = p;
       (q = static_cast<const uint8_t*>(std::memchr(q, 0xFF, static_cast<size_t>(p + n - q))));
       ++q) {
    FrameHead h;
    if (flac_frame_header_at(q, static_cast<size_t>(p + n - q), &h)) heads.emplace_back(q - p, h);
  }
  return heads;
}

bool has_stream_header(const uint8_t* p, size_t n) {
  if (n < kFlacStreamHead) return false;
  const size_t end = n - kFlacStreamHead + 1;  // candidate starts
  size_t i = 0;
  // 32 candidates a step: where "fLaC" starts, checked in full.
  const __m256i f = _mm256_set1_epi8('f'), l = _mm256_set1_epi8('L'), a = _mm256_set1_epi8('a'),
                c = _mm256_set1_epi8('C');
  auto at = [&](size_t k) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k)); };
  for (; i + 32 + 3 <= n && i + 32 <= end; i += 32) {
    const __m256i hit =
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(at(i), f), _mm256_cmpeq_epi8(at(i + 1), l)),
                         _mm256_and_si256(_mm256_cmpeq_epi8(at(i + 2), a), _mm256_cmpeq_epi8(at(i + 3), c)));
    for (auto m = static_cast<uint32_t>(_mm256_movemask_epi8(hit)); m; m &= m - 1)
      if (flac_stream_at(p + i + static_cast<size_t>(__builtin_ctz(m)))) return true;
  }
  for (; i < end; ++i)
    if (flac_stream_at(p + i)) return true;
  return false;
}

// Damage of any kind (lost sync, a bad header, a CRC that fails, bits that do not parse) is
// noted here and dealt with by on_frame; nothing is printed.
void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* u) {
  auto* s = static_cast<State*>(u);
  s->damage = true;
  s->damage_since = true;
}

}  // namespace

FlacIn::~FlacIn() {
  if (dec_) {
    FLAC__stream_decoder_finish(dec_);
    FLAC__stream_decoder_delete(dec_);
  }
  if (st_.file) std::fclose(st_.file);
}

bool FlacIn::open_file(const std::string& path) {
  if (dec_) return false;
  name_ = "flac " + path;
  FILE* f = fopen_utf8(path, "rb");
  if (!f) return false;
  if (std::fseek(f, 0, SEEK_END) == 0) bytes = std::ftell(f);
  std::rewind(f);
  const size_t skip = flac_junk(f);
  dec_ = FLAC__stream_decoder_new();
  if (!dec_) {
    std::fclose(f);
    return false;
  }
  if (skip > 0) {
    // Kept here and closed by the destructor.
    st_.file = f;
    file_ = f;
    st_.skip = static_cast<int64_t>(skip);
    bytes -= st_.skip;
    st_.size = static_cast<size_t>(bytes);
    if (std::fseek(f, static_cast<long>(skip), SEEK_SET) != 0 ||
        FLAC__stream_decoder_init_stream(dec_, file_read, file_seek, file_tell, file_length,
                                         file_eof, on_frame, on_meta, on_error, &st_) !=
            FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return false;
    return finish_open();
  }
  // libFLAC owns the FILE from here and closes it in finish.
  if (FLAC__stream_decoder_init_FILE(dec_, f, on_frame, on_meta, on_error, &st_) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    // An initialised decoder closes the file itself when finished.
    if (FLAC__stream_decoder_get_state(dec_) == FLAC__STREAM_DECODER_UNINITIALIZED) std::fclose(f);
    return false;
  }
  file_ = f;
  return finish_open();
}

bool FlacIn::open_mem(const uint8_t* data, size_t size) {
  if (dec_ || !data || size == 0) return false;
  name_ = "flac buffer";
  const size_t skip = flac_junk(data, size);
  data += skip;
  size -= skip;
  st_.data = data;
  st_.size = size;
  bytes = static_cast<int64_t>(size);
  dec_ = FLAC__stream_decoder_new();
  if (!dec_) return false;
  if (FLAC__stream_decoder_init_stream(dec_, mem_read, mem_seek, mem_tell, mem_length, mem_eof,
                                       on_frame, on_meta, on_error, &st_) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return false;
  return finish_open();
}

bool FlacIn::finish_open() {
  if (!FLAC__stream_decoder_process_until_end_of_metadata(dec_) || !st_.info ||
      st_.info_channels < 1 || st_.samplerate < 1 || st_.bits < 1 || st_.bits > 32)
    return false;
  FLAC__uint64 at = 0;
  if (FLAC__stream_decoder_get_decode_position(dec_, &at)) audio_at_ = static_cast<int64_t>(at);
  bits = st_.bits;
  total = st_.total;
  // The channel count and rate are the first decodable frame's, whatever the stream
  // information says; that frame (and any silence before it) stays pending for the first
  // read. Each step decodes one frame or runs to the end of the input.
  st_.damage = false;
  st_.damage_since = false;  // a metadata error is no damaged frame
  note_frame_byte(dec_, &st_);
  first_in_bytes();
  while (st_.channels == 0 &&
         FLAC__stream_decoder_get_state(dec_) < FLAC__STREAM_DECODER_END_OF_STREAM && step()) {
  }
  if (st_.channels == 0) {
    // Bytes that are not frames behind a header that signs for no samples (an empty track
    // whose header a container holds) leave the stream empty, not undecodable.
    undecodable = total > 0 || (st_.damage && !st_.states_empty);
    st_.channels = st_.info_channels;
    st_.rate = st_.samplerate;
  }
  channels = st_.channels;
  samplerate = st_.rate;
  header_lies = channels != st_.info_channels;
  if (header_lies) total = 0;
  return true;
}

int64_t FlacIn::read_f32(float* dst, int64_t frames) { return read_into(dst, nullptr, 0, frames); }

int64_t FlacIn::read_s16_rows(int16_t* rows, int64_t stride, int64_t frames) {
  if (!rows || bits > 16) return 0;
  return read_into(nullptr, rows, stride, frames);
}

int64_t FlacIn::read_into(float* dst, int16_t* rows, int64_t stride, int64_t frames) {
  if (!dec_ || frames <= 0 || channels < 1) return 0;
  const int ch = channels;
  int64_t got = 0;
  int idle = 0;  // frames in a row that produced nothing
  fail_on_change();  // the decoder stopped there and stays stopped until a seek
  while (got < frames) {
    const int64_t held = static_cast<int64_t>(st_.pending.size()) / ch - st_.pending_pos;
    if (held > 0) {
      const int64_t k = std::min(held, frames - got);
      const float* from = st_.pending.data() + st_.pending_pos * ch;
      if (rows)
        f32_to_s16_rows(from, ch, k, rows + got, stride);
      else if (dst)
        std::memcpy(dst + got * ch, from, sizeof(float) * static_cast<size_t>(k * ch));
      st_.pending_pos += k;
      got += k;
      continue;
    }
    const auto state = FLAC__stream_decoder_get_state(dec_);
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM && pad_end()) continue;
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state > FLAC__STREAM_DECODER_END_OF_STREAM)
      break;
    st_.out = dst ? dst + got * ch : nullptr;
    st_.rows = rows ? rows + got : nullptr;
    st_.stride = stride;
    st_.want = frames - got;
    st_.base = at_ + got;
    st_.wrote = 0;
    st_.pending.clear();
    st_.pending_pos = 0;
    const int64_t from_byte = st_.frame_byte;
    const bool ok = step();
    st_.out = nullptr;
    st_.rows = nullptr;
    st_.want = 0;
    got += st_.wrote;
    if (!ok) break;
    // A search past a damaged frame moves on through the input.
    const bool progress = st_.wrote > 0 || !st_.pending.empty() || st_.frame_byte > from_byte;
    idle = progress ? 0 : idle + 1;
    if (idle > 64) break;
  }
  fail_on_change();
  at_ += got;
  return got;
}

bool FlacIn::pad_end() {
  // Damaged last frames leave no later intact frame to show their hole. Their headers show
  // it, as an intact frame's would: the frames from the last good one on whose headers run
  // on from it are filled up to the last such header, and past it when its block ends at the
  // stated length. Otherwise the stated length shows the end for one block at most (a file
  // cut short is not filled up).
  if (!st_.damage_since || st_.next < 0) return false;
  const int64_t next = st_.next;
  int64_t last = next, end = next;  // the last header that runs on, and its frame's end
  FrameHead head;
  for (int64_t at = next_head(st_.frame_byte, false, &head, nullptr); at < bytes;
       at = next_head(at, true, &head, nullptr))
    if (head_start(head) == end) {
      last = end;
      end += head.block;
    }
  const bool stated = total > next && last <= total &&
                     (end == total || total - last <= st_.max_block);
  const int64_t to = stated ? total : last;
  if (to <= next) return false;
  st_.damage_since = false;
  st_.pending.assign(static_cast<size_t>((to - next) * channels), 0.0f);
  st_.pending_pos = 0;
  st_.next = to;
  return true;
}

void FlacIn::fail_on_change() const {
  if (st_.changed_at < 0) return;
  const std::string what =
      st_.changed_rate > 0
          ? std::to_string(samplerate) + " to " + std::to_string(st_.changed_rate) + " Hz"
          : std::to_string(channels) + " to " + std::to_string(st_.changed_to) + " channels";
  throw FlacFormatChange("tavrin/dr: " + name_ + " changes from " + what + " at frame " +
                         std::to_string(st_.changed_at));
}

bool FlacIn::step() {
  st_.stepping = true;
  const bool ok = FLAC__stream_decoder_process_single(dec_);
  st_.stepping = false;
  return st_.resync < 0 ? ok : resync();
}

int64_t FlacIn::next_head(int64_t from, bool past, FrameHead* head, bool* stream) const {
  // Read a block at a time, with the few bytes after it where a header that starts in it
  // ends.
  constexpr int64_t kBlock = int64_t{1} << 16;
  constexpr size_t kTail = std::max(kFrameHead, kFlacStreamHead) - 1;
  std::vector<uint8_t> buf(st_.data ? 0 : static_cast<size_t>(kBlock) + kTail);
  for (int64_t at = from; at < bytes; at += kBlock) {
    const auto n = static_cast<size_t>(std::min<int64_t>(kBlock + kTail, bytes - at));
    const uint8_t* p = st_.data ? st_.data + at : buf.data();
    const size_t got =
        st_.data ? n
                 : static_cast<size_t>(pread_all(fileno(file_), buf.data(),
                                                 static_cast<int64_t>(n), st_.skip + at));
    size_t i = past && at == from ? 1 : 0;
    while (i < std::min<size_t>(got, static_cast<size_t>(kBlock)) &&
           !(p[i] == 0xFF && flac_frame_header_at(p + i, got - i, head)))
      ++i;
    if (stream && has_stream_header(p, std::min(got, i + kFlacStreamHead - 1))) *stream = true;
    if (i < std::min<size_t>(got, static_cast<size_t>(kBlock))) return at + static_cast<int64_t>(i);
    if (got < n) break;
  }
  return bytes;
}

int64_t FlacIn::head_start(const FrameHead& head) const {
  // libFLAC numbers the frames of a stream of fixed blocks by the stated block size.
  if (head.samples) return head.number;
  return st_.min_block == st_.max_block && st_.max_block > 0 ? head.number * st_.max_block : -1;
}

bool FlacIn::resync() {
  // The next header past the damaged frame's start. A stream header on the way (from the
  // damaged frame's start on, where a stream joined behind the last frame begins) makes the
  // frames after it a new stream's.
  FrameHead head;
  const int64_t found = next_head(st_.resync, true, &head, &st_.new_stream);
  st_.resync = -1;
  // Damage past the last header is left for pad_end to see.
  if (found < bytes) st_.damage_since = false;
  if (!FLAC__stream_decoder_flush(dec_)) return false;
  if (st_.data)
    st_.pos = static_cast<size_t>(found);
  else if (fseeko(file_, static_cast<off_t>(st_.skip + found), SEEK_SET) != 0)
    return false;
  st_.frame_byte = found;
  return true;
}


void FlacIn::drop_pending() {
  st_.pending.clear();
  st_.pending_pos = 0;
  st_.wrote = 0;
  st_.out = nullptr;
  st_.rows = nullptr;
  st_.want = 0;
  st_.changed_to = 0;
  st_.changed_rate = 0;
  st_.changed_at = -1;
  st_.resync = -1;
  st_.new_stream = false;
}

bool FlacIn::reaches(int64_t frame) {
  if (!dec_ || frame < 0) return false;
  drop_pending();
  st_.next = -1;
  st_.last_channels = 0;
  // A frame of another channel count than the stream's belongs to a stream joined to this
  // one, whose frames number from 0 again: libFLAC's seek may land in it at a sample number
  // that is not its place in the decode.
  if (FLAC__stream_decoder_seek_absolute(dec_, static_cast<FLAC__uint64>(frame)) &&
      st_.last_channels == channels)
    return true;
  FLAC__stream_decoder_flush(dec_);
  drop_pending();
  return false;
}

bool FlacIn::seek(int64_t frame) {
  if (!dec_ || frame < 0) return false;
  // Without `exact`, sample numbers are not trusted: forward from here, or from the start.
  const bool moved = exact ? land_before(frame) : frame >= at_;
  if (!moved && !rewind()) return false;
  const int64_t skip = frame - at_;
  return skip == 0 || read_f32(nullptr, skip) == skip;
}

bool FlacIn::land_before(int64_t frame) {
  // libFLAC hands over the frame it seeks into without checking its CRC, so a damaged frame
  // would come out differently than in a plain decode. The seek therefore lands at least one
  // block earlier, drops that frame, and decodes forward to `frame`: the frame holding it is
  // decoded (and checked) like in a plain decode, holes included. When libFLAC cannot land
  // there, a point further back is tried.
  const int64_t block = st_.max_block > 0 ? st_.max_block : 65535;
  constexpr int64_t kBack = int64_t{1} << 17;
  for (const int64_t back : {block, block + kBack}) {
    if (frame - back < 0) break;
    if (reaches(frame - back)) {
      drop_pending();
      if (st_.next >= 0 && st_.next <= frame) {
        at_ = st_.next;
        return true;
      }
    }
  }
  return false;
}

bool FlacIn::rewind() {
  drop_pending();
  at_ = 0;
  if (!FLAC__stream_decoder_reset(dec_) || !FLAC__stream_decoder_process_until_end_of_metadata(dec_))
    return false;
  note_frame_byte(dec_, &st_);
  st_.next = 0;
  st_.damage_since = false;
  return true;
}


bool FlacIn::joined(int64_t upto) const {
  // The input's own header ends where its first frame starts. Blocks from there (each with
  // the few bytes after it, where a header that starts in it ends) are searched over the
  // runtime pool: a file is read with pread, which the page cache serves faster than a
  // mapping faults.
  constexpr int64_t kBlock = int64_t{1} << 22;
  // (pread on the decoder's own file leaves its position alone.)
  const int fd = st_.data ? -1 : fileno(file_);
  const int64_t from = std::clamp<int64_t>(audio_at_, 4, bytes);
  const int64_t size = std::min(bytes, from + upto);
  // A buffer as large as the longest read it serves, left unset: a short search (the 256 KiB
  // every proof makes) neither clears nor faults in a whole block.
  const int64_t longest = std::min<int64_t>(kBlock + kFlacStreamHead - 1, size - from);
  std::atomic<bool> found{false};
  parallel_for((size - from + kBlock - 1) / kBlock, 1, [&](int64_t b, int64_t e) {
    const auto buf = std::make_unique_for_overwrite<uint8_t[]>(
        fd >= 0 ? static_cast<size_t>(std::max<int64_t>(longest, 0)) : 0);
    for (int64_t i = b; i < e && !found.load(std::memory_order_relaxed); ++i) {
      const int64_t at = from + i * kBlock;
      const auto n =
          static_cast<size_t>(std::min<int64_t>(kBlock + kFlacStreamHead - 1, size - at));
      const uint8_t* p = st_.data ? st_.data + at : buf.get();
      const size_t got =
          fd < 0 ? n
                 : static_cast<size_t>(pread_all(fd, buf.get(), static_cast<int64_t>(n),
                                                 st_.skip + at));
      if (has_stream_header(p, got)) found = true;
    }
  });
  return found;
}

bool FlacIn::numbers_run_on(int64_t upto) const {
  // The bytes searched, read once (offsets below are from the first frame on).
  const int64_t size = std::min(bytes, audio_at_ + upto) - audio_at_;
  if (size <= 0) return true;
  std::unique_ptr<uint8_t[]> buf;
  const uint8_t* p = bytes_at(audio_at_, size, buf);
  if (!p) return false;
  const auto heads = frame_heads(p, size);
  const bool whole = audio_at_ + size == bytes;
  // A frame is at most this long: the stated largest (with room for a header), else 1 MiB.
  const int64_t longest = st_.max_frame > 0 ? 2 * st_.max_frame + 64 : int64_t{1} << 20;
  const int64_t hole = kMaxGapBlocks * std::max(st_.max_block, 4096);
  auto crc_holds = [&](int64_t from, int64_t to) {
    return to - from <= longest && flac_frame_crc_holds(p + from, to - from);
  };
  // The decode from the top, replayed on the headers: an intact frame that runs on (or
  // leaves a hole) is placed at its number; a damaged one is passed over; an intact one
  // numbered within what was placed is dropped, which a seek by sample number only matches
  // when it is the very frame placed there. Anything else (a number from 0 again, one that
  // steps back onto the middle of a frame, a damaged copy a seek may land in) places frames
  // elsewhere than their numbers.
  std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>> placed;  // number, bytes
  int64_t expected = 0;
  for (size_t i = 0; i < heads.size();) {
    const FrameHead& h = heads[i].second;
    const int64_t s = head_start(h);
    if (s < 0) return false;
    const int64_t from = heads[i].first;
    // The frame ends at the first header that runs on from it with the CRC-16 holding over
    // the bytes between (any header in between merely looks like one), or at the input's end.
    // (A few such headers are tried: bytes made of headers are no frame.)
    size_t j = i + 1;
    int64_t to = -1;
    for (int tries = 0; j < heads.size() && heads[j].first - from <= longest && tries < 8; ++j)
      if (head_start(heads[j].second) == s + h.block && ++tries &&
          crc_holds(from, heads[j].first)) {
        to = heads[j].first;
        break;
      }
    if (to < 0 && whole && crc_holds(from, size)) {
      to = size;
      j = heads.size();
    }
    if (to < 0 && !whole && from + longest > size) return true;  // past the bytes searched
    if (to < 0) {
      if (s < expected) return false;
      ++i;
      continue;
    }
    if (s >= expected && s - expected <= hole) {
      placed.emplace_back(s, std::make_pair(from, to));
      expected = s + h.block;
    } else if (s > 0 && s + h.block <= expected) {
      const auto at = std::lower_bound(placed.begin(), placed.end(),
                                       std::make_pair(s, std::make_pair(int64_t{0}, int64_t{0})));
      if (at == placed.end() || at->first != s) return false;
      const auto [pf, pt] = at->second;
      if (pt - pf != to - from || std::memcmp(p + pf, p + from, static_cast<size_t>(to - from)) != 0)
        return false;
    } else {
      return false;
    }
    i = j;
  }
  return true;
}

// The bytes after the stream header that every proof searches for a second one: a cut copy
// of the stream in front of the whole file (a download begun again) puts one there, and the
// end check, which reads only the whole file's end, cannot see it.
constexpr int64_t kHeadScan = int64_t{1} << 18;

const uint8_t* FlacIn::bytes_at(int64_t at, int64_t n, std::unique_ptr<uint8_t[]>& buf) const {
  if (st_.data) return st_.data + at;
  // (Left unset: every byte is read over.)
  buf = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
  return pread_all(fileno(file_), buf.get(), n, st_.skip + at) == n ? buf.get() : nullptr;
}

bool FlacIn::first_in_bytes() {
  // The largest frame the stream states and the next header; without that bound, a frame of
  // the largest block a stream of 16 bits codes, about.
  const int64_t most = st_.max_frame > 0 ? st_.max_frame + static_cast<int64_t>(kFrameHead)
                                         : int64_t{1} << 16;
  const int64_t n = std::min(bytes - audio_at_, most);
  if (n < static_cast<int64_t>(kFrameHead)) return false;
  std::unique_ptr<uint8_t[]> buf;
  const uint8_t* p = bytes_at(audio_at_, n, buf);
  if (!p) return false;
  const auto heads = frame_heads(p, n);
  if (heads.empty() || heads[0].first != 0 || head_start(heads[0].second) < 0) return false;
  const FrameHead& first = heads[0].second;
  const int64_t next = head_start(first) + first.block;
  const bool whole = audio_at_ + n == bytes && flac_frame_crc_holds(p, n);
  if (!whole && std::none_of(heads.begin() + 1, heads.end(), [&](const auto& c) {
        return head_start(c.second) == next && flac_frame_crc_holds(p, c.first);
      }))
    return false;
  st_.channels = first.channels;
  st_.rate = first.rate > 0 ? first.rate : st_.samplerate;
  return true;
}

bool FlacIn::end_in_bytes() const {
  // Three of the largest frames the stream states hold the last frame and the one before it
  // with room to spare; without that bound, a few blocks of the largest frames a block size
  // allows at 16 bits.
  const int64_t bound = st_.max_frame > 0 ? 3 * st_.max_frame + static_cast<int64_t>(kFrameHead)
                                          : int64_t{1} << 18;
  const int64_t from = std::max(audio_at_, bytes - std::min<int64_t>(bound, int64_t{1} << 22));
  const int64_t n = bytes - from;
  const int64_t block = st_.max_block;
  if (n < 8 || block < 1 || total <= 0) return false;
  std::unique_ptr<uint8_t[]> buf;
  const uint8_t* p = bytes_at(from, n, buf);
  if (!p) return false;
  const auto heads = frame_heads(p, n);
  // From the end of the input back: each frame ends where the next one starts and starts
  // where the one before it ends, in samples as in bytes.
  int64_t end = n, start = total;
  auto k = heads.rbegin();
  while (true) {
    k = std::find_if(k, heads.rend(), [&](const auto& c) {
      const FrameHead& h = c.second;
      return c.first < end && h.channels == channels &&
             (h.rate > 0 ? h.rate : st_.samplerate) == samplerate && h.block > 0 &&
             head_start(h) >= 0 && head_start(h) + h.block == start &&
             flac_frame_crc_holds(p + c.first, end - c.first);
    });
    if (k == heads.rend()) return false;
    end = k->first;
    start = head_start(k->second);
    if (start < total - block || (start == 0 && from + end == audio_at_)) return true;
  }
}

bool FlacIn::prove_length(bool scan) {
  exact = false;
  if (!dec_ || total <= 0 || header_lies || joined(scan ? bytes : kHeadScan) ||
      !numbers_run_on(kHeadScan))
    return false;
  // The decoder, untouched, is still at the start.
  if (end_in_bytes()) {
    exact = true;
    return true;
  }
  bool ends = false;
  st_.restarted = false;
  try {
    // Exactly one frame from the last stated one on: the frame holding it ends the stream.
    // The decoder lands a block or more earlier and decodes forward, so the sample numbers
    // along the way must run on (a damaged last frame is filled up to the stated length).
    // A stream as short as a block is decoded from its start.
    const int64_t last = total - 1;
    const bool there = land_before(last) || (last <= st_.max_block && rewind());
    const int64_t skip = there ? last - at_ : -1;
    ends = skip >= 0 && (skip == 0 || read_f32(nullptr, skip) == skip) &&
           read_f32(nullptr, 2) == 1 && !st_.restarted;
  } catch (const std::runtime_error&) {
    // A frame of another channel count follows: not the stated length either.
  }
  if (!rewind()) return false;
  exact = ends;
  return exact;
}

bool flac_frame_header_at(const uint8_t* p, size_t n, FlacIn::FrameHead* head) {
  if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8 || (p[2] >> 4) == 0 || (p[2] & 15) == 15 ||
      (p[3] >> 4) >= 11 || ((p[3] >> 1) & 7) == 3 || (p[3] & 1) != 0)
    return false;
  size_t len = 4;
  const int lead = std::countl_one(p[4]);
  if (lead == 1 || lead > 7) return false;
  const size_t more = lead == 0 ? 0 : static_cast<size_t>(lead - 1);
  len += 1 + more;
  const int bs = p[2] >> 4, sr = p[2] & 15;
  len += bs == 6 ? 1 : bs == 7 ? 2 : 0;
  len += sr == 12 ? 1 : sr == 13 || sr == 14 ? 2 : 0;
  if (len >= n) return false;
  for (size_t i = 0; i < more; ++i)
    if ((p[5 + i] & 0xC0) != 0x80) return false;
  uint8_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  if (crc != p[len]) return false;
  if (head) {
    int64_t v = p[4] & (0x7F >> lead);
    for (size_t i = 0; i < more; ++i) v = (v << 6) | (p[5 + i] & 0x3F);
    const uint8_t* after = p + 5 + more;  // an 8- or 16-bit block size minus one
    head->number = v;
    head->samples = (p[1] & 1) != 0;
    head->block = bs == 1   ? 192
                  : bs <= 5 ? int64_t{576} << (bs - 2)
                  : bs == 6 ? int64_t{after[0]} + 1
                  : bs == 7 ? (int64_t{after[0]} << 8 | after[1]) + 1
                            : int64_t{256} << (bs - 8);
    const int ca = p[3] >> 4;
    head->channels = ca < 8 ? ca + 1 : 2;
    static constexpr int kRates[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                       22050, 24000, 32000,  44100,  48000, 96000};
    const uint8_t* r = after + (bs == 6 ? 1 : bs == 7 ? 2 : 0);  // a coded rate
    head->rate = sr < 12    ? kRates[sr]
                 : sr == 12 ? r[0] * 1000
                 : sr == 13 ? (r[0] << 8 | r[1])
                            : (r[0] << 8 | r[1]) * 10;
  }
  return true;
}

bool flac_frame_crc_holds(const uint8_t* p, int64_t n) {
  return n >= 8 && MsbCrc<uint16_t, 0x8005>::update(0, p, n) == 0;
}

}  // namespace tavrin::audio
