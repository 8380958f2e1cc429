// save, save_bytes and the AudioWriter class: (channels, frames) float32 blocks interleaved
// and handed to the engine's writers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/encode/resampling_writer.h"
#include "audio/encode/sample_guard.h"
#include "audio/encode/writer.h"
#include "tavrin_audio/args.h"
#include "tavrin_audio/bind_audio.h"
#include "tavrin_audio/resample.h"
#include "core/fs.h"

namespace tavrin::audio::bind {

namespace py = pybind11;

namespace {

using F32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Frames interleaved per writer call by save and save_bytes: the scratch stays in cache.
constexpr int64_t kStep = 16384;

// The whole block is checked before a writer (or a file) is touched: a NaN or infinity
// anywhere refuses all of it.
void refuse_non_finite(const PlanarView& v) {
  if (!all_finite(v.ptr, size_t(v.channels) * size_t(v.frames)))
    throw std::runtime_error("tavrin: cannot write a non-finite sample (NaN or infinity)");
}

// One planar block into a writer: one channel as it is, more channels interleaved `step`
// frames at a time (step < 1: all at once).
void write_planar(NativeWriter& w, const PlanarView& v, std::vector<float>& scratch,
                  int64_t step) {
  if (v.channels < 2) {
    w.write(v.ptr, v.frames);
    return;
  }
  if (step < 1) step = std::max<int64_t>(v.frames, 1);
  for (int64_t b = 0; b < v.frames; b += step) {
    const int64_t n = std::min(step, v.frames - b);
    interleave_planar(v.ptr, v.channels, v.frames, b, n, scratch);
    w.write(scratch.data(), n);
  }
}

void save_py(const std::string& path, const py::object& data_in, int samplerate,
             const std::string& container, const std::string& subtype, int64_t bitrate,
             int compression_level) {
  check_path(path);
  const F32Array data = float_samples(data_in);
  const PlanarView v = planar_view(data.request());
  py::gil_scoped_release nogil;
  refuse_non_finite(v);
  // The output appears only complete, in place of any file there (on failure the writer is
  // destroyed first, then the new file removed).
  FileReplacement out(path, writes_in_place(container, path));
  {
    std::vector<float> scratch;
    auto w = make_writer(container, path, false, v.channels, samplerate, subtype, bitrate,
                         compression_level, out.replacement());
    write_planar(*w, v, scratch, kStep);
    w->finish();
  }  // closed before it is put in place
  out.commit();
}

py::bytes save_bytes_py(const py::object& data_in, int samplerate, const std::string& container,
                        const std::string& subtype, int64_t bitrate, int compression_level) {
  const F32Array data = float_samples(data_in);
  const PlanarView v = planar_view(data.request());
  Bytes out;
  {
    py::gil_scoped_release nogil;
    refuse_non_finite(v);
    std::vector<float> scratch;
    auto w = make_writer(container, "", true, v.channels, samplerate, subtype, bitrate,
                         compression_level);
    w->reserve(v.frames);
    write_planar(*w, v, scratch, kStep);
    w->finish();
    out = w->take_bytes();
  }
  return py::bytes(reinterpret_cast<const char*>(out.data()), py::ssize_t(out.size()));
}

// The native side of AudioWriter. Its own lock, taken with the interpreter lock released,
// serialises write and close from different Python threads. It writes a new file that takes
// the target's place when the writer is closed (or dropped) intact.
struct WriterHandle {
  std::mutex m;
  std::unique_ptr<FileReplacement> out;  // declared before w, so it outlives the writer
  std::unique_ptr<NativeWriter> w;
  int ch = 0;
  std::vector<float> inter;
  // Construction, a write or finishing failed part way: the output must not replace a file.
  bool spoiled = false;
  bool finish_failed = false;

