// The AudioStream class: block reads into new arrays or caller buffers, seeking, and the
// output format, over the engine's streaming reader.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/stream.h"
#include "tavrin_audio/bind_audio.h"
#include "tavrin_audio/resample.h"
#include "core/fs.h"

namespace tavrin::audio::bind {

namespace py = pybind11;

namespace {

// Reads up to this many frames go straight into the result array; longer ones (a caller
// asking for a length taken from a header, say) grow a buffer by what the file delivers.
constexpr int64_t kDirectFrames = int64_t(1) << 20;

// The native side of AudioStream. Its own lock, taken with the interpreter lock released,
// serialises read, read_into, seek and release from different Python threads.
struct StreamHandle {
  std::mutex m;
  std::unique_ptr<AudioStream> s;  // null once released by leaving a `with` block
};

AudioStream& live(const StreamHandle& h) {
  if (!h.s) throw std::runtime_error("tavrin: stream is closed");
  return *h.s;
}

std::unique_ptr<StreamHandle> make_stream(const std::string& path, int sr, bool mono,
                                          const std::string& res_type, int stream) {
  check_path(path);
  const unsigned recipe = soxr_recipe_for(res_type);
  auto h = std::make_unique<StreamHandle>();
  // Opening can block (a FIFO with no writer): other Python threads run meanwhile.
  py::gil_scoped_release nogil;
  h->s = std::make_unique<AudioStream>(path, sr, mono, recipe, stream);
  return h;
}

py::array_t<float> frames_array(int64_t frames, int ch) {
  return ch > 1 ? py::array_t<float>({py::ssize_t(frames), py::ssize_t(ch)})
                : py::array_t<float>(py::ssize_t(frames));
}

py::object stream_read(StreamHandle& h, int64_t frames) {
  const int ch = live(h).out_channels();
  py::array_t<float> arr;
  if (frames <= kDirectFrames) {
    arr = frames_array(frames, ch);
    int64_t got = 0;
    {
      float* dst = arr.mutable_data();
      py::gil_scoped_release nogil;
      const std::lock_guard<std::mutex> lock(h.m);
      got = live(h).read(dst, frames);
    }
    if (got < frames) {
      py::array_t<float> cut = frames_array(got, ch);
      if (got > 0) std::memcpy(cut.mutable_data(), arr.data(), size_t(got) * ch * sizeof(float));
      arr = cut;
    }
  } else {
    std::vector<float> acc;
    int64_t got = 0;
    {
      py::gil_scoped_release nogil;
      const std::lock_guard<std::mutex> lock(h.m);
      AudioStream& s = live(h);
      for (;;) {
        const int64_t step = std::min(kDirectFrames, frames - got);
        acc.resize(size_t(got + step) * size_t(ch));
        const int64_t n = s.read(acc.data() + size_t(got) * ch, step);
        got += n;
        if (n < step || got == frames) break;
      }
    }
    arr = frames_array(got, ch);
    if (got > 0) std::memcpy(arr.mutable_data(), acc.data(), size_t(got) * ch * sizeof(float));
  }
  return ch > 1 ? py::object(arr.attr("T")) : py::object(arr);
}

int64_t stream_read_into(StreamHandle& h, const py::buffer& out) {
  const py::buffer_info info = out.request(true);
  const int ch = live(h).out_channels();
  const std::string chs = std::to_string(ch);
  if (info.format != "f") throw std::invalid_argument("read_into: buffer must be float32");
  if (info.ndim == 1) {
    if (ch > 1)
      throw std::invalid_argument("read_into: 1-D buffer on a " + chs +
                                  "-channel stream; pass (frames, channels)");
    if (info.strides[0] != 4) throw std::invalid_argument("read_into: buffer must be contiguous");
  } else if (info.ndim == 2) {
    if (info.shape[1] != ch)
      throw std::invalid_argument("read_into: buffer must be (frames, " + chs +
                                  ") interleaved for this stream");
    if (info.strides[0] != py::ssize_t(ch) * 4 || info.strides[1] != 4)
      throw std::invalid_argument("read_into: buffer must be C-contiguous");
  } else {
    throw std::invalid_argument("read_into: expected a 1-D or 2-D buffer");
  }
  float* dst = static_cast<float*>(info.ptr);
  const int64_t frames = info.shape[0];
  py::gil_scoped_release nogil;
  const std::lock_guard<std::mutex> lock(h.m);
  return live(h).read(dst, frames);
}

bool stream_seek(StreamHandle& h, int64_t frame) {
  py::gil_scoped_release nogil;
  const std::lock_guard<std::mutex> lock(h.m);
  return live(h).seek(frame);
}

// Leaving a `with` block releases the stream (the file is closed); later calls raise.
void stream_exit(StreamHandle& h, const py::object& /*type*/, const py::object& /*value*/,
                 const py::object& /*traceback*/) {
  py::gil_scoped_release nogil;
  const std::lock_guard<std::mutex> lock(h.m);
  h.s.reset();
}

}  // namespace

void def_audio_stream(py::module_& m) {
  py::class_<StreamHandle>(m, "AudioStream")
      .def(py::init(&make_stream), py::arg("path"), py::arg("sr") = 0, py::arg("mono") = false,
           py::arg("res_type") = "soxr_hq", py::arg("stream") = 0)
      .def("read", &stream_read, py::arg("frames"))
      .def("read_into", &stream_read_into, py::arg("out"))
      .def("seek", &stream_seek, py::arg("frame"))
      .def("__enter__", [](const py::object& self) { return self; })
      .def("__exit__", &stream_exit)
      .def_property_readonly("samplerate",
                             [](const StreamHandle& h) { return live(h).out_samplerate(); })
      .def_property_readonly("channels",
                             [](const StreamHandle& h) { return live(h).out_channels(); })
      .def_property_readonly("length", [](const StreamHandle& h) { return live(h).out_length(); });
}

}  // namespace tavrin::audio::bind
