// Revez as a host sees it: descriptor, table, texts both ways, tail, state, and sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "host/host_kit.h"
#include "tests/support/plugin_checks.h"

namespace {

using namespace tg::host;

class Bloom : public ::testing::Test {
 protected:
  // Points at the library that shared_library returns by reference; the fixture does not own it,
  // and each test makes its own instances from it.
  library* lib = &tg::test::shared_library("bloom");
};

TEST_F(Bloom, Descriptor) {
  // The dash is U+2014 in UTF-8.
  tg::test::expect_descriptor(*lib, "audio.tollgrave.bloom", "Revez",
                              "Harmonic saturator \xE2\x80\x94 the warmth the sound grows",
                              {"audio-effect", "distortion", "stereo"});
}

TEST_F(Bloom, ParameterTableDefaultsAndTexts) {
  // Each row gives name, minimum, maximum, default, flags and the default's text. The row order is
  // the id order the other tests rely on: Drive is 2, Makeup 10, Mix 11.
  tg::test::expect_param_table(*lib, {
      {"Voicing", 0, 2, 0, 0x21, "Tube"},
      {"Mode", 0, 1, 0, 0x21, "Single-band"},
      {"Drive", 0, 1, 0.2, 0x20, "20 %"},
      {"Presence", -1, 1, 0, 0x20, "+0.00"},
      {"Bias", -1, 1, 0, 0x20, "+0.00"},
      {"Low Drive", 0, 1, 1, 0x20, "100 %"},
      {"Mid Drive", 0, 1, 1, 0x20, "100 %"},
      {"High Drive", 0, 1, 1, 0x20, "100 %"},
      {"Low Cross", 80, 500, 250, 0x20, "250 Hz"},
      {"High Cross", 1500, 6000, 3000, 0x20, "3000 Hz"},
      {"Makeup", -24, 24, 0, 0x20, "+0.0 dB"},
      {"Mix", 0, 1, 0.4, 0x20, "40 %"},
  });
}

TEST_F(Bloom, ValueTexts) {
  instance in(*lib);
  // Choices round half up and then stop at the ends: 1.5 shows Transformer, 1.49 Tape, 7
  // Transformer and -3 Tube. Continuous values are not limited, so a Makeup of 30 shows +30.0 dB
  // although its maximum is 24.
  struct { clap_id id; double v; const char* text; } cases[] = {
      {0, 1.6, "Transformer"}, {0, 1.5, "Transformer"}, {0, 1.49, "Tape"}, {0, 7, "Transformer"},
      {0, -3, "Tube"},         {1, 1, "Multi-band"},    {1, 0.49, "Single-band"},
      {2, 0.2, "20 %"},        {3, -0.5, "-0.50"},      {4, 0.25, "+0.25"},
      {5, 1, "100 %"},         {10, -6, "-6.0 dB"},     {10, 30, "+30.0 dB"},
      {11, 0.4, "40 %"},       {9, 3000, "3000 Hz"},
  };
  for (auto c : cases) EXPECT_EQ(in.text(c.id, c.v), c.text) << c.id << " " << c.v;
}

TEST_F(Bloom, TextsReadBackAsTheValuesTheyShow) {
  instance in(*lib);
  // Names match in either case and with spaces around them. Units may be left out, and a
  // percentage is divided by 100 with or without the space before its sign.
  struct { clap_id id; const char* text; double v; } cases[] = {
      {0, "Tape", 1},        {0, "transformer", 2}, {0, " TUBE ", 0}, {1, "Multi-band", 1},
      {1, "single-band", 0}, {11, "40 %", 0.4},     {2, "40 %", 0.4}, {5, "75%", 0.75},
      {10, "+3.0 dB", 3},    {10, "-6", -6},        {8, "250 Hz", 250}, {3, "-0.50", -0.5},
  };
  for (auto c : cases) {
    // Outside every parameter's range, so a call that returns true without writing a value is
    // caught.
    double v = -99;
    EXPECT_TRUE(in.text_to_value(c.id, c.text, &v)) << c.text;
    EXPECT_NEAR(v, c.v, 1e-12) << c.text;
  }
  double v;
  EXPECT_FALSE(in.text_to_value(0, "Tuba", &v));
  EXPECT_FALSE(in.text_to_value(11, "abc", &v));
  // Every shown text reads back to a value that shows the same.
  tg::test::expect_texts_read_back(in);
}

TEST_F(Bloom, LatencyIs64AndTheTailAMillisecondBeyondIt) {
  // The tail is 64 plus the whole milliseconds' worth of samples, rounded down: 44100 gives 64 +
  // 44 = 108, and 999 gives 64 + 0.
  struct { double rate; uint32_t tail; } cases[] = {
      {44100, 108}, {44100.9, 108}, {48000, 112}, {96000, 160}, {192000, 256}, {999, 64}};
  for (auto c : cases) {
    instance in(*lib);
    ASSERT_NE(in.tail(), nullptr);
    ASSERT_NE(in.latency(), nullptr);
    EXPECT_EQ(in.tail_samples(), 0u);  // before activation
    ASSERT_TRUE(in.activate(c.rate, 1, 256));
    EXPECT_EQ(in.latency_samples(), 64u) << c.rate;
    EXPECT_EQ(in.tail_samples(), c.tail) << c.rate;
  }
}

TEST_F(Bloom, StateBlobAndItsMagic) {
  instance a(*lib);
  a.flush({{0, 1.5}, {2, 0.7}, {11, 1.0}});
  const auto blob = a.save_state();
  // Eight bytes of header and twelve doubles: 8 + 12 * 8 = 104.
  ASSERT_EQ(blob.size(), 104u);
  EXPECT_EQ(std::memcmp(blob.data(), "TGB1\x01\0\0\0", 8), 0);
  double v2;
  // The value with id i starts at byte 8 + 8 * i, so Drive is at 24.
  std::memcpy(&v2, blob.data() + 8 + 2 * 8, 8);
  EXPECT_EQ(v2, 0.7);
  instance b(*lib);
  ASSERT_TRUE(b.load_state(blob, 3));
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(b.value(i), a.value(i)) << i;
  // Only one byte differs from the blob just accepted, so the refusal can come from nothing but
  // the magic.
  auto other = blob;
  other[2] = 'G';  // another deliverable's letter
  EXPECT_FALSE(b.load_state(other));
}

// Output of an instance fed a tone, after the given settings events.
std::vector<float> through(const library& lib, const std::vector<param_event>& ev,
                           float amp = 0.5f, double freq = 440.0, size_t n = 4800) {
  // A new instance for each call: no filter or delay state carries over, and two results can be
  // compared bit for bit.
  instance in(lib);
  in.activate(48000, 1, 512);
  in.start();
  in.flush(ev);
  std::vector<std::vector<float>> x(2, std::vector<float>(n)), y;
  for (size_t i = 0; i < n; ++i) x[0][i] = x[1][i] = amp * float(std::sin(2 * M_PI * freq * i / 48000.0));
  render(in, x, y, 2, 512);
  // Both inputs carry the same tone, and only the left output is returned.
  return y[0];
}

TEST_F(Bloom, SteppedValuesReachTheEngineRounded) {
  {
    // The instance keeps the value as sent; only the engine sees it rounded.
    instance in(*lib);
    in.flush({{0, 1.5}, {1, 0.49}});
    EXPECT_EQ(in.value(0), 1.5);
    EXPECT_EQ(in.value(1), 0.49);
    EXPECT_EQ(in.text(0, in.value(0)), "Transformer");
    EXPECT_EQ(in.text(1, in.value(1)), "Single-band");
  }
  const auto tape = through(*lib, {{0, 1.0}, {2, 1.0}});
  const auto transformer = through(*lib, {{0, 2.0}, {2, 1.0}});
  // Without this, the comparisons below would also pass if Voicing had no effect on the sound.
  EXPECT_NE(tape, transformer);
  EXPECT_EQ(through(*lib, {{0, 1.5}, {2, 1.0}}), transformer);
  EXPECT_EQ(through(*lib, {{0, 1.49}, {2, 1.0}}), tape);
  EXPECT_EQ(through(*lib, {{1, 0.49}, {2, 1.0}}), through(*lib, {{1, 0.0}, {2, 1.0}}));
}

TEST_F(Bloom, NotANumberNeverReachesTheSound) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Mix and Bias are still at their defaults here, so the comparisons show that a NaN event
  // changes nothing, but not whether the engine falls back to the previous value or to the
  // default.
  const auto plain = through(*lib, {{2, 0.8}});
  EXPECT_EQ(through(*lib, {{2, 0.8}, {11, nan}}), plain);
  EXPECT_EQ(through(*lib, {{2, 0.8}, {4, nan}}), plain);
}

