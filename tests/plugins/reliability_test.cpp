// Hostile hosts, odd settings and long runs, for every plug-in that this tree built.
// A plug-in whose .clap is missing is skipped, not faked.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/host_kit.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/plugin_checks.h"

namespace {

using namespace tg::host;

// One plug-in and the limits its audio is held to. The table below fills the fields by position,
// so their order matters.
struct plug {
  const char* name;
  // |output| stays below this for inputs within +-1, whatever the settings (see the
  // table's notes for where each figure comes from).
  double bound;
  // Parameters whose change may allocate on the audio path (a preset load, a
  // regeneration of the reverb's sequences); no other block may allocate.
  std::vector<clap_id> allocating_ids;
};

// Bounds from each design: Vudav's dry path is at most the 24 dB drive (15.85) and its
// ladder stages are tanh-limited. Revez sums at most three bands on curves that saturate
// near 3.34 (10.5 with the filters' ripple), its DC blocker can at most double that, and
// the makeup adds at most 24 dB: 2 * 10.5 * 15.85 + 1 dry is about 334. Roza has no loop
// to limit: it convolves with unnormalised pulse gains, whose worst case sum of |gain|
// times width stays below about 6400 from 1 kHz to 768 kHz. Zodudazi's modes, Daro's
// repeats and Voraz's loop are limited or clipped inside their engines; 64 leaves them
// ample room.
const plug kPlugins[] = {
    {"bloom", 340.0, {}},  {"manifold", 64.0, {0}}, {"echo", 64.0, {}},
    {"wash", 8192.0, {0, 1, 2, 5}}, {"drift", 64.0, {}}, {"grain", 17.0, {}},
};

void PrintTo(const plug& p, std::ostream* os) { *os << p.name; }

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string path_of(const plug& p) { return plugin_path(TG_CLAP_DIR, p.name); }

std::string plug_name(const ::testing::TestParamInfo<plug>& info) { return info.param.name; }

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test body.
#define SKIP_IF_ABSENT(p) \
  if (!exists(path_of(p))) GTEST_SKIP() << (p).name << " is not built in this tree"

// Checks every sample of a block: finite, not subnormal, within the bound.
::testing::AssertionResult block_ok(const audio_buffer& b, uint32_t frames, double bound) {
  for (uint32_t c = 0; c < b.channels(); ++c)
    for (uint32_t i = 0; i < frames; ++i) {
      const float v = b.channel(c)[i];
      // This check comes first because every comparison with a NaN is false, so a NaN would pass
      // both checks below.
      if (!std::isfinite(v)) return ::testing::AssertionFailure() << "non-finite sample " << v;
      // min() is the smallest normal float, about 1.2e-38. Zero lies below it too but is valid,
      // hence the exception.
      if (v != 0.0f && std::fabs(v) < std::numeric_limits<float>::min())
        return ::testing::AssertionFailure() << "subnormal sample " << v;
      if (std::fabs(v) > bound) return ::testing::AssertionFailure() << "sample " << v << " beyond " << bound;
    }
  return ::testing::AssertionSuccess();
}

// Fills the whole buffer, even when the next block uses less of it. The caller's generator moves
// on with each call, so successive blocks differ but a run with the same seed repeats.
void fill_noise(audio_buffer& b, std::mt19937& rng, float amp = 1.0f) {
  std::uniform_real_distribution<float> d(-amp, amp);
  for (uint32_t c = 0; c < b.channels(); ++c)
    for (uint32_t i = 0; i < b.frames(); ++i) b.channel(c)[i] = d(rng);
}

// A random value for a parameter: mostly in range, sometimes out of it or not finite.
double hostile_value(const clap_param_info_t& info, std::mt19937& rng) {
  const double inf = std::numeric_limits<double>::infinity();
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double r = u(rng);
  // Of the draws, 70% are spread over the range, 10% are exactly one of its ends, 10% are finite
  // over a much wider span, 5% are infinite and 5% are NaN.
  if (r < 0.70) return info.min_value + (info.max_value - info.min_value) * u(rng);
  if (r < 0.80) return (u(rng) < 0.5) ? info.min_value : info.max_value;
  // The 1 keeps the span open for a maximum of 0. With a maximum of 1 the values run from -20 to
  // 20, so a few still fall in range.
  if (r < 0.90) return (u(rng) - 0.5) * 20.0 * (std::fabs(info.max_value) + 1.0);
  if (r < 0.95) return u(rng) < 0.5 ? inf : -inf;
  return std::numeric_limits<double>::quiet_NaN();
}

std::vector<param_event> random_settings(const instance& in, std::mt19937& rng, bool in_range) {
  std::vector<param_event> ev;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (uint32_t i = 0; i < in.param_count(); ++i) {
    const clap_param_info_t info = in.param_info(i);
    // In range does not mean on a step: a stepped parameter gets fractional values here too, and
    // the plug-in has to cope with them.
    const double v = in_range ? info.min_value + (info.max_value - info.min_value) * u(rng)
                              : hostile_value(info, rng);
    ev.push_back({info.id, v});
  }
  return ev;
}

// One event per parameter, all at their maxima or all at their minima, a combination random draws
// would hardly reach.
std::vector<param_event> extremes(const instance& in, bool top) {
  std::vector<param_event> ev;
  for (uint32_t i = 0; i < in.param_count(); ++i) {
    const clap_param_info_t info = in.param_info(i);
    ev.push_back({info.id, top ? info.max_value : info.min_value});
  }
  return ev;
}

class Reliability : public ::testing::TestWithParam<plug> {};

// ---- sample rates, block sizes and buffer layouts ----

struct layout {
  // Channel counts of the one input and one output, and whether both use the same memory.
  const char* name;
  uint32_t in_channels, out_channels;
  bool in_place;
};
const layout kLayouts[] = {
    {"stereo", 2, 2, false}, {"mono", 1, 1, false},       {"mono-to-stereo", 1, 2, false},
    {"stereo-to-mono", 2, 1, false}, {"in-place", 2, 2, true},
};

// Each plug-in at each sample rate is a test of its own, so a failure names both.
class Sweep : public ::testing::TestWithParam<std::tuple<plug, double>> {};

TEST_P(Sweep, EveryBlockSizeAndLayoutGivesBoundedOutput) {
  const plug& p = std::get<0>(GetParam());
  const double rate = std::get<1>(GetParam());
  SKIP_IF_ABSENT(p);
  library lib(path_of(p));
  // Seeded from the rate, so each case repeats exactly when run alone.
  std::mt19937 rng{unsigned(rate)};
  for (uint32_t max_block : {1u, 7u, 64u, 100u, 512u, 4096u, 16384u}) {
    for (const layout& l : kLayouts) {
      for (bool hot : {false, true}) {
        SCOPED_TRACE(std::string(l.name) + " max block " + std::to_string(max_block) +
                     (hot ? " at the top of every range" : " at the defaults"));
        // A new instance for each combination, so nothing carries over from the last layout or
        // block size.
        instance in(lib);
        ASSERT_TRUE(in.activate(rate, 1, max_block));
        ASSERT_TRUE(in.start());
        if (hot) in.flush(extremes(in, true));
        audio_buffer a(l.in_channels, max_block), b(l.out_channels, max_block);
        // From here on b's channels are a's memory, and process overwrites its own input.
        if (l.in_place) b.alias(a);
        // Short and odd sizes come between full blocks. With a maximum of 7 the cycle becomes 1,
        // 3, 7, 7, 7, 7.
        const uint32_t sizes[] = {1, 3, 8, 13, 100, max_block};
        // Long enough for a full block to occur even at the largest size: a maximum of 16384 gives
        // 34768 frames.
        const uint32_t total = std::min<uint32_t>(2 * max_block + 2000, 40000);
        uint32_t done = 0;
        for (int k = 0; done < total; ++k) {
          // The last block is cut to what is left. It cannot be empty, since the loop ends once
          // done reaches total.
          const uint32_t n = std::min({sizes[k % 6], max_block, total - done});
          // The input is refilled for each block, because in place it now holds the previous
          // output.
          fill_noise(a, rng);
          ASSERT_EQ(in.process(&a, &b, n), CLAP_PROCESS_CONTINUE) << "block " << k;
          ASSERT_TRUE(block_ok(l.in_place ? a : b, n, p.bound)) << "block " << k;
          done += n;
        }
        EXPECT_EQ(in.fp_mode_changes(), 0u);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, Sweep,
    ::testing::Combine(::testing::ValuesIn(kPlugins),
                       ::testing::Values(1000.0, 8000.0, 22050.0, 44100.0, 44100.5, 48000.0, 96000.0,
                                         192000.0, 768000.0)),
    [](const auto& info) {
      // A test name may not contain a dot, and 44100 and 44100.5 must not collide. Times ten they
      // become 441000 and 441005.
      std::string r = std::to_string(int(std::get<1>(info.param) * 10));
      return std::string(std::get<0>(info.param).name) + "_" + r;
    });

// ---- random automation ----

// Seconds of audio for the soak; TG_SOAK_SECONDS makes it longer (see the README).
double soak_seconds() {
  const char* s = std::getenv("TG_SOAK_SECONDS");
  // atof gives 0 for text that is no number, so an unset, unreadable, zero or negative setting
  // falls back to 3 seconds.
  const double v = s ? std::atof(s) : 0.0;
  return v > 0 ? v : 3.0;
}

// pos is the frame at which the block starts. With it the periodic signals run on across blocks
// without a jump in phase.
void fill_signal(audio_buffer& a, uint32_t n, uint64_t pos, int kind, std::mt19937& rng) {
  for (uint32_t c = 0; c < a.channels(); ++c)
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t t = pos + i;
      float v = 0.0f;
      switch (kind) {
        case 0: v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng); break;
        // About 200 samples per cycle, 240 Hz at 48 kHz, on the first channel and twice that on
        // the second.
        case 1: v = float(std::sin(0.0314159 * double(t) * (c + 1))); break;
        // 4801 is 18 blocks of 256 and 193 samples, so the single-sample clicks fall at changing
        // places in the block.
        case 2: v = (t % 4801 == 0) ? 1.0f : 0.0f; break;
        case 3: v = 0.0f; break;
        // A full-scale square wave that flips every 37 samples.
        default: v = ((t / 37) % 2) ? 1.0f : -1.0f; break;
      }
      a.channel(c)[i] = v;
    }
}

TEST_P(Reliability, RandomAutomationStaysBoundedAndTheTailEnds) {
  const plug& p = GetParam();
  SKIP_IF_ABSENT(p);
  library lib(path_of(p));
  instance in(lib);
  const uint32_t block = 256;
  ASSERT_TRUE(in.activate(48000, 1, block));
  in.start();
  audio_buffer a(2, block), b(2, block);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const uint64_t total = uint64_t(soak_seconds() * 48000);
  int kind = 0;
  uint64_t unexpected_allocs = 0;
  float peak = 0.0f;
  for (uint64_t pos = 0; pos < total; pos += block) {
    if (pos % (48000 / 4) == 0) kind = int(u(rng) * 5);
    std::vector<param_event> ev;
    const double r = u(rng);
    // About 2% of the blocks move every parameter to one end, 23% give one parameter a hostile
    // value, and the rest carry no event.
    if (r < 0.02) {
      ev = extremes(in, u(rng) < 0.5);
    } else if (r < 0.25) {
      const uint32_t id = uint32_t(u(rng) * in.param_count());
      ev.push_back({id, hostile_value(in.param_info(id), rng)});
    }
    bool may_allocate = false;
    // A single event for a listed parameter excuses the whole block, since the count below cannot
    // tell which event caused an allocation.
    for (const auto& e : ev)
      for (clap_id id : p.allocating_ids) may_allocate |= e.id == id;
    fill_signal(a, block, pos, kind, rng);
    // The watch starts only after the events and the input are ready, so that the test's own
    // allocations are not counted.
    tg::test::alloc_watch watch;
    ASSERT_EQ(in.process(&a, &b, block, ev), CLAP_PROCESS_CONTINUE) << "at frame " << pos;
    if (!may_allocate) unexpected_allocs += watch.count();
    ASSERT_TRUE(block_ok(b, block, p.bound)) << "at frame " << pos;
    // The loudest output sample is kept as the reference for the tail check at the end.
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t i = 0; i < block; ++i) peak = std::max(peak, std::fabs(b.channel(c)[i]));
  }
  RecordProperty("peak", std::to_string(peak));
  std::printf("%s: peak %.3f under random automation (bound %.0f)\n", p.name, double(peak), p.bound);
  EXPECT_EQ(unexpected_allocs, 0u);
  EXPECT_EQ(in.fp_mode_changes(), 0u);

  // Back to the defaults, then silence: once the reported tail has passed, the output
  // has died away.
  std::vector<param_event> defaults;
  for (uint32_t i = 0; i < in.param_count(); ++i) {
    const clap_param_info_t info = in.param_info(i);
    defaults.push_back({info.id, info.default_value});
  }
  a.fill(0.0f);
  // The defaults go in with the first silent block. The tail is asked for afterwards, because it
  // may depend on the settings.
  in.process(&a, &b, block, defaults);
  // Capped at 40 seconds, so that a plug-in reporting an endless tail still lets the loop finish.
  const uint64_t tail = std::min<uint64_t>(in.tail_samples(), 40 * 48000);
  float last_peak = 0.0f;
  // One second more than the reported tail is rendered.
  for (uint64_t pos = 0; pos < tail + 48000; pos += block) {
    ASSERT_EQ(in.process(&a, &b, block), CLAP_PROCESS_CONTINUE);
    // Only about the last 4800 samples, 100 ms, are measured. With a tail of 0 that starts with
    // the block at frame 43264.
    if (pos + 4800 >= tail + 48000)
      for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < block; ++i) last_peak = std::max(last_peak, std::fabs(b.channel(c)[i]));
  }
  // -60 dB below the loudest the soak made it, the usual measure of a tail's end.
  EXPECT_LT(last_peak, 1e-3f * std::max(1.0f, peak))
      << "still sounding " << tail << " samples after the input stopped";
}

