// Helpers shared by the audio engine tests.
#pragma once
#include <functional>
#include <stdexcept>
#include <string>

namespace audio_test {

// The text of the std::runtime_error that f throws; empty when it throws none.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace audio_test