TEST_F(Bloom, DriveAddsHarmonicsAndMixZeroIsDry) {
  // Mix 0: the dry input unchanged, as late as the reported latency.
  const auto dry = through(*lib, {{11, 0.0}, {2, 1.0}});
  for (size_t i = 0; i < dry.size(); ++i) {
    // The first 64 samples are the latency. Testing `i` first also keeps the unsigned `i - 64`
    // from wrapping.
    const float want = i < 64 ? 0.0f : 0.5f * float(std::sin(2 * M_PI * 440.0 * (i - 64) / 48000.0));
    ASSERT_FLOAT_EQ(dry[i], want) << i;
  }
  // Full drive, fully wet: a third harmonic well above the clean signal's.
  auto h3 = [](const std::vector<float>& y) {
    double re = 0, im = 0;
    // The first half is skipped to let the start settle. The remaining 2400 samples hold exactly
    // 66 periods of 1320 Hz and 22 of 440 Hz, so the fundamental cancels out of both sums.
    for (size_t i = 2400; i < y.size(); ++i) {
      re += y[i] * std::cos(2 * M_PI * 1320.0 * i / 48000.0);
      im += y[i] * std::sin(2 * M_PI * 1320.0 * i / 48000.0);
    }
    // The magnitude does not depend on the harmonic's phase. It is not normalised: an amplitude A
    // over 2400 samples gives about 1200 * A.
    return std::hypot(re, im);
  };
  const auto clean = through(*lib, {{11, 1.0}, {2, 0.0}});
  const auto driven = through(*lib, {{11, 1.0}, {2, 1.0}, {0, 1.0}});
  // The added 1.0 sets a floor for the case where the clean signal's harmonic is almost zero and a
  // hundred times it would prove nothing.
  EXPECT_GT(h3(driven), 100 * h3(clean) + 1.0);
}

TEST_F(Bloom, MonoStereoAndInPlaceBuffers) { tg::test::expect_layouts(*lib, {{1, 1.0}, {2, 0.9}}); }

}  // namespace