TEST_P(Reliability, ParameterChangesAtFixedIntervals) {
  const plug& p = GetParam();
  SKIP_IF_ABSENT(p);
  library lib(path_of(p));
  std::mt19937 rng(11);
  instance in(lib);
  ASSERT_TRUE(in.activate(44100, 1, 1000));
  in.start();
  audio_buffer a(2, 1000), b(2, 1000);
  // 50 random sets, each followed by 5 blocks of random audio; then the bounds.
  for (int set = 0; set < 52; ++set) {
    // Sets 0 to 49 are random, 50 puts every parameter at its maximum and 51 at its minimum.
    std::vector<param_event> ev =
        set < 50 ? random_settings(in, rng, true) : extremes(in, set == 50);
    for (int k = 0; k < 5; ++k) {
      fill_noise(a, rng);
      // The events go with the first of the five blocks; the other four let the plug-in settle on
      // them.
      ASSERT_EQ(in.process(&a, &b, 1000, k == 0 ? ev : std::vector<param_event>{}),
                CLAP_PROCESS_CONTINUE);
      ASSERT_TRUE(block_ok(b, 1000, p.bound)) << "set " << set;
    }
  }
  // Changes every 10, 100 and 1000 samples.
  for (uint32_t interval : {10u, 100u, 1000u}) {
    for (int k = 0; k < 200; ++k) {
      fill_noise(a, rng);
      const uint32_t id = uint32_t(rng() % in.param_count());
      const clap_param_info_t info = in.param_info(id);
      // Even rounds go to the minimum and odd ones to the maximum, so successive changes are as
      // large as the ranges allow.
      const double v = info.min_value + (info.max_value - info.min_value) * (k % 2);
      // The event comes with the block and the block is as long as the interval, which is what
      // spaces the changes.
      ASSERT_EQ(in.process(&a, &b, interval, {{id, v}}), CLAP_PROCESS_CONTINUE);
      ASSERT_TRUE(block_ok(b, interval, p.bound)) << "interval " << interval;
    }
  }
}

