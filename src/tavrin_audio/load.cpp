// load, load_bytes, load_wav_planar, info and info_bytes: which decoder serves a call, and
// the packing of its result.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "audio/decode/dr_decoder.h"
#include "audio/decode/flac_in.h"
#include "audio/decode/libav_decoder.h"
#include "audio/decode/mp3_seek.h"
#include "audio/decode/window.h"
#include "audio/error.h"
#include "audio/pipe_source.h"
#include "audio/probe.h"
#include "core/fs.h"
#include "tavrin_audio/args.h"
#include "tavrin_audio/bind_audio.h"
#include "tavrin_audio/pack.h"
#include "tavrin_audio/resample.h"

namespace tavrin::audio::bind {

namespace py = pybind11;

namespace {

// Resampled MP3 files below this size decode on the calling thread alone.
constexpr size_t kMp3ResampleParallelBytes = 1 << 20;

bool route_dr(const std::string& backend, Format fmt) {
  return (backend == "auto" || backend == "dr") && dr_capable(fmt);
}

// Sets the calling thread's serial-decode switch for one scope and clears it on the way out.
struct SerialScope {
  bool on;
  explicit SerialScope(bool s) : on(s) {
    if (on) set_serial_decode(true);
  }
  ~SerialScope() {
    if (on) set_serial_decode(false);
  }
};

// A native WAV or MP3 decode that cannot open its input (a file sniffed as MP3 that is
// something else, a WAV of an encoding the WAV reader does not take, such as FLAC) gives way
// to FFmpeg; when FFmpeg cannot read it either, the native error stands.
template <class Native, class Libav>
auto native_or_libav(Native native, Libav libav) -> decltype(native()) {
  std::exception_ptr first;
  try {
    return native();
  } catch (const detail::CannotOpen&) {
    first = std::current_exception();
  }
  try {
    return libav();
  } catch (const std::exception&) {
    std::rethrow_exception(first);
  }
}

DecodedS16 decode_s16(const std::string& path, Format fmt, double offset, double duration) {
  if (fmt == Format::Flac) return decode_dr_flac_s16(path, offset, duration);
  auto libav = [&] { return to_s16_record(decode_libav(path, offset, duration, 0, 0)); };
  if (fmt != Format::Mp3)
    return native_or_libav([&] { return decode_dr_wav_s16(path, offset, duration); }, libav);
  return native_or_libav([&] { return decode_dr_mp3_s16(path, offset, duration); }, libav);
}

DecodedAudio decode_f32(const std::string& path, Format fmt, const std::string& backend,
                        double offset, double duration, int threads, int stream) {
  if (stream != 0 || !route_dr(backend, fmt))
    return decode_libav(path, offset, duration, threads, stream);
  auto libav = [&] { return decode_libav(path, offset, duration, threads, 0); };
  switch (fmt) {
    case Format::Mp3:
      return native_or_libav([&] { return decode_dr_mp3(path, offset, duration); }, libav);
    case Format::Flac: return decode_dr_flac(path, offset, duration);
    default: return native_or_libav([&] { return decode_dr_wav(path, offset, duration); }, libav);
  }
}

// The shape of an MP3 window decoded straight into the result array: channels, rate, the
// offset of the first frame header and the frames to allocate. Found without the interpreter
// lock (an open-ended window probes the whole file); want 0 when this path does not apply:
// no header, mono of a multichannel file, nothing wanted.
struct Mp3WindowPlan {
  int ch = 0;
  int rate = 0;
  size_t first = 0;
  int64_t want = 0;
};

Mp3WindowPlan plan_mp3_window(const FileMap& map, const std::string& path, double offset,
                              double duration, bool mono) {
  Mp3WindowPlan p;
  // A bounded window needs only the first frame header; an open-ended one, or one longer
  // than the file can hold, the stream's length, so that the array is sized by the content.
  bool open_ended = !(duration >= 0);
  if (!open_ended) {
    if (!mp3_header_info(map.data, map.size, &p.ch, &p.rate, &p.first)) return {};
    open_ended = !(double(p.rate) * duration < double(mp3_cap_frames(p.rate, map.size)));
  }
  int64_t total = 0;
  if (open_ended) {
    const AudioInfo info = probe_mp3(path);
    if (info.channels != p.ch && p.ch > 0) return {};
    p.ch = info.channels;
    p.rate = info.samplerate;
    total = info.frames;
    p.first = 0;
  }
  if (p.ch <= 0 || p.rate <= 0 || (mono && p.ch >= 2)) return {};
  const int64_t start = detail::start_frame(offset, p.rate, detail::kHugeFrames);
  const int64_t frames = open_ended ? total - start
                                    : detail::duration_frames(duration, p.rate, total, start);
  p.want = std::max<int64_t>(std::min(frames, mp3_cap_frames(p.rate, map.size)), 0);
  return p;
}

// MP3 windows decoded straight into the result array (a mono file's window is 1-D). None
// when this path does not apply or the decoder refuses (another channel count or rate than
// the header's).
py::object mp3_window(const FileMap& map, const std::string& path, double offset,
                      double duration, bool mono) {
  Mp3WindowPlan p;
  {
    py::gil_scoped_release nogil;
    p = plan_mp3_window(map, path, offset, duration, mono);
  }
  if (p.want <= 0) return py::none();
  const int ch = p.ch;
  py::array_t<float> arr = ch == 1 ? py::array_t<float>(py::ssize_t(p.want))
                                   : py::array_t<float>({py::ssize_t(p.want), py::ssize_t(ch)});
  int64_t got = 0;
  {
    float* dst = arr.mutable_data();
    py::gil_scoped_release nogil;
    got = decode_mp3_window_mapped(map.data + p.first, map.size - p.first, offset, duration, dst,
                                   p.want, ch, p.rate);
  }
  if (got < 0) return py::none();
  if (got < p.want) {
    py::array_t<float> cut = ch == 1 ? py::array_t<float>(py::ssize_t(got))
                                     : py::array_t<float>({py::ssize_t(got), py::ssize_t(ch)});
    if (got > 0)
      std::memcpy(cut.mutable_data(), arr.data(), size_t(got) * size_t(ch) * sizeof(float));
    arr = cut;
  }
  py::object out = ch == 1 ? py::object(arr) : py::object(arr.attr("T"));
  return py::make_tuple(out, p.rate);
}

// The resampling step of the loaders. A float32 mono result is mixed before resampling,
// which halves the soxr work for stereo; resampling is linear, so the mix is the same to
// float rounding.
DecodedAudio resample_for_load(DecodedAudio&& a, int sr, const std::string& res_type,
                               bool mix_first) {
  const unsigned recipe = soxr_recipe_for(res_type);
  if (mix_first && a.channels > 1) a = mix_to_mono(std::move(a));
  return resample_soxr(std::move(a), sr, recipe);
}

py::tuple load_py(const std::string& path, int sr, double offset, double duration, bool mono,
                  const std::string& dtype, const std::string& res_type,
                  const std::string& backend, int threads, int stream, bool serial_decode) {
  check_path(path);
  const bool want_i16 = parse_dtype(dtype);
  // Opening a path can block (a FIFO without a writer, a slow mount): never with the lock.
  FileMap map;
  bool mapped = false;
  Format fmt = Format::Other;
  {
    py::gil_scoped_release nogil;
    // A pipe is left unopened here: FFmpeg opens it once and reads it from its start, as
    // load_bytes would read the same bytes (mapping or sniffing it would read away its head,
    // and a FIFO's writer may not outlive a second open). Its format stays Other.
    if (!is_pipe_path(path)) {
      mapped = map.map(path);
      fmt = mapped ? sniff_buf(map.data, map.size) : sniff(path);
    }
  }
  const bool dr = route_dr(backend, fmt) && stream == 0;
  const bool needs_resample = sr > 0;

  // int16 straight from the decoders: no float result is built and rounded afterwards.
  if (dr && want_i16 && !needs_resample) {
    // A 16-bit PCM WAV window is packed straight from the mapped file.
    if (fmt == Format::Wav && mapped) {
      StoredS16 v;
      {
        py::gil_scoped_release nogil;
        v = stored_wav_s16(map.data, map.size, offset, duration);
      }
      if (v.samples)
        return py::make_tuple(pack(v.samples, v.channels, v.frames, mono), v.samplerate);
    }
    DecodedS16 s;
    {
      py::gil_scoped_release nogil;
      SerialScope scope(serial_decode);
      s = decode_s16(path, fmt, offset, duration);
    }
    const int rate = s.samplerate;
    return py::make_tuple(adopt_s16(std::move(s), mono), rate);
  }

  if (dr && !want_i16 && !needs_resample && fmt == Format::Mp3 && mapped &&
      (offset > 0 || duration >= 0)) {
    py::object r = mp3_window(map, path, offset, duration, mono);
    if (!r.is_none()) return r;
  }

  const bool serial = serial_decode || (fmt == Format::Mp3 && needs_resample &&
                                        (mapped ? map.size : 0) < kMp3ResampleParallelBytes);
  const int th = serial_decode ? 1 : threads;
  DecodedAudio a;
  {
    py::gil_scoped_release nogil;
    SerialScope scope(serial);
    a = decode_f32(path, fmt, backend, offset, duration, th, stream);
    if (needs_resample) a = resample_for_load(std::move(a), sr, res_type, mono && !want_i16);
  }
  return emit_result(std::move(a), want_i16, mono && a.channels > 1);
}

// A buffer argument as bytes and its format.
struct InputBytes : BufferArg {
  Format fmt = Format::Other;

