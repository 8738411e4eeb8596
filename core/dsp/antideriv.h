// Antiderivatives for anti-aliased saturation curves: log-cosh (the integral of tanh),
// the dilogarithm, the first-moment integral G2(u) of t*tanh(t), and the
// triangular-kernel evaluator of second-order antiderivative anti-aliasing (ADAA2)
// that turns a curve's F1 and G into an alias-poor output.
#pragma once

#include <cmath>

namespace tg::dsp {

// ln(cosh y) in single precision. From |y| = 16 on cosh would overflow long before
// the logarithm brings it back, so the equal form |y| + ln((e^-2|y| + 1) / 2) is used.
inline float log_cosh(float y) {
  const float a = std::fabs(y);
  if (a < 16.0f) return std::log(std::cosh(y));
  return a + std::log((std::exp(-2.0f * a) + 1.0f) * 0.5f);
}

// Sum of z^n / n^2 for n = 1..40, |z| <= 1/2. The loop stops once a term is at most
// half the gap below the sum (2^-54 of it): from there on every term is smaller still
// and rounds away, so the result is bit for bit the 40-term sum.
inline double dilog_series(double z) {
  double p = 1.0;
  double sum = 0.0;
  for (int n = 1; n <= 40; ++n) {
    p *= z;
    const double t = p / (double(n) * double(n));
    sum += t;
    if (std::fabs(t) <= std::fabs(sum) * 0x1p-54) break;
  }
  return sum;
}

// The same sum with all 40 terms; the reference that dilog_series must equal.
inline double dilog_series_40(double z) {
  double p = 1.0;
  double sum = 0.0;
  for (int n = 1; n <= 40; ++n) {
    p *= z;
    sum += p / (double(n) * double(n));
  }
  return sum;
}

// Li2(-v) for 0 <= v <= 1. Above v = 1/2 the series converges too slowly, so Landen's
// identity moves the argument to v / (1 + v), which lies between 1/3 and 1/2:
// Li2(-v) = -Li2(v / (1 + v)) - ln^2(1 + v) / 2.
inline double dilog_neg(double v) {
  if (v <= 0.5) return dilog_series(-v);
  const double l = std::log(1.0 + v);
  return -dilog_series(v / (1.0 + v)) - 0.5 * (l * l);
}

// pi^2 / 24 and pi^2 / 12 in double precision.
inline constexpr double kPi2Over24 = 0.4112335167120566;
inline constexpr double kPi2Over12 = 0.8224670334241132;

// S(v) = (v * (2 ln(1 + e^-2v) + v) - Li2(-e^-2v)) / 2 for v >= 0, in double. The
// integral of t*tanh(t) from 0 to v is S(v) - pi^2/24; engines that only ever use
// differences of it may keep the constant.
inline double tanh_moment_core(double v) {
  const double e = std::exp(-2.0 * v);
  return 0.5 * (v * (2.0 * std::log1p(e) + v) - dilog_neg(e));
}

// G2(u) = integral of t*tanh(t) dt from 0 to u, u >= 0, in double. Near 0 the closed
// form loses its digits to cancellation against pi^2/24, so a Maclaurin series takes
// over below 0.3 (its first omitted term is about 1e-10 there).
inline double g2_tanh(double u) {
  if (u < 0.3) {
    const double u2 = u * u;
    const double u3 = u2 * u;
    const double u5 = u3 * u2;
    const double u7 = u5 * u2;
    const double u9 = u7 * u2;
    const double u11 = u9 * u2;
    return u3 / 3.0 - u5 / 15.0 + 2.0 * u7 / 105.0 - 17.0 * u9 / 2835.0 +
           62.0 * u11 / 31185.0;
  }
  return tanh_moment_core(u) - kPi2Over24;
}

// ---- Second-order ADAA with a triangular kernel ----------------------------------
//
// A curve type supplies, in single precision,
//   float f(float x) const    the curve,
//   float F1(float x) const   its antiderivative, F1(0) = 0,
//   float G(float x) const    its first moment, the integral of t*f(t) from 0 to x
//                             (any constant offset cancels).
// The evaluator returns the curve filtered by a triangular kernel two samples wide,
// centred on the previous input x1: one sample of delay at the rate it runs at.

// Two inputs closer than this take the kernel's centroid instead of dividing by a tiny
// difference (0.001 in single precision).
inline constexpr float kAdaa2Near = 0.001f;

// One input with its F1 and G, computed the first time they are needed.
struct adaa2_point {
  float x;
  float f1;
  float g;
  bool known;
};

// The two previous inputs of one curve (x1 the latest, then x2) with their cached F1
// and G. All zero (as in a zero-filled record) is a valid start: inputs 0, nothing
// computed yet.
struct adaa2_memory {
  adaa2_point x1;
  adaa2_point x2;
};

template <class Curve>
inline void adaa2_know(const Curve& c, adaa2_point& p) {
  if (!p.known) {
    p.f1 = c.F1(p.x);
    p.g = c.G(p.x);
    p.known = true;
  }
}

// H(x, b): the integral of (1 - t) f(b + t (x - b)) over t in [0, 1], the half of the
// kernel on x's side of the centre b.
template <class Curve>
inline float adaa2_half(const Curve& c, adaa2_point& x, adaa2_point& b) {
  const float d = x.x - b.x;
  if (std::fabs(d) < kAdaa2Near) return 0.5f * c.f(((b.x + b.x) + x.x) / 3.0f);
  adaa2_know(c, x);
  adaa2_know(c, b);
  return (x.x * (x.f1 - b.f1) - (x.g - b.g)) / (d * d);
}

// The pure form: x0 newest, x1 the centre, x2 the oldest.
template <class Curve>
inline float adaa2_eval(const Curve& c, float x0, float x1, float x2) {
  adaa2_point p0{x0, 0.0f, 0.0f, false};
  adaa2_point p1{x1, 0.0f, 0.0f, false};
  adaa2_point p2{x2, 0.0f, 0.0f, false};
  const float h0 = adaa2_half(c, p0, p1);
  const float h2 = adaa2_half(c, p2, p1);
  return h0 + h2;
}

// The running form: the same result as adaa2_eval(c, x0, m.x1.x, m.x2.x), then x0
// enters the memory. Each input's F1 and G are computed at most once in its three
// visits, which is where most of the cost lies.
template <class Curve>
inline float adaa2_step(const Curve& c, adaa2_memory& m, float x0) {
  adaa2_point p0{x0, 0.0f, 0.0f, false};
  const float h0 = adaa2_half(c, p0, m.x1);
  const float h2 = adaa2_half(c, m.x2, m.x1);
  m.x2 = m.x1;
  m.x1 = p0;
  return h0 + h2;
}

// Drops the cached F1 and G but keeps the inputs: for when the curve itself changes
// (another voicing, another drive), so that old values are never mixed with new ones.
inline void adaa2_forget(adaa2_memory& m) {
  m.x1.known = false;
  m.x2.known = false;
}

}  // namespace tg::dsp
