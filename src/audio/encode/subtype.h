// The sample formats a writer can be asked for by name (the `subtype` argument).
#pragma once
#include <string>

namespace tavrin::audio {

struct Subtype {
  int bits = 16;
  bool is_float = false;
};

// "PCM_16", "PCM_24", "PCM_32" or "FLOAT", compared exactly; false for any other name.
inline bool parse_subtype(const std::string& name, Subtype* out) {
  if (name == "PCM_16") *out = {16, false};
  else if (name == "PCM_24") *out = {24, false};
  else if (name == "PCM_32") *out = {32, false};
  else if (name == "FLOAT") *out = {32, true};
  else return false;
  return true;
}

// The text that follows an unknown name in the writers' refusal.
inline std::string unknown_subtype(const std::string& name) {
  return "unknown subtype '" + name + "' (PCM_16|PCM_24|PCM_32|FLOAT)";
}

}  // namespace tavrin::audio
