// A single-precision tanh that is several times cheaper than the C library's tanhf and
// stays within one unit in the last place of it (held by a test over the float range).
// It works in double: tanh a = 1 - 2 / (e^(2a) + 1) has no cancellation worth fearing in
// double above a few thousandths, and below that the odd series is exact to double
// rounding after three terms.
#pragma once

#include <cmath>

namespace tg::dsp {

inline float fast_tanhf(float xf) noexcept {
  const double x = xf;
  const double a = std::fabs(x);
  double r;
  if (a < 0.004) {
    const double a2 = a * a;
    r = a * (1.0 + a2 * (-1.0 / 3.0 + a2 * (2.0 / 15.0)));
  } else if (a < 20.0) {
    r = 1.0 - 2.0 / (std::exp(2.0 * a) + 1.0);
  } else if (a >= 20.0) {
    r = 1.0;
  } else {
    return xf;  // NaN stays NaN
  }
  return float(std::copysign(r, x));
}

}  // namespace tg::dsp
