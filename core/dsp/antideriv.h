// Antiderivatives for anti-aliased saturation curves: log-cosh (the integral of tanh),
// the dilogarithm, the first-moment integral G2(u) of t*tanh(t), and the
// triangular-kernel evaluator of second-order antiderivative anti-aliasing (ADAA2)
// that turns a curve's F1 and G into an alias-poor output.
#pragma once

// The engines are built for AVX2 with FMA (-mavx2 -mfma) and no more: Highway's AVX2
// target also asks for BMI2, F16C, PCLMUL and AES by default, none of which its vector
// math uses, so those are left out of the target it compiles for.
#ifndef HWY_DISABLE_PCLMUL_AES
#define HWY_DISABLE_PCLMUL_AES
#endif
#ifndef HWY_DISABLE_BMI2_FMA
#define HWY_DISABLE_BMI2_FMA
#endif
#ifndef HWY_DISABLE_F16C
#define HWY_DISABLE_F16C
#endif
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>
static_assert(HWY_STATIC_TARGET == HWY_AVX2, "the saturators' vector math is AVX2");
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// Every new saturator input needs a log-cosh, a G2 and a dilogarithm in double, which
// makes them a saturator's largest cost. They run four inputs abreast, one per lane of
// an AVX2 double vector, with Highway's vector exp, log1p, log and atan. The scalar
// forms below are the same code on a vector with one input in every lane, so a value
// does not depend on whether it was computed alone or in a block.
namespace hn = hwy::HWY_NAMESPACE;
using vd4 = __m256d;

