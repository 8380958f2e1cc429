// What every writer does to samples before they reach a file: NaN and infinity are refused
// (no stored form holds them, and some encoders abort on them), and samples for encoders
// that store integers are put on the code grid the reader scales by, clipped to its ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::audio {

// True when all n samples are finite.
bool all_finite(const float* x, size_t n);

// Throws "tavrin/<who>: cannot write a non-finite sample (NaN or infinity)" unless all n
// samples are finite. Writers call it on a whole block before storing any of it.
void require_finite(const char* who, const float* x, size_t n);

// Prepares float samples for an encoder. bits > 0: the encoder stores `bits`-bit integer
// codes; each sample becomes round(x * 2^(bits-1)) / 2^(bits-1) clipped to the code range,
// so the converter after it maps it to exactly that code (for 32 bits the float grid is
// coarser than the codes and samples are only clipped to [-1, 1]). limit > 0: samples are
// clipped to [-limit, limit]. Neither: samples pass unchanged.
class SampleShaper {
 public:
  SampleShaper() = default;
  SampleShaper(int bits, float limit) : bits_(bits), limit_(limit) {}
  // n samples, shaped into a buffer of the shaper's own (valid until the next call) or,
  // when nothing is to be done, `in` itself.
  const float* apply(const float* in, size_t n);

 private:
  int bits_ = 0;
  float limit_ = 0.0f;
  std::vector<float> buf_;
};

}  // namespace tavrin::audio
