// The tape echo engine through its C interface, with a look at its record where the
// derived values are the clearest evidence.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "echo/echo.h"
#include "echo/echo_record.h"
#include "echo/tape_saturation.h"

namespace {

// Ties a handle's life to the C destroy call, so an ASSERT that leaves a test early still frees
// the engine. A unique_ptr holding null does not call the deleter.
struct echo_deleter {
  void operator()(tg_echo* e) const { tg_echo_destroy(e); }
};
using echo_ptr = std::unique_ptr<tg_echo, echo_deleter>;

// The values are positional: time_ms, feedback, mix, heads, head_spacing, wow_rate, wow_depth,
// flutter, tape_age, saturation, width. A new or moved field must be matched here, because
// StartsFromDefaultsAndSpreadPhases compares these bytes with the engine's settings.
constexpr tg_echo_params kDefaults = {300.0f, 0.35f, 0.3f, 1,    0.65f, 1.2f,
                                      0.2f,   0.1f,  0.3f, 0.2f, 0.6f};

// One clean head: no modulation, no saturation, no repeats, all wet.
tg_echo_params clean_head() {
  // The head count stays at the default of one. Tape age can stay too: the tone filter acts on the
  // repeat, which zero feedback keeps off the tape.
  tg_echo_params p = kDefaults;
  p.wow_depth = 0.0f;
  p.flutter = 0.0f;
  p.saturation = 0.0f;
  p.feedback = 0.0f;
  p.mix = 1.0f;
  return p;
}

// A function that returns a value cannot use ASSERT, so a failed create is only recorded here and
// the caller gets a null pointer.
echo_ptr make(int32_t rate, const tg_echo_params& p, int32_t cap = 512) {
  echo_ptr e(tg_echo_create(rate, cap));
  EXPECT_NE(e, nullptr);
  if (e) {
    EXPECT_EQ(tg_echo_set(e.get(), &p), 0);
  }
  return e;
}

// Runs n frames of a mono-fed stereo signal through e in blocks of `block`.
void run(tg_echo* e, const std::vector<float>& in_l, const std::vector<float>& in_r,
         std::vector<float>& out_l, std::vector<float>& out_r, int32_t block = 512) {
  // in_r must be at least as long as in_l. The outputs are cleared before anything is read, so
  // they must not be the input vectors; in-place tests call tg_echo_process directly. A failed
  // ASSERT leaves this helper but not the calling test.
  const int32_t n = int32_t(in_l.size());
  out_l.assign(n, 0.0f);
  out_r.assign(n, 0.0f);
  for (int32_t i = 0; i < n; i += block) {
    const int32_t len = std::min(block, n - i);
    ASSERT_EQ(tg_echo_process(e, in_l.data() + i, in_r.data() + i, out_l.data() + i,
                              out_r.data() + i, len),
              0);
  }
}

// n must be at least 1, since the first sample is written unconditionally.
std::vector<float> impulse(int32_t n, float amp = 1.0f) {
  std::vector<float> v(n, 0.0f);
  v[0] = amp;
  return v;
}

std::vector<float> noise(int32_t n, float amp, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(EchoCreate, RejectsNonPositiveArgumentsAndTapesTooLongToIndex) {
  EXPECT_EQ(tg_echo_create(0, 512), nullptr);
  EXPECT_EQ(tg_echo_create(-48000, 512), nullptr);
  EXPECT_EQ(tg_echo_create(48000, 0), nullptr);
  EXPECT_EQ(tg_echo_create(48000, -1), nullptr);
  // Rates whose tape would not fit a signed 32-bit length.
  EXPECT_EQ(tg_echo_create(600000000, 512), nullptr);
  // Twice 600000000 is 1.2e9, above 2^30, so the next power of two is 2^31, one more than
  // INT32_MAX. INT32_MAX as a rate already overflows when doubled in 32 bits.
  EXPECT_EQ(tg_echo_create(INT32_MAX, 512), nullptr);
  tg_echo_destroy(nullptr);
}

TEST(EchoCreate, TapeLengthIsPowerOfTwoOverTwoSeconds) {
  // The length is the next power of two above two seconds plus a small margin. The last two rates
  // pin that margin: 65528 Hz needs 131056 samples, leaving 16 spare in 131072, while 65529 Hz
  // needs 131058, leaving 14, and gets the doubled tape.
  const struct {
    int32_t rate;
    int32_t len;
  } cases[] = {{44100, 131072}, {48000, 131072}, {96000, 262144}, {192000, 524288},
               {40, 128},       {65528, 131072}, {65529, 262144}};
  for (const auto& c : cases) {
    echo_ptr e(tg_echo_create(c.rate, 64));
    ASSERT_NE(e, nullptr) << c.rate;
    EXPECT_EQ(e->tape_len, c.len) << c.rate;
    // With a power-of-two length, the mask len - 1 wraps an index by a single AND, negative ones
    // included.
    EXPECT_EQ(e->tape_mask, c.len - 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e->tape_l) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e->tape_r) % 32, 0u);
  }
}

