// Decoded buffers to numpy results: zero-copy float32 views owned by a capsule, new arrays for
// mono mixes and int16, and the stream-information dictionary.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "audio/buffer.h"
#include "audio/probe.h"

namespace tavrin::audio::bind {

namespace py = pybind11;

// (array, samplerate): int16 when want_i16 (round(v * 32768), clamped), a mono mix when mono,
// else the decoder's float32 buffer adopted without copying.
py::tuple emit_result(DecodedAudio&& a, bool want_i16, bool mono);

// The interleaved buffer as (frames,) for one channel, else the transpose of (frames, channels).
py::object adopt_interleaved(DecodedAudio&& a);
// A channel-major buffer as (frames,) or C-contiguous (channels, frames).
py::object adopt_planar(DecodedAudio&& a);

// A channel-major int16 record as its array, without copying: (frames,) for one channel, else
// C-contiguous (channels, frames); with mono, a new array of its mix (the frame's sum times
// 1/channels, truncated). Consumes the record.
py::object adopt_s16(DecodedS16&& s, bool mono);

// A new array from interleaved samples: (frames,) for one channel or a mono mix (stereo
// floats (L + R) * 0.5, otherwise the frame's sum times 1/channels, truncated for int16), else
// C-contiguous (channels, frames).
template <class T>
py::array pack(const T* s, int ch, int64_t fr, bool mono);

// Frames of interleaved s mixed to one channel in d: stereo floats (L + R) * 0.5, int16
// stereo to float (L + R) * 2^-16, otherwise the frame's float sum times 1/channels (also
// times 2^-15 from int16 to float; truncated from int16 to int16). ch >= 1.
template <class In, class Out>
void mix_frames(const In* s, int ch, int64_t fr, Out* d);

// The record's samples rounded to int16 (round(v * 32768), clamped), channel-major; consumes
// it. Split over the runtime pool.
DecodedS16 to_s16_record(DecodedAudio&& a);

// The mono mix of an interleaved buffer, by the rules of pack.
DecodedAudio mix_to_mono(DecodedAudio&& a);

py::dict info_to_dict(const AudioInfo& info, Format fmt);

}  // namespace tavrin::audio::bind
