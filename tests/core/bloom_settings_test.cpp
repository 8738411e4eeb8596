// Revez settings: creation, acceptance of a settings block and the derived coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "bloom/bloom.h"
#include "bloom/bloom_engine.h"

namespace {

// Creates engines through the C interface, applies one settings block and reads the derived values
// straight out of the engine record; no audio is run. The helpers build on each other: one makes
// an engine, the next sets a block on it, and a third compares the coefficients of two engines
// made that way. An engine belongs to its owning pointer, so each test's engine is destroyed at
// scope end even when an assertion leaves early. Expected values are written out as numbers or
// closed formulas, so a changed limit or formula in the engine shows up here.
struct engine_deleter {
  void operator()(tg_bloom* e) const { tg_bloom_destroy(e); }
};
using engine_ptr = std::unique_ptr<tg_bloom, engine_deleter>;

engine_ptr make(int32_t rate = 48000) { return engine_ptr(tg_bloom_create(rate, 512)); }

tg_bloom_params defaults() {
  return {0, 0, 0.2f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 250.0f, 3000.0f, 0.0f, 0.4f};
}

// EXPECT is used because a fatal ASSERT returns void and can't stand in a function with a result;
// after a refused block the test goes on with the engine's earlier settings.
engine_ptr with(tg_bloom_params p, int32_t rate = 48000) {
  engine_ptr e = make(rate);
  EXPECT_EQ(tg_bloom_set(e.get(), &p), 0);
  return e;
}

// Relies on the member order of tg_bloom: both byte ranges must hold coefficients only, so a
// member moved into or out of them changes what is compared. The stored settings stay outside,
// which lets blocks with different inputs count as equal once they clamp to the same values.
bool same_coefficients(const tg_bloom_params& a, const tg_bloom_params& b, int32_t rate) {
  auto ea = with(a, rate), eb = with(b, rate);
  // Everything after the settings copy up to the memories.
  const size_t from = offsetof(tg_bloom, drive_gain);
  const size_t to = offsetof(tg_bloom, dc_state);
  const size_t from2 = offsetof(tg_bloom, low_lp);
  const size_t to2 = offsetof(tg_bloom, xover_state);
  const auto* pa = reinterpret_cast<const char*>(ea.get());
  const auto* pb = reinterpret_cast<const char*>(eb.get());
  return std::memcmp(pa + from, pb + from, to - from) == 0 &&
         std::memcmp(pa + from2, pb + from2, to2 - from2) == 0 &&
         std::memcmp(ea->band_gain, eb->band_gain, sizeof ea->band_gain) == 0;
}

TEST(BloomCreate, RejectsNonPositiveArguments) {
  EXPECT_EQ(tg_bloom_create(0, 512), nullptr);
  EXPECT_EQ(tg_bloom_create(-48000, 512), nullptr);
  EXPECT_EQ(tg_bloom_create(48000, 0), nullptr);
  EXPECT_EQ(tg_bloom_create(48000, -1), nullptr);
  tg_bloom_destroy(nullptr);  // accepted and ignored
}

TEST(BloomCreate, DefaultCoefficientsAt48k) {
  auto e = make();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sample_rate, 48000);
  EXPECT_EQ(e->max_frames, 512);
  const tg_bloom_params d = defaults();
  // A byte comparison, so it also needs the settings block to be free of padding.
  EXPECT_EQ(std::memcmp(&e->settings, &d, sizeof d), 0);
  EXPECT_FLOAT_EQ(e->drive_gain, 1.36f);
  EXPECT_EQ(e->bias_offset, 0.0f);
  EXPECT_NEAR(e->level_comp, 0.6818182f, 1e-6f);
  EXPECT_EQ(e->makeup_gain, 1.0f);
  EXPECT_FLOAT_EQ(e->wet_gain, 0.4f);
  EXPECT_FLOAT_EQ(e->dry_gain, 0.6f);
  EXPECT_NEAR(e->dc_coef, 0.9993455f, 1e-7f);
  for (float g : e->band_gain) EXPECT_FLOAT_EQ(g, 1.36f);
  // Memories start at zero.
  const auto* mem = reinterpret_cast<const unsigned char*>(&e->xover_state);
  for (size_t i = 0; i < sizeof e->xover_state; ++i) ASSERT_EQ(mem[i], 0);
}