TEST(EchoCreate, StartsFromDefaultsAndSpreadPhases) {
  echo_ptr e(tg_echo_create(48000, 512));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::memcmp(&e->settings, &kDefaults, sizeof kDefaults), 0);
  EXPECT_EQ(e->wow_phase[0], 0.0f);
  // The three phases start a third of a turn apart: 0, 2 pi / 3 and 4 pi / 3.
  EXPECT_EQ(e->wow_phase[1], 2.0943952f);
  EXPECT_EQ(e->wow_phase[2], 4.1887903f);
  // The noise generator is a xorshift, which would stay at zero for good if seeded with zero.
  // reference_loop starts from the same seed and phases.
  EXPECT_EQ(e->rng_state, 0x12345678u);
  EXPECT_EQ(e->write_pos, 0);
  EXPECT_EQ(e->head_count, 1);
  // Drive is 1 + 4 * saturation, so the default of 0.2 gives 1.8.
  EXPECT_FLOAT_EQ(e->drive, 1.8f);
}

TEST(EchoSet, DerivesHeadLayout) {
  tg_echo_params p = kDefaults;
  p.heads = 3;
  p.width = 1.0f;
  echo_ptr e = make(48000, p);
  // Each further head multiplies the delay by the spacing again: 48000 * 0.3 s = 14400, times 0.65
  // = 9360, times 0.65 = 6084. Full width leaves the pans at their unscaled values.
  EXPECT_NEAR(e->head_delay[0], 14400.0f, 0.01f);
  EXPECT_NEAR(e->head_delay[1], 9360.0f, 0.01f);
  EXPECT_NEAR(e->head_delay[2], 6084.0f, 0.01f);
  EXPECT_FLOAT_EQ(e->head_pan[0], -0.7f);
  EXPECT_FLOAT_EQ(e->head_pan[1], 0.0f);
  EXPECT_FLOAT_EQ(e->head_pan[2], 0.7f);

  p.heads = 2;
  ASSERT_EQ(tg_echo_set(e.get(), &p), 0);
  EXPECT_FLOAT_EQ(e->head_pan[0], -0.5f);
  EXPECT_FLOAT_EQ(e->head_pan[1], 0.5f);

  // Out-of-range fields are clamped by the derivation, not rejected.
  p.heads = 7;
  p.head_spacing = 0.1f;
  p.time_ms = 5000.0f;
  p.width = 3.0f;
  ASSERT_EQ(tg_echo_set(e.get(), &p), 0);
  EXPECT_EQ(e->head_count, 3);
  // Time stops at 2000 ms, which is 96000 samples. Spacing stops at 0.3, so the second head lies
  // at 28800 and the third at 0.09 * 96000 = 8640. Width stops at 1, leaving the outer pan at 0.7.
  EXPECT_FLOAT_EQ(e->head_delay[0], 96000.0f);
  EXPECT_FLOAT_EQ(e->head_delay[1], 96000.0f * 0.3f);
  EXPECT_FLOAT_EQ(e->head_delay[2], 0.09f * 96000.0f);
  EXPECT_FLOAT_EQ(e->head_pan[2], 0.7f);
  p.heads = -2;
  ASSERT_EQ(tg_echo_set(e.get(), &p), 0);
  EXPECT_EQ(e->head_count, 1);
}

