// Opening files named by UTF-8 paths (on Linux the path bytes go to fopen unchanged).
#pragma once
#include <cstdio>
#include <string>

namespace tavrin {

std::FILE* fopen_utf8(const std::string& path, const char* mode);

}  // namespace tavrin
