// The tape saturation stage: its antiderivatives against numerical integrals, the
// shaper's two branches, and the oversampled stage against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "echo/echo.h"
#include "echo/echo_record.h"
#include "echo/tape_saturation.h"

namespace {

using tg::echo::echo_antiderivs_at;
using tg::echo::echo_saturate_adaa2;
using tg::echo::tape_stage;

// Composite Simpson rule on [a, b] with n (even) intervals, in long double.
template <class F>
long double simpson(F f, long double a, long double b, int n = 4000) {
  const long double h = (b - a) / n;
  long double s = f(a) + f(b);
  for (int i = 1; i < n; ++i) s += f(a + i * h) * ((i & 1) ? 4.0L : 2.0L);
  return s * h / 3.0L;
}

// G(x) - G(0) is the integral of t tanh(g t) from 0 to x, on both sides of 0 and far
// into the region where cosh itself would overflow; F1 is ln cosh(g x) / g.
TEST(EchoAntiderivatives, FirstMomentAndLogCoshMatchIntegrals) {
  for (float g : {1.0012f, 1.8f, 5.0f}) {
    const double g0 = echo_antiderivs_at(0.0f, g).g;
    EXPECT_NEAR(g0, M_PI * M_PI / 24.0 / (double(g) * g), 1e-15);
    EXPECT_EQ(echo_antiderivs_at(-0.0f, g).g, g0);
    EXPECT_EQ(echo_antiderivs_at(0.0f, g).f1, 0.0);
    for (float x : {-8.0f, -2.5f, -0.7f, -0.01f, 0.01f, 0.3f, 1.0f, 3.3f, 8.0f}) {
      const auto ad = echo_antiderivs_at(x, g);
      const long double moment = simpson(
          [g](long double t) { return t * tanhl(g * t); }, 0.0L, (long double)x);
      EXPECT_NEAR(ad.g - g0, double(moment), 1e-12 * std::fmax(1.0, double(moment)))
          << g << " " << x;
      const double lc = double(logl(coshl((long double)g * x))) / g;
      EXPECT_NEAR(ad.f1, lc, 1e-14 * std::fmax(1.0, lc)) << g << " " << x;
    }
  }
  const auto far = echo_antiderivs_at(1e6f, 5.0f);
  EXPECT_DOUBLE_EQ(far.f1, 1e6 - std::log(2.0) / 5.0);
  EXPECT_TRUE(std::isfinite(far.g));
  EXPECT_TRUE(std::isfinite(echo_antiderivs_at(-1e6f, 5.0f).g));
}

// (1/g) times the triangular kernel over the lines a-b and c-b, by quadrature.
double shaper_reference(double a, double b, double c, double g, int n = 4000) {
  auto half = [&](double p) {
    return double(simpson(
        [&](long double t) { return (1.0L - t) * tanhl(g * (b + t * (p - b))); }, 0.0L, 1.0L,
        n));
  };
  return (half(a) + half(c)) / g;
}

TEST(EchoShaper, HeldLevelGivesTanhOverG) {
  for (float g : {1.0012f, 1.8f, 3.0f, 5.0f})
    for (float x : {-3.0f, -0.4f, 0.0f, 0.25f, 0.9f, 40.0f})
      EXPECT_FLOAT_EQ(echo_saturate_adaa2(x, x, x, g), std::tanh(g * x) / g) << g << " " << x;
}

TEST(EchoShaper, MatchesKernelIntegral) {
  const struct {
    float a, b, c;
  } cases[] = {{0.5f, 0.2f, -0.1f}, {-1.0f, 0.3f, 0.9f}, {2.0f, 1.5f, 1.0f},
               {0.05f, -0.05f, 0.0f}, {12.0f, -9.0f, 4.0f}, {0.3f, 0.3005f, 0.6f}};
  for (float g : {1.8f, 5.0f}) {
    for (const auto& c : cases) {
      const double ref = shaper_reference(c.a, c.b, c.c, g);
      EXPECT_NEAR(echo_saturate_adaa2(c.a, c.b, c.c, g), ref, 2e-5)
          << g << ": " << c.a << " " << c.b << " " << c.c;
    }
  }
}

// Below a difference of 0.001 a half kernel is its centroid value; from there on the
// antiderivative difference quotient.
TEST(EchoShaper, CentroidBranchBelowOneThousandth) {
  const float g = 1.8f, b = 0.4f;
  const float near = b + 0.0009f, far = b + 0.0011f;
  const float centroid = 0.5f * std::tanh(g * (near + 2.0f * b) / 3.0f);
  const float held = 0.5f * std::tanh(g * (b + 2.0f * b) / 3.0f);
  EXPECT_EQ(echo_saturate_adaa2(near, b, b, g), (1.0f / g) * (centroid + held));

  const double d = double(far) - double(b);
  const auto p = echo_antiderivs_at(far, g), q = echo_antiderivs_at(b, g);
  const float quotient = float(((p.f1 - q.f1) * far - (p.g - q.g)) / (d * d));
  EXPECT_EQ(echo_saturate_adaa2(far, b, b, g), (1.0f / g) * (quotient + held));
}

// Neighbours just beyond the centroid threshold are where a difference quotient is
// worst conditioned; loud ones make it worse. The output stays on the kernel integral
// and under the ceiling 1/g.
TEST(EchoShaper, AccurateAndUnderCeilingForCloseLoudNeighbours) {
  std::mt19937 rng(11);
  for (float amp : {0.5f, 3.0f, 30.0f}) {
    std::uniform_real_distribution<float> level(-amp, amp), step(0.001f, 0.004f);
    for (float g : {1.0012f, 1.8f, 5.0f}) {
      double worst_err = 0.0;
      float worst = 0.0f;
      for (int i = 0; i < 300; ++i) {
        const float b = level(rng);
        const float a = b + ((rng() & 1) ? step(rng) : -step(rng));
        const float c = b + ((rng() & 1) ? step(rng) : -step(rng));
        const float y = echo_saturate_adaa2(a, b, c, g);
        worst_err = std::fmax(worst_err, std::fabs(y - shaper_reference(a, b, c, g, 100)));
        worst = std::fmax(worst, std::fabs(y));
      }
      EXPECT_LT(worst_err, 1e-5) << amp << " " << g;
      EXPECT_LE(worst, 1.0f / g) << amp << " " << g;
    }
  }
}

// ---- the oversampled stage ----

struct stage_deleter {
  void operator()(tape_stage* s) const { std::free(s); }
};
using stage_ptr = std::unique_ptr<tape_stage, stage_deleter>;

stage_ptr new_stage() {
  stage_ptr s(static_cast<tape_stage*>(std::calloc(1, sizeof(tape_stage))));
  tg::echo::tape_stage_design(s.get());
  return s;
}

std::vector<float> run_stage(tape_stage* s, std::vector<float> x, float g, int block = 128) {
  std::vector<float> r = x;
  for (size_t i = 0; i < x.size(); i += block) {
    const int n = int(std::min<size_t>(block, x.size() - i));
    tg::echo::tape_stage_block(s, x.data() + i, r.data() + i, n, g);
  }
  return x;
}

// The stage step written out frame by frame with the pure shaper: shift, interpolate,
// shape in time order, shift two, decimate.
struct reference_stage {
  const float* taps;
  float up[64] = {};
  float down[130] = {};
  float x1 = 0.0f, x2 = 0.0f;
  float step(float in, float g) {
    std::memmove(up + 1, up, 63 * sizeof(float));
    up[0] = in;
    float u0 = 0.0f, u1 = 0.0f;
    for (int k = 0; k < 64; ++k) {
      u0 += taps[2 * k] * up[k];
      u1 += taps[2 * k + 1] * up[k];
    }
    const float y0 = echo_saturate_adaa2(u0, x1, x2, g);
    x2 = x1;
    x1 = u0;
    const float y1 = echo_saturate_adaa2(u1, x1, x2, g);
    x2 = x1;
    x1 = u1;
    std::memmove(down + 2, down, 128 * sizeof(float));
    down[0] = y1;
    down[1] = y0;
    float acc = 0.0f;
    for (int j = 0; j < 128; ++j) acc += taps[j] * down[j];
    return 0.5f * acc;
  }
};

TEST(EchoStage, TapsAreSymmetricAndEachPhaseHasUnityGain) {
  stage_ptr s = new_stage();
  double even = 0.0, odd = 0.0;
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(s->os_taps[i], s->os_taps[127 - i]);
    even += s->os_taps[2 * i];
    odd += s->os_taps[2 * i + 1];
  }
  EXPECT_NEAR(even, 1.0, 1e-6);
  EXPECT_NEAR(odd, 1.0, 1e-6);
}

