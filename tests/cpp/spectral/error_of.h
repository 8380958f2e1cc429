// The message of the std::invalid_argument that f throws, or "(no error)".
#pragma once
#include <stdexcept>
#include <string>

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}