TEST(EchoSet, LimitsFeedbackByWhetherSaturationBoundsTheLoop) {
  // The switch lies at saturation 0.05. Below it the loop is treated as linear and would grow at a
  // gain of 1 or more, so feedback stops at 0.99; from 0.05 up it may reach 1.1. The rows at 0.049
  // and 0.05 sit on either side of the limit.
  const struct {
    float feedback, saturation, stored;
  } cases[] = {
      {1.05f, 0.0f, 0.99f}, {1.05f, 0.2f, 1.05f}, {1.05f, 0.049f, 0.99f},
      {2.0f, 0.05f, 1.1f},  {-0.5f, 0.5f, 0.0f},  {0.5f, 0.0f, 0.5f},
  };
  echo_ptr e(tg_echo_create(48000, 512));
  for (const auto& c : cases) {
    tg_echo_params p = kDefaults;
    p.feedback = c.feedback;
    p.saturation = c.saturation;
    ASSERT_EQ(tg_echo_set(e.get(), &p), 0);
    EXPECT_EQ(e->settings.feedback, c.stored) << c.feedback << " " << c.saturation;
  }
}

// Every float field is checked: a NaN or infinity anywhere would end up on the tape.
TEST(EchoSet, RejectsNullAndEveryNonFiniteFieldChangingNothing) {
  echo_ptr e = make(48000, kDefaults);
  EXPECT_EQ(tg_echo_set(nullptr, &kDefaults), -1);
  EXPECT_EQ(tg_echo_set(e.get(), nullptr), -1);

  // Settings that differ from the defaults make a rejected call that falls back to defaults show
  // up in the comparison.
  tg_echo_params good = kDefaults;
  good.time_ms = 450.0f;
  good.heads = 3;
  ASSERT_EQ(tg_echo_set(e.get(), &good), 0);
  std::vector<uint8_t> before(sizeof(tg_echo));
  // The snapshot covers the record itself, with its derived values and tape pointers, but not the
  // samples those pointers lead to.
  std::memcpy(before.data(), e.get(), sizeof(tg_echo));

  // These are the ten float fields; heads is left out because an integer cannot be NaN or
  // infinite. Add any new float field here.
  float tg_echo_params::*fields[] = {
      &tg_echo_params::time_ms,   &tg_echo_params::feedback,  &tg_echo_params::mix,
      &tg_echo_params::head_spacing, &tg_echo_params::wow_rate, &tg_echo_params::wow_depth,
      &tg_echo_params::flutter,   &tg_echo_params::tape_age,  &tg_echo_params::saturation,
      &tg_echo_params::width};
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (auto f : fields) {
    for (float b : bad) {
      tg_echo_params p = good;
      p.*f = b;
      EXPECT_EQ(tg_echo_set(e.get(), &p), -1);
      EXPECT_EQ(std::memcmp(before.data(), e.get(), sizeof(tg_echo)), 0);
    }
  }
}

// The head reads d + 1 behind the sample being written, so an impulse arrives at
// whole + 1 with weight 1 - frac and at whole + 2 with weight frac.
TEST(EchoProcess, ImpulseArrivesOnPredictedFramesWithInterpolationWeights) {
  // The 44100 Hz row has a real fraction: 44100 * 0.1234 is about 5441.94, so frame 5442 gets
  // about 0.06 of the impulse and frame 5443 about 0.94.
  const struct {
    int32_t rate;
    float time_ms;
  } cases[] = {{48000, 300.0f}, {44100, 123.4f}, {96000, 20.0f}, {48000, 2000.0f}};
  for (const auto& c : cases) {
    tg_echo_params p = clean_head();
    p.time_ms = c.time_ms;
    echo_ptr e = make(c.rate, p);
    const float d = e->head_delay[0];
    const int32_t whole = int32_t(d);
    const float frac = d - float(whole);
    const float g = e->head_gain_l[0];
    EXPECT_NEAR(g, 1.0f, 1e-6f);

    const int32_t n = whole + 8;
    std::vector<float> in = impulse(n), ol, orr;
    run(e.get(), in, in, ol, orr);
    for (int32_t i = 0; i < n; ++i) {
      float want = 0.0f;
      if (i == whole + 1) want = g * (1.0f - frac);
      if (i == whole + 2) want = g * frac;
      ASSERT_NEAR(ol[i], want, 1e-6f) << c.rate << " " << c.time_ms << " frame " << i;
      ASSERT_NEAR(orr[i], want, 1e-6f) << c.rate << " " << c.time_ms << " frame " << i;
    }
    // The loop above would also accept a delay rounded to just under 14400, with whole = 14399 and
    // a fraction near 1. This pins the round number and the single clean arrival.
    if (c.rate == 48000 && c.time_ms == 300.0f) {
      EXPECT_EQ(whole, 14400);
      EXPECT_GT(ol[14401], 0.99f);
    }
  }
}

