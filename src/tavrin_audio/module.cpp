// Entry point of the _audio extension module: documentation, then the functions in their
// fixed order, then the classes.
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
  def_cover(m);
  def_write_cover(m);
  def_tags_bytes(m);
  def_cover_bytes(m);
  def_write_tags_bytes(m);
  def_write_cover_bytes(m);
  def_write_tags(m);
  def_tags(m);
  def_resample(m);
  def_downmix(m);
  def_to_float32(m);
  def_load_wav_planar(m);
  def_save(m);
  def_load_bytes(m);
  def_peak_rms(m);
  def_loudness(m);
  def_loudness_range(m);
  def_save_bytes(m);
  def_audio_writer(m);
  def_audio_stream(m);
}
