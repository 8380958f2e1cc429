// libFLAC over files and memory.
#include "audio/decode/flac_in.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/simd.h"
#include "core/fs.h"

namespace tavrin::audio {
namespace {

using State = FlacIn::State;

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

// Gives the caller what it still wants straight into its buffer (or drops it when skipping)
// and keeps the rest of the frame for the next read.
FLAC__StreamDecoderWriteStatus on_frame(const FLAC__StreamDecoder*, const FLAC__Frame* f,
                                        const FLAC__int32* const buf[], void* u) {
  auto* s = static_cast<State*>(u);
  const int ch = static_cast<int>(f->header.channels);
  if (ch != s->channels) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const int bits = f->header.bits_per_sample ? static_cast<int>(f->header.bits_per_sample) : s->bits;
  if (bits < 1 || bits > 32) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const float scale = std::ldexp(1.0f, -(bits - 1));
  // Frames [from, from + n) of the block, interleaved into o.
  auto convert = [&](int64_t from, int64_t n, float* o) {
    if (ch == 2) {
      const FLAC__int32* l = buf[0] + from;
      const FLAC__int32* r = buf[1] + from;
      for (int64_t i = 0; i < n; ++i) {
        o[2 * i] = static_cast<float>(l[i]) * scale;
        o[2 * i + 1] = static_cast<float>(r[i]) * scale;
      }
      return;
    }
    for (int c = 0; c < ch; ++c)
      for (int64_t i = 0; i < n; ++i) o[i * ch + c] = static_cast<float>(buf[c][from + i]) * scale;
  };
  const int64_t n = f->header.blocksize;
  // int16 rows take samples of at most 16 bits as they are (exact); a wider frame goes through
  // the float samples kept for the next read, which round them.
  const bool narrow = s->rows && bits <= 16;
  const int64_t direct = s->rows && !narrow ? 0 : std::min(n, s->want);
  if (narrow) {
    const int shift = 16 - bits;
    for (int c = 0; c < ch; ++c) {
      int16_t* o = s->rows + c * s->stride;
      for (int64_t i = 0; i < direct; ++i) o[i] = static_cast<int16_t>(buf[c][i] * (1 << shift));
    }
  } else if (s->out) {
    convert(0, direct, s->out);
  }
  s->wrote = direct;
  s->pending.resize(static_cast<size_t>((n - direct) * ch));
  s->pending_pos = 0;
  convert(direct, n - direct, s->pending.data());
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_meta(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* u) {
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  auto* s = static_cast<State*>(u);
  s->channels = static_cast<int>(m->data.stream_info.channels);
  s->bits = static_cast<int>(m->data.stream_info.bits_per_sample);
  s->samplerate = static_cast<int>(m->data.stream_info.sample_rate);
  s->total = static_cast<int64_t>(m->data.stream_info.total_samples);
  s->info = true;
}

// Corrupt frames are libFLAC's to resynchronise past; nothing is printed.
void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

}  // namespace

FlacIn::~FlacIn() {
  if (dec_) {
    FLAC__stream_decoder_finish(dec_);
    FLAC__stream_decoder_delete(dec_);
  }
}

bool FlacIn::open_file(const std::string& path) {
  if (dec_) return false;
  FILE* f = fopen_utf8(path, "rb");
  if (!f) return false;
  if (std::fseek(f, 0, SEEK_END) == 0) bytes = std::ftell(f);
  std::rewind(f);
  dec_ = FLAC__stream_decoder_new();
  if (!dec_) {
    std::fclose(f);
    return false;
  }
  // libFLAC owns the FILE from here and closes it in finish.
  if (FLAC__stream_decoder_init_FILE(dec_, f, on_frame, on_meta, on_error, &st_) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    // An initialised decoder closes the file itself when finished.
    if (FLAC__stream_decoder_get_state(dec_) == FLAC__STREAM_DECODER_UNINITIALIZED) std::fclose(f);
    return false;
  }
  return finish_open();
}

bool FlacIn::open_mem(const uint8_t* data, size_t size) {
  if (dec_ || !data || size == 0) return false;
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
      st_.channels < 1 || st_.samplerate < 1 || st_.bits < 1 || st_.bits > 32)
    return false;
  channels = st_.channels;
  samplerate = st_.samplerate;
  bits = st_.bits;
  total = st_.total;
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
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state > FLAC__STREAM_DECODER_END_OF_STREAM)
      break;
    st_.out = dst ? dst + got * ch : nullptr;
    st_.rows = rows ? rows + got : nullptr;
    st_.stride = stride;
    st_.want = frames - got;
    st_.wrote = 0;
    st_.pending.clear();
    st_.pending_pos = 0;
    const bool ok = FLAC__stream_decoder_process_single(dec_);
    st_.out = nullptr;
    st_.rows = nullptr;
    st_.want = 0;
    got += st_.wrote;
    if (!ok) break;
    const bool progress = st_.wrote > 0 || !st_.pending.empty();
    idle = progress ? 0 : idle + 1;
    if (idle > 64) break;
  }
  return got;
}

bool FlacIn::seek(int64_t frame) {
  if (!dec_ || frame < 0) return false;
  st_.pending.clear();
  st_.pending_pos = 0;
  st_.out = nullptr;
  st_.rows = nullptr;
  st_.want = 0;
  if (FLAC__stream_decoder_seek_absolute(dec_, static_cast<FLAC__uint64>(frame))) return true;
  // A failed seek leaves the decoder needing a flush; what it holds is not from `frame`.
  st_.pending.clear();
  FLAC__stream_decoder_flush(dec_);
  return false;
}

}  // namespace tavrin::audio
