// Buffer sizes computed from caller-given dimensions. Every product of caller sizes that sizes
// a result or a work buffer goes through here, so that a huge dimension is refused before
// anything is allocated, instead of wrapping into a small buffer that the loops then overrun.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin {

// Largest byte size of one buffer: numpy's byte strides and our pointer differences are
// signed, so nothing larger can be addressed anyway.
inline constexpr uint64_t kMaxBufferBytes = static_cast<uint64_t>(PTRDIFF_MAX);

namespace detail {

// count = the product of dims; false when the product of the non-zero ones times elem_bytes
// exceeds kMaxBufferBytes (numpy's own rule, which keeps every byte stride representable, a
// zero dimension counting as one). A negative dimension throws. elem_bytes >= 1.
inline bool count_within(const int64_t* dims, size_t n, size_t elem_bytes, size_t& count) {
  uint64_t bytes = elem_bytes;
  bool fits = bytes <= kMaxBufferBytes, empty = false;
  for (size_t i = 0; i < n; ++i) {
    const int64_t d = dims[i];
    if (d < 0) throw std::invalid_argument("array dimension must be non-negative");
    if (d == 0)
      empty = true;
    else if (fits && (__builtin_mul_overflow(bytes, static_cast<uint64_t>(d), &bytes) ||
                      bytes > kMaxBufferBytes))
      fits = false;
  }
  if (fits) count = empty ? 0 : static_cast<size_t>(bytes / elem_bytes);
  return fits;
}

inline std::string dims_text(const int64_t* dims, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? " x " : "") + std::to_string(dims[i]);
  return s;
}

}  // namespace detail

// Element count of a result array of the given shape with elem_bytes-sized elements:
// std::invalid_argument "array dimension must be non-negative" for a negative dimension,
// std::overflow_error "array size overflows" when its bytes exceed kMaxBufferBytes.
inline size_t checked_count(const std::vector<int64_t>& shape, size_t elem_bytes = 1) {
  size_t count = 0;
  if (!detail::count_within(shape.data(), shape.size(), elem_bytes, count))
    throw std::overflow_error("array size overflows");
  return count;
}

// Byte strides of a C-order array of that shape, a zero dimension counting as one for the
// strides outside it. Checks the shape first, so no stride overflows.
inline std::vector<int64_t> c_strides(const std::vector<int64_t>& shape, size_t elem_bytes) {
  checked_count(shape, elem_bytes);
  std::vector<int64_t> strides(shape.size());
  int64_t s = static_cast<int64_t>(elem_bytes);
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    if (shape[i] > 0) s *= shape[i];
  }
  return strides;
}

// Element count of a work buffer of T with the given dimensions: std::length_error (ValueError
// in Python) naming `what` and the dimensions when its bytes exceed kMaxBufferBytes;
// std::invalid_argument for a negative dimension.
template <class T>
size_t buffer_count(std::initializer_list<int64_t> dims, const char* what = "work buffer") {
  size_t count = 0;
  if (!detail::count_within(dims.begin(), dims.size(), sizeof(T), count))
    throw std::length_error(std::string(what) + " of " +
                            detail::dims_text(dims.begin(), dims.size()) + " values is too large");
  return count;
}

}  // namespace tavrin
