#include "core/fs.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavrin {

void check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

std::FILE* fopen_utf8(const std::string& path, const char* mode) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(path.c_str(), mode);
}

}  // namespace tavrin
