// Entry point of the _audio extension module: documentation, then the functions in their
// fixed order. Places of functions that are not built yet are marked where they belong.
#include <pybind11/pybind11.h>

#include "tavrin_audio/bind_audio.h"

namespace py = pybind11;

PYBIND11_MODULE(_audio, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "tavrin native audio loader (libsndfile + libFLAC + libmpg123 + libav + soxr)";
  using namespace tavrin::audio::bind;
  def_load(m);
  def_load_overlapped(m);
  def_info(m);
  def_info_bytes(m);
  // cover, write_cover, tags_bytes, cover_bytes, write_tags_bytes, write_cover_bytes,
  // write_tags, tags
  def_resample(m);
  // downmix, to_float32
  def_load_wav_planar(m);
  def_save(m);
  def_load_bytes(m);
  // peak_rms, loudness, loudness_range, save_bytes; then the classes AudioWriter, AudioStream
  def_save_bytes(m);
  def_audio_writer(m);
  def_audio_stream(m);
}
