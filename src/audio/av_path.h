// Paths handed to FFmpeg. FFmpeg reads a name as a URL, so "pipe:1", "tcp://host/x",
// "concat:a|b", "subfile,,0,10,:x" or "file:x" would each pick a protocol. A path of ours
// always names a file: it reaches FFmpeg with the file protocol spelled out, and whatever
// FFmpeg opens on its own beside it (a playlist's entries, a muxer's segments) is limited to
// files too.
#pragma once
#include <string>

namespace tavrin::audio {

inline std::string file_url(const std::string& path) { return "file:" + path; }

// The protocol whitelist of every FFmpeg context that works on a path.
inline constexpr const char* kFilesOnly = "file";

}  // namespace tavrin::audio
