// Orthonormal DCT-II matrix with optional sine liftering, the cepstral transform.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavrin {

// Row-major n_out x n_in: D[k*n_in + m] weighs input band m in coefficient k. A lifter > 0
// scales row k by 1 + (lifter/2) sin(pi (k+1) / lifter); zero or negative switches it off.
template <class T>
std::vector<T> dct_rows(int n_out, int n_in, double lifter) {
  std::vector<T> D(static_cast<size_t>(static_cast<int64_t>(n_out) * n_in), T(0));
  const double pi = 3.141592653589793;
  const double s0 = std::sqrt(0.25 / n_in);
  const double s1 = std::sqrt(0.5 / n_in);
  for (int k = 0; k < n_out; ++k) {
    const double w = lifter > 0 ? 1.0 + (lifter / 2.0) * std::sin((k + 1) * pi / lifter) : 1.0;
    const double sk = 2.0 * (k == 0 ? s0 : s1) * w;
    for (int m = 0; m < n_in; ++m)
      D[static_cast<size_t>(k) * n_in + m] =
          static_cast<T>(sk * std::cos((2.0 * m + 1.0) * (k * pi) * 0.5 * (1.0 / n_in)));
  }
  return D;
}

}  // namespace tavrin
