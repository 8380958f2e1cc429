// Batched complex FFT of any length: rows of n interleaved complex values, forward
// unscaled, inverse scaled by 1/n. Jobs fork onto the engine pool unless the thread is serial.
#pragma once
#include <complex>
#include <cstdint>

namespace tavrin::cpu_engine {

// n >= 1, rows >= 0; y may equal x (rows are transformed one job at a time).
template <class T>
void fft_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n, bool inverse);

// Throws std::invalid_argument when a length is beyond what the engine can index.
void check_length(int n);

}  // namespace tavrin::cpu_engine
