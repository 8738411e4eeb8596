// Daro as a host sees it: descriptor, table, texts both ways, tail, state and sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "host/host_kit.h"
#include "tests/support/plugin_checks.h"
#include "tests/support/alloc_counter.h"

namespace {

using namespace tg::host;

// Checks the echo plug-in through the calls a host makes and compares its texts, tail, saved state
// and sound with worked-out numbers. The fixture points at a library it does not own, and the
// tests build their own instances on it, so settings and delayed sound do not pass from one test
// to the next. The sound tests mostly share one helper that activates a fresh instance, flushes
// the events and then renders; two of them start from a list of settings that reduces the delay to
// one plain repeat.
class Echo : public ::testing::Test {
 protected:
  library* lib = &tg::test::shared_library("echo");
};

// The order matters: an enumerator is the parameter's id, its row in the table test and its slot
// in the saved state. kWidth is 10, so its double starts at byte 8 + 8 * 10 = 88.
enum : clap_id { kTime, kFeedback, kMix, kHeads, kSpacing, kWowRate, kWowDepth, kFlutter,
                 kTapeAge, kSaturation, kWidth };

TEST_F(Echo, Descriptor) {
  tg::test::expect_descriptor(*lib, "audio.tollgrave.echo", "Daro",
                              "Tape echo / RE-201-family three-head delay",
                              {"audio-effect", "delay", "stereo"});
}

TEST_F(Echo, ParameterTableDefaultsAndTexts) {
  tg::test::expect_param_table(*lib, {
      {"Time", 20, 2000, 300, 0x20, "300 ms"},
      {"Feedback", 0, 1.05, 0.35, 0x20, "35 %"},
      {"Mix", 0, 1, 0.3, 0x20, "30 %"},
      {"Heads", 1, 3, 1, 0x21, "1"},
      {"Head Spacing", 0.3, 1, 0.65, 0x20, "65 %"},
      {"Wow Rate", 0.1, 6, 1.2, 0x20, "1.20 Hz"},
      {"Wow Depth", 0, 1, 0.2, 0x20, "20 %"},
      {"Flutter", 0, 1, 0.1, 0x20, "10 %"},
      {"Tape Age", 0, 1, 0.3, 0x20, "30 %"},
      {"Saturation", 0, 1, 0.2, 0x20, "20 %"},
      {"Width", 0, 1, 0.6, 0x20, "60 %"},
  });
  instance in(*lib);
  EXPECT_NE(in.tail(), nullptr);
}

TEST_F(Echo, ValueTexts) {
  instance in(*lib);
  // 2.49 and 2.5 lie on the two sides of the rounding point. 5000 ms is above Time's maximum of
  // 2000 and is still shown as given, so making a text does not clamp.
  const struct {
    clap_id id;
    double v;
    const char* text;
  } cases[] = {
      {kHeads, 2.49, "2"},       {kHeads, 2.5, "3"},          {kFeedback, 1.05, "105 %"},
      {kSpacing, 0.65, "65 %"},  {kTime, 2000, "2000 ms"},    {kWowRate, 6, "6.00 Hz"},
      {kTime, 5000, "5000 ms"},  {kWidth, 0.004, "0 %"},
  };
  for (const auto& c : cases) EXPECT_EQ(in.text(c.id, c.v), c.text) << c.id << " " << c.v;
}

// Each value text reads back as the value it shows, unit or not; a text without a
// number is refused.
TEST_F(Echo, TextsReadBackAsTheirValues) {
  instance in(*lib);
  // A bare "35" for Feedback still counts as percent and gives 0.35; spaces around a text are
  // skipped.
  const struct {
    clap_id id;
    const char* text;
    double v;
  } cases[] = {
      {kFeedback, "35 %", 0.35}, {kFeedback, "35", 0.35},   {kTime, "300 ms", 300.0},
      {kWowRate, "1.20 Hz", 1.2}, {kHeads, "2", 2.0},        {kMix, " 100 % ", 1.0},
  };
  for (const auto& c : cases) {
    double v = -1;
    ASSERT_TRUE(in.text_to_value(c.id, c.text, &v)) << c.text;
    EXPECT_NEAR(v, c.v, 1e-12) << c.text;
  }
  double v;
  EXPECT_FALSE(in.text_to_value(kFeedback, "abc", &v));
  EXPECT_FALSE(in.text_to_value(kTime, "", &v));
  // Ids end at 10. The text is a valid number, so the id alone is the reason for this refusal.
  EXPECT_FALSE(in.text_to_value(11, "1", &v));

  tg::test::expect_texts_read_back(in);
}

TEST_F(Echo, TailFollowsTimeAndFeedback) {
  instance in(*lib);
  EXPECT_EQ(in.tail_samples(), 0u);  // no sample rate before activation
  ASSERT_TRUE(in.activate(48000, 1, 512));
  // The tail is time * rate / (1 - feedback), truncated, with the factor 1 / (1 - feedback) held
  // to 30. For 300 ms and 0.35 that is 14400 / 0.65 = 22153.8, so 22153. At 0.98 the factor would
  // be 50, and the limit gives 30 * 14400 = 432000. At 1.05 the repeats never die away, and the
  // limit gives 30 * 96000 = 2880000.
  const struct {
    double time, feedback;
    uint32_t tail;
  } cases[] = {
      {300, 0.35, 22153}, {300, 0.5, 28800}, {2000, 1.05, 2880000},
      {300, 0.98, 432000}, {300, 0.0, 14400}, {20, 0.99, 28800},
  };
  for (const auto& c : cases) {
    in.flush({{kTime, c.time}, {kFeedback, c.feedback}});
    EXPECT_EQ(in.tail_samples(), c.tail) << c.time << " " << c.feedback;
  }
  instance odd(*lib);
  ASSERT_TRUE(odd.activate(44100.9, 1, 512));
  // The rate loses its fraction before the product: 44100 gives 20353, where 44100.9 would give
  // 20354.
  EXPECT_EQ(odd.tail_samples(), uint32_t(1.0 / 0.65 * 0.3 * 44100.0));
}

TEST_F(Echo, StateIsTheHeaderAndElevenDoubles) {
  instance in(*lib);
  const std::vector<uint8_t> blob = in.save_state();
  ASSERT_EQ(blob.size(), 96u);
  EXPECT_EQ(std::memcmp(blob.data(), "TGE1\x01\0\0\0", 8), 0);
  const double defaults[] = {300, 0.35, 0.3, 1, 0.65, 1.2, 0.2, 0.1, 0.3, 0.2, 0.6};
  for (int i = 0; i < 11; ++i) {
    double v;
    std::memcpy(&v, blob.data() + 8 + 8 * i, 8);
    EXPECT_EQ(v, defaults[i]) << i;
  }
  instance other(*lib);
  // Moved away from the defaults first, or the checks below would pass even if the load stored
  // nothing.
  other.flush({{kTime, 1234}, {kHeads, 3}});
  ASSERT_TRUE(other.load_state(blob, 5));
  EXPECT_EQ(other.value(kTime), 300);
  EXPECT_EQ(other.value(kHeads), 1);
}

// Renders a mono-fed stereo signal through a fresh instance at 48000 Hz.
std::vector<std::vector<float>> through(const library& lib, std::vector<float> x,
                                        const std::vector<param_event>& ev,
                                        uint32_t block = 512) {
  instance in(lib);
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(in.activate(48000, 1, block));
  in.start();
  in.flush(ev);
  std::vector<std::vector<float>> y;
  EXPECT_TRUE(render(in, {x, x}, y, 2, block));
  return y;
}

// Time and Heads are not set here, so the tests that count frames rely on their defaults of 300 ms
// and one head.
const std::vector<param_event> kCleanHead = {
    {kMix, 1}, {kFeedback, 0}, {kWowDepth, 0}, {kFlutter, 0}, {kSaturation, 0}};

// 300 ms at 48000 Hz is 14400 frames, and the repeat comes one frame after that. A little of it
// may spill into frame 14402, so the two are checked as a sum; all other frames must be exactly
// zero.
TEST_F(Echo, ImpulseReturnsOnFrame14401) {
  std::vector<float> x(15000, 0.0f);
  x[0] = 1.0f;
  const auto y = through(*lib, x, kCleanHead);
  for (int c = 0; c < 2; ++c) {
    for (size_t i = 0; i < x.size(); ++i) {
      if (i == 14401 || i == 14402) continue;
      ASSERT_EQ(y[c][i], 0.0f) << i;
    }
    EXPECT_NEAR(y[c][14401] + y[c][14402], 1.0f, 1e-6f);
    EXPECT_GT(y[c][14401], 0.99f);
  }
}

// Heads 2.49 is stored as it is, shown as 2 and sent as 2: two panned heads make the
// channels differ, where one centred head keeps them equal.
TEST_F(Echo, HeadsRoundToTheNearestCount) {
  std::vector<float> x(16000, 0.0f);
  // Twenty frames in, the sine is at sin(2.0), about 0.91, so the level comparison below falls
  // near a peak and not at a zero crossing.
  for (int i = 0; i < 200; ++i) x[i] = std::sin(0.1f * float(i));
  std::vector<param_event> two = kCleanHead, one = kCleanHead;
  two.push_back({kHeads, 2.49});
  two.push_back({kWidth, 1});
  one.push_back({kHeads, 1.4});
  // Full width here too, so that equal channels come from the single head's centre position and
  // not from a narrow setting.
  one.push_back({kWidth, 1});
  const auto y2 = through(*lib, x, two), y1 = through(*lib, x, one);
  EXPECT_EQ(y1[0], y1[1]);
  EXPECT_NE(y2[0], y2[1]);
  // Head 2 at 0.65 of 300 ms, panned right: 9361 frames on, the right channel leads.
  EXPECT_GT(std::fabs(y2[1][9361 + 20]), 2.0f * std::fabs(y2[0][9361 + 20]));

  instance in(*lib);
  in.flush({{kHeads, 2.49}});
  EXPECT_EQ(in.value(kHeads), 2.49);
  EXPECT_EQ(in.text(kHeads, in.value(kHeads)), "2");
}

TEST_F(Echo, OutputIndependentOfHostBlockSize) {
  std::vector<float> x(20000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(0.01f * float(i * i % 5000));
  // 40 ms is 1920 frames, so the render holds about ten repeats, and feedback above 1 makes a
  // small difference between the block sizes grow instead of fade.
  const std::vector<param_event> ev = {{kTime, 40}, {kHeads, 3}, {kFeedback, 1.05}};
  const auto a = through(*lib, x, ev, 512), b = through(*lib, x, ev, 37);
  EXPECT_EQ(a, b);
}

TEST_F(Echo, MonoAndInPlaceBuffers) { tg::test::expect_layouts(*lib); }

// A NaN or infinite input sample is silence, now and in every later repeat.
TEST_F(Echo, NonFiniteInputNeverReachesTheOutput) {
  std::vector<float> x(30000, 0.0f);
  for (int i = 0; i < 500; ++i) x[i] = 0.3f * std::sin(0.05f * float(i));
  // At 20 ms a repeat comes every 960 frames, about 31 times in this render, so a bad sample that
  // entered the loop would have many chances to show.
  x[10] = std::numeric_limits<float>::quiet_NaN();
  x[20] = std::numeric_limits<float>::infinity();
  const auto y = through(*lib, x, {{kTime, 20}, {kFeedback, 1.05}});
  for (int c = 0; c < 2; ++c)
    for (float v : y[c]) ASSERT_TRUE(std::isfinite(v));
}

// Settings that switch heads and the saturation stage on and off each block.
TEST_F(Echo, ProcessAllocatesNothing) {
  if (!tg::test::alloc_counting_available()) GTEST_SKIP() << "allocation counting is off here";
  instance in(*lib);
  ASSERT_TRUE(in.activate(48000, 1, 512));
  in.start();
  audio_buffer a(2, 512), b(2, 512);
  a.fill(0.25f);
  event_list lists[3];
  // The lists are built before the watch starts, since building them may allocate. They ask for 1,
  // 2 and 3 heads with saturation 0, 0.4 and 0.8.
  for (int k = 0; k < 3; ++k) lists[k].assign({{kHeads, double(1 + k)}, {kSaturation, 0.4 * k}});
  clap_process_t p = {};
  p.frames_count = 512;
  p.audio_inputs = a.clap();
  p.audio_outputs = b.clap();
  p.audio_inputs_count = p.audio_outputs_count = 1;
  tg::test::alloc_watch watch;
  for (int i = 0; i < 30; ++i) {
    p.in_events = lists[i % 3].get();
    ASSERT_EQ(in.process_raw(p), CLAP_PROCESS_CONTINUE);
  }
  EXPECT_EQ(watch.count(), 0u);
}

}  // namespace
