// Input format sniffed from the first bytes of a file or buffer.
#pragma once
#include <cstddef>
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
inline constexpr size_t kFlacStreamHead = 8;

// Whether p (kFlacStreamHead bytes) is the start of a FLAC stream: "fLaC" followed by the
// header of a STREAMINFO block (type 0, 34 bytes long, last or not). Eight fixed bits in 64
// do not occur by chance in audio.
inline bool flac_stream_at(const uint8_t* p) {
  return std::memcmp(p, "fLaC", 4) == 0 && (p[4] & 0x7F) == 0 && p[5] == 0 && p[6] == 0 &&
         p[7] == 34;
}

// How many leading bytes sniff_buf looks at to decide, from the first 16 (or fewer) bytes h:
// 16, or, behind a leading ID3v2 tag, the tag and 256 bytes of what follows it.
size_t sniff_span(const uint8_t* h, size_t n);

// Sniffs the start of a file (and what follows a leading ID3v2 tag); Other when unreadable.
Format sniff(const std::string& path);

}  // namespace tavrin::audio
