#include "core/fs.h"

namespace tavrin {

std::FILE* fopen_utf8(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

}  // namespace tavrin
