#include "tavrin_audio/args.h"

#include <climits>
#include <cstring>
#include <stdexcept>

#include "audio/simd.h"

namespace tavrin::audio::bind {

namespace {

bool c_contiguous(const pybind11::buffer_info& info) {
  pybind11::ssize_t expect = info.itemsize;
  for (pybind11::ssize_t d = info.ndim - 1; d >= 0; --d) {
    if (info.shape[size_t(d)] > 1 && info.strides[size_t(d)] != expect) return false;
    expect *= info.shape[size_t(d)];
  }
  return true;
}

// Copies the elements of a strided buffer in C order.
void gather(const pybind11::buffer_info& info, std::vector<uint8_t>& out) {
  const size_t item = size_t(info.itemsize);
  const auto nd = size_t(info.ndim);
  std::vector<pybind11::ssize_t> idx(nd, 0);
  const auto* base = static_cast<const uint8_t*>(info.ptr);
  uint8_t* dst = out.data();
  for (size_t done = 0; done < out.size(); done += item) {
    pybind11::ssize_t off = 0;
    for (size_t d = 0; d < nd; ++d) off += idx[d] * info.strides[d];
    std::memcpy(dst + done, base + off, item);
    for (size_t d = nd; d-- > 0;) {
      if (++idx[d] < info.shape[d]) break;
      idx[d] = 0;
    }
  }
}

}  // namespace

std::pair<const uint8_t*, size_t> buffer_bytes(const pybind11::buffer_info& info,
                                               std::vector<uint8_t>& scratch) {
  size_t count = size_t(info.itemsize);
  for (pybind11::ssize_t d : info.shape) count *= size_t(d);
  if (count < 4 || info.ptr == nullptr) throw std::runtime_error("tavrin: empty buffer");
  if (c_contiguous(info)) return {static_cast<const uint8_t*>(info.ptr), count};
  scratch.resize(count);
  gather(info, scratch);
  return {scratch.data(), count};
}

pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast> float_samples(
    const pybind11::object& data) {
  namespace py = pybind11;
  const py::array a = py::array::ensure(data);
  if (!a) throw py::type_error("tavrin: data must be an array of floating-point samples");
  if (a.dtype().kind() != 'f')
    throw py::type_error("tavrin: data must be floating-point samples, not " +
                         std::string(py::str(a.dtype())) + " (scale it to [-1, 1] first)");
  return py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(a);
}

PlanarView planar_view(const pybind11::buffer_info& info) {
  PlanarView v;
  v.ptr = static_cast<const float*>(info.ptr);
  if (info.ndim == 1) {
    v.channels = 1;
    v.frames = info.shape[0];
  } else if (info.ndim == 2) {
    v.channels = channel_count(info.shape[0]);
    v.frames = info.shape[1];
  } else {
    throw std::runtime_error("tavrin: expected a 1-D or 2-D array");
  }
  return v;
}

int channel_count(int64_t channels) {
  // Narrowed, a count past int would come out as another, smaller one.
  if (channels > INT_MAX)
    throw std::length_error("tavrin: " + std::to_string(channels) + " channels are too many");
  return static_cast<int>(channels);
}

bool parse_dtype(const std::string& dtype) {
  if (dtype == "float32") return false;
  if (dtype == "int16") return true;
  throw std::runtime_error("tavrin: dtype must be 'float32' or 'int16'");
}

void interleave_planar(const float* planar, int channels, int64_t frames, std::vector<float>& out) {
  interleave_planar(planar, channels, frames, 0, frames, out);
}

void interleave_planar(const float* planar, int channels, int64_t frames, int64_t begin,
                       int64_t count, std::vector<float>& out) {
  if (count <= 0 || channels <= 0) {
    out.clear();
    return;
  }
  out.resize(size_t(channels) * size_t(count));
  if (channels == 2) {
    interleave2(planar + begin, planar + frames + begin, out.data(), count);
    return;
  }
  for (int c = 0; c < channels; ++c) {
    const float* row = planar + size_t(c) * size_t(frames) + size_t(begin);
    for (int64_t i = 0; i < count; ++i) out[size_t(i) * channels + c] = row[i];
  }
}

}  // namespace tavrin::audio::bind
