#include "tavrin_audio/pack.h"

#include <cstring>
#include <type_traits>
#include <vector>

#include "audio/decode/huge_buffer.h"
#include "audio/sample_fmt.h"
#include "audio/simd.h"

namespace tavrin::audio::bind {

namespace {

void delete_samples(void* p) { delete static_cast<Samples*>(p); }

// A float32 array over the record's samples; the capsule owns them from here on.
py::array_t<float> adopt(DecodedAudio&& a, std::vector<py::ssize_t> shape,
                         std::vector<py::ssize_t> strides) {
  if (a.data.empty()) return py::array_t<float>(shape, strides);
  auto* v = new Samples(std::move(a.data));
  py::capsule owner;
  try {
    owner = py::capsule(v, delete_samples);
  } catch (...) {
    delete v;
    throw;
  }
  return py::array_t<float>(shape, strides, v->data(), owner);
}

}  // namespace

py::object adopt_interleaved(DecodedAudio&& a) {
  const py::ssize_t fr = a.frames, ch = a.channels;
  if (ch == 1) return adopt(std::move(a), {fr}, {4});
  return adopt(std::move(a), {fr, ch}, {ch * 4, 4}).attr("T");
}

py::object adopt_planar(DecodedAudio&& a) {
  const py::ssize_t fr = a.frames, ch = a.channels;
  if (ch == 1) return adopt(std::move(a), {fr}, {4});
  return adopt(std::move(a), {ch, fr}, {fr * 4, 4});
}

template <class T>
void mix_mono(const T* s, int ch, int64_t fr, T* d) {
  if constexpr (std::is_same_v<T, float>) {
    if (ch == 2) {
      downmix2(s, d, fr);
      return;
    }
  }
  const float inv = 1.0f / float(ch);
  for (int64_t i = 0; i < fr; ++i) {
    float acc = 0.0f;
    for (int c = 0; c < ch; ++c) acc += float(s[i * ch + c]);
    d[i] = T(inv * acc);
  }
}

DecodedAudio mix_to_mono(DecodedAudio&& a) {
  if (a.channels <= 1) return std::move(a);
  DecodedAudio m;
  m.channels = 1;
  m.samplerate = a.samplerate;
  m.frames = a.frames;
  size_for_overwrite(m.data, size_t(a.frames), false);
  mix_mono(a.data.data(), a.channels, a.frames, m.data.data());
  return m;
}

template <class T>
py::array pack(const T* s, int ch, int64_t fr, bool mono) {
  if (mono && ch > 1) {
    py::array_t<T> out(fr);
    mix_mono(s, ch, fr, out.mutable_data());
    return out;
  }
  if (ch == 1) {
    py::array_t<T> out(fr);
    if (fr > 0) std::memcpy(out.mutable_data(), s, size_t(fr) * sizeof(T));
    return out;
  }
  py::array_t<T> out({py::ssize_t(ch), py::ssize_t(fr)});
  T* d = out.mutable_data();
  if constexpr (std::is_same_v<T, int16_t>) {
    if (ch == 2) {
      deinterleave2(s, d, d + fr, fr);
      return out;
    }
  }
  for (int c = 0; c < ch; ++c)
    for (int64_t i = 0; i < fr; ++i) d[size_t(c) * fr + i] = s[size_t(i) * ch + c];
  return out;
}

template py::array pack<float>(const float*, int, int64_t, bool);
template py::array pack<int16_t>(const int16_t*, int, int64_t, bool);

py::tuple emit_result(DecodedAudio&& a, bool want_i16, bool mono) {
  const int sr = a.samplerate;
  if (want_i16) {
    std::vector<int16_t> s(a.data.size());
    floats_to_s16(a.data.data(), s.data(), s.size());
    return py::make_tuple(pack(s.data(), a.channels, a.frames, mono), sr);
  }
  if (!mono) return py::make_tuple(adopt_interleaved(std::move(a)), sr);
  return py::make_tuple(pack(a.data.data(), a.channels, a.frames, true), sr);
}

py::dict info_to_dict(const AudioInfo& info, Format fmt) {
  py::dict d;
  d["frames"] = info.frames;
  d["samplerate"] = info.samplerate;
  d["channels"] = info.channels;
  d["streams"] = info.streams;
  d["format"] = format_name(fmt);
  return d;
}

}  // namespace tavrin::audio::bind