TEST(BloomCreate, OversamplingFilterIsTheSharedDesign) {
  auto e = make();
  float taps[tg::dsp::kKaiserTaps];
  tg::dsp::design_kaiser_lowpass(taps);
  EXPECT_EQ(std::memcmp(taps, e->fir, sizeof taps), 0);
  double sum = 0.0;
  for (int i = 0; i < 128; ++i) {
    // Mirroring swaps even and odd taps, since i and 127 - i differ in parity. Both halves of the
    // filter therefore have equal sums, and a total of 2 gives each of the two upsampling phases
    // unity gain at DC.
    EXPECT_EQ(e->fir[i], e->fir[127 - i]);
    sum += e->fir[i];
  }
  EXPECT_NEAR(sum, 2.0, 1e-6);
  EXPECT_NEAR(e->fir[63], 0.8114f, 5e-4f);
}

TEST(BloomSet, RejectsNullAndNonFiniteFieldsWithoutChange) {
  auto e = make();
  const tg_bloom_params good = defaults();
  EXPECT_EQ(tg_bloom_set(nullptr, &good), -1);
  EXPECT_EQ(tg_bloom_set(e.get(), nullptr), -1);
  tg_bloom_params changed = good;
  // The engine holds drive 0.9 while the bad blocks below carry 0.2, so a set that stored or
  // derived anything before finishing its checks would alter the snapshot.
  changed.drive = 0.9f;
  ASSERT_EQ(tg_bloom_set(e.get(), &changed), 0);
  std::vector<unsigned char> before(sizeof(tg_bloom));
  std::memcpy(before.data(), e.get(), sizeof(tg_bloom));
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  float tg_bloom_params::*const fields[] = {
      &tg_bloom_params::drive,     &tg_bloom_params::presence,   &tg_bloom_params::bias,
      &tg_bloom_params::low_drive, &tg_bloom_params::mid_drive,  &tg_bloom_params::high_drive,
      &tg_bloom_params::low_cross, &tg_bloom_params::high_cross, &tg_bloom_params::makeup_db,
      &tg_bloom_params::mix};
  // The count must match the table of member pointers above; a new float field needs an entry
  // there and a higher bound here.
  for (int field = 0; field < 10; ++field) {
    for (float b : bad) {
      tg_bloom_params p = good;
      p.*fields[field] = b;
      EXPECT_EQ(tg_bloom_set(e.get(), &p), -1) << field;
      EXPECT_EQ(std::memcmp(before.data(), e.get(), sizeof(tg_bloom)), 0) << field;
    }
  }
  // The largest finite float and wild integers are accepted and clamped.
  tg_bloom_params p = good;
  p.makeup_db = 3.4028235e38f;
  p.voicing = 7;
  p.mode = -3;
  EXPECT_EQ(tg_bloom_set(e.get(), &p), 0);
  EXPECT_EQ(e->settings.voicing, 2);
  EXPECT_EQ(e->settings.mode, 0);
}