// At 40 Hz a 20 ms head lies 0.8 samples behind: it reads two samples back.
TEST(EchoProcess, DelayBelowOneSampleReadsTwoBehind) {
  // Time does not go below 20 ms, so it takes a rate under 50 Hz to get a delay shorter than one
  // sample. Such a delay is read as exactly 1 with no fraction, so the impulse lands whole on
  // frame 2 instead of being split 0.2 and 0.8 over frames 1 and 2.
  tg_echo_params p = clean_head();
  p.time_ms = 20.0f;
  echo_ptr e = make(40, p, 64);
  ASSERT_LT(e->head_delay[0], 1.0f);
  std::vector<float> in = impulse(8), ol, orr;
  run(e.get(), in, in, ol, orr);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(ol[i], i == 2 ? 1.0f : 0.0f, 1e-6f) << i;
}

TEST(EchoProcess, MixZeroPassesInputExactly) {
  tg_echo_params p = kDefaults;
  p.mix = 0.0f;
  p.heads = 3;
  // A loud, growing loop behind a zero wet gain: the outputs match exactly as long as the wet sum
  // is finite, since zero times it adds nothing to the dry sample.
  p.feedback = 1.05f;
  echo_ptr e = make(48000, p);
  std::vector<float> l = noise(20000, 0.8f, 1), r = noise(20000, 0.8f, 2), ol, orr;
  run(e.get(), l, r, ol, orr);
  EXPECT_EQ(ol, l);
  EXPECT_EQ(orr, r);
}

// With Saturation 0 the repeat path is linear: each trip multiplies the area of the
// repeat by feedback times the DC gain of the pre-emphasis (1 - k); the tone low-pass
// passes DC unchanged.
TEST(EchoProcess, CleanRepeatsDecayByFeedbackEachTrip) {
  for (float fb : {0.5f, 0.9f, 0.99f}) {
    tg_echo_params p = clean_head();
    p.feedback = fb;
    p.time_ms = 50.0f;
    echo_ptr e = make(48000, p);
    // A repeat comes back whole + 1 frames after it was written, and interpolation and the filters
    // smear it only later in time. Windows of this length, about 2401 frames here, therefore each
    // hold one repeat with its tail.
    const int32_t period = int32_t(e->head_delay[0]) + 1;
    // 1 - pre_pole is the pre-emphasis coefficient k. At 48 kHz k is about 0.0157, so feedback 0.5
    // gives a ratio of about 0.492 per trip.
    const double trip = double(fb) * (1.0 - double(1.0f - e->pre_pole)) ;
    std::vector<float> in = impulse(period * 6), ol, orr;
    run(e.get(), in, in, ol, orr);
    std::vector<double> area(6, 0.0);
    for (size_t i = 0; i < ol.size(); ++i) area[i / period] += ol[i];
    EXPECT_NEAR(area[0], 0.0, 1e-9);
    EXPECT_NEAR(area[1], 1.0, 1e-5);
    for (int t = 2; t < 6; ++t)
      EXPECT_NEAR(area[t] / area[t - 1], trip, 2e-4) << fb << " trip " << t;
  }
}

TEST(EchoProcess, ProcessArgumentChecks) {
  echo_ptr e = make(48000, kDefaults);
  float buf[8] = {};
  EXPECT_EQ(tg_echo_process(nullptr, buf, buf, buf, buf, 8), -1);
  EXPECT_EQ(tg_echo_process(e.get(), nullptr, buf, buf, buf, 8), -1);
  EXPECT_EQ(tg_echo_process(e.get(), buf, buf, nullptr, buf, 8), -1);
  EXPECT_EQ(tg_echo_process(e.get(), buf, buf, buf, buf, -1), -1);
  EXPECT_EQ(tg_echo_process(e.get(), buf, buf, buf, buf, 0), 0);
  // Neither the rejected calls nor the empty one moved the record head.
  EXPECT_EQ(e->write_pos, 0);
}

TEST(EchoProcess, RestoresCallersFloatingPointMode) {
  echo_ptr e = make(48000, kDefaults);
  const unsigned saved = _mm_getcsr();
  // Bits 0x8000 and 0x0040 of MXCSR are flush-to-zero and denormals-are-zero. Clearing both first
  // exposes an engine that sets them and leaves them on. The comparison below covers the whole
  // register, so the sticky exception flags must come back too.
  _mm_setcsr(saved & ~0x8040u);
  float buf[64] = {0.5f};
  EXPECT_EQ(tg_echo_process(e.get(), buf, buf, buf, buf, 64), 0);
  EXPECT_EQ(_mm_getcsr(), saved & ~0x8040u);
  _mm_setcsr(saved);
}