// ---- what a conformance validator checks ----

TEST_P(Reliability, FactoryAndDescriptor) {
  const plug& p = GetParam();
  SKIP_IF_ABSENT(p);
  library lib(path_of(p));
  const clap_plugin_factory_t* f = lib.factory();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(lib.entry()->get_factory("clap.plugin-factory.x"), nullptr);
  // Factory ids are matched whole: a longer or older one is not the preset factory.
  EXPECT_NE(lib.entry()->get_factory("clap.preset-discovery-factory/2"), nullptr);
  EXPECT_EQ(lib.entry()->get_factory("clap.preset-discovery-factory/2x"), nullptr);
  EXPECT_EQ(lib.entry()->get_factory("clap.preset-discovery-factory/draft-1"), nullptr);
  const clap_plugin_descriptor_t* d = lib.descriptor();
  ASSERT_NE(d, nullptr);
  host_record h;
  // The real id with one character more, which a comparison by prefix would accept.
  const std::string longer = std::string(d->id) + "x";
  EXPECT_EQ(f->create_plugin(f, &h.host, longer.c_str()), nullptr);
  instance in(lib);
  EXPECT_EQ(in.plugin()->desc, d);
  std::set<std::string> seen;
  bool main_category = false;
  // The feature list ends with a null pointer and has no count.
  for (int i = 0; d->features[i]; ++i) {
    EXPECT_TRUE(seen.insert(d->features[i]).second) << "duplicate feature " << d->features[i];
    main_category |= std::strcmp(d->features[i], "audio-effect") == 0;
  }
  EXPECT_TRUE(main_category);
}

