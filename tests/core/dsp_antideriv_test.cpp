// The antiderivative helpers and the triangular-kernel ADAA2 evaluator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <random>

#include "dsp/antideriv.h"

namespace {

using namespace tg::dsp;

// Integral of (1 - t) f(b + t (x - b)) over [0, 1] by Simpson's rule in long double.
template <class F>
long double kernel_half(F f, double x, double b) {
  const int n = 2000;
  long double s = 0.0L;
  for (int i = 0; i <= n; ++i) {
    const long double t = (long double)i / n;
    const long double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
    s += w * (1 - t) * f(b + t * (x - b));
  }
  return s / (3.0L * n);
}

long double g2_reference(double u) {  // integral of t tanh t from 0 to u
  const int n = 4000;
  long double s = 0.0L;
  for (int i = 0; i <= n; ++i) {
    const long double t = (long double)u * i / n;
    const long double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
    s += w * t * tanhl(t);
  }
  return s * u / (3.0L * n);
}

int ulps(float a, float b) {
  int ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  return std::abs(ia - ib);
}

TEST(LogCosh, MatchesTheLibraryOnBothSidesOfTheSwitch) {
  for (float y : {0.0f, 1e-3f, 0.5f, -2.0f, 8.0f, 15.99f, -15.99f, 16.0f, -16.0f, 16.01f,
                  40.0f, -100.0f, 1e6f}) {
    const double ref = std::log(std::cosh(double(y)));
    const double want = std::isfinite(ref) ? ref : std::fabs(double(y)) - std::log(2.0);
    EXPECT_NEAR(log_cosh(y), want, 2e-7 * std::max(1.0, std::fabs(want))) << y;
  }
}

TEST(Dilog, KnownValuesAndLandenAgreesWithTheSeries) {
  EXPECT_NEAR(dilog_neg(1.0), -M_PI * M_PI / 12.0, 1e-15);
  EXPECT_NEAR(dilog_neg(0.5), -0.4484142069236462, 1e-15);
  EXPECT_NEAR(dilog_neg(0.25), -0.23590029768626344, 1e-15);
  EXPECT_EQ(dilog_neg(0.0), 0.0);
  // Just above 1/2 Landen's form takes over; both forms agree where they meet.
  const double v = std::nextafter(0.5, 1.0);
  const double l = std::log(1.0 + v);
  EXPECT_NEAR(dilog_neg(v), -dilog_series_40(v / (1.0 + v)) - 0.5 * l * l, 1e-15);
  EXPECT_NEAR(dilog_neg(v), dilog_neg(0.5), 1e-15);
}

TEST(Dilog, MatchesItsIntegral) {
  // Li2(-v) = -integral of ln(1 + t) / t from 0 to v, by Simpson's rule.
  for (double v : {0.0, 1e-6, 0.1, 0.3, 0.5, 0.5000001, 0.7, 0.9, 1.0}) {
    const int n = 4000;
    long double s = 0.0L;
    for (int i = 0; i <= n && v > 0.0; ++i) {
      const long double t = (long double)v * i / n;
      const long double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
      s += w * (t == 0 ? 1.0L : log1pl(t) / t);
    }
    const long double ref = -s * v / (3.0L * n);
    EXPECT_NEAR(dilog_neg(v), double(ref), 1e-14) << v;
  }
}

// The vector sum adds the same forty terms in another order: the two differ by a few
// units of the last place of a double, the size of either sum's own rounding (a float
// step is 2^29 of them).
TEST(Dilog, SeriesGivesTheFortyTermSumToDoubleRounding) {
  auto check = [](double z) {
    const double ref = dilog_series_40(z);
    ASSERT_LE(std::fabs(dilog_series(z) - ref), 8.0 * std::numeric_limits<double>::epsilon() *
                                                     std::max(std::fabs(ref), 1e-300))
        << z;
  };
  for (int i = 0; i <= 20000; ++i) check(-0.5 + i * (1.0 / 20000.0));
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> d(-0.5, 0.5);
  for (int i = 0; i < 20000; ++i) check(d(rng) * std::pow(10.0, -int(rng() % 8)));
  EXPECT_EQ(dilog_series(0.0), 0.0);
}

TEST(G2, MatchesTheIntegral) {
  for (double u : {1e-3, 0.05, 0.2, 0.2999, 0.3, 0.31, 0.3465, 0.3467, 0.5, 1.0, 2.0,
                   5.0, 10.0, 16.0, 30.0}) {
    const long double ref = g2_reference(u);
    // The series' first omitted term is 1.2e-8 of the value just below 0.3, a fifth of
    // a single-precision step; elsewhere the closed form is good to double rounding.
    const double rel = u < 0.3 ? 2e-8 : 1e-12;
    EXPECT_NEAR(g2_tanh(u), (double)ref, std::max(1e-14, rel * (double)ref)) << u;
  }
  // Far out tanh is 1 and the integral is u^2/2 - pi^2/24.
  EXPECT_NEAR(g2_tanh(40.0), 800.0 - kPi2Over24, 1e-12);
}

TEST(G2, ContinuousAcrossItsBranchPoints) {
  for (double b : {0.3, std::log(2.0) / 2.0}) {
    const float below = float(g2_tanh(std::nextafter(b, 0.0)));
    const float at = float(g2_tanh(b));
    const float above = float(g2_tanh(std::nextafter(b, 1.0)));
    EXPECT_LE(ulps(below, at), 2) << b;
    EXPECT_LE(ulps(at, above), 2) << b;
  }
}

TEST(TanhAntiderivs, SharedExponentialGivesTheSameValues) {
  for (int i = 0; i <= 4000; ++i) {
    const double v = i * 0.01;
    const tanh_antiderivs a = tanh_antiderivs_of(v);
    ASSERT_EQ(a.g2, g2_tanh(v)) << v;
    const double ref = v < 16.0 ? std::log(std::cosh(v)) : log_cosh_d(v);
    ASSERT_NEAR(a.log_cosh, ref, 4e-16 * std::max(1.0, v)) << v;
  }
}

// tanh as an ADAA2 curve: the sign rule of an odd curve.
struct tanh_curve {
  float f(float x) const { return std::tanh(x); }
  float F1(float x) const { return log_cosh(x); }
  float G(float x) const {
    const float g = float(g2_tanh(std::fabs(double(x))));
    return x < 0.0f ? -g : g;
  }
};

// The rounding noise of the difference form: a few single-precision steps of the terms
// that cancel, amplified by 1 / (x - b)^2.
template <class Curve>
double adaa2_noise(const Curve& c, float x, float b) {
  const double d = double(x) - b;
  const double terms = std::fabs(x * c.F1(x)) + std::fabs(x * c.F1(b)) + std::fabs(c.G(x)) +
                       std::fabs(c.G(b));
  return 4.0 * 0x1p-24 * terms / (d * d);
}

TEST(Adaa2, ConstantInputGivesTheCurve) {
  tanh_curve c;
  for (float x : {0.0f, 0.1f, -0.7f, 1.0f, 3.0f, -20.0f})
    EXPECT_FLOAT_EQ(adaa2_eval(c, x, x, x), std::tanh(x)) << x;
}

TEST(Adaa2, HalvesAreTheKernelIntegrals) {
  tanh_curve c;
  struct { float x, b; } cases[] = {{0.5f, 0.0f}, {0.0f, 0.5f}, {1.0f, 1.2f}, {-2.0f, 1.0f},
                                    {3.0f, 2.9f}, {0.1005f, 0.1f}, {-18.0f, -14.0f}};
  for (auto k : cases) {
    adaa2_point x{k.x, 0, 0, false}, b{k.b, 0, 0, false};
    const double ref = (double)kernel_half([](long double t) { return tanhl(t); }, k.x, k.b);
    EXPECT_NEAR(adaa2_half(c, x, b), ref, adaa2_noise(c, k.x, k.b) + 1e-6) << k.x << " " << k.b;
  }
}

TEST(Adaa2, NearInputsSwitchToTheCentroidWithoutAStep) {
  tanh_curve c;
  const float b = 0.4f;
  const float below = b + std::nextafter(kAdaa2Near, 0.0f);
  const float above = b + 0.0011f;
  adaa2_point p{below, 0, 0, false}, q{b, 0, 0, false};
  EXPECT_FLOAT_EQ(adaa2_half(c, p, q), 0.5f * std::tanh(((b + b) + below) / 3.0f));
  EXPECT_FALSE(p.known);  // the centroid needs no antiderivative
  adaa2_point r{above, 0, 0, false}, s{b, 0, 0, false};
  EXPECT_NEAR(adaa2_half(c, r, s), 0.5f * std::tanh(((b + b) + above) / 3.0f),
              adaa2_noise(c, above, b));
  EXPECT_TRUE(r.known);
}

TEST(Adaa2, RunningFormEqualsThePureForm) {
  tanh_curve c;
  adaa2_memory m{};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  float x1 = 0.0f, x2 = 0.0f;
  for (int i = 0; i < 5000; ++i) {
    // Mix jumps with runs of nearly equal inputs so both branches take turns.
    const float x0 = (i % 7 < 3) ? x1 + 1e-4f * d(rng) : d(rng);
    ASSERT_EQ(adaa2_step(c, m, x0), adaa2_eval(c, x0, x1, x2)) << i;
    x2 = x1;
    x1 = x0;
  }
}

// A curve whose scale changes, to show what adaa2_forget is for.
struct scaled_tanh {
  float g;
  float f(float x) const { return std::tanh(g * x); }
  float F1(float x) const { return log_cosh(g * x) / g; }
  float G(float x) const {
    const float v = float(g2_tanh(std::fabs(double(g * x))) / (double(g) * g));
    return x < 0.0f ? -v : v;
  }
};

TEST(Adaa2, ForgetDropsValuesOfTheOldCurve) {
  adaa2_memory m{};
  scaled_tanh a{1.0f}, b{3.0f};
  adaa2_step(a, m, 0.3f);
  adaa2_step(a, m, 0.9f);
  adaa2_forget(m);
  EXPECT_EQ(adaa2_step(b, m, -0.2f), adaa2_eval(b, -0.2f, 0.9f, 0.3f));
}

// tanh with double antiderivatives.
struct tanh_curve_d {
  float f(float x) const { return std::tanh(x); }
  double F1(float x) const { return log_cosh_d(x); }
  double G(float x) const {
    const double g = g2_tanh(std::fabs(double(x)));
    return x < 0.0f ? -g : g;
  }
};

TEST(Adaa2, DoubleAntiderivativesSurviveTheCancellation) {
  // Three inputs 0.0011 apart around 10: the result belongs near tanh(10) = 1. Single
  // precision misses by more than the signal; double keeps to rounding.
  const float b = 10.0f, d = 0.0011f;
  EXPECT_NEAR(adaa2_eval(tanh_curve_d{}, b + d, b, b - d), 1.0f, 1e-6f);
  EXPECT_GT(std::fabs(adaa2_eval(tanh_curve{}, b + d, b, b - d) - 1.0f), 0.1f);
  adaa2_memory_t<double> m{};
  adaa2_step(tanh_curve_d{}, m, b - d);
  adaa2_step(tanh_curve_d{}, m, b);
  EXPECT_EQ(adaa2_step(tanh_curve_d{}, m, b + d), adaa2_eval(tanh_curve_d{}, b + d, b, b - d));
}

}  // namespace
