// The reference of the engine tests: the DFT summed directly in double.
#pragma once
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace dft_ref {

using cdbl = std::complex<double>;

// exp(-2*pi*i*m/n) for m < n; the table of the last length asked for is kept.
inline const std::vector<cdbl>& roots(size_t n) {
  static std::vector<cdbl> r;
  if (r.size() != n) {
    r.resize(n);
    for (size_t m = 0; m < n; ++m) {
      const double ang = -2.0 * M_PI * static_cast<double>(m) / static_cast<double>(n);
      r[m] = cdbl(std::cos(ang), std::sin(ang));
    }
  }
  return r;
}

// Bin k of the unscaled DFT of x[0 .. n) (inverse: exp(+)).
template <class T>
cdbl dft_bin(const std::complex<T>* x, size_t n, size_t k, bool inverse) {
  const std::vector<cdbl>& w = roots(n);
  cdbl acc = 0;
  size_t e = 0;  // j*k mod n
  for (size_t j = 0; j < n; ++j) {
    acc += cdbl(x[j]) * (inverse ? std::conj(w[e]) : w[e]);
    e += k % n;
    if (e >= n) e -= n;
  }
  return acc;
}

// Every bin of the unscaled DFT of x[0 .. n).
template <class T>
std::vector<cdbl> dft(const std::complex<T>* x, size_t n, bool inverse) {
  std::vector<cdbl> y(n);
  for (size_t k = 0; k < n; ++k) y[k] = dft_bin(x, n, k, inverse);
  return y;
}

}  // namespace dft_ref