  WriterHandle() = default;
  WriterHandle(const WriterHandle&) = delete;
  WriterHandle& operator=(const WriterHandle&) = delete;
  // Dropped without close: the output is finished and, when intact, put in place.
  ~WriterHandle() {
    if (!w) return;
    try {
      w->finish();
      w.reset();
      if (!spoiled) out->commit();
    } catch (...) {
    }
  }
};

// Runs f on the handle's writer; a failure spoils the output.
template <class F>
void guarded(WriterHandle& h, F&& f) {
  try {
    f();
  } catch (...) {
    h.spoiled = true;
    throw;
  }
}

std::unique_ptr<WriterHandle> make_writer_handle(const std::string& path, int samplerate,
                                                 int channels, const std::string& container,
                                                 const std::string& subtype, int64_t bitrate,
                                                 int compression_level, int in_sr,
                                                 const std::string& res_type) {
  check_path(path);
  // Every argument is checked before anything is created.
  const bool resample = in_sr > 0 && in_sr != samplerate;
  const unsigned recipe = resample ? soxr_recipe_for(res_type) : 0;
  auto h = std::make_unique<WriterHandle>();
  h->ch = channels;
  // Opening can block (a FIFO with no reader): other Python threads run meanwhile.
  py::gil_scoped_release nogil;
  h->out = std::make_unique<FileReplacement>(path, writes_in_place(container, path));
  h->w = make_writer(container, path, false, channels, samplerate, subtype, bitrate,
                     compression_level, h->out->replacement());
  if (resample) {
    // A resampler soxr refuses: a file there stays as it was, a new name gets nothing.
    guarded(*h, [&] {
      h->w = std::make_unique<ResamplingWriter>(std::move(h->w), in_sr, samplerate, channels,
                                                recipe);
    });
  }
  return h;
}

void writer_write(WriterHandle& h, const py::object& data_in) {
  {
    // A closed writer says so whatever it is given.
    py::gil_scoped_release nogil;
    const std::lock_guard<std::mutex> lock(h.m);
    if (!h.w) throw std::runtime_error("tavrin: writer is closed");
  }
  const F32Array data = float_samples(data_in);
  const py::buffer_info info = data.request();
  py::gil_scoped_release nogil;
  const std::lock_guard<std::mutex> lock(h.m);
  if (!h.w) throw std::runtime_error("tavrin: writer is closed");
  const PlanarView v = planar_view(info);
  if (v.channels != h.ch)
    throw std::runtime_error("tavrin: block has " + std::to_string(v.channels) +
                             " channels, writer expects " + std::to_string(h.ch));
  refuse_non_finite(v);
  guarded(h, [&] { write_planar(*h.w, v, h.inter, 0); });
}

void writer_close(WriterHandle& h) {
  py::gil_scoped_release nogil;
  const std::lock_guard<std::mutex> lock(h.m);
  if (!h.w) return;
  // After a failed finish (raised by an earlier close) this close only cleans up.
  const bool finish_failed = h.finish_failed;
  try {
    h.w->finish();
  } catch (...) {
    h.spoiled = h.finish_failed = true;
    throw;
  }
  h.w.reset();
  if (!h.spoiled) return h.out->commit();
  const bool replacing = h.out->replacing();
  h.out->discard();
  if (replacing && !finish_failed)
    throw std::runtime_error("tavrin: " + h.out->target() +
                             " was left as it was: a write to it failed");
}

// An exception leaving a `with` block: the output is dropped, so a file that was there stays
// as it was and a new name gets nothing (an output written in place keeps what it got).
void writer_discard(WriterHandle& h) {
  py::gil_scoped_release nogil;
  const std::lock_guard<std::mutex> lock(h.m);
  if (!h.w) return;
  h.spoiled = true;
  h.w.reset();
  h.out->discard();
}

void writer_exit(WriterHandle& h, const py::object& type, const py::object& /*value*/,
                 const py::object& /*traceback*/) {
  if (type.is_none()) writer_close(h);
  else writer_discard(h);
}

}  // namespace

void def_save(py::module_& m) {
  m.def("save", &save_py, py::arg("path"), py::arg("data"), py::arg("samplerate"),
        py::arg("container"), py::arg("subtype") = "", py::arg("bitrate") = int64_t(0),
        py::arg("compression_level") = -1);
}

void def_save_bytes(py::module_& m) {
  m.def("save_bytes", &save_bytes_py, py::arg("data"), py::arg("samplerate"),
        py::arg("container"), py::arg("subtype") = "", py::arg("bitrate") = int64_t(0),
        py::arg("compression_level") = -1);
}

void def_audio_writer(py::module_& m) {
  py::class_<WriterHandle>(m, "AudioWriter")
      .def(py::init(&make_writer_handle), py::arg("path"), py::arg("samplerate"),
           py::arg("channels"), py::arg("container"), py::arg("subtype") = "",
           py::arg("bitrate") = int64_t(0), py::arg("compression_level") = -1,
           py::arg("in_sr") = 0, py::arg("res_type") = "soxr_hq")
      .def("write", &writer_write, py::arg("data"))
      .def("close", &writer_close)
      .def("__enter__", [](const py::object& self) { return self; })
      .def("__exit__", &writer_exit);
}

}  // namespace tavrin::audio::bind
