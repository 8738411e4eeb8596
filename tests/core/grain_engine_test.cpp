/*
 * Checks a sampler stage, a ladder filter and the engine that chains them. The unit tests compare
 * single ticks and coefficients with worked numbers. The engine tests then build their expected
 * output by ticking those same units by hand, sampler first and ladder second, and mostly demand
 * exact equality. Expected results also come from a second engine given the same seeded noise, so
 * fresh state matters: an engine carries its phase and filter stages from one process call to the
 * next.
 */
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "grain/color.h"
#include "grain/sp1200.h"
#include "grain/ssm2044.h"

namespace {

// NaN fails every ordered comparison, so a range check of the form x < lo || x > hi would let it
// through. That is why the rejection tests pass it for each float field that has a NaN case as
// well as values just outside the range.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---- sampler stage ----

struct capture_case {
  int bits;
  float in;
  float held;
};

TEST(Sp1200, QuantisesTheFirstTickAsATwosComplementWord) {
  // A word of n bits has 2^(n-1) steps per unit: at 8 bits 0.5 becomes 64/128, while 1.0 would
  // need step 128 and is held at 127/128. The huge inputs show that the limit must work before a
  // conversion to integer could overflow.
  const capture_case cases[] = {
      {8, 0.5f, 0.5f},
      {8, 1.0f, 0.9921875f},        // +1 is not reachable
      {8, -1.0f, -1.0f},            // -1 is
      {8, 0.5f / 128, 0.0f},        // s = 0.5 rounds to even 0
      {8, 1.5f / 128, 2.0f / 128},  // s = 1.5 rounds to even 2
      {16, 2.0f, 32767.0f / 32768},
      {16, -1e30f, -1.0f},
      {12, 1e30f, 2047.0f / 2048},
  };
  for (const auto& c : cases) {
    sp1200 s;
    sp1200_init(&s, c.bits, 48000.0f, 26040.0f);
    // One tick is enough because init leaves phase at 1.0, so the first tick already captures.
    sp1200_tick(&s, c.in);
    EXPECT_EQ(s.held, c.held) << c.bits << " bits, input " << c.in;
  }
}

TEST(Sp1200, InitFillsEveryField) {
  sp1200 s;
  sp1200_init(&s, 13, 48000.0f, 26040.0f);
  EXPECT_EQ(s.phase, 1.0);
  // 26040 / 48000, the part of a capture period that passes in one host frame.
  EXPECT_DOUBLE_EQ(s.increment, 0.5425);
  // 2^(13-1): the sign takes one of the 13 bits.
  EXPECT_EQ(s.levels, 4096);
  EXPECT_EQ(s.held, 0.0f);
  EXPECT_EQ(s.smoothed, 0.0f);
  // The values fit 1 - exp(-2 pi 16000 / rate). At 48000 the exponent is -2.0944, exp gives
  // 0.12314 and 0.87686 remains. The smoother therefore depends on the host rate and not on the
  // capture rate.
  struct { float rate, smoothing; } rates[] = {
      {44100.0f, 0.8976763f}, {48000.0f, 0.8768553f}, {96000.0f, 0.6490802f}};
  for (auto r : rates) {
    sp1200_init(&s, 12, r.rate, 26040.0f);
    EXPECT_NEAR(s.smoothing, r.smoothing, 1e-7f) << r.rate;
  }
}

TEST(Sp1200, CapturesAtItsOwnRate) {
  for (float rate : {26040.0f, 48000.0f, 96000.0f}) {
    sp1200 s;
    sp1200_init(&s, 16, 48000.0f, rate);
    int captures = 0;
    // One second of host frames, so the count of captures equals the capture rate in Hz.
    for (int i = 0; i < 48000; ++i) {
      const double before = s.phase;
      sp1200_tick(&s, float(i % 2));  // alternating input: every capture changes held
      // Without a capture the phase grows by exactly one increment, so ending lower means that a
      // capture took something off it. The 1e-12 absorbs rounding in the sum.
      if (s.phase < before + s.increment - 1e-12) captures++;
    }
    // A tick captures at most once, so a 96000 Hz capture rate on a 48000 Hz host still gives
    // 48000.
    EXPECT_EQ(captures, rate >= 48000.0f ? 48000 : 26040) << rate;
  }
}

TEST(Sp1200, SmootherStepResponse) {
  sp1200 s;
  sp1200_init(&s, 16, 48000.0f, 26040.0f);
  s.held = 1.0f;
  s.phase = 0.0;
  // With phase 0 and no increment the phase never reaches 1, so the zero input cannot replace
  // held.
  s.increment = 0.0;  // hold without capturing
  EXPECT_NEAR(sp1200_tick(&s, 0.0f), 0.8768553f, 1e-7f);
  // The second step covers the same share of what is left: 0.8768553 + 0.8768553 * 0.1231447 =
  // 0.9848354.
  EXPECT_NEAR(sp1200_tick(&s, 0.0f), 0.9848354f, 1e-7f);
}

TEST(Sp1200, RateChangeAndResetKeepWhatTheyShould) {
  sp1200 s;
  sp1200_init(&s, 12, 48000.0f, 26040.0f);
  // Gives phase, held and smoothed values that differ from a fresh unit, so that keeping them can
  // be told from resetting them.
  for (int i = 0; i < 5; ++i) sp1200_tick(&s, 0.3f);
  const sp1200 before = s;
  sp1200_set_rate(&s, 30000.0f);
  EXPECT_EQ(s.phase, before.phase);
  EXPECT_EQ(s.held, before.held);
  EXPECT_EQ(s.smoothed, before.smoothed);
  EXPECT_EQ(s.smoothing, before.smoothing);
  EXPECT_DOUBLE_EQ(s.increment, 30000.0 / 48000.0);
  // Reset restores the running state that init sets but must leave the newly chosen rate in place.
  sp1200_reset(&s);
  EXPECT_EQ(s.phase, 1.0);
  EXPECT_EQ(s.held, 0.0f);
  EXPECT_EQ(s.smoothed, 0.0f);
  EXPECT_EQ(s.sp_rate, 30000.0f);
}

// ---- ladder filter ----

TEST(Ssm2044, Coefficients) {
  // g fits w / (1 + w/2) with w = 2 pi cutoff / rate: 800 Hz at 48000 gives 0.10472 / 1.05236 =
  // 0.09951. At 14000 Hz this would be 0.956, so the 0.95 ceiling applies. k is four times the
  // resonance after limiting that to 0..1.
  struct { float rate, cutoff, res, g, k; } cases[] = {
      {48000, 800, 0.5f, 0.0995095f, 2},
      {44100, 800, 0.5f, 0.1078351f, 2},
      {48000, 30000, 0.5f, 0.95f, 2},  // limited to 21600 Hz, then to the ceiling
      {48000, 14000, 1.2f, 0.95f, 4},
      {48000, 800, -0.1f, 0.0995095f, 0},
  };
  for (auto c : cases) {
    ssm2044 f;
    ssm2044_init(&f, c.rate);
    ssm2044_set(&f, c.cutoff, c.res);
    EXPECT_NEAR(f.g, c.g, 2e-7f) << c.rate << " " << c.cutoff;
    EXPECT_EQ(f.k, c.k);
  }
  ssm2044 a, b;
  ssm2044_init(&a, 48000);
  ssm2044_init(&b, 48000);
  ssm2044_set(&a, 5, 0.5f);
  ssm2044_set(&b, 20, 0.5f);
  // 5 Hz and 20 Hz give the same g, so the cutoff is limited from below as well.
  EXPECT_EQ(a.g, b.g);
  // A second init on a configured unit must put the coefficients back too, not just the stages.
  ssm2044_init(&a, 48000);
  EXPECT_EQ(a.g, 0.5f);
  EXPECT_EQ(a.k, 0.0f);
}

TEST(Ssm2044, WithoutResonanceAConstantSettlesOnItself) {
  ssm2044 f;
  ssm2044_init(&f, 48000);
  ssm2044_set(&f, 2000, 0);
  float y = 0;
  // 20000 ticks are about 0.4 s, far longer than a 2000 Hz filter needs to settle. With no
  // feedback the gain for a constant is 1.
  for (int i = 0; i < 20000; ++i) y = ssm2044_tick(&f, 0.3f);
  EXPECT_NEAR(y, 0.3f, 1e-5f);
}

TEST(Ssm2044, ResetClearsStagesButKeepsCoefficients) {
  ssm2044 f, fresh;
  ssm2044_init(&f, 48000);
  ssm2044_set(&f, 1200, 0.7f);
  // Copied before the first tick, so it holds the new coefficients together with untouched stages.
  fresh = f;
  for (int i = 0; i < 100; ++i) ssm2044_tick(&f, 0.5f);
  ssm2044_reset(&f);
  EXPECT_EQ(f.g, fresh.g);
  EXPECT_EQ(f.k, fresh.k);
  EXPECT_EQ(ssm2044_tick(&f, 0.25f), ssm2044_tick(&fresh, 0.25f));
}

TEST(Ssm2044, FullResonanceStaysBounded) {
  ssm2044 f;
  ssm2044_init(&f, 48000);
  ssm2044_set(&f, 3000, 1.0f);
  float peak = 0;
  // A single unit impulse followed by silence, with k at its maximum of 4: whatever comes out
  // later is the filter's own ringing.
  for (int i = 0; i < 48000; ++i) peak = std::max(peak, std::fabs(ssm2044_tick(&f, i == 0 ? 1.0f : 0.0f)));
  EXPECT_TRUE(std::isfinite(peak));
  EXPECT_LT(peak, 2.0f);
}

// ---- engine ----

struct engine {
  // Owns the handle and destroys it at the end of the scope, so an engine must not be copied. The
  // 512 given to create does not cap a call: later tests pass 3000 frames at once and expect
  // success.
  tg_color* h;
  explicit engine(int sr = 48000) : h(tg_color_create(sr, 512)) {}
  ~engine() { tg_color_destroy(h); }
};

// A fresh engine already runs on these values, which is why several tests never call set.
tg_color_params defaults() { return {12, 26040, 800, 0.5f, 0, 1, 1}; }

std::vector<float> noise(size_t n, unsigned seed) {
  // The fixed seed gives two engines the same signal. No expected sample is written out, because
  // the standard does not fix the distribution's exact output across libraries.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.8f, 0.8f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(Color, CreateRejectsNonPositiveArguments) {
  EXPECT_EQ(tg_color_create(0, 64), nullptr);
  EXPECT_EQ(tg_color_create(48000, 0), nullptr);
  EXPECT_EQ(tg_color_create(-1, 64), nullptr);
  tg_color_destroy(nullptr);
}

TEST(Color, SetRejectsEveryFieldOutOfRangeAndChangesNothing) {
  std::vector<tg_color_params> bad;
  // Each bad set starts from valid defaults and alters one field, so a refusal can come from that
  // field alone.
  auto with = [&](auto mutate) {
    tg_color_params p = defaults();
    mutate(p);
    bad.push_back(p);
  };
  with([](auto& p) { p.bits = 7; });
  with([](auto& p) { p.bits = 17; });
  with([](auto& p) { p.bits = INT32_MIN; });
  with([](auto& p) { p.bits = INT32_MAX; });
  with([](auto& p) { p.sp_rate = 21000; });
  with([](auto& p) { p.cutoff = 19.9f; });
  with([](auto& p) { p.resonance = 1.01f; });
  with([](auto& p) { p.drive_db = -0.1f; });
  with([](auto& p) { p.mix = 1.5f; });
  with([](auto& p) { p.pitch = 0.49f; });
  with([](auto& p) { p.sp_rate = kNaN; });
  with([](auto& p) { p.cutoff = kNaN; });
  with([](auto& p) { p.resonance = kNaN; });
  with([](auto& p) { p.drive_db = kInf; });
  with([](auto& p) { p.mix = kNaN; });
  with([](auto& p) { p.pitch = kNaN; });

  const auto in = noise(2000, 1);
  std::vector<float> ref(in.size()), out(in.size());
  engine r;
  // Differs from the defaults in every field. A refused set that fell back to defaults, or stored
  // part of its values, would then change the output.
  tg_color_params changed = {10, 30000, 3000, 0.2f, 6, 0.7f, 1.5f};
  ASSERT_EQ(tg_color_set(r.h, &changed), 0);
  tg_color_process(r.h, in.data(), nullptr, ref.data(), nullptr, int(in.size()));
  for (const auto& p : bad) {
    engine e;
    ASSERT_EQ(tg_color_set(e.h, &changed), 0);
    EXPECT_EQ(tg_color_set(e.h, &p), -1);
    tg_color_process(e.h, in.data(), nullptr, out.data(), nullptr, int(in.size()));
    EXPECT_EQ(out, ref) << "a rejected set changed the sound";
  }
  engine e;
  EXPECT_EQ(tg_color_set(nullptr, &changed), -1);
  EXPECT_EQ(tg_color_set(e.h, nullptr), -1);
}

TEST(Color, ProcessRejectsBadArgumentsWithoutTouchingOutput) {
  engine e;
  float in[8] = {0.5f}, out[8];
  std::fill(out, out + 8, 7.0f);
  EXPECT_EQ(tg_color_process(nullptr, in, in, out, out, 8), -1);
  EXPECT_EQ(tg_color_process(e.h, nullptr, in, out, out, 8), -1);
  // The left output is required, whereas other tests pass null for the right input or the right
  // output and succeed.
  EXPECT_EQ(tg_color_process(e.h, in, in, nullptr, out, 8), -1);
  EXPECT_EQ(tg_color_process(e.h, in, in, out, out, 0), -1);
  EXPECT_EQ(tg_color_process(e.h, in, in, out, out, -3), -1);
  for (float v : out) EXPECT_EQ(v, 7.0f);
}

TEST(Color, EngineIsTheSamplerThenTheLadderPerChannel) {
  // With mix 1 and no drive, each output channel is exactly its own sampler stage and
  // ladder ticked once per frame, as the exported units compute it.
  engine e;
  const auto l = noise(3000, 2), r = noise(3000, 3);
  std::vector<float> ol(l.size()), orr(l.size());
  ASSERT_EQ(tg_color_process(e.h, l.data(), r.data(), ol.data(), orr.data(), int(l.size())), 0);
  const std::vector<float>* ins[2] = {&l, &r};
  const std::vector<float>* outs[2] = {&ol, &orr};
  for (int c = 0; c < 2; ++c) {
    sp1200 s;
    ssm2044 f;
    sp1200_init(&s, 12, 48000, 26040);
    ssm2044_init(&f, 48000);
    ssm2044_set(&f, 800, 0.5f);
    // The units are scalar and the comparison is exact, so the engine has to round in the same
    // order as they do, whatever way it handles its two channels.
    for (size_t i = 0; i < l.size(); ++i)
      ASSERT_EQ((*outs[c])[i], ssm2044_tick(&f, sp1200_tick(&s, (*ins[c])[i]))) << c << " " << i;
  }
}

TEST(Color, ChannelsAreIndependent) {
  const auto x = noise(4000, 4);
  std::vector<float> a(x.size()), b(x.size()), mono_l(x.size()), mono_r(x.size()), one(x.size());
  {
    engine e;  // two identical inputs give two identical outputs
    tg_color_process(e.h, x.data(), x.data(), a.data(), b.data(), int(x.size()));
    EXPECT_EQ(a, b);
  }
  {
    engine e;  // a mono input feeds both outputs the same, equal to the stereo result
    tg_color_process(e.h, x.data(), nullptr, mono_l.data(), mono_r.data(), int(x.size()));
    EXPECT_EQ(mono_l, mono_r);
    EXPECT_EQ(mono_l, a);
  }
  {
    engine e;  // a stereo input into one output: the left is unchanged
    const auto y = noise(4000, 5);
    // With one output the result is the left channel alone, not a sum of both: y must leave no
    // trace.
    tg_color_process(e.h, x.data(), y.data(), one.data(), nullptr, int(x.size()));
    EXPECT_EQ(one, a);
  }
}

TEST(Color, MixZeroIsTheDrivenInputAndDriveReachesBothPaths) {
  engine e;
  tg_color_params p = defaults();
  p.mix = 0;
  p.drive_db = 24;
  ASSERT_EQ(tg_color_set(e.h, &p), 0);
  const auto x = noise(256, 6);
  std::vector<float> y(x.size());
  tg_color_process(e.h, x.data(), nullptr, y.data(), nullptr, int(x.size()));
  const float gain = std::pow(10.0f, 24.0f / 20.0f);
  EXPECT_NEAR(gain, 15.848933f, 2e-6f);
  // 24 dB is 10^1.2 = 15.848933, so samples reach about 12.7 here and must come out unclipped.
  for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(y[i], x[i] * gain);
}

TEST(Color, NonFiniteInputIsSilence) {
  engine a, b;
  // The good value after the bad ones is the real check: a NaN that entered a filter stage would
  // stay there and spoil the 0.25 as well.
  std::vector<float> bad = {kNaN, kInf, -kInf, 0.25f, kNaN}, good = {0, 0, 0, 0.25f, 0};
  std::vector<float> ya(5), yb(5);
  tg_color_process(a.h, bad.data(), bad.data(), ya.data(), ya.data(), 5);
  tg_color_process(b.h, good.data(), good.data(), yb.data(), yb.data(), 5);
  EXPECT_EQ(ya, yb);
}

TEST(Color, OutputDoesNotDependOnBlockBoundariesOrInPlaceBuffers) {
  const auto l = noise(5000, 7), r = noise(5000, 8);
  std::vector<float> refl(l.size()), refr(l.size());
  {
    engine e;
    tg_color_process(e.h, l.data(), r.data(), refl.data(), refr.data(), int(l.size()));
  }
  // 513 is one more than the size given to create, and 5000 frames end in a short block: 9 * 513 +
  // 383.
  for (int block : {1, 7, 64, 513}) {
    engine e;
    std::vector<float> bl = l, br = r;  // processed in place
    for (size_t pos = 0; pos < l.size(); pos += block) {
      const int n = int(std::min<size_t>(block, l.size() - pos));
      tg_color_process(e.h, bl.data() + pos, br.data() + pos, bl.data() + pos, br.data() + pos, n);
    }
    EXPECT_EQ(bl, refl) << block;
    EXPECT_EQ(br, refr) << block;
  }
}

TEST(Color, SetContinuesTheSoundAndPitchScalesTheCaptureRate) {
  // A set in the middle continues the running units with the new settings: nothing is
  // reset, and the capture rate is sp_rate times pitch (45000 Hz here).
  const auto x = noise(2000, 9);
  std::vector<float> a(x.size());
  tg_color_params p = {9, 30000, 5000, 0.3f, 0, 1, 1.5f};
  engine e;
  tg_color_process(e.h, x.data(), nullptr, a.data(), nullptr, 1000);
  ASSERT_EQ(tg_color_set(e.h, &p), 0);
  tg_color_process(e.h, x.data() + 1000, nullptr, a.data() + 1000, nullptr, 1000);

  sp1200 s;
  ssm2044 f;
  sp1200_init(&s, 12, 48000, 26040);
  ssm2044_init(&f, 48000);
  ssm2044_set(&f, 800, 0.5f);
  for (size_t i = 0; i < x.size(); ++i) {
    if (i == 1000) {
      sp1200_set_rate(&s, 45000.0f);
      // The fields are written directly because sp1200_init would also restart the phase. 256 is
      // 2^(9-1), and both fields must change together.
      s.bits = 9;
      s.levels = 256;
      ssm2044_set(&f, 5000, 0.3f);
    }
    ASSERT_EQ(a[i], ssm2044_tick(&f, sp1200_tick(&s, x[i]))) << i;
  }
}

TEST(Color, MixZeroStillAdvancesTheUnits) {
  // Turning the mix up after a dry stretch continues units that kept running.
  const auto x = noise(1500, 10);
  std::vector<float> wet(x.size()), ref(x.size());
  tg_color_params p = defaults();
  p.mix = 0;
  engine e, r;
  ASSERT_EQ(tg_color_set(e.h, &p), 0);
  tg_color_process(e.h, x.data(), nullptr, wet.data(), nullptr, 1000);
  p.mix = 1;
  ASSERT_EQ(tg_color_set(e.h, &p), 0);
  tg_color_process(e.h, x.data() + 1000, nullptr, wet.data() + 1000, nullptr, 500);
  // The reference runs wet from the start. If the dry engine had skipped its units for 1000
  // frames, phase and stages would differ at the first frame compared.
  tg_color_process(r.h, x.data(), nullptr, ref.data(), nullptr, int(x.size()));
  for (size_t i = 1000; i < x.size(); ++i) ASSERT_EQ(wet[i], ref[i]) << i;
}

TEST(Color, LeavesTheCallersFloatingPointModeAlone) {
  engine e;
  // 1e-39 is a denormal, a value that flush-to-zero modes treat differently.
  float buf[64] = {1e-39f};
  // The default mode, then flush-to-zero with denormals-are-zero, then rounding toward zero.
  for (unsigned mode : {0x1f80u, 0x1f80u | 0x8040u, 0x1f80u | 0x6000u}) {
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(mode);
    tg_color_process(e.h, buf, buf, buf, buf, 64);
    const unsigned after = _mm_getcsr() & ~0x3fu;  // status flags may change
    // Restored before the check, so that the test framework never runs in the altered mode.
    _mm_setcsr(saved);
    EXPECT_EQ(after, mode & ~0x3fu);
  }
}

}  // namespace
