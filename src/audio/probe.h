// Input format sniffed from the first bytes of a file or buffer.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

namespace tavrin::audio {

// The order matters: formats up to Flac go to the native decoders, the rest to FFmpeg.
enum class Format : int { Wav = 0, Mp3 = 1, Flac = 2, Ogg = 3, Mp4 = 4, Other = 5 };

// True for the formats the native WAV/MP3/FLAC decoders take.
inline bool dr_capable(Format f) { return static_cast<int>(f) <= static_cast<int>(Format::Flac); }

// "wav", "mp3", "flac", "ogg", "mp4", "other" (any out-of-range value is "other").
const char* format_name(Format f);

// Never fails; too short or unknown input is Other. An ID3v2 tag is looked past when the
// buffer holds what follows it, so a tagged FLAC or AAC stream is not taken for MP3.
Format sniff_buf(const uint8_t* h, size_t n);

// Byte offset just past the ID3v2 tag (footer included) that h starts with; 0 when h does not
// start with a full 10-byte ID3v2 header.
size_t id3v2_end(const uint8_t* h, size_t n);

// Bytes that flac_stream_at reads.
inline constexpr size_t kFlacStreamHead = 22;

// Whether p (kFlacStreamHead bytes) is the start of a FLAC stream: "fLaC" followed by the
// header of a STREAMINFO block (type 0, 34 bytes long, last or not) whose fields a stream can
// have: block sizes of at least 16 (the largest not below the smallest), a rate above 0 and at
// least 4 bits a sample. Eight fixed bits in 64 do not occur by chance in audio; the fields
// turn away a marker whose block is not stream information.
inline bool flac_stream_at(const uint8_t* p) {
  if (std::memcmp(p, "fLaC", 4) != 0 || (p[4] & 0x7F) != 0 || p[5] != 0 || p[6] != 0 ||
      p[7] != 34)
    return false;
  const int min_block = (p[8] << 8) | p[9], max_block = (p[10] << 8) | p[11];
  const int rate = (p[18] << 12) | (p[19] << 4) | (p[20] >> 4);
  const int bits = (((p[20] & 1) << 4) | (p[21] >> 4)) + 1;
  return min_block >= 16 && max_block >= min_block && rate > 0 && bits >= 4;
}

// A FLAC stream behind junk (bytes no demuxer knows, before its "fLaC" marker) cannot be
// told by content. So, when the first bytes tell nothing, a marker and stream information
// block (flac_stream_at) within the first kFlacJunkScan bytes is where the input starts.
inline constexpr size_t kFlacJunkScan = size_t{1} << 20;

// The bytes before such a marker in h; 0 when there is none, or when h starts with the
// marker or with an ID3v2 tag (which FLAC readers read past themselves): no junk.
size_t flac_junk(const uint8_t* h, size_t n);

// The same for a file from its start; leaves it at its start. A file that starts plainly
// (the common case) costs a read of 8 bytes.
size_t flac_junk(std::FILE* f);

// How many leading bytes sniff_buf looks at to decide, from the first 16 (or fewer) bytes h:
// 16, or, behind a leading ID3v2 tag, the tag and 256 bytes of what follows it.
size_t sniff_span(const uint8_t* h, size_t n);

// Sniffs the start of a file (and what follows a leading ID3v2 tag); Other when unreadable.
Format sniff(const std::string& path);

}  // namespace tavrin::audio
