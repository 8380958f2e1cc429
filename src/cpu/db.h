// In-place base-10 logarithm of the dB outputs: the C library in double, an eight-lane
// polynomial in float.
#pragma once

namespace tavrin::cpu {

void log10_inplace(double* x, int n);
// Eight, then four lanes at a time; lanes that are not positive normal floats (0, subnormals, inf, NaN,
// negatives) get log10f's answer, so a value's position never changes its result.
void log10_inplace(float* x, int n);

}  // namespace tavrin::cpu
