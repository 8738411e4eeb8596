// Antiderivatives for anti-aliased saturation curves: log-cosh (the integral of tanh),
// the dilogarithm, the first-moment integral G2(u) of t*tanh(t), and the
// triangular-kernel evaluator of second-order antiderivative anti-aliasing (ADAA2)
// that turns a curve's F1 and G into an alias-poor output.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <type_traits>
#include <utility>

namespace tg::dsp {

// ln(cosh y) in single precision. From |y| = 16 on it takes the equal form
// |y| + ln((e^-2|y| + 1) / 2), which cannot overflow however large y grows.
inline float log_cosh(float y) {
  const float a = std::fabs(y);
  if (a < 16.0f) return std::log(std::cosh(y));
  return a + std::log((std::exp(-2.0f * a) + 1.0f) * 0.5f);
}

// log-cosh in double precision, with the same switch to the asymptotic form.
inline double log_cosh_d(double y) {
  const double a = std::fabs(y);
  if (a < 16.0) return std::log(std::cosh(y));
  return a + std::log((std::exp(-2.0 * a) + 1.0) * 0.5);
}

// 1 / n^2 for n = 1..40, for the dilogarithm series.
struct dilog_inv_squares {
  alignas(32) double c[40];
  constexpr dilog_inv_squares() : c() {
    for (int n = 1; n <= 40; ++n) c[n - 1] = 1.0 / (double(n) * double(n));
  }
};
inline constexpr dilog_inv_squares kDilogInvSquares;

// Sum of z^n / n^2 for n = 1..40, |z| <= 1/2, all forty terms. Every new saturator input
// needs one, which makes it a saturator's largest cost: four terms abreast (z^n to
// z^(n+3) in one vector, stepped by z^4) take ten short rounds instead of forty dependent
// ones. The order of the additions differs from the plain loop below, so the two agree to
// a few units of the last place of a double, far below what a float result can show.
inline double dilog_series(double z) {
  const double z2 = z * z;
  const double z4 = z2 * z2;
  __m256d p = _mm256_set_pd(z4, z2 * z, z2, z);
  const __m256d step = _mm256_set1_pd(z4);
  __m256d acc = _mm256_setzero_pd();
  for (int n = 0; n < 40; n += 4) {
    acc = _mm256_add_pd(acc, _mm256_mul_pd(p, _mm256_load_pd(kDilogInvSquares.c + n)));
    p = _mm256_mul_pd(p, step);
  }
  alignas(32) double lane[4];
  _mm256_store_pd(lane, acc);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// The same sum as a plain loop, each power from the one before and each term a quotient
// added in order: the reference for dilog_series.
inline double dilog_series_40(double z) {
  double p = 1.0;
  double sum = 0.0;
  for (int n = 1; n <= 40; ++n) {
    p *= z;
    sum += p / (double(n) * double(n));
  }
  return sum;
}

// Li2(-v) for 0 <= v <= 1, given l = ln(1 + v). Above v = 1/2 the series converges
// too slowly, so Landen's identity moves the argument to v / (1 + v), which lies
// between 1/3 and 1/2: Li2(-v) = -Li2(v / (1 + v)) - ln^2(1 + v) / 2. The tanh moment
// below has l at hand already, which saves it a logarithm.
inline double dilog_neg(double v, double l) {
  if (v <= 0.5) return dilog_series(-v);
  return -dilog_series(v / (1.0 + v)) - 0.5 * (l * l);
}

// Li2(-v) for 0 <= v <= 1.
inline double dilog_neg(double v) {
  if (v <= 0.5) return dilog_series(-v);
  return dilog_neg(v, std::log1p(v));
}

// pi^2 / 24 and pi^2 / 12 in double precision.
inline constexpr double kPi2Over24 = 0.4112335167120566;
inline constexpr double kPi2Over12 = 0.8224670334241132;

inline constexpr double kLn2 = 0.6931471805599453;

// ln cosh v for v >= 0 from l = ln(1 + e^-2v), in the form v + ln(1 + e^-2v) - ln 2:
// exact for every v and free of overflow, and in double as accurate as ln(cosh v)
// (both err by about 1e-16 absolute).
inline double log_cosh_asymptotic(double v, double l) { return (v + l) - kLn2; }

// For v >= 0, from one exponential e = e^-2v and its l = ln(1 + e), both
//   log_cosh = ln cosh v, and
//   s        = S(v) = (v * (2 ln(1 + e^-2v) + v) - Li2(-e^-2v)) / 2.
// The integral of t*tanh(t) from 0 to v is S(v) - pi^2/24; engines that only ever use
// differences of it may keep the constant.
struct tanh_closed_forms {
  double log_cosh;
  double s;
};

inline tanh_closed_forms tanh_closed_forms_of(double v) {
  const double e = std::exp(-2.0 * v);
  const double l = std::log1p(e);
  return {log_cosh_asymptotic(v, l), 0.5 * (v * (2.0 * l + v) - dilog_neg(e, l))};
}

// The Maclaurin series of G2 used below u = 0.3, where the closed form loses its
// digits to cancellation against pi^2/24 (the first omitted term is about 1e-10 there).
inline double g2_series(double u) {
  const double u2 = u * u;
  const double u3 = u2 * u;
  const double u5 = u3 * u2;
  const double u7 = u5 * u2;
  const double u9 = u7 * u2;
  const double u11 = u9 * u2;
  return u3 / 3.0 - u5 / 15.0 + 2.0 * u7 / 105.0 - 17.0 * u9 / 2835.0 + 62.0 * u11 / 31185.0;
}

// G2(u) = integral of t*tanh(t) dt from 0 to u, u >= 0, in double.
inline double g2_tanh(double u) {
  if (u < 0.3) return g2_series(u);
  return tanh_closed_forms_of(u).s - kPi2Over24;
}

// Both antiderivatives of tanh at v >= 0: ln cosh v, and G2(v), bit for bit
// g2_tanh(v). Where G2 takes its series (v < 0.3, so e^-2v > 0.5) 1 + e^-2v rounds no
// worse than cosh v would, and a plain logarithm is much cheaper than log1p.
struct tanh_antiderivs {
  double log_cosh;
  double g2;
};

inline tanh_antiderivs tanh_antiderivs_of(double v) {
  if (v < 0.3) return {log_cosh_asymptotic(v, std::log(1.0 + std::exp(-2.0 * v))), g2_series(v)};
  const tanh_closed_forms c = tanh_closed_forms_of(v);
  return {c.log_cosh, c.s - kPi2Over24};
}

// ---- Second-order ADAA with a triangular kernel ----------------------------------
//
// A curve type supplies
//   float f(float x) const    the curve, in single precision,
//   T F1(float x) const       its antiderivative, F1(0) = 0,
//   T G(float x) const        its first moment, the integral of t*f(t) from 0 to x
//                             (any constant offset cancels),
// with T float or double. The evaluator returns the curve filtered by a triangular
// kernel two samples wide, centred on the previous input x1: one sample of delay at
// the rate it runs at. The difference form subtracts values of F1 and G that grow with
// |x| (G like x^2/2) to get a result of the size of f times (x - x1)^2, so it loses
// about log2(|G| / (x - x1)^2) bits: a curve whose F1 and G are double keeps that
// cancellation far below audibility where single precision would not.

// Two inputs closer than this take the kernel's centroid instead of dividing by a tiny
// difference (0.001 in single precision).
inline constexpr float kAdaa2Near = 0.001f;

// The precision a curve gives its antiderivatives in.
template <class Curve>
using adaa2_value_t = std::remove_cvref_t<decltype(std::declval<const Curve&>().F1(0.0f))>;

// One input with its F1 and G, computed the first time they are needed.
template <class T>
struct adaa2_point_t {
  float x;
  T f1;
  T g;
  bool known;
};
using adaa2_point = adaa2_point_t<float>;

// The two previous inputs of one curve (x1 the latest, then x2) with their cached F1
// and G. All zero (as in a zero-filled record) is a valid start: inputs 0, nothing
// computed yet.
template <class T>
struct adaa2_memory_t {
  adaa2_point_t<T> x1;
  adaa2_point_t<T> x2;
};
using adaa2_memory = adaa2_memory_t<float>;

// A curve may also offer void F1_and_G(float x, T& f1, T& g) const when the two share
// work (an arctangent, say); it must give the same values as F1 and G.
template <class Curve, class T>
inline void adaa2_know(const Curve& c, adaa2_point_t<T>& p) {
  static_assert(std::is_same_v<T, adaa2_value_t<Curve>>, "memory and curve precision differ");
  if (!p.known) {
    if constexpr (requires(T f, T g) { c.F1_and_G(p.x, f, g); }) {
      c.F1_and_G(p.x, p.f1, p.g);
    } else {
      p.f1 = c.F1(p.x);
      p.g = c.G(p.x);
    }
    p.known = true;
  }
}

// H(x, b): the integral of (1 - t) f(b + t (x - b)) over t in [0, 1], the half of the
// kernel on x's side of the centre b. The nearness test is in single precision; the
// difference form runs in the curve's precision and is rounded to single at the end.
template <class Curve, class T>
[[gnu::always_inline]] inline float adaa2_half(const Curve& c, adaa2_point_t<T>& x,
                                              adaa2_point_t<T>& b) {
  if (std::fabs(x.x - b.x) < kAdaa2Near) return 0.5f * c.f(((b.x + b.x) + x.x) / 3.0f);
  adaa2_know(c, x);
  adaa2_know(c, b);
  const T d = T(x.x) - T(b.x);
  return float((T(x.x) * (x.f1 - b.f1) - (x.g - b.g)) / (d * d));
}

// The pure form: x0 newest, x1 the centre, x2 the oldest.
template <class Curve>
inline float adaa2_eval(const Curve& c, float x0, float x1, float x2) {
  using T = adaa2_value_t<Curve>;
  adaa2_point_t<T> p0{x0, T(0), T(0), false};
  adaa2_point_t<T> p1{x1, T(0), T(0), false};
  adaa2_point_t<T> p2{x2, T(0), T(0), false};
  const float h0 = adaa2_half(c, p0, p1);
  const float h2 = adaa2_half(c, p2, p1);
  return h0 + h2;
}

// The running form: the same result as adaa2_eval(c, x0, m.x1.x, m.x2.x), then x0
// enters the memory. Each input's F1 and G are computed at most once in its three
// visits, which is where most of the cost lies.
template <class T>
inline void adaa2_copy(adaa2_point_t<T>& to, const adaa2_point_t<T>& from) {
  // Field by field: the fields were just written one by one, and a whole-record copy
  // would read them back in wider pieces than were stored, which stalls the processor.
  to.x = from.x;
  to.f1 = from.f1;
  to.g = from.g;
  to.known = from.known;
}

template <class Curve, class T>
inline float adaa2_step(const Curve& c, adaa2_memory_t<T>& m, float x0) {
  adaa2_point_t<T> p0{x0, T(0), T(0), false};
  const float h0 = adaa2_half(c, p0, m.x1);
  const float h2 = adaa2_half(c, m.x2, m.x1);
  adaa2_copy(m.x2, m.x1);
  adaa2_copy(m.x1, p0);
  return h0 + h2;
}

// Drops the cached F1 and G but keeps the inputs: for when the curve itself changes
// (another voicing, another drive), so that old values are never mixed with new ones.
template <class T>
inline void adaa2_forget(adaa2_memory_t<T>& m) {
  m.x1.known = false;
  m.x2.known = false;
}

}  // namespace tg::dsp
