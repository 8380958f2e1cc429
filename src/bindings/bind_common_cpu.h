// Registrars of the _cpu module's spectral functions, called by the module entry in this order,
// and the argument helpers the spectral entries share.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "bindings/int_args.h"
#include "core/numpy_util.h"
#include "cpu/fft/c2c.h"
#include "cpu/ops/mel.h"
#include "dsp/window.h"

namespace tavrin::cpu {
void bind_fft(pybind11::module_& m);
void bind_stft(pybind11::module_& m);
void bind_istft(pybind11::module_& m);
void bind_mel(pybind11::module_& m);
void bind_cepstra(pybind11::module_& m);
void bind_cqt(pybind11::module_& m);
void bind_conv(pybind11::module_& m);

// A window name, or a 1-D array of explicit samples (converted to float64).
inline WindowSpec window_arg(const pybind11::object& w) {
  if (pybind11::isinstance<pybind11::str>(w)) return WindowSpec(parse_window(w.cast<std::string>()));
  auto a = RealArrayT<double>::ensure(w);
  if (!a || a.ndim() != 1) throw std::invalid_argument("window must be a name or a 1-D float array");
  std::vector<double> c(static_cast<size_t>(a.size()));
  if (!c.empty()) std::memcpy(c.data(), a.data(), c.size() * sizeof(double));
  return WindowSpec(std::move(c));
}

// The window of an n_fft-sample frame, built only once the engine is known to plan n_fft: a
// length it refuses would otherwise cost a window (and seconds) of that size first. n_fft < 1
// is left to make_window's own message.
template <class T>
std::vector<T> frame_window(const WindowSpec& spec, int n_fft) {
  if (n_fft >= 1) cpu_engine::check_length(n_fft);
  return make_window<T>(spec, n_fft, n_fft);
}

// One Band per filter-bank row (n_mels rows of half float64 weights, C order): the span from
// the first to the last weight that is non-zero in double.
template <class T>
std::vector<Band<T>> compress_bands(const RealArrayT<double>& fb, int n_mels, int half) {
  std::vector<Band<T>> bands(static_cast<size_t>(n_mels));
  const double* data = fb.data();
  for (int m = 0; m < n_mels; ++m) {
    const double* row = data + static_cast<int64_t>(m) * half;
    int lo = half, hi = -1;
    for (int k = 0; k < half; ++k)
      if (row[k] != 0.0) {
        lo = std::min(lo, k);
        hi = k;
      }
    if (hi >= lo) {
      bands[m].start = lo;
      bands[m].w.assign(row + lo, row + hi + 1);
    }
  }
  return bands;
}

// Array argument converted to A (numpy's own error passes through when it cannot be); an
// unaligned view is copied so the operators see naturally aligned elements.
template <class A>
A as_array(const pybind11::object& o) {
  A a(o);
  using E = typename A::value_type;
  if (reinterpret_cast<uintptr_t>(a.data()) % alignof(E) != 0) a = A(a.attr("copy")());
  return a;
}

// A spectrum or gradient argument converted to A, and whether it is still to be read
// band-major. A band-major argument over frame-major memory (a result of stft_run or mel_run,
// or np.ones_like of one) is taken through its (batch, frames, width) transpose, which is
// already C-contiguous, instead of being copied into C order; any other layout is converted.
template <class A>
std::pair<A, bool> frame_array(const pybind11::object& o, bool band_major) {
  if (band_major && pybind11::isinstance<pybind11::array>(o) &&
      pybind11::reinterpret_borrow<pybind11::array>(o).ndim() == 3) {
    pybind11::object t = o.attr("transpose")(0, 2, 1);
    if (A::check_(t)) return {as_array<A>(t), false};
  }
  return {as_array<A>(o), band_major};
}

// Sizes of a 3-D spectrum or gradient given (batch, frames, width), or (batch, width, frames)
// when band_major.
struct FrameDims {
  int64_t batch, nf, width;
};
inline FrameDims frame_dims(const pybind11::array& a, bool band_major) {
  return {a.shape(0), band_major ? a.shape(2) : a.shape(1), band_major ? a.shape(1) : a.shape(2)};
}

// "(a, b, c)" of the given sizes, as the shape messages print them.
inline std::string dims_str(std::initializer_list<int64_t> dims) {
  std::string s = "(";
  for (int64_t d : dims) s += (s.size() > 1 ? ", " : "") + std::to_string(d);
  return s + ")";
}

// A gradient must have exactly the shape of the forward's output: frames past the forward's
// would add frames that do not exist, frames or rows short would be read as if they were
// there. `layout` names the axes in the order the caller gave them (band_major or not).
inline void check_grad_frames(const char* name, const FrameDims& got, bool band_major,
                              const FrameDims& want, const char* layout) {
  if (got.batch == want.batch && got.nf == want.nf && got.width == want.width) return;
  if (got.batch < want.batch)
    throw std::invalid_argument(std::string(name) + " has " + std::to_string(got.batch) +
                                " batch rows; expected " + std::to_string(want.batch));
  auto dims = [band_major](const FrameDims& d) {
    return band_major ? dims_str({d.batch, d.width, d.nf}) : dims_str({d.batch, d.nf, d.width});
  };
  throw std::invalid_argument(std::string(name) + " must have shape " + layout + " = " +
                              dims(want) + ", got " + dims(got));
}

// Runs f(T{}) with T = double or float as the designated input asks.
template <class F>
pybind11::object by_precision(const pybind11::object& designated, F&& f) {
  if (wants_double(designated)) return f(double{});
  return f(float{});
}

}  // namespace tavrin::cpu
