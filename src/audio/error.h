// The audio engine's one error scheme: "tavrin/" + component word + ": " + text, thrown as
// std::runtime_error. Each source file wraps it in a local fail(msg) with its own word.
#pragma once
#include <string>

namespace tavrin::audio::detail {

[[noreturn]] void fail(const char* who, const std::string& msg);

}  // namespace tavrin::audio::detail