TEST_P(Reliability, DefaultsTextsAndTheirInverse) {
  const plug& p = GetParam();
  SKIP_IF_ABSENT(p);
  library lib(path_of(p));
  instance in(lib);
  const clap_plugin_params_t* pe = in.params();
  ASSERT_NE(pe, nullptr);
  ASSERT_NE(pe->value_to_text, nullptr);
  ASSERT_NE(pe->text_to_value, nullptr);
  std::mt19937 rng(3);
  for (uint32_t i = 0; i < in.param_count(); ++i) {
    const clap_param_info_t info = in.param_info(i);
    // Read before any event is sent, so this is the value a new instance starts with.
    EXPECT_EQ(in.value(info.id), info.default_value) << info.name;
    EXPECT_LE(info.min_value, info.default_value);
    EXPECT_GE(info.max_value, info.default_value);
    for (int k = 0; k < 25; ++k) {
      // The first two rounds test the exact ends of the range, the other 23 random points inside
      // it.
      const double v = k == 0 ? info.min_value
                     : k == 1 ? info.max_value
                              : info.min_value + (info.max_value - info.min_value) *
                                                     std::uniform_real_distribution<double>(0, 1)(rng);
      const std::string t = in.text(info.id, v);
      ASSERT_FALSE(t.empty()) << info.name;
      double back;
      ASSERT_TRUE(in.text_to_value(info.id, t, &back)) << info.name << ": " << t;
      // The texts are compared and not the values, because a text may be rounded. If 0.1234 shows
      // as 0.12, it reads back as 0.12, which must show as 0.12 again.
      EXPECT_EQ(in.text(info.id, back), t) << info.name;
    }
    double dummy;
    EXPECT_FALSE(in.text_to_value(info.id, "no number here", &dummy)) << info.name;
  }
}