  explicit InputBytes(const py::buffer& data) : BufferArg(data) { fmt = sniff_buf(bytes, n); }
};

py::tuple load_bytes_py(const py::buffer& data, int sr, double offset, double duration,
                        bool mono, const std::string& dtype, const std::string& res_type,
                        int threads, int stream, bool strict) {
  const bool want_i16 = parse_dtype(dtype);
  const InputBytes in(data);
  const uint8_t* bytes = in.bytes;
  const size_t n = in.n;
  const Format fmt = in.fmt;
  DecodedAudio a;
  {
    py::gil_scoped_release nogil;
    if (stream != 0 || !dr_capable(fmt)) {
      a = decode_libav_mem(bytes, n, offset, duration, threads, stream);
    } else if (strict) {
      a = decode_dr_mem(fmt, bytes, n, offset, duration);
    } else {
      // A FLAC frame at another rate or layout is no damage FFmpeg could mend: the refusal
      // stands, as by path, so the whole decode and its windows come from one decoder.
      try {
        a = decode_dr_mem(fmt, bytes, n, offset, duration);
      } catch (const FlacFormatChange&) {
        throw;
      } catch (const std::exception&) {
        a = decode_libav_mem(bytes, n, offset, duration, threads, 0);
      }
    }
    if (sr > 0) a = resample_for_load(std::move(a), sr, res_type, mono && !want_i16);
  }
  return emit_result(std::move(a), want_i16, mono && a.channels > 1);
}

py::object load_wav_planar_py(const std::string& path, double offset_s, double duration_s) {
  check_path(path);
  DecodedAudio a;
  {
    py::gil_scoped_release nogil;
    a = decode_dr_wav_planar(path, offset_s, duration_s);
  }
  if (a.channels <= 0) return py::none();
  const int rate = a.samplerate;
  return py::make_tuple(adopt_planar(std::move(a)), rate);
}

// Stream information of a file that may be opened again, by the decoder its format selects.
AudioInfo file_info(const std::string& path, Format fmt, int stream) {
  if (stream != 0 || !dr_capable(fmt)) return info_libav(path, stream);
  auto libav = [&] { return info_libav(path, 0); };
  if (fmt == Format::Mp3) return native_or_libav([&] { return info_dr_mp3(path); }, libav);
  if (fmt == Format::Flac) return info_dr_flac(path);
  return native_or_libav([&] { return info_dr_wav(path); }, libav);
}

py::dict info_py(const std::string& path, int stream) {
  check_path(path);
  Format fmt = Format::Other;
  AudioInfo info;
  {
    py::gil_scoped_release nogil;
    if (is_pipe_path(path)) {
      // Opened once and sniffed from the bytes that FFmpeg is then handed first.
      auto pipe = std::make_unique<PipeSource>(path);
      fmt = pipe->format();
      info = info_libav(std::move(pipe), stream);
    } else {
      fmt = sniff(path);
      info = file_info(path, fmt, stream);
    }
  }
  return info_to_dict(info, fmt);
}

py::dict info_bytes_py(const py::buffer& data, int stream) {
  const InputBytes in(data);
  AudioInfo info;
  {
    py::gil_scoped_release nogil;
    if (stream != 0 || !dr_capable(in.fmt)) {
      info = info_libav_mem(in.bytes, in.n, stream);
    } else {
      info = info_dr_mem(in.fmt, in.bytes, in.n);
      // A WAV of an encoding the WAV reader does not take is described by FFmpeg.
      if (info.channels < 1 && in.fmt == Format::Wav && wav_foreign_mem(in.bytes, in.n)) {
        try {
          info = info_libav_mem(in.bytes, in.n, 0);
        } catch (const std::exception&) {
          info = AudioInfo{};
        }
      }
      if (info.channels < 1) throw std::runtime_error("tavrin: cannot read buffer info");
    }
  }
  return info_to_dict(info, in.fmt);
}

}  // namespace

void def_load(py::module_& m) {
  m.def("load", &load_py, py::arg("path"), py::arg("sr") = 0, py::arg("offset") = 0.0,
        py::arg("duration") = -1.0, py::arg("mono") = false, py::arg("dtype") = "float32",
        py::arg("res_type") = "soxr_hq", py::arg("backend") = "auto", py::arg("threads") = 0,
        py::arg("stream") = 0, py::arg("serial") = false);
}

void def_info(py::module_& m) {
  m.def("info", &info_py, py::arg("path"), py::arg("stream") = 0);
}

void def_info_bytes(py::module_& m) {
  m.def("info_bytes", &info_bytes_py, py::arg("data"), py::arg("stream") = 0);
}

void def_load_wav_planar(py::module_& m) {
  m.def("load_wav_planar", &load_wav_planar_py, py::arg("path"), py::arg("offset"),
        py::arg("duration"));
}

void def_load_bytes(py::module_& m) {
  m.def("load_bytes", &load_bytes_py, py::arg("data"), py::arg("sr") = 0,
        py::arg("offset") = 0.0, py::arg("duration") = -1.0, py::arg("mono") = false,
        py::arg("dtype") = "float32", py::arg("res_type") = "soxr_hq", py::arg("threads") = 0,
        py::arg("stream") = 0, py::arg("strict") = true);
}

}  // namespace tavrin::audio::bind
