// Power tables shared by the quantiser and the distortion measurement.
#pragma once

#include <cstdint>

namespace aacenc {

constexpr int kMinExponent = -128;
constexpr int kMaxExponent = 334;

// 2^(-3e/16) for the quantiser and 2^(e/4) for reconstruction, e in kMinExponent..kMaxExponent+1.
float quantFactor(int exponent);
float dequantFactor(int exponent);
// q^(4/3) for q in 0..8191.
float powFourThirds(int q);

}  // namespace aacenc
