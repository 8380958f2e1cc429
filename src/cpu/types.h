// Output forms and padding modes of the framed spectral operators, with their parsers.
#pragma once
#include <stdexcept>
#include <string>

namespace tavrin::cpu {

enum class Output : int { Complex = 0, Magnitude = 1, Power = 2, DB = 3 };
enum class PadMode : int { Constant = 0, Reflect = 1 };

inline Output parse_output(const std::string& s) {
  if (s == "complex") return Output::Complex;
  if (s == "magnitude") return Output::Magnitude;
  if (s == "power") return Output::Power;
  if (s == "db") return Output::DB;
  throw std::invalid_argument(
      "output must be one of ('complex', 'magnitude', 'power', 'db'); got '" + s + "'");
}

inline PadMode parse_pad_mode(const std::string& s) {
  if (s == "constant") return PadMode::Constant;
  if (s == "reflect") return PadMode::Reflect;
  throw std::invalid_argument("pad_mode must be 'constant' or 'reflect'; got '" + s + "'");
}

}  // namespace tavrin::cpu