inline vd4 vd4_set(double v) { return _mm256_set1_pd(v); }
inline double vd4_first(vd4 v) { return _mm_cvtsd_f64(_mm256_castpd256_pd128(v)); }
inline vd4 vd4_abs(vd4 v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
inline vd4 vd4_neg(vd4 v) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), v); }
// Lanes of a where mask is set, b elsewhere.
inline vd4 vd4_select(vd4 mask, vd4 a, vd4 b) { return _mm256_blendv_pd(b, a, mask); }
inline vd4 vd4_lt(vd4 a, vd4 b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
inline vd4 vd4_le(vd4 a, vd4 b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
inline vd4 vd4_ge(vd4 a, vd4 b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }

inline vd4 vd4_exp(vd4 x) {
  const hn::Full256<double> d;
  return hn::Exp(d, hn::Vec256<double>{x}).raw;
}
inline vd4 vd4_log1p(vd4 x) {
  const hn::Full256<double> d;
  return hn::Log1p(d, hn::Vec256<double>{x}).raw;
}
inline vd4 vd4_log(vd4 x) {
  const hn::Full256<double> d;
  return hn::Log(d, hn::Vec256<double>{x}).raw;
}
inline vd4 vd4_atan(vd4 x) {
  const hn::Full256<double> d;
  return hn::Atan(d, hn::Vec256<double>{x}).raw;
}

// 1 / n^2 for n = 1..40, for the dilogarithm series.
struct dilog_inv_squares {
  double c[40];
  constexpr dilog_inv_squares() : c() {
    for (int n = 1; n <= 40; ++n) c[n - 1] = 1.0 / (double(n) * double(n));
  }
};
inline constexpr dilog_inv_squares kDilogInvSquares;

// Sum of z^n / n^2 for n = 1..40 in each lane, |z| <= 1/2, all forty terms. One
// long chain of forty dependent steps would leave the processor waiting, so the terms
// are taken as z^r P_r(z^4) for r = 1..4, each P_r by Horner's rule in w = z^4: four
// chains of nine steps side by side.
inline vd4 dilog_series_x4(vd4 z) {
  const double* c = kDilogInvSquares.c;
  const vd4 z2 = _mm256_mul_pd(z, z);
  const vd4 z3 = _mm256_mul_pd(z2, z);
  const vd4 w = _mm256_mul_pd(z2, z2);
  // Written out chain by chain: kept in an array, the compiler would store the four
  // partial sums to memory and load them again at every step.
  vd4 p0 = vd4_set(c[36]), p1 = vd4_set(c[37]), p2 = vd4_set(c[38]), p3 = vd4_set(c[39]);
  for (int k = 8; k >= 0; --k) {
    p0 = _mm256_add_pd(_mm256_mul_pd(p0, w), vd4_set(c[4 * k]));
    p1 = _mm256_add_pd(_mm256_mul_pd(p1, w), vd4_set(c[4 * k + 1]));
    p2 = _mm256_add_pd(_mm256_mul_pd(p2, w), vd4_set(c[4 * k + 2]));
    p3 = _mm256_add_pd(_mm256_mul_pd(p3, w), vd4_set(c[4 * k + 3]));
  }
  const vd4 a = _mm256_add_pd(_mm256_mul_pd(p0, z), _mm256_mul_pd(p1, z2));
  const vd4 b = _mm256_add_pd(_mm256_mul_pd(p2, z3), _mm256_mul_pd(p3, w));
  return _mm256_add_pd(a, b);
}

inline double dilog_series(double z) { return vd4_first(dilog_series_x4(vd4_set(z))); }

// The same sum as a plain loop, each term a quotient added in order: the reference for
// dilog_series.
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
// between 1/3 and 1/2: Li2(-v) = -Li2(v / (1 + v)) - ln^2(1 + v) / 2. Each lane picks
// its argument first, so one series serves both forms. The tanh moment below has l at
// hand already, which saves it a logarithm.
inline vd4 dilog_neg_x4(vd4 v, vd4 l) {
  const vd4 plain = vd4_le(v, vd4_set(0.5));
  const vd4 z = vd4_select(plain, vd4_neg(v), _mm256_div_pd(v, _mm256_add_pd(vd4_set(1.0), v)));
  const vd4 sum = dilog_series_x4(z);
  const vd4 landen = _mm256_sub_pd(vd4_neg(sum), _mm256_mul_pd(vd4_set(0.5), _mm256_mul_pd(l, l)));
  return vd4_select(plain, sum, landen);
}

// Li2(-v) for 0 <= v <= 1.
inline double dilog_neg(double v, double l) {
  return vd4_first(dilog_neg_x4(vd4_set(v), vd4_set(l)));
}
inline double dilog_neg(double v) {
  const vd4 x = vd4_set(v);
  return vd4_first(dilog_neg_x4(x, vd4_log1p(x)));
}

// pi^2 / 24 and pi^2 / 12 in double precision.
inline constexpr double kPi2Over24 = 0.4112335167120566;
inline constexpr double kPi2Over12 = 0.8224670334241132;

inline constexpr double kLn2 = 0.6931471805599453;

// ln cosh v for v >= 0 from l = ln(1 + e^-2v), in the form v + ln(1 + e^-2v) - ln 2:
// exact for every v and free of overflow, and in double as accurate as ln(cosh v)
// (both err by about 1e-16 absolute).
inline vd4 log_cosh_asymptotic_x4(vd4 v, vd4 l) {
  return _mm256_sub_pd(_mm256_add_pd(v, l), vd4_set(kLn2));
}

// ln cosh v by its Maclaurin series in w = v^2, eleven terms, for v < 0.3, where the
// first term left out is below 5e-19: no exponential or logarithm needed.
inline vd4 log_cosh_series_x4(vd4 v) {
  static constexpr double c[11] = {
      1.0 / 2.0,           -1.0 / 12.0,           1.0 / 45.0,
      -17.0 / 2520.0,      31.0 / 14175.0,        -691.0 / 935550.0,
      10922.0 / 42567525.0, -929569.0 / 10216206000.0, 3202291.0 / 97692469875.0,
      -221930581.0 / 18561569276250.0, 9444233042.0 / 2143861251406875.0};
  const vd4 w = _mm256_mul_pd(v, v);
  vd4 p = vd4_set(c[10]);
  for (int k = 9; k >= 0; --k) p = _mm256_add_pd(_mm256_mul_pd(p, w), vd4_set(c[k]));
  return _mm256_mul_pd(p, w);
}

// For v >= 0, from one exponential e = e^-2v and its l = ln(1 + e), both
//   log_cosh = ln cosh v, and
//   s        = S(v) = (v * (2 ln(1 + e^-2v) + v) - Li2(-e^-2v)) / 2.
// The integral of t*tanh(t) from 0 to v is S(v) - pi^2/24; engines that only ever use
// differences of it may keep the constant.
struct tanh_closed_forms_x4 {
  vd4 log_cosh;
  vd4 s;
};

inline tanh_closed_forms_x4 tanh_closed_forms_exact_x4(vd4 v) {
  const vd4 e = vd4_exp(_mm256_mul_pd(vd4_set(-2.0), v));
  const vd4 l = vd4_log1p(e);
  const vd4 two_l_v = _mm256_add_pd(_mm256_mul_pd(vd4_set(2.0), l), v);
  const vd4 s = _mm256_mul_pd(vd4_set(0.5),
                              _mm256_sub_pd(_mm256_mul_pd(v, two_l_v), dilog_neg_x4(e, l)));
  return {log_cosh_asymptotic_x4(v, l), s};
}

// G2(v) by its Maclaurin series to twelve terms, good to double rounding below 0.3
// (the first term left out is below 5e-21 there).
inline vd4 g2_long_series_x4(vd4 v) {
  static constexpr double c[12] = {
      1.0 / 3.0,
      -1.0 / 15.0,
      2.0 / 105.0,
      -17.0 / 2835.0,
      62.0 / 31185.0,
      -1382.0 / 2027025.0,
      21844.0 / 91216125.0,
      -929569.0 / 10854718875.0,
      6404582.0 / 206239658625.0,
      -443861162.0 / 38979295480125.0,
      18888466084.0 / 4482618980214375.0,
      -113927491862.0 / 72512954091703125.0};
  const vd4 w = _mm256_mul_pd(v, v);
  vd4 p = vd4_set(c[11]);
  for (int k = 10; k >= 0; --k) p = _mm256_add_pd(_mm256_mul_pd(p, w), vd4_set(c[k]));
  return _mm256_mul_pd(p, _mm256_mul_pd(w, v));
}

// Below v = 0.3 the same two values come from series (log-cosh, and S as G2 +
// pi^2/24), equal to the closed forms to double rounding and free of the exponential,
// the logarithm and the dilogarithm; a form no lane takes is not computed.
inline tanh_closed_forms_x4 tanh_closed_forms_of_x4(vd4 v) {
  const vd4 series = vd4_lt(v, vd4_set(0.3));
  const int which = _mm256_movemask_pd(series);
  if (which == 0) return tanh_closed_forms_exact_x4(v);
  const tanh_closed_forms_x4 low = {log_cosh_series_x4(v),
                                    _mm256_add_pd(g2_long_series_x4(v), vd4_set(kPi2Over24))};
  if (which == 0xF) return low;
  const tanh_closed_forms_x4 high = tanh_closed_forms_exact_x4(v);
  return {vd4_select(series, low.log_cosh, high.log_cosh), vd4_select(series, low.s, high.s)};
}

struct tanh_closed_forms {
  double log_cosh;
  double s;
};

inline tanh_closed_forms tanh_closed_forms_of(double v) {
  const tanh_closed_forms_x4 c = tanh_closed_forms_of_x4(vd4_set(v));
  return {vd4_first(c.log_cosh), vd4_first(c.s)};
}

// The Maclaurin series of G2 used below u = 0.3, where the closed form loses its
// digits to cancellation against pi^2/24 (the first omitted term is about 1e-10 there).
inline vd4 g2_series_x4(vd4 u) {
  const vd4 u2 = _mm256_mul_pd(u, u);
  const vd4 u3 = _mm256_mul_pd(u2, u);
  const vd4 u5 = _mm256_mul_pd(u3, u2);
  const vd4 u7 = _mm256_mul_pd(u5, u2);
  const vd4 u9 = _mm256_mul_pd(u7, u2);
  const vd4 u11 = _mm256_mul_pd(u9, u2);
  // The coefficients 1/3, 1/15, 2/105, 17/2835 and 62/31185 as multipliers.
  vd4 r = _mm256_mul_pd(u3, vd4_set(1.0 / 3.0));
  r = _mm256_sub_pd(r, _mm256_mul_pd(u5, vd4_set(1.0 / 15.0)));
  r = _mm256_add_pd(r, _mm256_mul_pd(u7, vd4_set(2.0 / 105.0)));
  r = _mm256_sub_pd(r, _mm256_mul_pd(u9, vd4_set(17.0 / 2835.0)));
  r = _mm256_add_pd(r, _mm256_mul_pd(u11, vd4_set(62.0 / 31185.0)));
  return r;
}

inline double g2_series(double u) { return vd4_first(g2_series_x4(vd4_set(u))); }

// Both antiderivatives of tanh at v >= 0 in each lane: ln cosh v, and G2(v) = the
// integral of t*tanh(t) from 0 to v. Below v = 0.3 both come from their series, at or
// above it from the closed forms (one exponential, one logarithm and the dilogarithm).
struct tanh_antiderivs_x4 {
  vd4 log_cosh;
  vd4 g2;
};

inline tanh_antiderivs_x4 tanh_antiderivs_closed_x4(vd4 v) {
  const tanh_closed_forms_x4 c = tanh_closed_forms_exact_x4(v);
  return {c.log_cosh, _mm256_sub_pd(c.s, vd4_set(kPi2Over24))};
}

inline tanh_antiderivs_x4 tanh_antiderivs_of_x4(vd4 v) {
  // Each lane takes one of the two forms; a form no lane takes is not computed. The
  // lanes' values are the same either way.
  const vd4 series = vd4_lt(v, vd4_set(0.3));
  const int which = _mm256_movemask_pd(series);
  if (which == 0) return tanh_antiderivs_closed_x4(v);
  const tanh_antiderivs_x4 low = {log_cosh_series_x4(v), g2_series_x4(v)};
  if (which == 0xF) return low;
  const tanh_antiderivs_x4 high = tanh_antiderivs_closed_x4(v);
  return {vd4_select(series, low.log_cosh, high.log_cosh), vd4_select(series, low.g2, high.g2)};
}

// The same for n values of v (n a multiple of 4): every lane's log-cosh and series
// first, then the closed form for just those v at or above 0.3, gathered four at a
// time, so that the dilogarithm runs only where it is used. Each value is the one
// tanh_antiderivs_of_x4 gives for it.
inline void tanh_antiderivs_block(const double* v, double* log_cosh, double* g2, int n) {
  constexpr int kMax = 512;
  int16_t closed_at[kMax + 1];
  int closed = 0;
  for (int j = 0; j < n; j += 4) {
    const vd4 vv = _mm256_loadu_pd(v + j);
    _mm256_storeu_pd(log_cosh + j, log_cosh_series_x4(vv));
    _mm256_storeu_pd(g2 + j, g2_series_x4(vv));
    const int series = _mm256_movemask_pd(vd4_lt(vv, vd4_set(0.3)));
    // Without a branch: the lanes' forms follow the signal and would be mispredicted.
    for (int k = 0; k < 4; ++k) {
      closed_at[closed] = int16_t(j + k);
      closed += (series >> k & 1) ^ 1;
    }
  }
  for (int q = 0; q < closed; q += 4) {
    alignas(32) double vq[4] = {1.0, 1.0, 1.0, 1.0};
    const int lanes = std::min(4, closed - q);
    for (int k = 0; k < lanes; ++k) vq[k] = v[closed_at[q + k]];
    const tanh_antiderivs_x4 a = tanh_antiderivs_closed_x4(_mm256_load_pd(vq));
    alignas(32) double lc[4], g[4];
    _mm256_store_pd(lc, a.log_cosh);
    _mm256_store_pd(g, a.g2);
    for (int k = 0; k < lanes; ++k) {
      log_cosh[closed_at[q + k]] = lc[k];
      g2[closed_at[q + k]] = g[k];
    }
  }
}

struct tanh_antiderivs {
  double log_cosh;
  double g2;
};

inline tanh_antiderivs tanh_antiderivs_of(double v) {
  const tanh_antiderivs_x4 a = tanh_antiderivs_of_x4(vd4_set(v));
  return {vd4_first(a.log_cosh), vd4_first(a.g2)};
}

// G2(u) = integral of t*tanh(t) dt from 0 to u, u >= 0, in double.
inline double g2_tanh(double u) { return tanh_antiderivs_of(u).g2; }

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

// ---- The evaluator over a stretch of inputs ------------------------------------
//
// A block of n new inputs is laid out with the curve's two remembered inputs in front:
// x[0] = x2, x[1] = x1, then the new inputs from x[2], each with its F1 and G at the
// same index. Every array holds kAdaa2Lead + n values rounded up to a multiple of 4 and
// four more; what lies past the inputs is zero and means nothing.
inline constexpr int kAdaa2Lead = 2;

template <int kMaxInputs>
struct adaa2_stretch {
  static constexpr int kSize = kAdaa2Lead + ((kMaxInputs + 3) / 4) * 4 + 4;
  alignas(32) float x[kSize];
  alignas(32) double f1[kSize];
  alignas(32) double g[kSize];
};

// Puts the memory in front of a stretch (its F1 and G computed if not known yet) and
// zeroes what follows the n inputs.
template <class Curve, int kMax>
inline void adaa2_stretch_begin(const Curve& c, adaa2_memory_t<double>& m,
                                adaa2_stretch<kMax>& st, int n) {
  adaa2_know(c, m.x2);
  adaa2_know(c, m.x1);
  st.x[0] = m.x2.x;
  st.f1[0] = m.x2.f1;
  st.g[0] = m.x2.g;
  st.x[1] = m.x1.x;
  st.f1[1] = m.x1.f1;
  st.g[1] = m.x1.g;
  for (int j = kAdaa2Lead + n; j < adaa2_stretch<kMax>::kSize; ++j) st.x[j] = 0.0f;
}

// F1 and G of the new inputs, four at a time, for a curve with a four-lane form
// F1_and_G_x4. An input needs them only when it lies 0.001 or more from a neighbour
// (the halves of two close inputs take the centroid), and the last one always, since
// the next stretch may need it; a group of four of which none needs them is skipped
// and gets zeros, which no half reads. Slowly moving or held inputs (a low band,
// silence) skip most groups.
template <class Curve, int kMax>
inline void adaa2_know_stretch(const Curve& c, adaa2_stretch<kMax>& st, int n) {
  const int end = kAdaa2Lead + n;
  if constexpr (requires(const float* x, double* d) { c.F1_and_G_block(x, d, d, 4); }) {
    // A curve with a block form takes the groups that need it packed together.
    constexpr int kSize = adaa2_stretch<kMax>::kSize;
    alignas(32) float packed[kSize];
    alignas(32) double f1[kSize];
    alignas(32) double g[kSize];
    int from[kSize / 4];
    int groups = 0;
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 near = _mm_set1_ps(kAdaa2Near);
    for (int j = kAdaa2Lead; j < end; j += 4) {
      const __m128 x = _mm_loadu_ps(st.x + j);
      const __m128 before = _mm_andnot_ps(sign, _mm_sub_ps(x, _mm_loadu_ps(st.x + j - 1)));
      const __m128 after = _mm_andnot_ps(sign, _mm_sub_ps(_mm_loadu_ps(st.x + j + 1), x));
      const bool needed = j + 4 >= end ||
                          _mm_movemask_ps(_mm_or_ps(_mm_cmpge_ps(before, near),
                                                    _mm_cmpge_ps(after, near))) != 0;
      if (needed) {
        _mm_store_ps(packed + 4 * groups, x);
        from[groups++] = j;
      } else {
        _mm256_storeu_pd(st.f1 + j, _mm256_setzero_pd());
        _mm256_storeu_pd(st.g + j, _mm256_setzero_pd());
      }
    }
    if (groups == (n + 3) / 4) {  // every group: no need to pack and spread them
      c.F1_and_G_block(st.x + kAdaa2Lead, st.f1 + kAdaa2Lead, st.g + kAdaa2Lead, 4 * groups);
      return;
    }
    c.F1_and_G_block(packed, f1, g, 4 * groups);
    for (int q = 0; q < groups; ++q) {
      _mm256_storeu_pd(st.f1 + from[q], _mm256_load_pd(f1 + 4 * q));
      _mm256_storeu_pd(st.g + from[q], _mm256_load_pd(g + 4 * q));
    }
    return;
  }
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 near = _mm_set1_ps(kAdaa2Near);
  for (int j = kAdaa2Lead; j < end; j += 4) {
    // Distances from each input to the one before and to the one after.
    const __m128 x = _mm_loadu_ps(st.x + j);
    const __m128 before = _mm_andnot_ps(sign, _mm_sub_ps(x, _mm_loadu_ps(st.x + j - 1)));
    const __m128 after = _mm_andnot_ps(sign, _mm_sub_ps(_mm_loadu_ps(st.x + j + 1), x));
    const bool needed = j + 4 >= end ||
                        _mm_movemask_ps(_mm_or_ps(_mm_cmpge_ps(before, near),
                                                  _mm_cmpge_ps(after, near))) != 0;
    if (needed) {
      vd4 a, b;
      c.F1_and_G_x4(_mm256_cvtps_pd(x), a, b);
      _mm256_storeu_pd(st.f1 + j, a);
      _mm256_storeu_pd(st.g + j, b);
    } else {
      _mm256_storeu_pd(st.f1 + j, _mm256_setzero_pd());
      _mm256_storeu_pd(st.g + j, _mm256_setzero_pd());
    }
  }
}

// The difference form of four halves H(x, b) at once, each lane exactly as
// adaa2_half computes it; lanes whose inputs are close get near(x, b) instead.
template <class Near>
[[gnu::always_inline]] inline __m128 adaa2_half_x4(const float* xs, const double* xf1,
                                                  const double* xg, const float* bs,
                                                  const double* bf1, const double* bg,
                                                  Near& near) {
  const __m128 xv = _mm_loadu_ps(xs);
  const __m128 bv = _mm_loadu_ps(bs);
  const __m128 dist = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(xv, bv));
  const int close = _mm_movemask_ps(_mm_cmplt_ps(dist, _mm_set1_ps(kAdaa2Near)));
  const vd4 x = _mm256_cvtps_pd(xv);
  const vd4 d = _mm256_sub_pd(x, _mm256_cvtps_pd(bv));
  const vd4 num = _mm256_sub_pd(
      _mm256_mul_pd(x, _mm256_sub_pd(_mm256_loadu_pd(xf1), _mm256_loadu_pd(bf1))),
      _mm256_sub_pd(_mm256_loadu_pd(xg), _mm256_loadu_pd(bg)));
  __m128 h = _mm256_cvtpd_ps(_mm256_div_pd(num, _mm256_mul_pd(d, d)));
  if constexpr (requires { near.x4(xv, bv); }) {
    if (close) h = _mm_blendv_ps(h, near.x4(xv, bv), _mm_cmplt_ps(dist, _mm_set1_ps(kAdaa2Near)));
  } else if (close) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, h);
    for (int k = 0; k < 4; ++k)
      if (close & (1 << k)) lanes[k] = near(xs[k], bs[k]);
    // Put back lane by lane: one wide load of four fresh narrow stores would wait for
    // them to reach the cache.
    h = _mm_setr_ps(lanes[0], lanes[1], lanes[2], lanes[3]);
  }
  return h;
}