TEST_P(Reliability, FlushAndProcessAgreeAndOtherSpacesAreIgnored) {
  const plug& p = GetParam();
  SKIP_IF_ABSENT(p);
  library lib(path_of(p));
  std::mt19937 rng(5);
  // The same settings reach a by flush and b with the block itself, while c gets them under a
  // foreign event space.
  instance a(lib), b(lib), c(lib);
  for (instance* in : {&a, &b, &c}) {
    ASSERT_TRUE(in->activate(48000, 1, 512));
    in->start();
  }
  auto ev = random_settings(a, rng, true);
  // Every second event carries a cookie that the plug-in never gave out, so parameters have to be
  // found by id. The pointers lead into ev itself, which must not be resized after this.
  for (size_t i = 0; i < ev.size(); i += 2) ev[i].cookie = &ev[i];
  a.flush(ev);
  audio_buffer in(2, 512), oa(2, 512), ob(2, 512), oc(2, 512);
  fill_noise(in, rng, 0.5f);
  a.process(&in, &oa, 512);
  b.process(&in, &ob, 512, ev);
  auto foreign = ev;
  // The ids and values stay the same; only the space differs, so c must keep its defaults.
  for (auto& e : foreign) e.space_id = 0x7e57;
  c.process(&in, &oc, 512, foreign);
  for (uint32_t i = 0; i < a.param_count(); ++i) {
    const clap_id id = a.param_info(i).id;
    EXPECT_EQ(a.value(id), b.value(id));
    EXPECT_EQ(c.value(id), c.param_info(i).default_value);
  }
  // Exact equality: settings flushed before the block have to sound just like those that arrive at
  // its start.
  EXPECT_EQ(oa.vec(0), ob.vec(0));
  EXPECT_EQ(oa.vec(1), ob.vec(1));
}

