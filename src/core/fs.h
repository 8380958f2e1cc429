// Opening files named by UTF-8 paths (on Linux the path bytes go to fopen unchanged).
#pragma once
#include <cstdio>
#include <string>

namespace tavrin {

// Throws std::invalid_argument("embedded null byte") for a path the C library would cut short
// at its first NUL, as Python's own open does.
void check_path(const std::string& path);

// Null (errno EINVAL) for a path with an embedded NUL.
std::FILE* fopen_utf8(const std::string& path, const char* mode);

}  // namespace tavrin
