// Roza through the built .clap, as a host drives it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/host_kit.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/plugin_checks.h"

namespace {

using tg::host::audio_buffer;
using tg::host::instance;
using tg::host::library;
using tg::host::param_event;

// Checks a reverb plug-in from the host side: descriptor, parameter table, value texts, tail
// length, saved state, block handling, channel layouts and parameter changes while running. The
// rendering tests take an active instance, set parameters by flush or block events, and feed it
// repeatable noise or an impulse. The enum's values are the parameter ids, and kSeed also locates
// the seed within the saved state, so their order matters.
enum : clap_id { kDecay = 0, kDensity, kDarkness, kMix, kWidth, kSeed };

const library& lib() { return tg::test::shared_library("wash"); }

// Uses EXPECT because ASSERT returns without a value and so compiles only in functions returning
// void. A failed activation is recorded and the test goes on with the instance.
std::unique_ptr<instance> active(double sr = 48000.0, uint32_t max_frames = 512) {
  auto in = std::make_unique<instance>(lib());
  EXPECT_TRUE(in->activate(sr, 1, max_frames));
  EXPECT_TRUE(in->start());
  return in;
}

// Steps a 32-bit linear congruential generator that wraps on overflow and keeps its top 24 bits,
// which a float holds exactly. The scale maps them from -1 up to but not including 1: 0 gives -1
// and 8388608 gives 0. Equal seeds give equal samples, so separate runs can be compared exactly.
std::vector<float> noise(size_t n, unsigned seed) {
  std::vector<float> x(n);
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = float(seed >> 8) * (2.0f / 16777216.0f) - 1.0f;
  }
  return x;
}

using channels = std::vector<std::vector<float>>;

channels run(instance& in, const channels& x, uint32_t out_channels, uint32_t block) {
  channels out;
  EXPECT_TRUE(tg::host::render(in, x, out, out_channels, block));
  return out;
}

TEST(WashPlugin, DescriptorAndParameterTable) {
  tg::test::expect_descriptor(lib(), "audio.tollgrave.wash", "Roza",
                              "Dark Velvet Noise reverb (Fagerstr\xC3\xB6m et al., DAFx 2022)",
                              {"audio-effect", "reverb", "stereo"});
  EXPECT_EQ(lib().descriptor(1), nullptr);
  // Seed is stepped but not automatable.
  tg::test::expect_param_table(lib(), {
      {"Decay", 0.2, 8.0, 1.5, 0x20, "1.50 s"},
      {"Density", 500.0, 5000.0, 2000.0, 0x20, "2000 pulses/s"},
      {"Darkness", 0.0, 1.0, 0.5, 0x20, "50 %"},
      {"Mix", 0.0, 1.0, 0.3, 0x20, "30 %"},
      {"Width", 0.0, 1.0, 0.7, 0x20, "70 %"},
      {"Seed", 1.0, 1e9, 314159.0, 0x01, "314159"},
  });
  instance in(lib());
  clap_param_info_t info;
  // Six parameters have indices 0 to 5, so 6 is the first that must be refused.
  EXPECT_FALSE(in.params()->get_info(in.plugin(), 6, &info));
}

TEST(WashPlugin, ValueTextsReadBackAsTheirValues) {
  instance in(lib());
  struct c {
    clap_id id;
    double value;
    const char* text;
  };
  const c cases[] = {
      {kDecay, 1.5, "1.50 s"},          {kDecay, 8.0, "8.00 s"},
      {kDensity, 2000.0, "2000 pulses/s"}, {kDarkness, 0.5, "50 %"},
      {kMix, 0.3, "30 %"},              {kWidth, 0.7, "70 %"},
      {kSeed, 314159.0, "314159"},      {kSeed, 1e9, "1000000000"},
  };
  for (const c& k : cases) {
    EXPECT_EQ(in.text(k.id, k.value), k.text);
    // Starts at a value no case expects, so a parser that returns true without writing is caught.
    double v = -1.0;
    ASSERT_TRUE(in.text_to_value(k.id, k.text, &v)) << k.text;
    EXPECT_NEAR(v, k.value, 1e-12) << k.text;
  }
  EXPECT_EQ(in.text(kSeed, 2.9), "2");  // truncated, not rounded
  tg::test::expect_texts_read_back(in);
  double v = 0.0;
  // Text is read in displayed units: a bare 45 means 45 percent and comes back as 0.45.
  EXPECT_TRUE(in.text_to_value(kMix, "45", &v));
  EXPECT_NEAR(v, 0.45, 1e-12);
  EXPECT_TRUE(in.text_to_value(kDecay, " 2.25 s ", &v));
  EXPECT_EQ(v, 2.25);
  EXPECT_FALSE(in.text_to_value(kDecay, "abc", &v));
  EXPECT_FALSE(in.text_to_value(kMix, "", &v));
  EXPECT_FALSE(in.params()->text_to_value(in.plugin(), kMix, nullptr, &v));
  EXPECT_FALSE(in.params()->text_to_value(in.plugin(), 6, "1", &v));
}

TEST(WashPlugin, TailCoversOneAndAHalfDecays) {
  instance in(lib());
  EXPECT_EQ(in.tail_samples(), 0u);  // before activation
  ASSERT_TRUE(in.activate(48000.0, 1, 512));
  EXPECT_EQ(in.tail_samples(), 108000u);  // 1.5 x 1.5 s
  in.flush({{kDecay, 8.0}});
  EXPECT_EQ(in.tail_samples(), 576000u);  // 12 s
  in.deactivate();
  // The rate loses its fraction before the multiplication: 1.5 x 8 x 44100 is 529200, while
  // 44100.9 would give 529210. Decay also keeps its 8 s across deactivation.
  ASSERT_TRUE(in.activate(44100.9, 1, 512));
  EXPECT_EQ(in.tail_samples(), uint32_t(1.5 * 8.0 * 44100.0));
}