TEST_P(Reliability, ResetAndReactivationLeaveValidOutput) {
  const plug& p = GetParam();
  SKIP_IF_ABSENT(p);
  library lib(path_of(p));
  std::mt19937 rng(9);
  instance in(lib);
  audio_buffer a(2, 512), b(2, 512);
  // The same instance goes through activation, audio and deactivation three times, so leftovers of
  // one round would reach the next.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(in.activate(48000, 1, 512));
    in.start();
    for (int k = 0; k < 4; ++k) {
      fill_noise(a, rng);
      ASSERT_EQ(in.process(&a, &b, 512), CLAP_PROCESS_CONTINUE);
      ASSERT_TRUE(block_ok(b, 512, p.bound));
      // Each reset comes between two blocks while the instance is still processing, and the next
      // block has to be valid without a new activation.
      in.plugin()->reset(in.plugin());
    }
    in.deactivate();
  }
}

TEST_P(Reliability, MonoAndInPlaceAgree) {
  const plug& p = GetParam();
  SKIP_IF_ABSENT(p);
  library lib(path_of(p));
  // The reverbs and the echo place a mono input differently in their two outputs.
  tg::test::expect_layouts(lib, {}, false);
  // Used only for its parameter ranges, from which the second check draws its settings. The first
  // check runs at the defaults.
  instance probe(lib);
  std::mt19937 rng(23);
  tg::test::expect_layouts(lib, random_settings(probe, rng, true), false);
}

TEST_P(Reliability, TransportPointersChangeNothing) {
  const plug& p = GetParam();
  SKIP_IF_ABSENT(p);
  library lib(path_of(p));
  std::mt19937 rng(13);
  instance a(lib), b(lib);
  for (instance* in : {&a, &b}) {
    ASSERT_TRUE(in->activate(48000, 1, 256));
    in->start();
  }
  audio_buffer in(2, 256), oa(2, 256), ob(2, 256);
  // Random bytes in place of a transport event, aligned so that the cast pointer may be read as
  // one.
  alignas(8) uint8_t junk[256];
  for (int k = 0; k < 8; ++k) {
    for (auto& j : junk) j = uint8_t(rng());
    fill_noise(in, rng, 0.5f);
    a.process(&in, &oa, 256);
    clap_process_t pr = {};
    pr.frames_count = 256;
    pr.audio_inputs = in.clap();
    pr.audio_outputs = ob.clap();
    pr.audio_inputs_count = pr.audio_outputs_count = 1;
    pr.transport = reinterpret_cast<const clap_event_transport*>(junk);
    // The steady time jumps about from block to block, which must not be heard either.
    pr.steady_time = int64_t(rng());
    ASSERT_EQ(b.process_raw(pr), CLAP_PROCESS_CONTINUE);
    // Instance a got the same input through the ordinary call, so any use of the junk would show
    // as a difference.
    EXPECT_EQ(oa.vec(0), ob.vec(0));
  }
}

