// Registrars of the _cpu module's spectral functions, called by the module entry in this order.
#pragma once
#include <pybind11/pybind11.h>

namespace tavrin::cpu {
void bind_fft(pybind11::module_& m);
void bind_stft(pybind11::module_& m);
void bind_istft(pybind11::module_& m);
void bind_mel(pybind11::module_& m);
void bind_cepstra(pybind11::module_& m);
void bind_cqt(pybind11::module_& m);
void bind_conv(pybind11::module_& m);
}  // namespace tavrin::cpu
