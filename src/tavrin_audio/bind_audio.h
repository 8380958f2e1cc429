// Registrars of the _audio module's functions, called by the module entry in table order.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrin::audio::bind {
void def_load(pybind11::module_& m);
void def_info(pybind11::module_& m);
void def_info_bytes(pybind11::module_& m);
void def_resample(pybind11::module_& m);
void def_load_wav_planar(pybind11::module_& m);
void def_load_bytes(pybind11::module_& m);
// Tags and cover art (tags.cpp).
void def_cover(pybind11::module_& m);
void def_write_cover(pybind11::module_& m);
void def_tags_bytes(pybind11::module_& m);
void def_cover_bytes(pybind11::module_& m);
void def_write_tags_bytes(pybind11::module_& m);
void def_write_cover_bytes(pybind11::module_& m);
void def_write_tags(pybind11::module_& m);
void def_tags(pybind11::module_& m);
// Sample arrays in memory (analysis.cpp).
void def_downmix(pybind11::module_& m);
void def_to_float32(pybind11::module_& m);
void def_peak_rms(pybind11::module_& m);
void def_loudness(pybind11::module_& m);
void def_loudness_range(pybind11::module_& m);
void def_load_overlapped(pybind11::module_& m);
void def_save(pybind11::module_& m);
void def_save_bytes(pybind11::module_& m);
void def_audio_writer(pybind11::module_& m);
void def_audio_stream(pybind11::module_& m);
}  // namespace tavrin::audio::bind