// A NaN or infinity at the input is silence: nothing non-finite reaches tape or output.
TEST(EchoProcess, NonFiniteInputIsProcessedAsZero) {
  tg_echo_params p = kDefaults;
  p.feedback = 0.9f;
  p.time_ms = 20.0f;
  p.heads = 3;
  echo_ptr dirty = make(48000, p), clean = make(48000, p);
  std::vector<float> l = noise(9600, 0.5f, 3), r = noise(9600, 0.5f, 4);
  std::vector<float> l0 = l, r0 = r;
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  // The bad samples fall on different frames in the two channels, so each is replaced while its
  // neighbour still carries signal. The clean engine gets plain zeros in the same places and must
  // match exactly.
  for (int i = 0; i < 3; ++i) {
    l[100 + 7 * i] = bad[i];
    r[200 + 5 * i] = bad[i];
    l0[100 + 7 * i] = 0.0f;
    r0[200 + 5 * i] = 0.0f;
  }
  std::vector<float> ol, orr, cl, cr;
  run(dirty.get(), l, r, ol, orr);
  run(clean.get(), l0, r0, cl, cr);
  EXPECT_EQ(ol, cl);
  EXPECT_EQ(orr, cr);
  // The whole tape is scanned, because a bad sample there could stay unheard until a head reaches
  // it.
  for (int32_t i = 0; i < dirty->tape_len; ++i) {
    ASSERT_TRUE(std::isfinite(dirty->tape_l[i]));
    ASSERT_TRUE(std::isfinite(dirty->tape_r[i]));
  }
}

TEST(EchoProcess, NullRightInputFeedsLeftAndNullRightOutputWritesLeftOnly) {
  tg_echo_params p = kDefaults;
  p.heads = 2;
  // Two heads at full width make left and right differ, so swapped or duplicated outputs would be
  // noticed.
  p.width = 1.0f;
  p.feedback = 0.6f;
  p.time_ms = 30.0f;
  std::vector<float> l = noise(6000, 0.5f, 5), ml(6000), mr(6000), sl, sr;
  echo_ptr mono = make(48000, p), stereo = make(48000, p);
  // 6000 frames in one call is more than the 512 given at creation; a block may be longer than
  // that number.
  ASSERT_EQ(tg_echo_process(mono.get(), l.data(), nullptr, ml.data(), mr.data(), 6000), 0);
  run(stereo.get(), l, l, sl, sr, 6000);
  EXPECT_EQ(ml, sl);
  EXPECT_EQ(mr, sr);

  echo_ptr left_only = make(48000, p);
  std::vector<float> ll(6000);
  ASSERT_EQ(tg_echo_process(left_only.get(), l.data(), nullptr, ll.data(), nullptr, 6000), 0);
  EXPECT_EQ(ll, sl);
}

// The loop keeps nothing between frames that a block boundary could disturb, and an
// output may be its own channel's input. The cases include heads closer than a block
// to the record head, and a tape barely longer than two seconds (65528 Hz) that full
// wow at the longest Time reads all the way round.
TEST(EchoProcess, BlockSizeAndInPlaceInvariant) {
  // In the second case the third head lies about 68 frames back and wow takes off up to 32, well
  // inside the 700-frame blocks used below. In the last, two seconds are 131056 samples and full
  // wow adds up to 262, past the tape's 131072, while 140000 frames make the record head wrap as
  // well.
  const struct {
    int32_t rate;
    float time_ms, wow_depth;
    int32_t frames;
  } cases[] = {{48000, 25.0f, 0.7f, 12000}, {8000, 20.0f, 1.0f, 4000},
               {65528, 2000.0f, 1.0f, 140000}};
  for (const auto& c : cases) {
    tg_echo_params p = kDefaults;
    p.heads = 3;
    p.time_ms = c.time_ms;
    p.feedback = 1.05f;
    p.saturation = 0.6f;
    p.flutter = 0.8f;
    p.wow_depth = c.wow_depth;
    p.wow_rate = 6.0f;
    const int32_t n = c.frames;
    std::vector<float> l = noise(n, 0.7f, 6), r = noise(n, 0.7f, 7), al, ar;
    echo_ptr a = make(c.rate, p, 64);
    run(a.get(), l, r, al, ar, n);

    echo_ptr b = make(c.rate, p, 64);
    std::vector<float> bl = l, br = r;  // processed in place
    std::mt19937 rng(9);
    for (int32_t i = 0; i < n;) {
      const int32_t len = std::min<int32_t>(1 + int32_t(rng() % 700), n - i);
      ASSERT_EQ(tg_echo_process(b.get(), bl.data() + i, br.data() + i, bl.data() + i,
                                br.data() + i, len),
                0);
      i += len;
    }
    EXPECT_EQ(al, bl) << c.rate;
    EXPECT_EQ(ar, br) << c.rate;

    // One frame per call is the frame-by-frame order by construction.
    echo_ptr f = make(c.rate, p, 64);
    std::vector<float> fl, fr;
    run(f.get(), l, r, fl, fr, 1);
    EXPECT_EQ(al, fl) << c.rate;
    EXPECT_EQ(ar, fr) << c.rate;
  }
}

