// downmix, to_float32, peak_rms, loudness and loudness_range: sample arrays already in
// memory, converted or measured with the interpreter lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "audio/level.h"
#include "audio/loudness.h"
#include "audio/simd.h"
#include "core/threadpool.h"
#include "tavrin_audio/args.h"
#include "tavrin_audio/bind_audio.h"
#include "tavrin_audio/pack.h"

namespace tavrin::audio::bind {

namespace py = pybind11;

namespace {

using F32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;
using S16Array = py::array_t<int16_t, py::array::c_style | py::array::forcecast>;

constexpr int64_t kParThreshold = 1048575;  // to_float32 goes parallel above this many samples
constexpr int64_t kGrain = 65536;

bool is_int16(const py::array& a) {
  return a && a.dtype().kind() == 'i' && a.dtype().itemsize() == 2;
}

// An int16 array (either byte order) as float32 of its shape, x * 2^-15.
F32Array scaled_s16(const py::array& a) {
  const S16Array x(a);  // C order, native byte order
  const int64_t n = x.size();
  F32Array out(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
  const int16_t* src = x.data();
  float* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    if (n > kParThreshold && max_parallelism() > 1)
      parallel_for(n, kGrain, [&](int64_t b, int64_t e) { s16_to_f32(src + b, dst + b, e - b); });
    else
      s16_to_f32(src, dst, n);
  }
  return out;
}

py::array to_float32_py(const py::object& xo) {
  // int16 only: anything else would be wrapped or truncated into int16 before it is scaled.
  const py::array a = py::array::ensure(xo);
  if (!is_int16(a)) throw std::runtime_error("tavrin: to_float32 input must be int16");
  return scaled_s16(a);
}

// Frames [b, e) of a (frames, channels) array of any strides (bytes; a transposed loader
// result is channel-major): the sums of mix_frames, channels in increasing order in single
// precision, then the same scale, so the memory order of the input changes no bit of the
// result. Each channel's column is walked along the frames, contiguous when channel-major.
template <class In>
void mix_strided(const char* x, int64_t s0, int64_t s1, int64_t channels, int64_t b, int64_t e,
                 float* d) {
  const float k = (std::is_same_v<In, int16_t> ? 1.0f / 32768.0f : 1.0f) / float(channels);
  std::fill(d + b, d + e, 0.0f);
  for (int64_t c = 0; c < channels; ++c) {
    const char* col = x + c * s1;
    if (s0 == int64_t(sizeof(In)) && reinterpret_cast<uintptr_t>(col) % alignof(In) == 0) {
      const In* p = reinterpret_cast<const In*>(col);
      for (int64_t i = b; i < e; ++i) d[i] += float(p[i]);
      continue;
    }
    for (int64_t i = b; i < e; ++i) {
      In v;
      std::memcpy(&v, col + i * s0, sizeof(In));
      d[i] += float(v);
    }
  }
  for (int64_t i = b; i < e; ++i) d[i] *= k;
}

// Interleaved (C-contiguous, aligned) input goes through the stereo kernels; any other layout
// is read where it lies, without a copy.
template <class In>
void downmix_run(const py::array& x, int64_t frames, int64_t channels, float* dst) {
  constexpr int kInterleaved =
      int(py::array::c_style) | int(py::detail::npy_api::NPY_ARRAY_ALIGNED_);
  const bool interleaved = (x.flags() & kInterleaved) == kInterleaved;
  const auto* base = static_cast<const char*>(x.data());
  const int64_t s0 = frames > 1 ? int64_t(x.strides(0)) : 0;
  const int64_t s1 = x.ndim() == 2 && channels > 1 ? int64_t(x.strides(1)) : 0;
  py::gil_scoped_release nogil;
  if (channels < 1) {
    if (frames > 0) std::memset(dst, 0, size_t(frames) * sizeof(float));
    return;
  }
  parallel_for(frames, kGrain, [&](int64_t b, int64_t e) {
    if (interleaved)
      mix_frames(reinterpret_cast<const In*>(base) + b * channels, int(channels), e - b, dst + b);
    else
      mix_strided<In>(base, s0, s1, channels, b, e, dst);
  });
}

py::array downmix_py(py::array x) {
  const bool f32 = py::isinstance<py::array_t<float>>(x);
  if (!f32 && !py::isinstance<py::array_t<int16_t>>(x))
    throw std::runtime_error("tavrin: downmix input must be int16 or float32");
  if (x.ndim() != 1 && x.ndim() != 2)
    throw std::runtime_error("tavrin: downmix expects a 1-D (frames,) or 2-D (frames, channels) "
                             "array, got " + std::to_string(x.ndim()) + "-D");
  const int64_t frames = x.shape(0);
  const int64_t channels = x.ndim() == 2 ? x.shape(1) : 1;
  if (channels > INT32_MAX) throw std::runtime_error("tavrin: downmix: too many channels");
  py::array_t<float> out(frames);
  if (f32)
    downmix_run<float>(x, frames, channels, out.mutable_data());
  else
    downmix_run<int16_t>(x, frames, channels, out.mutable_data());
  return out;
}

// The samples a measurement reads, as float32: int16 is scaled by 2^-15 as downmix and
// to_float32 scale it (the loaders' int16 results), floating types are cast; other integers
// and booleans are refused, their scale being unknown.
F32Array measured_samples(const py::object& data, const char* name) {
  const py::array a = py::array::ensure(data);
  if (!a)
    throw py::type_error(std::string("tavrin: ") + name + " input must be an array of samples");
  if (is_int16(a)) return scaled_s16(a);
  const char kind = a.dtype().kind();
  if (kind == 'i' || kind == 'u' || kind == 'b')
    throw py::type_error(std::string("tavrin: ") + name +
                         " input must be floating-point or int16 samples, not " +
                         std::string(py::str(a.dtype())));
  return F32Array(a);
}

py::tuple peak_rms_py(const py::object& xo) {
  const F32Array x = measured_samples(xo, "peak_rms");
  double peak = 0.0, rms = 0.0;
  const float* p = x.data();
  const int64_t n = x.size();
  {
    py::gil_scoped_release nogil;
    measure_level(p, n, &peak, &rms);
  }
  return py::make_tuple(peak, rms);
}

// The checks shared by loudness and loudness_range: the array's layout, a rate at which the
// K-weighting filter exists, and at least `segments` 100 ms segments of audio.
PlanarView measured(const F32Array& data, int sr, int segments, const char* name,
                    const char* too_short) {
  const PlanarView v = planar_view(data.request());
  if (sr < 1) throw std::runtime_error(std::string("tavrin: ") + name + " needs a valid samplerate");
  if (sr < k_weight_min_rate())
    throw std::runtime_error(std::string("tavrin: ") + name + " needs a samplerate of at least " +
                             std::to_string(k_weight_min_rate()) +
                             " Hz (the K-weighting shelf lies above Nyquist below it)");
  if (v.frames < segments * std::llround(0.1 * sr))
    throw std::runtime_error(std::string("tavrin: ") + name + " needs " + too_short);
  return v;
}

double loudness_py(const py::object& data_in, int sr) {
  const F32Array data = measured_samples(data_in, "loudness");
  const PlanarView v = measured(data, sr, 4, "loudness",
                                "at least 400 ms of audio (BS.1770 block size)");
  py::gil_scoped_release nogil;
  return integrated_lufs(v.ptr, v.frames, v.channels, sr);
}

double loudness_range_py(const py::object& data_in, int sr) {
  const F32Array data = measured_samples(data_in, "loudness_range");
  const PlanarView v = measured(data, sr, 30, "loudness_range",
                                "at least 3 s of audio (short-term block size)");
  py::gil_scoped_release nogil;
  return loudness_range(v.ptr, v.frames, v.channels, sr);
}

}  // namespace

void def_downmix(py::module_& m) { m.def("downmix", &downmix_py, py::arg("x")); }

void def_to_float32(py::module_& m) { m.def("to_float32", &to_float32_py, py::arg("x")); }

void def_peak_rms(py::module_& m) { m.def("peak_rms", &peak_rms_py, py::arg("x")); }

void def_loudness(py::module_& m) {
  m.def("loudness", &loudness_py, py::arg("data"), py::arg("sr"));
}

void def_loudness_range(py::module_& m) {
  m.def("loudness_range", &loudness_range_py, py::arg("data"), py::arg("sr"));
}

}  // namespace tavrin::audio::bind