TEST(WashPlugin, StateRoundTripGivesBitIdenticalSound) {
  auto a = active();
  a->flush({{kSeed, 42.0}, {kDecay, 0.7}, {kMix, 0.6}});
  const std::vector<uint8_t> blob = a->save_state();
  // Eight header bytes and six doubles make 56; the seed, id 5, is the double at byte 48.
  ASSERT_EQ(blob.size(), 56u);
  EXPECT_EQ(0, std::memcmp(blob.data(), "TGW1\x01\0\0\0", 8));
  double seed;
  std::memcpy(&seed, blob.data() + 8 + 8 * kSeed, 8);
  EXPECT_EQ(seed, 42.0);

  auto b = active();
  ASSERT_TRUE(b->load_state(blob));
  EXPECT_EQ(b->value(kSeed), 42.0);
  const channels x = {noise(24000, 1), noise(24000, 2)};
  // Both push their settings at their first block; a was already set by its flush.
  const channels ya = run(*a, x, 2, 512), yb = run(*b, x, 2, 512);
  EXPECT_EQ(ya, yb);
  // Another seed is another reverb.
  auto c = active();
  c->flush({{kSeed, 43.0}, {kDecay, 0.7}, {kMix, 0.6}});
  EXPECT_NE(run(*c, x, 2, 512)[0], ya[0]);
}

TEST(WashPlugin, EveryFrameOfEveryBlockGoesThroughTheReverb) {
  // Blocks that are not multiples of 8 give exactly what whole 512-frame blocks give:
  // no frame is passed through dry and no input is lost to the reverb.
  const channels x = {noise(12000, 3), noise(12000, 4)};
  auto ref = active();
  ref->flush({{kMix, 1.0}});
  const channels want = run(*ref, x, 2, 512);
  // Against groups of 8, 100 leaves 4 frames over, 333 leaves 5, and 7 and 1 are shorter than one
  // group.
  for (uint32_t block : {100u, 7u, 1u, 333u}) {
    auto in = active();
    in->flush({{kMix, 1.0}});
    const channels got = run(*in, x, 2, block);
    EXPECT_EQ(got, want) << "block " << block;
  }
  // Wet only: the frames 96 to 99 of a 100-frame block are reverb, not the input.
  for (size_t i = 96; i < 100; ++i) EXPECT_NE(want[0][i], x[0][i]) << i;
}

TEST(WashPlugin, MonoBuffers) {
  auto in = active();
  // With Mix at 0 the output must equal the input exactly, which exposes the routing: one input
  // feeds both outputs, and a single output takes the left input.
  in->flush({{kMix, 0.0}});
  const channels mono_in = {noise(1000, 5)};
  const channels both = run(*in, mono_in, 2, 100);
  EXPECT_EQ(both[0], mono_in[0]);
  EXPECT_EQ(both[1], mono_in[0]);
  const channels st = {noise(1000, 6), noise(1000, 7)};
  const channels left = run(*in, st, 1, 100);
  EXPECT_EQ(left[0], st[0]);
}

// One block through process_raw on a prebuilt event list, so that only the plug-in's
// own allocations are counted.
struct block_call {
  audio_buffer in{2, 512}, out{2, 512};
  tg::host::event_list events;
  tg::host::output_list out_events;
  clap_process_t proc{};
  explicit block_call(std::vector<param_event> ev) : events(std::move(ev)) {
    // proc stores pointers taken from the buffers and lists beside it, so the object has to
    // outlive each process_raw call made with it.
    proc.frames_count = 512;
    proc.audio_inputs = in.clap();
    proc.audio_outputs = out.clap();
    proc.audio_inputs_count = 1;
    proc.audio_outputs_count = 1;
    proc.in_events = events.get();
    proc.out_events = out_events.get();
  }
};

double level(const audio_buffer& b) {
  double s = 0.0;
  for (uint32_t i = 0; i < b.frames(); ++i) s += std::fabs(b.channel(0)[i]);
  return s;
}

TEST(WashPlugin, TurningMixKeepsTheTailAndChangingDecayRestartsIt) {
  auto in = active();
  block_call first({{kMix, 1.0}});
  // This impulse is the sole sound fed in, so whatever the later blocks output can come only from
  // the reverb's memory.
  first.in.channel(0)[0] = first.in.channel(1)[0] = 1.0f;
  ASSERT_EQ(in->process_raw(first.proc), CLAP_PROCESS_CONTINUE);

  block_call mix({{kMix, 0.5}, {kWidth, 0.2}});
  {
    tg::test::alloc_watch watch;
    ASSERT_EQ(in->process_raw(mix.proc), CLAP_PROCESS_CONTINUE);
    // In builds without counting the count stays at 0, and the check would pass without testing
    // anything.
    if (tg::test::alloc_counting_available()) {
      EXPECT_EQ(watch.count(), 0u);
    }
  }
  EXPECT_GT(level(mix.out), 0.01);  // the tail rings on through the change

  block_call decay({{kDecay, 2.0}});
  ASSERT_EQ(in->process_raw(decay.proc), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(level(decay.out), 0.0);  // silence in, and the reverb restarted
}

TEST(WashPlugin, ProcessBeforeActivationFails) {
  instance in(lib());
  audio_buffer a(2, 64), b(2, 64);
  EXPECT_EQ(in.process(&a, &b, 64, {{kMix, 1.0}}), CLAP_PROCESS_ERROR);
  // The Mix event sent with the failed call must not take effect; 0.3 is the default.
  EXPECT_EQ(in.value(kMix), 0.3);
}

}  // namespace
