// Revez's curves, their antiderivatives and the ADAA2 evaluator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bloom/voicing.h"

namespace {

using namespace tg::bloom;

// Integral from 0 to x of f(t) (moment 0) or t f(t) (moment 1), Simpson in double.
template <class Curve>
double integral(const Curve& c, double x, int moment) {
  const int n = 4000;
  double s = 0.0;
  for (int i = 0; i <= n; ++i) {
    const double t = x * i / n;
    const double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
    s += w * (moment ? t : 1.0) * c.f(float(t));
  }
  return s * x / (3.0 * n);
}

template <class Fn>
void for_each_curve(Fn&& fn) {
  fn(tube_curve{}, "Tube");
  fn(tape_curve{}, "Tape");
  fn(transformer_curve{}, "Transformer");
}

TEST(Voicing, CurvesPassThroughZeroWithSlopeOne) {
  for_each_curve([](auto c, const char* name) {
    EXPECT_EQ(c.f(0.0f), 0.0f) << name;
    EXPECT_NEAR(c.f(1e-4f) / 1e-4f, 1.0f, 1e-4f) << name;
    EXPECT_NEAR(c.f(-1e-4f) / -1e-4f, 1.0f, 1e-4f) << name;
  });
}

TEST(Voicing, AntiderivativesIntegrateTheCurve) {
  for_each_curve([](auto c, const char* name) {
    for (float x : {-40.0f, -12.0f, -3.0f, -0.5f, 0.2f, 1.0f, 4.0f, 17.0f, 60.0f}) {
      const double f1 = integral(c, x, 0), g = integral(c, x, 1);
      EXPECT_NEAR(c.F1(x), f1, 4e-7 * std::max(1.0, std::fabs(f1)) + 1e-6) << name << " " << x;
      EXPECT_NEAR(c.G(x), g, 4e-7 * std::max(1.0, std::fabs(g)) + 1e-6) << name << " " << x;
    }
  });
}

// The close-input halves run the curves four lanes at a time; each lane must round as
// the one-input form does, or a block and the pure evaluator part ways.
TEST(Voicing, FourLaneCurvesMatchTheOneInputFormBitForBit) {
  std::vector<float> xs = {0.0f, -0.0f, 1e-30f, -1e-30f, 0.03125f, -0.03125f, 9.25f, -9.25f,
                           9.2499990f, 30.833334f, -5.78125f, 1e30f, -1e30f};
  uint32_t r = 12345;
  for (int i = 0; i < 40000; ++i) {
    r = r * 1664525u + 1013904223u;
    xs.push_back((float(r >> 8) / 16777216.0f - 0.5f) * (i % 2 ? 70.0f : 3.0f));
  }
  while (xs.size() % 4) xs.push_back(0.5f);
  for_each_curve([&](auto c, const char* name) {
    for (size_t i = 0; i < xs.size(); i += 4) {
      alignas(16) float y[4];
      _mm_store_ps(y, decltype(c)::f_x4(_mm_loadu_ps(&xs[i])));
      for (int k = 0; k < 4; ++k) {
        const float want = c.f(xs[i + k]);
        ASSERT_EQ(std::memcmp(&y[k], &want, sizeof want), 0) << name << " " << xs[i + k];
      }
    }
  });
}

TEST(Voicing, TransformerSharedArctangentGivesTheSameValues) {
  transformer_curve c;
  for (float x : {-7.0f, -0.3f, 0.0f, 0.01f, 2.5f}) {
    double f1, g;
    c.F1_and_G(x, f1, g);
    EXPECT_EQ(f1, c.F1(x));
    EXPECT_EQ(g, c.G(x));
  }
}

TEST(Voicing, EqualInputsGiveTheCurve) {
  struct { int32_t v; float (*f)(float); } curves[] = {
      {0, [](float x) { return tube_curve{}.f(x); }},
      {1, [](float x) { return tape_curve{}.f(x); }},
      {2, [](float x) { return transformer_curve{}.f(x); }},
      {5, [](float x) { return tube_curve{}.f(x); }},  // unknown voicings are Tube
  };
  for (const auto& k : curves) {
    for (float c : {-30.0f, -1.0f, -0.1f, 0.0f, 0.3f, 1.0f, 2.0f, 70.0f}) {
      EXPECT_FLOAT_EQ(voicing_shape_adaa2_parker(k.v, c, c, c), k.f(c)) << k.v << " " << c;
    }
  }
  EXPECT_NEAR(voicing_shape_adaa2_parker(0, 1.0f, 1.0f, 1.0f), 0.9710f, 1e-4f);
}

TEST(Voicing, SaturationLevels) {
  const float big = 1000.0f;
  EXPECT_NEAR(voicing_shape_adaa2_parker(0, big, big, big), 3.3333333f, 1e-6f);
  EXPECT_NEAR(voicing_shape_adaa2_parker(0, -big, -big, -big), -0.625f, 1e-6f);
  for (int32_t v : {1, 2}) {
    EXPECT_NEAR(voicing_shape_adaa2_parker(v, big, big, big), 1.0f, 1e-3f) << v;
    EXPECT_NEAR(voicing_shape_adaa2_parker(v, -big, -big, -big), -1.0f, 1e-3f) << v;
  }
  // Beyond the switch to the asymptotic log-cosh (|k x| >= 16) and with real
  // differences, results stay finite and near the ceiling.
  struct { int32_t v; float x0, x1, x2, ceil; } far[] = {
      {0, 60.0f, 55.0f, 50.0f, 3.3333333f}, {0, -12.0f, -11.0f, -10.5f, -0.625f},
      {1, 18.0f, 16.5f, 15.5f, 1.0f},       {1, -20.0f, -17.0f, -16.0f, -1.0f},
      {2, 30.0f, 25.0f, 20.0f, 1.0f}};
  for (const auto& k : far) {
    const float y = voicing_shape_adaa2_parker(k.v, k.x0, k.x1, k.x2);
    EXPECT_TRUE(std::isfinite(y));
    EXPECT_NEAR(y, k.ceil, 0.05f * std::fabs(k.ceil)) << k.v << " " << k.x1;
  }
}

TEST(Voicing, TapeAndTransformerAreOddTubeIsNot) {
  const float triples[][3] = {{0.3f, 0.1f, -0.2f}, {1.5f, 1.2f, 0.7f}, {0.2f, 0.2005f, 0.4f}};
  for (const auto& t : triples) {
    for (int32_t v : {1, 2}) {
      EXPECT_FLOAT_EQ(voicing_shape_adaa2_parker(v, -t[0], -t[1], -t[2]),
                      -voicing_shape_adaa2_parker(v, t[0], t[1], t[2]))
          << v;
    }
    EXPECT_GT(std::fabs(voicing_shape_adaa2_parker(0, -t[0], -t[1], -t[2]) +
                        voicing_shape_adaa2_parker(0, t[0], t[1], t[2])),
              1e-3f);
  }
}

TEST(Voicing, FallbackAndDifferenceFormAgreeAtTheSwitch) {
  // |x0 - x1| on either side of 0.001 (x2 = x1, so only the x0 half changes branch).
  for (int32_t v : {0, 1, 2}) {
    for (float b : {-12.0f, -0.8f, 0.25f, 1.7f, 10.0f, 45.0f}) {
      const float below = b + 0.00099f;
      const float above = b + 0.00101f;
      const float yb = voicing_shape_adaa2_parker(v, below, b, b);
      const float ya = voicing_shape_adaa2_parker(v, above, b, b);
      // What is left: double rounding amplified by 1/d^2, and G2's series truncation
      // (1e-10 just below u = 0.3) amplified by 1/d.
      EXPECT_NEAR(ya, yb, 1e-5f) << v << " " << b;
    }
  }
}

// The fault that double antiderivatives remove: inputs a little over 0.001 apart at a
// large level, where single-precision differences of F1 and G cancel to noise as
// large as the signal. Any such triple must land between the curve values it spans.
TEST(Voicing, SlowLargeInputsStayOnTheCurve) {
  for (int32_t v : {0, 1, 2}) {
    for (float b : {-20.0f, -5.0f, -1.0f, 2.0f, 5.0f, 10.0f, 30.0f}) {
      for (float d : {0.0011f, 0.002f, 0.005f, 0.02f}) {
        const float y = voicing_shape_adaa2_parker(v, b + d, b, b - d);
        const float lo = voicing_shape_adaa2_parker(v, b - d, b - d, b - d);
        const float hi = voicing_shape_adaa2_parker(v, b + d, b + d, b + d);
        EXPECT_GE(y, lo - 1e-5f) << v << " " << b << " " << d;
        EXPECT_LE(y, hi + 1e-5f) << v << " " << b << " " << d;
      }
    }
  }
}

TEST(Voicing, DifferenceFormFollowsTheKernelIntegral) {
  // The evaluator equals the curve filtered by a triangular kernel over the three
  // inputs; check against a direct quadrature of the two halves.
  auto half = [](auto c, double x, double b) {
    const int n = 2000;
    double s = 0.0;
    for (int i = 0; i <= n; ++i) {
      const double t = double(i) / n;
      const double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
      s += w * (1 - t) * c.f(float(b + t * (x - b)));
    }
    return s / (3.0 * n);
  };
  const float triples[][3] = {{0.5f, -0.3f, 0.9f}, {2.0f, 1.0f, 0.0f}, {-3.0f, -1.0f, 1.5f}};
  for (const auto& t : triples) {
    EXPECT_NEAR(voicing_shape_adaa2_parker(0, t[0], t[1], t[2]),
                half(tube_curve{}, t[0], t[1]) + half(tube_curve{}, t[2], t[1]), 2e-5);
    EXPECT_NEAR(voicing_shape_adaa2_parker(1, t[0], t[1], t[2]),
                half(tape_curve{}, t[0], t[1]) + half(tape_curve{}, t[2], t[1]), 2e-5);
    EXPECT_NEAR(voicing_shape_adaa2_parker(2, t[0], t[1], t[2]),
                half(transformer_curve{}, t[0], t[1]) + half(transformer_curve{}, t[2], t[1]),
                2e-5);
  }
}

}  // namespace
