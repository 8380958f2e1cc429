// The one way _cpu turns array arguments into typed views and hands results back: the
// precision rule, the converting input aliases, and result arrays over cached blocks.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/host_pool.h"
#include "core/sizes.h"

namespace tavrin::cpu {

namespace py = pybind11;

// Inputs: C-contiguous arrays of T, converted by numpy with forced casting when needed.
template <class T>
using RealArrayT = py::array_t<T, py::array::c_style | py::array::forcecast>;
template <class T>
using CplxArrayT = py::array_t<std::complex<T>, py::array::c_style | py::array::forcecast>;

// Precision of a call from its designated input: double for float64 and complex128 (either
// byte order) and the wider long double types, single for everything else; float16 is refused.
inline bool wants_double(const py::object& o) {
  py::array a = py::array::ensure(o);  // numpy's own dtype choice; failure -> null
  if (!a) return false;
  const py::dtype dt = a.dtype();
  const char kind = dt.kind();
  const py::ssize_t size = dt.itemsize();
  if (kind == 'f' && size == 2)
    throw py::type_error("float16 input is not supported here; cast to float32");
  return (kind == 'f' && size >= 8) || (kind == 'c' && size >= 16);
}

// Element count of a result shape (negative dimensions and sizes past what can be addressed
// are refused); shared with the operators' own work buffers.
using tavrin::checked_count;

namespace detail {

inline void release_block(PyObject* cap) {
  host_release(PyCapsule_GetPointer(cap, nullptr));
}

// A numpy array of T over a fresh cache block, owned by a capsule that returns the block.
template <class T>
py::array_t<T, py::array::forcecast> array_over_block(const std::vector<int64_t>& shape,
                                                      const std::vector<py::ssize_t>& strides) {
  const size_t count = checked_count(shape, sizeof(T));
  void* block = host_alloc(count * sizeof(T));
  py::capsule owner;
  {
    PyObject* cap = PyCapsule_New(block, nullptr, release_block);
    if (!cap) {
      host_release(block);
      throw py::error_already_set();
    }
    owner = py::reinterpret_steal<py::capsule>(cap);
  }
  std::vector<py::ssize_t> dims(shape.begin(), shape.end());
  return py::array_t<T, py::array::forcecast>(dims, strides, static_cast<T*>(block), owner);
}

}  // namespace detail

// C-order result array over the memory cache; the caller writes every element.
template <class T>
py::array_t<T, py::array::forcecast> pooled_array(const std::vector<int64_t>& shape) {
  const std::vector<int64_t> s = c_strides(shape, sizeof(T));
  return detail::array_over_block<T>(shape, std::vector<py::ssize_t>(s.begin(), s.end()));
}

// (B, bins, frames) view over frame-major memory: element (b, f, r) at (b*frames + f)*bins + r.
template <class T>
py::array_t<T, py::array::forcecast> pooled_array_fmajor(const std::vector<int64_t>& shape) {
  checked_count(shape, sizeof(T));  // before the strides, which then cannot overflow
  const py::ssize_t s = sizeof(T);
  const py::ssize_t bins = static_cast<py::ssize_t>(shape.at(1));
  const py::ssize_t frames = static_cast<py::ssize_t>(shape.at(2));
  return detail::array_over_block<T>(shape, {bins * frames * s, s, bins * s});
}

}  // namespace tavrin::cpu
