#include "tavrin_audio/pack.h"

#include <cstring>
#include <type_traits>
#include <vector>

#include "audio/decode/huge_buffer.h"
#include "audio/sample_fmt.h"
#include "audio/simd.h"
#include "core/threadpool.h"

namespace tavrin::audio::bind {

namespace {

constexpr int64_t kRowsGrain = 65536;  // frames per range of a split packing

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

// Frames [b, e) of interleaved s into the rows of d, row c at d + c * fr.
template <class T>
void to_rows(const T* s, int ch, int64_t fr, int64_t b, int64_t e, T* d) {
  if (ch == 1) {
    std::memcpy(d + b, s + b, size_t(e - b) * sizeof(T));
    return;
  }
  if constexpr (std::is_same_v<T, int16_t>) {
    if (ch == 2) {
      deinterleave2(s + 2 * b, d + b, d + fr + b, e - b);
      return;
    }
  }
  for (int c = 0; c < ch; ++c)
    for (int64_t i = b; i < e; ++i) d[size_t(c) * fr + i] = s[size_t(i) * ch + c];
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

template <class In, class Out>
void mix_frames(const In* s, int ch, int64_t fr, Out* d) {
  constexpr bool kI16ToF32 = std::is_same_v<In, int16_t> && std::is_same_v<Out, float>;
  if (ch == 2) {
    if constexpr (std::is_same_v<In, float>) {
      downmix2(s, d, fr);
      return;
    } else if constexpr (kI16ToF32) {
      downmix2_i16(s, d, fr);
      return;
    }
  }
  const float k = (kI16ToF32 ? 1.0f / 32768.0f : 1.0f) / float(ch);
  for (int64_t i = 0; i < fr; ++i) {
    float acc = 0.0f;
    for (int c = 0; c < ch; ++c) acc += float(s[i * ch + c]);
    d[i] = Out(k * acc);
  }
}

template void mix_frames<float, float>(const float*, int, int64_t, float*);
template void mix_frames<int16_t, float>(const int16_t*, int, int64_t, float*);
template void mix_frames<int16_t, int16_t>(const int16_t*, int, int64_t, int16_t*);

DecodedAudio mix_to_mono(DecodedAudio&& a) {
  if (a.channels <= 1) return std::move(a);
  DecodedAudio m;
  m.channels = 1;
  m.samplerate = a.samplerate;
  m.frames = a.frames;
  size_for_overwrite(m.data, size_t(a.frames), false);
  mix_frames(a.data.data(), a.channels, a.frames, m.data.data());
  return m;
}

template <class T>
py::array pack(const T* s, int ch, int64_t fr, bool mono) {
  if (mono && ch > 1) {
    py::array_t<T> out(fr);
    mix_frames(s, ch, fr, out.mutable_data());
    return out;
  }
  py::array_t<T> out = ch == 1 ? py::array_t<T>(fr)
                                : py::array_t<T>({py::ssize_t(ch), py::ssize_t(fr)});
  T* d = out.mutable_data();
  {
    // Long inputs are split into frame ranges over the runtime pool.
    py::gil_scoped_release nogil;
    parallel_for(fr, kRowsGrain, [&](int64_t b, int64_t e) { to_rows(s, ch, fr, b, e, d); });
  }
  return out;
}

template py::array pack<float>(const float*, int, int64_t, bool);
template py::array pack<int16_t>(const int16_t*, int, int64_t, bool);

DecodedS16 to_s16_record(DecodedAudio&& a) {
  DecodedS16 s;
  s.channels = a.channels;
  s.samplerate = a.samplerate;
  s.frames = a.frames;
  s.data.resize(a.data.size());
  floats_to_s16(a.data.data(), s.data.data(), s.data.size());
  return s;
}

py::tuple emit_result(DecodedAudio&& a, bool want_i16, bool mono) {
  const int sr = a.samplerate;
  if (want_i16) {
    const DecodedS16 s = to_s16_record(std::move(a));
    return py::make_tuple(pack(s.data.data(), s.channels, s.frames, mono), sr);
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