// The running form over the n new inputs of a stretch whose F1 and G are known: y[j]
// is H(x0, x1) + H(x2, x1) for the j-th new input, as adaa2_step would give it one
// after the other; near(x, b) is the half for close inputs. Then the last two inputs
// become the memory.
template <class Near, int kMax>
inline void adaa2_run_stretch(adaa2_memory_t<double>& m, const adaa2_stretch<kMax>& st,
                              float* y, int n, Near&& near) {
  alignas(16) float out[4];
  for (int j = 0; j < n; j += 4) {
    const int x0 = kAdaa2Lead + j, x1 = x0 - 1, x2 = x0 - 2;
    const __m128 h0 =
        adaa2_half_x4(st.x + x0, st.f1 + x0, st.g + x0, st.x + x1, st.f1 + x1, st.g + x1, near);
    const __m128 h2 =
        adaa2_half_x4(st.x + x2, st.f1 + x2, st.g + x2, st.x + x1, st.f1 + x1, st.g + x1, near);
    const __m128 sum = _mm_add_ps(h0, h2);
    if (j + 4 <= n) {
      _mm_storeu_ps(y + j, sum);
    } else {
      _mm_store_ps(out, sum);
      for (int k = 0; j + k < n; ++k) y[j + k] = out[k];
    }
  }
  // The last input's F1 and G are always known; the one before it has them whenever
  // it lies far from the last, the only case in which the next stretch reads them.
  const int last = kAdaa2Lead + n - 1;
  const bool before_known = last - 1 < kAdaa2Lead ||
                            std::fabs(st.x[last] - st.x[last - 1]) >= kAdaa2Near;
  m.x1 = {st.x[last], st.f1[last], st.g[last], true};
  m.x2 = {st.x[last - 1], st.f1[last - 1], st.g[last - 1], before_known};
}

