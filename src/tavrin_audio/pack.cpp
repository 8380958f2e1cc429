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

template <class T>
void delete_samples(void* p) {
  delete static_cast<SampleVec<T>*>(p);
}

// An array over the samples; the capsule owns them from here on.
template <class T>
py::array_t<T> adopt(SampleVec<T>&& data, std::vector<py::ssize_t> shape,
                     std::vector<py::ssize_t> strides) {
  if (data.empty()) return py::array_t<T>(shape, strides);
  auto* v = new SampleVec<T>(std::move(data));
  py::capsule owner;
  try {
    owner = py::capsule(v, delete_samples<T>);
  } catch (...) {
    delete v;
    throw;
  }
  return py::array_t<T>(shape, strides, v->data(), owner);
}

// Mono mix of channel rows fr frames apart, by the rules of pack.
void mix_rows(const int16_t* s, int ch, int64_t fr, int16_t* d) {
  const float inv = 1.0f / float(ch);
  for (int64_t i = 0; i < fr; ++i) {
    float acc = 0.0f;
    for (int c = 0; c < ch; ++c) acc += float(s[size_t(c) * size_t(fr) + size_t(i)]);
    d[i] = int16_t(inv * acc);
  }
}

}  // namespace

py::object adopt_interleaved(DecodedAudio&& a) {
  const py::ssize_t fr = a.frames, ch = a.channels;
  if (ch == 1) return adopt(std::move(a.data), {fr}, {4});
  return adopt(std::move(a.data), {fr, ch}, {ch * 4, 4}).attr("T");
}

py::object adopt_planar(DecodedAudio&& a) {
  const py::ssize_t fr = a.frames, ch = a.channels;
  if (ch == 1) return adopt(std::move(a.data), {fr}, {4});
  return adopt(std::move(a.data), {ch, fr}, {fr * 4, 4});
}

py::object adopt_s16(DecodedS16&& s, bool mono) {
  const py::ssize_t fr = s.frames, ch = s.channels;
  if (mono && ch > 1) {
    py::array_t<int16_t> out(fr);
    int16_t* d = out.mutable_data();
    {
      py::gil_scoped_release nogil;
      mix_rows(s.data.data(), s.channels, s.frames, d);
    }
    return out;
  }
  if (ch == 1) return adopt(std::move(s.data), {fr}, {2});
  return adopt(std::move(s.data), {ch, fr}, {fr * 2, 2});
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
  const bool mix = mono && ch > 1;
  py::array_t<T> out = mix || ch == 1 ? py::array_t<T>(fr)
                                      : py::array_t<T>({py::ssize_t(ch), py::ssize_t(fr)});
  T* o = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    if (mix) {
      mix_frames(s, ch, fr, o);
    } else {
      // Long inputs are split into frame ranges over the runtime pool. Plain stores: the
      // array's pages are fresh, and streaming onto pages not yet backed is slower.
      parallel_for(fr, kRowsGrain,
                   [&](int64_t b, int64_t e) { to_rows(s + b * ch, ch, e - b, o + b, fr); });
    }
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
  size_for_overwrite(s.data, a.data.size(), true);
  const int ch = a.channels;
  parallel_for(a.frames, kRowsGrain, [&](int64_t b, int64_t e) {
    f32_to_s16_rows(a.data.data() + b * ch, ch, e - b, s.data.data() + b, s.frames);
  });
  return s;
}

py::tuple emit_result(DecodedAudio&& a, bool want_i16, bool mono) {
  const int sr = a.samplerate;
  if (want_i16) {
    DecodedS16 s;
    {
      py::gil_scoped_release nogil;
      s = to_s16_record(std::move(a));
    }
    return py::make_tuple(adopt_s16(std::move(s), mono), sr);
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
