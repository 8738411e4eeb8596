// A single-precision tanh that is several times cheaper than the C library's tanhf and
// stays within one unit in the last place of tanh rounded from double (held by a test
// over the float range). It works in double: below |x| = 2 Lambert's continued fraction
// for tanh, cut at depth 7 and written as one quotient of polynomials in x^2, is good to
// 2e-10 relative; above it tanh = 1 - 2 / (e^(2|x|) + 1) has no cancellation to fear.
// The short path has no library call, which matters in recurrences where each tanh
// waits for the one before it.
#pragma once

#include <cmath>

namespace tg::dsp {

inline float fast_tanhf(float xf) noexcept {
  const double x = xf;
  const double a = std::fabs(x);
  if (a < 2.0) {
    const double z = x * x;
    const double z2 = z * z;
    // x * P(z) / Q(z), Estrin's scheme to keep the dependency chain short.
    const double p = (2027025.0 + 270270.0 * z) + z2 * (6930.0 + 36.0 * z);
    const double q = (2027025.0 + 945945.0 * z) + z2 * ((51975.0 + 630.0 * z) + z2);
    return float(x * p / q);
  }
  if (a < 20.0) return float(std::copysign(1.0 - 2.0 / (std::exp(2.0 * a) + 1.0), x));
  if (a >= 20.0) return std::copysign(1.0f, xf);
  return xf;  // NaN stays NaN
}

}  // namespace tg::dsp