// A half for close inputs that remembers its last pair of inputs: a held input
// (silence above all) asks for the same value again and again.
template <class Near>
struct adaa2_near_memo {
  Near near;
  uint64_t last_bits = ~uint64_t(0);  // NaN patterns no input has
  float last = 0.0f;
  float operator()(float x, float b) {
    const float pair[2] = {x, b};
    uint64_t bits;
    std::memcpy(&bits, pair, sizeof bits);
    if (bits != last_bits) {
      last_bits = bits;
      last = near(x, b);
    }
    return last;
  }
};

// The centroid half of a curve, 0.5 f((2b + x) / 3), as adaa2_half takes it; four at a
// time for a curve with a four-lane f_x4 that f itself runs on.
template <class Curve>
struct adaa2_centroid_x4 {
  float operator()(float x, float b) const { return 0.5f * Curve{}.f(((b + b) + x) / 3.0f); }
  __m128 x4(__m128 x, __m128 b) const {
    const __m128 arg = _mm_div_ps(_mm_add_ps(_mm_add_ps(b, b), x), _mm_set1_ps(3.0f));
    return _mm_mul_ps(_mm_set1_ps(0.5f), Curve::f_x4(arg));
  }
};

template <class Curve>
inline auto adaa2_centroid(const Curve& c) {
  if constexpr (requires(__m128 v) { Curve::f_x4(v); }) {
    return adaa2_centroid_x4<Curve>{};
  } else {
    auto half = [&c](float x, float b) { return 0.5f * c.f(((b + b) + x) / 3.0f); };
    return adaa2_near_memo<decltype(half)>{half};
  }
}

// Drops the cached F1 and G but keeps the inputs: for when the curve itself changes
// (another voicing, another drive), so that old values are never mixed with new ones.
template <class T>
inline void adaa2_forget(adaa2_memory_t<T>& m) {
  m.x1.known = false;
  m.x2.known = false;
}

}  // namespace tg::dsp