// ---- state ----

TEST_P(Reliability, StateRoundTripsIntoAFreshInstance) {
  const plug& p = GetParam();
  SKIP_IF_ABSENT(p);
  library lib(path_of(p));
  std::mt19937 rng(17);
  for (int trial = 0; trial < 4; ++trial) {
    instance a(lib), b(lib);
    ASSERT_TRUE(a.activate(48000, 1, 512));
    a.start();
    // Trials 0 and 2 use values in range, 1 and 3 hostile ones, so the state must also survive
    // settings that included infinities and NaN.
    a.flush(random_settings(a, rng, trial % 2 == 0));
    const auto blob = a.save_state();
    ASSERT_TRUE(b.load_state(blob, 7));  // a small prime number of bytes per read
    EXPECT_EQ(b.host().rescans, 1u);
    // Saving what was just loaded must give the same bytes, so nothing is lost or rounded on the
    // way.
    EXPECT_EQ(b.save_state(3), blob);
    ASSERT_TRUE(b.activate(48000, 1, 512));
    b.start();
    audio_buffer in(2, 512), oa(2, 512), ob(2, 512);
    // Neither instance has processed audio yet, so equal settings are all it takes for exactly
    // equal output.
    for (int k = 0; k < 6; ++k) {
      fill_noise(in, rng, 0.5f);
      ASSERT_EQ(a.process(&in, &oa, 512), CLAP_PROCESS_CONTINUE);
      ASSERT_EQ(b.process(&in, &ob, 512), CLAP_PROCESS_CONTINUE);
      ASSERT_EQ(oa.vec(0), ob.vec(0)) << "trial " << trial << " block " << k;
      ASSERT_EQ(oa.vec(1), ob.vec(1));
    }
  }
}

TEST_P(Reliability, BadStateIsRefusedAndChangesNothing) {
  const plug& p = GetParam();
  SKIP_IF_ABSENT(p);
  library lib(path_of(p));
  std::mt19937 rng(19);
  instance in(lib);
  // Random settings and not the defaults, so that a refused load which fell back to the defaults
  // would be noticed.
  in.flush(random_settings(in, rng, true));
  const auto before = in.save_state();
  // The inner braces are one element: the list starts with a single empty blob.
  std::vector<std::vector<uint8_t>> blobs = {{}};
  // Every proper prefix of the valid state. The full length is left out because it would rightly
  // load.
  for (size_t n = 1; n < before.size(); ++n) blobs.emplace_back(before.begin(), before.begin() + n);
  for (const plug& other : kPlugins) {
    if (std::strcmp(other.name, p.name) == 0 || !exists(path_of(other))) continue;
    // The other library is needed only until its state is copied out. The instance, declared
    // second, is destroyed before it.
    library ol(path_of(other));
    instance oi(ol);
    blobs.push_back(oi.save_state());
  }
  for (int k = 0; k < 3; ++k) {
    std::vector<uint8_t> junk(1 << 20);
    for (auto& j : junk) j = uint8_t(rng());
    blobs.push_back(std::move(junk));
  }
  for (const auto& b : blobs) {
    EXPECT_FALSE(in.load_state(b)) << b.size() << " bytes";
    // Checked after each blob, so a failure belongs to the one just tried and not to an earlier
    // one.
    EXPECT_EQ(in.save_state(), before);
  }
  // A refused state must not make the host read the values again, not even once over the whole
  // list.
  EXPECT_EQ(in.host().rescans, 0u);
}

INSTANTIATE_TEST_SUITE_P(Plugins, Reliability, ::testing::ValuesIn(kPlugins), plug_name);

}  // namespace