// Block processing with cached antiderivatives gives the frame-by-frame result bit for
// bit, also across drive changes (whose cached values must not be reused) and blocks
// of every length.
TEST(EchoStage, EqualsFrameByFrameReference) {
  stage_ptr s = new_stage();
  reference_stage ref{s->os_taps};
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> amp(-1.5f, 1.5f);
  const float drives[] = {1.8f, 5.0f, 1.0012f, 1.8f};
  for (float g : drives) {
    std::vector<float> x(700);
    for (size_t i = 0; i < x.size(); ++i) x[i] = amp(rng) * (i % 97 < 50 ? 1.0f : 0.0003f);
    size_t done = 0;
    while (done < x.size()) {
      const int n = int(std::min<size_t>(1 + rng() % 128, x.size() - done));
      std::vector<float> l(x.begin() + done, x.begin() + done + n), r(l.rbegin(), l.rend());
      tg::echo::tape_stage_block(s.get(), l.data(), r.data(), n, g);
      for (int i = 0; i < n; ++i) ASSERT_EQ(l[i], ref.step(x[done + i], g)) << g << " " << done + i;
      done += n;
    }
  }
}

TEST(EchoStage, HeldLevelSettlesOnTheCurve) {
  for (float g : {1.8f, 5.0f}) {
    for (float level : {-0.8f, 0.05f, 0.3f, 2.0f, 1e4f}) {
      stage_ptr s = new_stage();
      std::vector<float> out = run_stage(s.get(), std::vector<float>(300, level), g);
      const float want = std::tanh(g * level) / g;
      EXPECT_NEAR(out.back(), want, 2e-6f * std::fmax(1.0f, std::fabs(want))) << g << " " << level;
    }
  }
}