// Heads taken out of use keep their wow phase; the others advance by wow_step a frame.
TEST(EchoProcess, UnusedHeadsFreezeTheirWowPhase) {
  // Only the first head runs by default. A thousand frames at 1.2 Hz move it about 0.157 radians,
  // far from the wrap at 2 pi, so the product can be compared directly.
  echo_ptr e = make(48000, kDefaults);
  std::vector<float> z(1000, 0.0f), ol, orr;
  run(e.get(), z, z, ol, orr);
  EXPECT_EQ(e->wow_phase[1], 2.0943952f);
  EXPECT_EQ(e->wow_phase[2], 4.1887903f);
  EXPECT_NEAR(e->wow_phase[0], 1000.0 * 1.2 * 2.0 * M_PI / 48000.0, 1e-4);
}

// The tape loop written out frame by frame, straight from its definition: derivation
// from the last accepted block, then per frame flutter, head reads with their pans
// (angle, cosine and sine formed every frame), the repeat stage, pre-emphasis and tone,
// the tape write and the output. The engine, with its chunks and precomputed gains,
// must agree bit for bit, across sets that switch heads and the stage on and off.
struct reference_loop {
  // len must be a power of two for mask to wrap indices. Tape, phases, noise, filter memories and
  // stage persist across set and process, as they must in the engine for the sequences to agree.
  int32_t rate = 0, len = 0, mask = 0, wp = 0;
  std::vector<float> tl, tr;
  tg_echo_params s{};
  float phase[3] = {0.0f, 2.0943952f, 4.1887903f};
  uint32_t rng = 0x12345678u;
  float flutter = 0.0f, tone[2] = {}, pre[2] = {};
  std::unique_ptr<tg::echo::tape_stage> stage{new tg::echo::tape_stage{}};

  reference_loop(int32_t sr, int32_t tape_len) : rate(sr), len(tape_len), mask(tape_len - 1) {
    tl.assign(len, 0.0f);
    tr.assign(len, 0.0f);
    tg::echo::tape_stage_design(stage.get());
  }

  // Only feedback is limited here; process clamps the other fields as it derives from them. The
  // unclamped saturation picks the limit, so saturation -1 with feedback 2 stores 0.99.
  void set(const tg_echo_params& p) {
    s = p;
    if (s.feedback < 0.0f) s.feedback = 0.0f;
    else if (p.saturation < 0.05f && s.feedback > 0.99f) s.feedback = 0.99f;
    else if (p.saturation >= 0.05f && s.feedback > 1.1f) s.feedback = 1.1f;
  }