TEST(BloomDerived, DriveBiasAndLevelCompensation) {
  // Expected values follow from the clamped drive d: gain is 1 + 9d², so 0.5 gives 3.25, and bias
  // offset is 0.2 × d × bias, so 0.5 and 0.5 give 0.05. Compensation is 1 / (1 + g × d), where g
  // is 2.3333 times the share of the Tube curve. Voicing 1 at presence -1 is half Tube, hence 1 /
  // 2.1667 = 0.4615.
  struct {
    int32_t voicing;
    float drive, presence, bias;
    float drive_gain, level_comp, bias_offset;
  } cases[] = {
      {0, 0.2f, 0.0f, 0.0f, 1.36f, 1.0f / (1.0f + 2.3333333f * 0.2f), 0.0f},
      {0, 1.0f, 0.0f, 0.0f, 10.0f, 0.3f, 0.0f},
      {0, 0.0f, -0.7f, 1.0f, 1.0f, 1.0f, 0.0f},      // no drive: no bias, no compensation
      {1, 0.0f, 0.9f, -1.0f, 1.0f, 1.0f, 0.0f},
      {1, 1.0f, 1.0f, 0.0f, 10.0f, 1.0f, 0.0f},      // presence 1 with Tape: g = 0
      {1, 1.0f, -1.0f, 0.0f, 10.0f, 0.4615385f, 0.0f},
      {1, 1.0f, -3.0f, 0.0f, 10.0f, 1.0f / (1.0f + 1.1666665f), 0.0f},
      {0, 1.0f, -3.0f, 0.0f, 10.0f, 1.0f / (1.0f + 2.3333333f), 0.0f},
      {0, 1.0f, 3.0f, 0.0f, 10.0f, 1.0f / (1.0f + 1.1666665f), 0.0f},
      {2, 1.0f, 3.0f, 0.0f, 10.0f, 1.0f, 0.0f},
      {2, 0.5f, 0.0f, 0.5f, 3.25f, 1.0f, 0.05f},
      {0, 2.0f, 0.0f, 5.0f, 10.0f, 0.3f, 0.2f},     // drive and bias clamp
      {0, 1.0f, 0.0f, -5.0f, 10.0f, 0.3f, -0.2f},
  };
  for (const auto& c : cases) {
    tg_bloom_params p = defaults();
    p.voicing = c.voicing;
    p.drive = c.drive;
    p.presence = c.presence;
    p.bias = c.bias;
    auto e = with(p);
    EXPECT_FLOAT_EQ(e->drive_gain, c.drive_gain) << c.voicing << " " << c.drive;
    EXPECT_NEAR(e->level_comp, c.level_comp, 2e-7f) << c.voicing << " " << c.presence;
    EXPECT_FLOAT_EQ(e->bias_offset, c.bias_offset) << c.bias;
  }
}

TEST(BloomDerived, MakeupMixAndBandGains) {
  // Makeup clamps to ±24 dB before 10^(dB / 20), so 30 dB gives the same 15.85 as 24. Band drives
  // clamp to 0..1 and scale only the part of the drive gain above 1: with 1.36, a band at 0.5 gets
  // 1 + 0.36 × 0.5 = 1.18, and a band at 0 stays at unity.
  struct {
    float makeup_db, mix, low, mid, high;
    float makeup_gain, wet, dry, g_low, g_mid, g_high;
  } cases[] = {
      {0.0f, 0.4f, 1.0f, 1.0f, 1.0f, 1.0f, 0.4f, 0.6f, 1.36f, 1.36f, 1.36f},
      {-6.0f, 1.5f, 0.0f, 0.5f, 2.0f, 0.5011872f, 1.0f, 0.0f, 1.0f, 1.18f, 1.36f},
      {30.0f, -1.0f, -1.0f, 0.25f, 1.0f, 15.848932f, 0.0f, 1.0f, 1.0f, 1.09f, 1.36f},
      {24.0f, 1.0f, 1.0f, 1.0f, 1.0f, 15.848932f, 1.0f, 0.0f, 1.36f, 1.36f, 1.36f},
      {-30.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.06309573f, 0.0f, 1.0f, 1.36f, 1.36f, 1.36f},
  };
  for (const auto& c : cases) {
    tg_bloom_params p = defaults();
    p.makeup_db = c.makeup_db;
    p.mix = c.mix;
    p.low_drive = c.low;
    p.mid_drive = c.mid;
    p.high_drive = c.high;
    auto e = with(p);
    // The tolerance is relative because the gains run from 0.063 to 15.8.
    EXPECT_NEAR(e->makeup_gain, c.makeup_gain, 2e-6f * c.makeup_gain) << c.makeup_db;
    EXPECT_EQ(e->wet_gain, c.wet);
    EXPECT_EQ(e->dry_gain, c.dry);
    EXPECT_FLOAT_EQ(e->band_gain[0], c.g_low);
    EXPECT_FLOAT_EQ(e->band_gain[1], c.g_mid);
    EXPECT_FLOAT_EQ(e->band_gain[2], c.g_high);
  }
}

