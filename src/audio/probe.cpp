#include "audio/probe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/fs.h"

namespace tavrin::audio {

namespace {

bool has_magic(const uint8_t* h, size_t at, const char* m) { return std::memcmp(h + at, m, 4) == 0; }

// An 11-bit frame sync with a valid layer, version, bit rate and rate. ADTS AAC shares the
// sync but has layer 00.
bool mpeg_audio_sync(const uint8_t* h, size_t n) {
  if (n < 2 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  if (((h[1] >> 1) & 3) == 0) return false;  // layer 00 (ADTS)
  if (((h[1] >> 3) & 3) == 1) return false;  // reserved version
  if (n >= 3 && ((h[2] >> 4) == 15 || ((h[2] >> 2) & 3) == 3)) return false;
  return true;
}

// The first-bytes rules, without looking past an ID3 tag.
Format classify(const uint8_t* h, size_t n) {
  if (!h || n <= 3) return Format::Other;
  // "RIFX" is big-endian RIFF: FFmpeg would read its samples in the wrong byte order.
  if (has_magic(h, 0, "RIFF") || has_magic(h, 0, "RF64") || has_magic(h, 0, "riff") ||
      has_magic(h, 0, "RIFX")) {
    // A RIFF of another form (AVI, ...) is no WAV: FFmpeg's. One whose form is no name at
    // all is a damaged WAV, the WAV reader's to refuse.
    if (has_magic(h, 0, "RIFF") && n >= 12 && !has_magic(h, 8, "WAVE") &&
        std::all_of(h + 8, h + 12, [](uint8_t c) { return c >= 0x20 && c < 0x7F; }))
      return Format::Other;
    return Format::Wav;
  }
  if (has_magic(h, 0, "fLaC")) return Format::Flac;
  if (has_magic(h, 0, "OggS")) return Format::Ogg;
  if (n >= 8 && has_magic(h, 4, "ftyp")) return Format::Mp4;
  if (std::memcmp(h, "ID3", 3) == 0) return Format::Mp3;
  if (mpeg_audio_sync(h, n)) return Format::Mp3;
  return Format::Other;
}

// What follows an ID3v2 tag (and any zero padding after it) decides: an MPEG audio frame or
// a second tag is MP3, a known container keeps its format, anything else (ADTS AAC, AC-3,
// WavPack, ...) goes to FFmpeg, whose probing looks past the tag, instead of to an MP3
// decoder that would hunt for frame syncs inside foreign data.
Format after_id3(const uint8_t* t, size_t n) {
  while (n > 0 && *t == 0) ++t, --n;
  if (n < 4) return Format::Mp3;
  if (mpeg_audio_sync(t, n) || std::memcmp(t, "ID3", 3) == 0) return Format::Mp3;
  return classify(t, n);
}

}  // namespace

size_t id3v2_end(const uint8_t* h, size_t n) {
  if (!h || n < 10 || std::memcmp(h, "ID3", 3) != 0) return 0;
  const size_t size = (size_t(h[6] & 0x7F) << 21) | (size_t(h[7] & 0x7F) << 14) |
                      (size_t(h[8] & 0x7F) << 7) | size_t(h[9] & 0x7F);
  return size + 10 + ((h[5] & 0x10) ? 10 : 0);
}

namespace {

bool plain_start(const uint8_t* h) {
  return std::memcmp(h, "fLaC", 4) == 0 || std::memcmp(h, "ID3", 3) == 0;
}

}  // namespace

size_t flac_junk(const uint8_t* h, size_t n) {
  n = std::min(n, kFlacJunkScan);
  if (n < 8 || plain_start(h)) return 0;
  for (size_t i = 1; i + kFlacStreamHead <= n; ++i) {
    const void* f = std::memchr(h + i, 'f', n - (kFlacStreamHead - 1) - i);
    if (!f) break;
    i = size_t(static_cast<const uint8_t*>(f) - h);
    if (flac_stream_at(h + i)) return i;
  }
  return 0;
}

size_t flac_junk(std::FILE* f) {
  if (!f) return 0;
  std::vector<uint8_t> head(8);
  size_t n = std::fread(head.data(), 1, head.size(), f);
  if (n == head.size() && !plain_start(head.data())) {
    head.resize(kFlacJunkScan);
    n += std::fread(head.data() + n, 1, head.size() - n, f);
  }
  std::rewind(f);
  return flac_junk(head.data(), n);
}

const char* format_name(Format f) {
  switch (f) {
    case Format::Wav: return "wav";
    case Format::Mp3: return "mp3";
    case Format::Flac: return "flac";
    case Format::Ogg: return "ogg";
    case Format::Mp4: return "mp4";
    default: return "other";
  }
}

Format sniff_buf(const uint8_t* h, size_t n) {
  const Format f = classify(h, n);
  if (f != Format::Mp3) return f;
  const size_t end = id3v2_end(h, n);
  if (end == 0 || end >= n) return f;
  return after_id3(h + end, n - end);
}

size_t sniff_span(const uint8_t* h, size_t n) {
  constexpr size_t kHead = 16, kAfterTag = 256;
  const size_t end = classify(h, n) == Format::Mp3 ? id3v2_end(h, n) : 0;
  return end > 0 ? end + kAfterTag : kHead;
}

Format sniff(const std::string& path) {
  std::FILE* fp = tavrin::fopen_utf8(path, "rb");
  if (!fp) return Format::Other;
  uint8_t head[16] = {};
  const size_t got = std::fread(head, 1, sizeof head, fp);
  Format f = classify(head, got);
  const size_t end = f == Format::Mp3 ? id3v2_end(head, got) : 0;
  if (end > 0 && end <= 0x7FFFFFFF && std::fseek(fp, static_cast<long>(end), SEEK_SET) == 0) {
    uint8_t tail[256] = {};
    const size_t n = std::fread(tail, 1, sizeof tail, fp);
    if (n > 0) f = after_id3(tail, n);
  }
  std::fclose(fp);
  return f;
}

}  // namespace tavrin::audio