TEST(EchoStage, SilenceGivesExactZero) {
  stage_ptr s = new_stage();
  for (float y : run_stage(s.get(), std::vector<float>(400, 0.0f), 1.8f)) ASSERT_EQ(y, 0.0f);
}

// For small signals tanh is linear, the centroid rule smooths by (x + 4 x1 + x2) / 6,
// and the stage is a linear filter delaying by 63.5 base-rate samples.
TEST(EchoStage, SmallSignalIsLinearFilterWithDelay63AndAHalf) {
  stage_ptr s = new_stage();
  const int n = 200;
  const float a = 1e-4f;
  std::vector<float> x(n, 0.0f);
  x[0] = a;
  std::vector<float> y = run_stage(s.get(), x, 5.0f);

  // The same chain in double: zero-stuffed input through the taps, 1-4-1 smoothing,
  // the taps again, every second sample (the one aligned with y1).
  const float* t = s->os_taps;
  std::vector<double> up(2 * n, 0.0), sm(2 * n, 0.0), dn(2 * n, 0.0);
  for (int i = 0; i < 2 * n; ++i)
    for (int j = 0; j < 128 && j <= i; ++j)
      if ((i - j) % 2 == 0 && (i - j) / 2 < n) up[i] += t[j] * x[(i - j) / 2];
  for (int i = 0; i < 2 * n; ++i)
    sm[i] = (up[i] + 4.0 * (i >= 1 ? up[i - 1] : 0.0) + (i >= 2 ? up[i - 2] : 0.0)) / 6.0;
  for (int i = 0; i < 2 * n; ++i)
    for (int j = 0; j < 128 && j <= i; ++j) dn[i] += t[j] * sm[i - j];
  double moment = 0.0, area = 0.0;
  for (int i = 0; i < n; ++i) {
    const double want = 0.5 * dn[2 * i + 1];
    ASSERT_NEAR(y[i], want, 1e-6 * a) << i;
    moment += i * double(y[i]);
    area += y[i];
  }
  EXPECT_NEAR(area, a, 1e-6 * a);
  EXPECT_NEAR(moment / area, 63.5, 1e-3);
  EXPECT_GT(std::fabs(y[63]), 0.3 * a);
  EXPECT_GT(std::fabs(y[64]), 0.3 * a);
}