TEST(BloomDerived, DcBlockerPole) {
  // Floats just below 1 are about 6e-8 apart, so this tolerance in effect demands the exact float.
  EXPECT_NEAR(make(48000)->dc_coef, 1.0f - 31.415928f / 48000.0f, 1e-9f);
  EXPECT_NEAR(make(44100)->dc_coef, 0.99928761f, 1e-7f);
  // The formula would give 1 - 31.415928 / 3000 = 0.98953 here, and a negative pole at a rate of
  // 1.
  EXPECT_EQ(make(3000)->dc_coef, 0.99f);  // the floor, only at very low rates
  EXPECT_EQ(make(1)->dc_coef, 0.99f);
}

TEST(BloomDerived, CrossoverClampsAndNyquistLimit) {
  tg_bloom_params a = defaults(), b = defaults();
  a.low_cross = 60.0f;
  b.low_cross = 80.0f;
  // Equality shows that both inputs land on one limit, not where that limit lies.
  EXPECT_TRUE(same_coefficients(a, b, 48000));
  a.low_cross = 900.0f;
  b.low_cross = 500.0f;
  EXPECT_TRUE(same_coefficients(a, b, 48000));
  a = defaults();
  b = defaults();
  a.high_cross = 6000.0f;
  b.high_cross = 5400.0f;
  // At 12000 Hz the upper limit is 0.45 of the rate, 5400. The same pair must differ at 48000 Hz,
  // which shows that the limit follows the rate.
  EXPECT_TRUE(same_coefficients(a, b, 12000));
  EXPECT_FALSE(same_coefficients(a, b, 48000));
  a.high_cross = 800.0f;
  b.high_cross = 1500.0f;
  EXPECT_TRUE(same_coefficients(a, b, 48000));
}

// |H(f)| of one biquad section.
double section_gain(const tg::dsp::biquad_coeffs& c, double f, double fs) {
  // The negative angle makes z a delay of one sample, so b1 and a1 multiply z and b2 and a2 its
  // square.
  const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / fs);
  return std::abs((double(c.b0) + double(c.b1) * z + double(c.b2) * z * z) /
                  (1.0 + double(c.a1) * z + double(c.a2) * z * z));
}

TEST(BloomDerived, CrossoversAreButterworthSections) {
  tg_bloom_params p = defaults();
  p.low_cross = 200.0f;
  p.high_cross = 4000.0f;
  auto e = with(p);
  // Holds references into the engine record, so the engine must outlive the table. Both corners
  // lie inside the clamps, so they reach the design unchanged.
  struct {
    const tg::dsp::biquad_coeffs& lp;
    const tg::dsp::biquad_coeffs& hp;
    double fc;
  } pairs[] = {{e->low_lp, e->low_hp, 200.0}, {e->high_lp, e->high_hp, 4000.0}};
  for (const auto& x : pairs) {
    // -3 dB per section at the corner, so the cascaded pair is -6 dB in both halves.
    EXPECT_NEAR(section_gain(x.lp, x.fc, 48000), M_SQRT1_2, 1e-4);
    EXPECT_NEAR(section_gain(x.hp, x.fc, 48000), M_SQRT1_2, 1e-4);
    // Single-precision coefficients of a low corner leave the ends a little off unity.
    EXPECT_NEAR(section_gain(x.lp, 0.0, 48000), 1.0, 1e-3);
    EXPECT_NEAR(section_gain(x.hp, 24000.0, 48000), 1.0, 1e-3);
    // Linkwitz-Riley: the squared sections' complex sum is all-pass.
    for (double f : {20.0, 150.0, 1000.0, 3000.0, 8000.0, 20000.0}) {
      const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / 48000);
      // Keeps the complex value that section_gain drops, because the sum below depends on phase.
      auto h = [&](const tg::dsp::biquad_coeffs& c) {
        return (double(c.b0) + double(c.b1) * z + double(c.b2) * z * z) /
               (1.0 + double(c.a1) * z + double(c.a2) * z * z);
      };
      // At the corner the sections are -0.707j and +0.707j; each square is -0.5, and the sum has
      // magnitude 1.
      const auto sum = h(x.lp) * h(x.lp) + h(x.hp) * h(x.hp);
      EXPECT_NEAR(std::abs(sum), 1.0, 1e-3) << f;
    }
  }
}

}  // namespace