  void process(const float* in_l, const float* in_r, float* out_l, float* out_r, int n) {
    const float fs = float(rate);
    // The limits are written as finished values, such as 0.02f for 20 ms, because multiplying a
    // limit out in single precision may round to a different last bit. The clamps below do the
    // same, for instance 0.09f for the squared spacing.
    const float t = s.time_ms < 20.0f ? 0.02f : s.time_ms > 2000.0f ? 2.0f : s.time_ms * 0.001f;
    const int heads = s.heads < 1 ? 1 : s.heads > 3 ? 3 : s.heads;
    const float dd = fs * t;
    const float sp = s.head_spacing < 0.3f ? 0.3f : s.head_spacing > 1.0f ? 1.0f : s.head_spacing;
    const float sp2 = s.head_spacing < 0.3f ? 0.09f : s.head_spacing > 1.0f ? 1.0f
                                                    : s.head_spacing * s.head_spacing;
    const float delay[3] = {dd, dd * sp, sp2 * dd};
    const float w = s.width < 0.0f ? 0.0f : s.width > 1.0f ? 1.0f : s.width;
    float pan[3] = {0.0f, 0.0f, 0.0f};
    if (heads == 2) pan[0] = -0.5f * w, pan[1] = 0.5f * w;
    if (heads == 3) pan[0] = -0.7f * w, pan[2] = 0.7f * w;
    const float rr = s.wow_rate < 0.0f ? 0.0f : s.wow_rate > 6.0f ? 37.699112f : s.wow_rate * 6.2831855f;
    const float step = rr / fs;
    // Full wow swings the delay by 4 ms and full flutter scales the noise to 1 ms: 192 and 48
    // samples at 48 kHz.
    const float wdepth = fs * (s.wow_depth < 0.0f ? 0.0f : s.wow_depth > 1.0f ? 0.004f : s.wow_depth * 0.004f);
    const float fdepth = fs * (s.flutter < 0.0f ? 0.0f : s.flutter > 1.0f ? 0.001f : s.flutter * 0.001f);
    // 188.49556 is 2 pi * 30, so the flutter noise is smoothed by a one-pole low-pass at 30 Hz.
    const float fc = std::exp(-188.49556f / fs);
    const float drive = s.saturation < 0.0f ? 1.0f : s.saturation > 1.0f ? 5.0f : 1.0f + 4.0f * s.saturation;
    const float age = s.tape_age < 0.0f ? 0.0f : s.tape_age > 1.0f ? 1.0f : s.tape_age;
    // The tone cut-off falls from 6000 Hz on new tape to 6000 * 0.3 = 1800 Hz at age 1. The order
    // of the factors matters for bit equality.
    const float tc = std::exp(std::pow(0.3f, age) * 6000.0f * (-6.2831855f) / fs);
    // 753.98224 is 2 pi * 120. The floor of zero takes effect at rates below about 754 Hz, where
    // the difference would turn negative.
    const float pole = std::max(0.0f, 1.0f - 753.98224f / fs);
    const float wet = s.mix < 0.0f ? 0.0f : s.mix > 1.0f ? 1.0f : s.mix, dry = 1.0f - wet;
    // A centred head has cos(pi / 4) = 0.7071, which times the square root of 2 gives unity.
    // Dividing by the head count keeps the sum of several heads at that level.
    const float g = 1.4142135f / float(heads);

    for (int i = 0; i < n; ++i) {
      rng ^= rng << 13;
      rng ^= rng >> 17;
      rng ^= rng << 5;
      // The factor is 2^-32, which maps the 32-bit state onto -1 to 1. The generator steps once
      // per frame even when flutter is zero, so later settings see the same sequence.
      const float nz = float(rng) * 2.3283064e-10f * 2.0f - 1.0f;
      // The depth scales the noise before the filter, so a changed depth fades in through the
      // filter memory instead of jumping. All heads share this one value.
      flutter = fc * flutter + (1.0f - fc) * nz * fdepth;
      float wl = 0.0f, wr = 0.0f;
      for (int h = 0; h < heads; ++h) {
        const float d = delay[h] + wdepth * std::sin(phase[h]) + flutter;
        // Wow and flutter can push a short delay below one sample, or below zero; both cases read
        // at exactly 1.
        const int32_t whole = d < 1.0f ? 1 : int32_t(d);
        const float frac = d < 1.0f ? 0.0f : d - float(whole);
        // i0 is the newer sample and i1 the one before it. For d = 14400.25 they lie 14401 and
        // 14402 behind the record head, weighted 0.75 and 0.25.
        const int32_t i0 = (wp - whole - 1) & mask, i1 = (i0 - 1) & mask;
        const float l = tl[i0] + frac * (tl[i1] - tl[i0]);
        const float r = tr[i0] + frac * (tr[i1] - tr[i0]);
        const float m = (l + r) * 0.5f;
        // Pan -1 to 1 maps to an angle from 0 to pi / 2, giving equal-power gains: pan -0.7 yields
        // about 0.97 left and 0.23 right. The head's two channels were averaged first, so panning
        // places a mono signal.
        const float th = (1.0f + pan[h]) * 0.7853982f;
        wl += g * std::cos(th) * m;
        wr += g * std::sin(th) * m;
        phase[h] += step;
        if (phase[h] > 6.2831855f) phase[h] -= 6.2831855f;
      }
      float rep[2] = {wl, wr};
      // Below the threshold the stage is skipped and its memory stays as it was until drive rises
      // again. The wet output keeps wl and wr, so saturation colours a sound only from its second
      // repeat on.
      if (drive > 1.001f) tg::echo::tape_stage_block(stage.get(), &rep[0], &rep[1], 1, drive);
      const float k = 1.0f - pole;
      for (int c = 0; c < 2; ++c) {
        // pre holds the previous repeat, so it may be overwritten only after e has been formed.
        const float e = rep[c] - k * pre[c];
        tone[c] = (1.0f - tc) * e + tc * tone[c];
        pre[c] = rep[c];
      }
      // The inputs are copied before the outputs are written, which lets an output share its
      // channel's input buffer.
      const float xl = in_l[i], xr = in_r[i];
      tl[wp] = xl + s.feedback * tone[0];
      tr[wp] = xr + s.feedback * tone[1];
      wp = (wp + 1) & mask;
      out_l[i] = wet * wl + dry * xl;
      out_r[i] = wet * wr + dry * xr;
    }
  }
};

