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
void def_load_overlapped(pybind11::module_& m);
void def_save(pybind11::module_& m);
void def_save_bytes(pybind11::module_& m);
void def_audio_writer(pybind11::module_& m);
void def_audio_stream(pybind11::module_& m);
}  // namespace tavrin::audio::bind
