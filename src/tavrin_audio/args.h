// Argument helpers shared by the _audio entries: buffers as bytes, (channels, frames) float32
// arrays as planar views, the loaders' dtype, and channel-major to interleaved samples.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tavrin::audio::bind {

// A channel-major block: all frames of channel 0, then channel 1, ... Non-owning.
struct PlanarView {
  const float* ptr = nullptr;
  int channels = 0;
  int64_t frames = 0;
};

// The buffer's memory as one run of bytes. A buffer that is not C-contiguous (a strided or
// reversed view) is gathered into `scratch` first, so nothing outside it is ever read.
// Throws "tavrin: empty buffer" below 4 bytes.
std::pair<const uint8_t*, size_t> buffer_bytes(const pybind11::buffer_info& info,
                                               std::vector<uint8_t>& scratch);

// A buffer argument requested read-only and taken as one run of bytes (gathered into
// `scratch` when strided); holding it keeps the buffer alive and unresizable for the call.
struct BufferArg {
  pybind11::buffer_info info;
  std::vector<uint8_t> scratch;
  const uint8_t* bytes = nullptr;
  size_t n = 0;

  explicit BufferArg(const pybind11::buffer& data) : info(data.request()) {
    std::tie(bytes, n) = buffer_bytes(info, scratch);
  }
};

// Samples to be written: an array-like of floating-point values as a C-contiguous float32
// array (float64 and float16 convert). Integer, bool and complex data raise TypeError: cast,
// integers would land at the wrong scale and complex values lose their imaginary part.
pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast> float_samples(
    const pybind11::object& data);

// A 1-D (one channel) or 2-D (channels, frames) C-contiguous float32 buffer.
PlanarView planar_view(const pybind11::buffer_info& info);

// A channel count taken from an array's shape, as int; a count past int throws
// std::length_error (ValueError).
int channel_count(int64_t channels);

// True for "int16", false for "float32"; anything else throws.
bool parse_dtype(const std::string& dtype);

void interleave_planar(const float* planar, int channels, int64_t frames, std::vector<float>& out);
// Frames [begin, begin + count) of a channel-major block whose rows hold `frames` samples.
void interleave_planar(const float* planar, int channels, int64_t frames, int64_t begin,
                       int64_t count, std::vector<float>& out);

}  // namespace tavrin::audio::bind
