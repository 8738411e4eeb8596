// The render loop in-process, where the test program's malloc can watch it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_kit.h"
#include "tests/support/alloc_counter.h"
#include "tools/render/phrase.h"
#include "tools/render/presets.h"
#include "tools/render/render.h"

namespace {

using namespace tg::render;

const std::string kGain = std::string(TG_FIXTURE_DIR) + "/fixture_gain.clap";
const std::string kGrain = std::string(TG_CLAP_DIR) + "/tollgrave_grain.clap";

// Two equal channels of a sine at half scale, the same on each call, so renders differ in length
// only.
std::vector<std::vector<float>> tone(size_t frames) {
  std::vector<std::vector<float>> in(2, std::vector<float>(frames));
  for (size_t i = 0; i < frames; ++i) in[0][i] = in[1][i] = float(0.5 * std::sin(0.01 * double(i)));
  return in;
}

// Everything is allocated before the first block, so a render of a thousand blocks
// allocates exactly what a render of ten does.
TEST(RenderLoop, AllocatesNothingPerBlock) {
  if (!tg::test::alloc_counting_available()) GTEST_SKIP() << "no allocation counting under the sanitizers";
  for (const std::string& path : {kGain, kGrain}) {
    if (!std::filesystem::exists(path)) continue;
    SCOPED_TRACE(path);
    tg::host::library lib(path);
    render_setup setup;
    // With blocks of 100, 1000 frames are ten blocks and 100000 are a thousand. The tail asks for
    // the same 480 frames in both.
    setup.block = 100;
    setup.tail = true;
    setup.tail_seconds = 0.01;
    auto allocations = [&](size_t frames) {
      const auto in = tone(frames);
      progress_counter progress;
      render_result r;
      std::string error;
      // The watch starts after the input and the result objects exist, so building the tone is not
      // counted.
      tg::test::alloc_watch watch;
      EXPECT_TRUE(render_signal(lib, setup, in, 48000, &progress, &r, &error)) << error;
      return watch.count();
    };
    EXPECT_EQ(allocations(1000), allocations(100000));
  }
}

TEST(RenderLoop, TailLengthRules) {
  render_setup s;
  bool early = false;
  EXPECT_EQ(tail_frames_for(s, 48000, 48000, &early), 0u) << "no --tail, no tail";
  s.tail = true;
  // 4800 frames at 48 kHz are 0.1 s, short enough to be taken as reported.
  EXPECT_EQ(tail_frames_for(s, 4800, 48000, &early), 4800u);
  EXPECT_TRUE(early);
  // INT32_MAX stands for an infinite tail and gets a fixed length, while the 80 s below are finite
  // and cut to the maximum.
  EXPECT_EQ(tail_frames_for(s, uint32_t(INT32_MAX), 48000, &early), uint64_t(kInfiniteTailSeconds * 48000));
  EXPECT_EQ(tail_frames_for(s, 48000u * 80, 48000, &early), uint64_t(kMaxTailSeconds * 48000));
  s.tail_seconds = 2.5;
  // 2.5 s at 44100 Hz are 110250 frames. The given length wins over the infinite report and clears
  // the flag that the calls before had set.
  EXPECT_EQ(tail_frames_for(s, uint32_t(INT32_MAX), 44100, &early), 110250u);
  EXPECT_FALSE(early) << "an explicit length is rendered in full";
}

TEST(RenderLoop, PhraseEndsInSilenceAfterItsSound) {
  const auto p = make_phrase();
  ASSERT_EQ(p.size(), 2u);
  // More than one second must follow the end of the sound.
  EXPECT_GT(p[0].size(), phrase_sound_end() + size_t(kPhraseRate));
  float peak = 0;
  for (const auto& c : p)
    for (size_t i = 0; i < c.size(); ++i) {
      ASSERT_TRUE(std::isfinite(c[i]));
      peak = std::max(peak, std::fabs(c[i]));
      if (i >= phrase_sound_end()) {
        ASSERT_EQ(c[i], 0.0f) << i;
      }
    }
  EXPECT_GT(peak, 0.3f);
  EXPECT_LT(peak, 1.0f);
}

// A preset's name becomes part of a file name in the demo folder: whatever a plug-in
// calls its preset, the result names a file right there.
TEST(RenderLoop, PresetFileNamesStayInTheirFolder) {
  // Letters become lower case, each run of other characters becomes one dash, and dashes at the
  // ends are dropped. In the last row the two bytes of the accented letter and the space give a
  // single dash. A name with nothing left becomes "preset".
  struct { const char* name; const char* file; } cases[] = {
      {"Tape Glue", "tape-glue"},
      {"12-Bit Classic Sampler", "12-bit-classic-sampler"},
      {"../../etc/passwd", "etc-passwd"},
      {"/abs/path\\win", "abs-path-win"},
      {"..", "preset"},
      {"", "preset"},
      {"  Shimmer  (Fifth Up)! ", "shimmer-fifth-up"},
      {"Caf\xC3\xA9 Hall", "caf-hall"},
  };
  for (auto c : cases) EXPECT_EQ(safe_file_name(c.name), c.file) << c.name;
  // Long names are cut, here from 300 characters to 64.
  EXPECT_EQ(safe_file_name(std::string(300, 'a')).size(), 64u);
}

}  // namespace
