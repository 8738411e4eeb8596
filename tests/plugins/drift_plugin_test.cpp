// Voraz through the built .clap, as a host drives it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/host_kit.h"
#include "tests/support/plugin_checks.h"

namespace {

using tg::host::instance;
using tg::host::library;
using tg::host::param_event;

const library& lib() { return tg::test::shared_library("drift"); }

using channels = std::vector<std::vector<float>>;

std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// An active, started instance at `rate` with `events` applied by a flush.
std::unique_ptr<instance> started(double rate = 48000, const std::vector<param_event>& events = {}) {
  auto in = std::make_unique<instance>(lib());
  if (!events.empty()) in->flush(events);
  EXPECT_TRUE(in->activate(rate, 1, 512));
  EXPECT_TRUE(in->start());
  return in;
}

channels render(instance& in, const channels& sig, uint32_t out_channels = 2, uint32_t block = 512) {
  channels out;
  EXPECT_TRUE(tg::host::render(in, sig, out, out_channels, block));
  return out;
}

constexpr double kDefaults[] = {0.5, 0.85, 0.3, 12, 0.4, 0.2, 0, 0, -3, 0.5, 1, 0.45};

TEST(DriftPlugin, Descriptor) {
  tg::test::expect_descriptor(lib(), "audio.tollgrave.drift", "Voraz",
                              "Infinite-sustain ambient reverb \xE2\x80\x94 what happens when the room runs out "
                              "of walls",
                              {"audio-effect", "reverb", "stereo"});
}

TEST(DriftPlugin, ParameterTable) {
  tg::test::expect_param_table(lib(), {
      {"Size", 0.3, 1, 0.5, 0x20},        {"Decay", 0, 1, 0.85, 0x20},
      {"Shimmer", 0, 1, 0.3, 0x20},       {"Shimmer Semis", 1, 36, 12, 0x21},
      {"Modulation", 0, 1, 0.4, 0x20},    {"Mod Rate", 0.05, 1, 0.2, 0x20},
      {"Low EQ", -24, 12, 0, 0x20},       {"Mid EQ", -12, 12, 0, 0x20},
      {"High EQ", -24, 12, -3, 0x20},     {"Diffusion", 0, 1, 0.5, 0x20},
      {"Width", 0, 1, 1, 0x20},           {"Mix", 0, 1, 0.45, 0x20},
  });
  instance in(lib());
  clap_param_info_t info;
  EXPECT_FALSE(in.params()->get_info(in.plugin(), 12, &info));
}

// Each default's text, and every text read back to its value (percentages and units
// undone), so a host's typed-in text means what the display shows.
TEST(DriftPlugin, ValueTextsBothWays) {
  const char* want[] = {"50 %",    "85 %",    "30 %",    "+12 semis", "40 %", "0.20 Hz",
                        "+0.0 dB", "+0.0 dB", "-3.0 dB", "50 %",      "100 %", "45 %"};
  instance in(lib());
  for (clap_id i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::string t = in.text(i, kDefaults[i]);
    EXPECT_EQ(t, want[i]);
    double v = -99;
    ASSERT_TRUE(in.text_to_value(i, t, &v));
    EXPECT_NEAR(v, kDefaults[i], 1e-9);
  }
  struct typed {
    clap_id id;
    const char* text;
    double value;
  };
  for (const typed& c : {typed{1, "85 %", 0.85}, typed{3, "+12 semis", 12},
                         typed{8, "-3.0 dB", -3}, typed{5, "0.75", 0.75}, typed{11, "12.5", 0.125},
                         typed{6, " +6 dB ", 6}}) {
    double v = -99;
    ASSERT_TRUE(in.text_to_value(c.id, c.text, &v)) << c.text;
    EXPECT_NEAR(v, c.value, 1e-12) << c.text;
  }
  double v;
  EXPECT_FALSE(in.text_to_value(1, "abc", &v));
  EXPECT_FALSE(in.text_to_value(3, "semis", &v));
  EXPECT_FALSE(in.text_to_value(12, "1", &v));
  // Out-of-range values are shown as they are; stepped ones rounded half up.
  EXPECT_EQ(in.text(3, 7.5), "+8 semis");
  EXPECT_EQ(in.text(3, 7.4), "+7 semis");
  EXPECT_EQ(in.text(6, 30), "+30.0 dB");
  EXPECT_EQ(in.text(0, 2), "200 %");
}

TEST(DriftPlugin, TailIsThirtySecondsOnceActive) {
  instance in(lib());
  ASSERT_NE(in.tail(), nullptr);
  EXPECT_EQ(in.tail_samples(), 0u);
  ASSERT_TRUE(in.activate(48000, 1, 512));
  EXPECT_EQ(in.tail_samples(), 1440000u);
  in.flush({{1, 0.0}, {0, 1.0}});
  EXPECT_EQ(in.tail_samples(), 1440000u);
  in.deactivate();
  ASSERT_TRUE(in.activate(44100.9, 1, 512));
  EXPECT_EQ(in.tail_samples(), 44100u * 30u);
  // Thirty seconds no longer fit in 32 bits: an infinite tail, not a wrapped one.
  in.deactivate();
  ASSERT_TRUE(in.activate(1e8, 1, 512));
  EXPECT_EQ(in.tail_samples(), 2147483647u);
}

TEST(DriftPlugin, StateBlobAndRoundTrip) {
  instance a(lib());
  const std::vector<uint8_t> blob = a.save_state();
  ASSERT_EQ(blob.size(), 104u);
  EXPECT_EQ(std::memcmp(blob.data(), "TGD1\x01\0\0\0", 8), 0);
  for (int i = 0; i < 12; ++i) {
    double v;
    std::memcpy(&v, blob.data() + 8 + 8 * i, 8);
    EXPECT_EQ(v, kDefaults[i]) << i;
  }
  a.flush({{0, 0.8}, {3, 24}, {8, 5.5}});
  instance b(lib());
  ASSERT_TRUE(b.load_state(a.save_state(), 3));
  EXPECT_EQ(b.value(0), 0.8);
  EXPECT_EQ(b.value(3), 24);
  EXPECT_EQ(b.value(8), 5.5);
  // Another deliverable's blob is refused.
  std::vector<uint8_t> other = blob;
  other[2] = 'G';
  EXPECT_FALSE(b.load_state(other));
  EXPECT_EQ(b.value(0), 0.8);
}

// Diffusion is kept and shown and saved, and changes nothing in the sound.
TEST(DriftPlugin, DiffusionChangesValueTextAndStateButNotAudio) {
  const channels sig{noise(24000, 1), noise(24000, 2)};
  auto plain = started();
  auto diffuse = started(48000, {{9, 0.9}});
  EXPECT_EQ(diffuse->value(9), 0.9);
  EXPECT_EQ(diffuse->text(9, diffuse->value(9)), "90 %");
  EXPECT_NE(diffuse->save_state(), plain->save_state());
  EXPECT_EQ(render(*diffuse, sig), render(*plain, sig));
}

// Shimmer Semis 7.5 reaches the engine as 8 (value + 0.5, truncated).
TEST(DriftPlugin, SteppedSemisAreRoundedOnTheWayToTheEngine) {
  const channels sig{noise(24000, 3), noise(24000, 4)};
  auto half = started(48000, {{2, 1.0}, {3, 7.5}});
  auto eight = started(48000, {{2, 1.0}, {3, 8.0}});
  auto seven = started(48000, {{2, 1.0}, {3, 7.0}});
  const channels h = render(*half, sig);
  EXPECT_EQ(h, render(*eight, sig));
  EXPECT_NE(h, render(*seven, sig));
}

TEST(DriftPlugin, SilenceInGivesZerosOut) {
  auto in = started();
  const channels out = render(*in, {std::vector<float>(48000, 0.0f), std::vector<float>(48000, 0.0f)});
  for (const auto& ch : out)
    for (float x : ch) ASSERT_EQ(x, 0.0f);
}

// A Mix event in the block applies to the whole block: at Mix 0 the input comes back.
TEST(DriftPlugin, ParameterEventsReachTheEngine) {
  auto in = started();
  tg::host::audio_buffer ib(2, 256), ob(2, 256);
  const std::vector<float> l = noise(256, 5), r = noise(256, 6);
  std::copy(l.begin(), l.end(), ib.channel(0));
  std::copy(r.begin(), r.end(), ib.channel(1));
  ASSERT_EQ(in->process(&ib, &ob, 256, {{11, 0.0, 100}}), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(in->value(11), 0.0);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(ob.channel(0)[i], l[size_t(i)]);
    ASSERT_EQ(ob.channel(1)[i], r[size_t(i)]);
  }
}

// A mono output carries the average of the two channels of the stereo rendering.
TEST(DriftPlugin, MonoOutputIsTheAverage) {
  const channels sig{noise(8000, 7), noise(8000, 8)};
  auto st = started(), mono = started();
  const channels s = render(*st, sig), m = render(*mono, sig, 1);
  for (size_t i = 0; i < 8000; ++i) ASSERT_EQ(m[0][i], 0.5f * (s[0][i] + s[1][i])) << i;
}

// Conformance validators run rates from 1000 Hz up; the equaliser corners above
// Nyquist must not turn the loop into NaN there.
TEST(DriftPlugin, LowAndOddSampleRatesStayFinite) {
  for (double rate : {1000.0, 1234.57, 8000.0, 768000.0}) {
    SCOPED_TRACE(rate);
    auto in = started(rate, {{6, 0.0}, {7, 0.0}, {8, 0.0}, {1, 1.0}});
    const size_t n = size_t(std::min(rate, 48000.0)) * 4;
    const channels out = render(*in, {noise(n, 9), noise(n, 10)});
    float peak = 0;
    for (const auto& ch : out)
      for (float x : ch) {
        ASSERT_TRUE(std::isfinite(x));
        peak = std::max(peak, std::fabs(x));
      }
    EXPECT_LT(peak, 20.0f);
    EXPECT_GT(peak, 0.0f);
  }
}

// Activation clears the reverb; reset does not.
TEST(DriftPlugin, ReactivationClearsTheTail) {
  auto in = started();
  render(*in, {noise(4800, 11), noise(4800, 12)});
  const channels silence{std::vector<float>(512, 0.0f), std::vector<float>(512, 0.0f)};
  in->plugin()->reset(in->plugin());
  float after_reset = 0;
  const channels kept = render(*in, silence);
  for (float x : kept[0]) after_reset = std::max(after_reset, std::fabs(x));
  EXPECT_GT(after_reset, 0.0f);
  in->stop();
  in->deactivate();
  ASSERT_TRUE(in->activate(48000, 1, 512));
  ASSERT_TRUE(in->start());
  const channels cleared = render(*in, silence);
  for (float x : cleared[0]) ASSERT_EQ(x, 0.0f);
}

}  // namespace
