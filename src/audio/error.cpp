#include "audio/error.h"

#include <stdexcept>

namespace tavrin::audio::detail {

void fail(const char* who, const std::string& msg) {
  throw std::runtime_error(std::string("tavrin/") + who + ": " + msg);
}

void fail_open(const char* who, const std::string& msg) {
  throw CannotOpen(std::string("tavrin/") + who + ": " + msg);
}

}  // namespace tavrin::audio::detail
