// Decoded sample records and stream information shared by every decoder and the module.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tavrin::audio {

// An allocator whose value-less construction leaves the element uninitialised: decoders
// write a whole buffer before anything reads it, so sizing one must not clear it first.
// Explicit values (assign(n, 0), resize(n, v)) still fill as usual.
template <class T>
struct UninitAlloc : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAlloc<U>;
  };
  UninitAlloc() = default;
  template <class U>
  UninitAlloc(const UninitAlloc<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Sample storage of the decoded records.
template <class T>
using SampleVec = std::vector<T, UninitAlloc<T>>;
using Samples = SampleVec<float>;

// Element-wise equality with a plain vector (reference data in tests and checks).
template <class T>
bool operator==(const SampleVec<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Float32 samples, interleaved (frame after frame) from every decoder but the planar WAV
// decoder, whose buffer is channel-major. Invariant once returned: data.size() ==
// frames * channels. A value-initialised record (no channels) means "no result".
struct DecodedAudio {
  Samples data;
  int channels = 0;
  int samplerate = 0;
  int64_t frames = 0;
};

// Int16 samples of the int16 decodes, channel-major (all frames of channel 0, then channel 1,
// ...) like the arrays they become. Invariant once returned: data.size() == frames * channels.
struct DecodedS16 {
  SampleVec<int16_t> data;
  int channels = 0;
  int samplerate = 0;
  int64_t frames = 0;
};

// Stream information; channels 0 means nothing could be read. frames 0 when unknown.
struct AudioInfo {
  int64_t frames = 0;
  int samplerate = 0;
  int channels = 0;
  int streams = 1;
};

}  // namespace tavrin::audio
