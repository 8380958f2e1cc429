// The audio engine's one error scheme: "tavrin/" + component word + ": " + text, thrown as
// std::runtime_error. Each source file wraps it in a local fail(msg) with its own word.
#pragma once
#include <stdexcept>
#include <string>

namespace tavrin::audio::detail {

[[noreturn]] void fail(const char* who, const std::string& msg);

// The error of a native decoder that cannot take its input at all (as opposed to one that
// it stops on): a loader may hand such an input to FFmpeg instead.
struct CannotOpen : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail_open(const char* who, const std::string& msg);

}  // namespace tavrin::audio::detail
