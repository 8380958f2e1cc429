// Entry point of the _cpu extension module: runtime settings, then the spectral registrars.
#include <pybind11/pybind11.h>

#include "bindings/bind_common_cpu.h"
#include "core/host_pool.h"
#include "core/threadpool.h"

namespace py = pybind11;

PYBIND11_MODULE(_cpu, m) {
  m.doc() = "tavrin CPU backend (AVX2 real FFT, numpy in/out)";
  m.def("abi_version", [] { return 1; });
  m.def("set_num_threads", [](int n) { tavrin::set_num_threads(n); }, py::arg("n"));
  m.def("get_num_threads", [] { return tavrin::get_num_threads(); });
  m.def("max_parallelism", [] { return tavrin::max_parallelism(); });
  m.def("drain_pool", [] { tavrin::host_pool_drain(); });
  // Registrars in module order; each binding file adds its own line here.
  tavrin::cpu::bind_fft(m);
  tavrin::cpu::bind_stft(m);
  tavrin::cpu::bind_istft(m);
  tavrin::cpu::bind_mel(m);
  tavrin::cpu::bind_cepstra(m);
  tavrin::cpu::bind_cqt(m);
  tavrin::cpu::bind_conv(m);
}