TEST(EchoProcess, MatchesFrameByFrameDefinition) {
  tg_echo_params a = kDefaults;  // one head, stage engaged
  a.time_ms = 60.0f;
  tg_echo_params b = a;  // three heads, no stage, out-of-range fields clamped
  b.heads = 3;
  b.saturation = -1.0f;
  b.feedback = 2.0f;
  b.head_spacing = 1.4f;
  b.width = 2.0f;
  b.wow_rate = 9.0f;
  b.wow_depth = 1.5f;
  b.flutter = 3.0f;
  b.tape_age = -1.0f;
  b.mix = 1.3f;
  tg_echo_params c = a;  // two heads at full stage, old tape, short and fast
  c.heads = 2;
  c.time_ms = 5.0f;
  // Mix -0.5 further down clamps to zero, so during this set the output is just the input. What it
  // writes to tape is checked when the following set, again a, plays it back 60 ms later.
  c.head_spacing = 0.1f;
  c.saturation = 1.5f;
  c.feedback = 1.2f;
  c.tape_age = 3.0f;
  c.wow_rate = -2.0f;
  c.wow_depth = -1.0f;
  c.flutter = 1.0f;
  c.mix = -0.5f;
  c.width = 0.8f;
  tg_echo_params d = b;  // three heads, stage barely engaged
  // Drive becomes 1 + 4 * 0.0003 = 1.0012, just over the 1.001 at which the stage runs, while
  // feedback still falls under the 0.99 limit.
  d.saturation = 0.0003f;
  d.feedback = 1.0f;
  d.heads = 3;
  d.time_ms = 333.3f;
  d.head_spacing = 0.5f;
  d.tape_age = 0.7f;
  d.mix = 0.6f;
  // The order takes the heads through 1, 3, 2, 1, 3, 3 and the stage through on, off, on, on, on,
  // off, with tape and filter memories carried across each change.
  const tg_echo_params seq[] = {a, b, c, a, d, b};

  for (int32_t rate : {48000, 44100}) {
    echo_ptr e(tg_echo_create(rate, 512));
    ASSERT_NE(e, nullptr);
    // The reference borrows the engine's tape length so that both wrap at the same place.
    reference_loop ref(rate, e->tape_len);
    std::mt19937 rng(31);
    for (const auto& p : seq) {
      ASSERT_EQ(tg_echo_set(e.get(), &p), 0);
      ref.set(p);
      for (int blk = 0; blk < 12; ++blk) {
        const int n = 1 + int(rng() % 900);
        std::vector<float> l = noise(n, 0.6f, rng()), r = noise(n, 0.6f, rng());
        std::vector<float> ol(n), orr(n), rl(n), rr(n);
        ASSERT_EQ(tg_echo_process(e.get(), l.data(), r.data(), ol.data(), orr.data(), n), 0);
        ref.process(l.data(), r.data(), rl.data(), rr.data(), n);
        // ASSERT stops at the first block that differs; both loops feed back, so later mismatches
        // would only echo the first.
        ASSERT_EQ(ol, rl) << rate << " heads " << p.heads << " block " << blk;
        ASSERT_EQ(orr, rr) << rate << " heads " << p.heads << " block " << blk;
      }
    }
  }
}

}  // namespace