// A loud tone is clipped to 1/g; only the decimation filter's ripple carries the
// output a few per cent beyond.
TEST(EchoStage, LoudToneStaysNearTheCeiling) {
  for (float g : {1.8f, 5.0f}) {
    for (float hz : {100.0f, 1000.0f, 4000.0f}) {
      stage_ptr s = new_stage();
      std::vector<float> x(4800);
      for (size_t i = 0; i < x.size(); ++i)
        x[i] = 8.0f * std::sin(float(2.0 * M_PI * hz / 48000.0 * double(i)));
      float worst = 0.0f;
      for (float y : run_stage(s.get(), x, g)) {
        ASSERT_TRUE(std::isfinite(y));
        worst = std::fmax(worst, std::fabs(y));
      }
      EXPECT_LE(worst, 1.1f / g) << g << " " << hz;
      EXPECT_GE(worst, 0.95f / g) << g << " " << hz;
    }
  }
}

// ---- the stage inside the engine ----

struct echo_deleter {
  void operator()(tg_echo* e) const { tg_echo_destroy(e); }
};
using echo_ptr = std::unique_ptr<tg_echo, echo_deleter>;

constexpr tg_echo_params kDefaults = {300.0f, 0.35f, 0.3f, 1,    0.65f, 1.2f,
                                      0.2f,   0.1f,  0.3f, 0.2f, 0.6f};

std::vector<uint8_t> stage_bytes(const tg_echo* e) {
  std::vector<uint8_t> b(sizeof(tape_stage));
  std::memcpy(b.data(), &e->stage, sizeof(tape_stage));
  return b;
}

void feed(tg_echo* e, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> l(n), r(n);
  for (int i = 0; i < n; ++i) {
    l[i] = d(rng);
    r[i] = d(rng);
  }
  ASSERT_EQ(tg_echo_process(e, l.data(), r.data(), l.data(), r.data(), n), 0);
}

// Drive 1.0008 leaves the stage out; drive 1.0012 engages it. A bypassed stage keeps
// its histories for when it is engaged again.
TEST(EchoEngineStage, EngagesAboveDriveThresholdAndKeepsHistoryWhileBypassed) {
  tg_echo_params p = kDefaults;
  p.time_ms = 20.0f;
  echo_ptr e(tg_echo_create(48000, 512));
  p.saturation = 0.0002f;
  ASSERT_EQ(tg_echo_set(e.get(), &p), 0);
  const std::vector<uint8_t> fresh = stage_bytes(e.get());
  feed(e.get(), 4000, 1);
  EXPECT_EQ(stage_bytes(e.get()), fresh);

  p.saturation = 0.0003f;
  ASSERT_EQ(tg_echo_set(e.get(), &p), 0);
  feed(e.get(), 4000, 2);
  const std::vector<uint8_t> used = stage_bytes(e.get());
  EXPECT_NE(used, fresh);

  p.saturation = 0.0f;
  ASSERT_EQ(tg_echo_set(e.get(), &p), 0);
  feed(e.get(), 4000, 3);
  EXPECT_EQ(stage_bytes(e.get()), used);
}

// Feedback above 1 with the stage engaged: the loop rings on but stays bounded over
// minutes of audio (a low rate and the shortest Time make that many trips cheap).
TEST(EchoEngineStage, LoopGainAboveOneStaysBounded) {
  const struct {
    float feedback, saturation;
    int heads;
  } cases[] = {{1.05f, 0.2f, 1}, {1.1f, 0.05f, 3}, {1.1f, 1.0f, 2}};
  for (const auto& c : cases) {
    tg_echo_params p = kDefaults;
    p.time_ms = 20.0f;
    p.feedback = c.feedback;
    p.saturation = c.saturation;
    p.heads = c.heads;
    p.mix = 1.0f;
    const int rate = 4000;
    echo_ptr e(tg_echo_create(rate, 512));
    ASSERT_EQ(tg_echo_set(e.get(), &p), 0);
    std::vector<float> l(rate), r(rate);
    float worst = 0.0f;
    for (int sec = 0; sec < 180; ++sec) {
      std::fill(l.begin(), l.end(), 0.0f);
      std::fill(r.begin(), r.end(), 0.0f);
      if (sec == 0)
        for (int i = 0; i < 400; ++i) l[i] = r[i] = 0.9f * std::sin(0.3f * float(i));
      ASSERT_EQ(tg_echo_process(e.get(), l.data(), r.data(), l.data(), r.data(), rate), 0);
      for (int i = 0; i < rate; ++i) {
        ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << sec;
        worst = std::fmax(worst, std::fmax(std::fabs(l[i]), std::fabs(r[i])));
      }
    }
    EXPECT_LT(worst, 3.0f) << c.feedback << " " << c.saturation;
  }
}

}  // namespace
