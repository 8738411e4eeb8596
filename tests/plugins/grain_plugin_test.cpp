// Vudav as a host sees it: its descriptor, its table, its texts and its sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "host/host_kit.h"
#include "tests/support/plugin_checks.h"

namespace {

using namespace tg::host;

class Grain : public ::testing::Test {
 protected:
  library* lib = &tg::test::shared_library("grain");
};

TEST_F(Grain, Descriptor) {
  tg::test::expect_descriptor(*lib, "audio.tollgrave.grain", "Vudav",
                              "SP-1200 sample-rate + bit-depth + SSM2044 ladder filter",
                              {"audio-effect", "distortion", "filter", "stereo"});
}

TEST_F(Grain, ParameterTableDefaultsAndTexts) {
  tg::test::expect_param_table(*lib, {
      {"Bit Depth", 8, 16, 12, 0x21, "12-bit"},
      {"SP Sample Rate", 22050, 48000, 26040, 0x20, "26.0 kHz"},
      {"Cutoff", 20, 20000, 800, 0x20, "800 Hz"},
      {"Resonance", 0, 1, 0.5, 0x20, "0.500"},
      {"Drive", 0, 24, 0, 0x20, "+0.0 dB"},
      {"Mix", 0, 1, 1, 0x20, "1.000"},
      {"Pitch", 0.5, 2, 1, 0x20, "1.00x"},
  });
  instance in(*lib);
  EXPECT_EQ(in.tail(), nullptr);
}

TEST_F(Grain, ValueTexts) {
  instance in(*lib);
  struct { clap_id id; double v; const char* text; } cases[] = {
      {0, 15.7, "16-bit"}, {0, 12.4, "12-bit"}, {2, 999.6, "1000 Hz"}, {2, 1000, "1.00 kHz"},
      {2, 20000, "20.00 kHz"}, {4, 24, "+24.0 dB"}, {4, 30, "+30.0 dB"}, {6, 1, "1.00x"},
  };
  for (auto c : cases) EXPECT_EQ(in.text(c.id, c.v), c.text) << c.id << " " << c.v;
}

TEST_F(Grain, EveryTextReadsBackToTheValueItShows) {
  instance in(*lib);
  tg::test::expect_texts_read_back(in);
  double v;
  EXPECT_TRUE(in.text_to_value(2, "1.5 kHz", &v));
  EXPECT_EQ(v, 1500.0);
  EXPECT_TRUE(in.text_to_value(2, "440", &v));
  EXPECT_EQ(v, 440.0);
  EXPECT_TRUE(in.text_to_value(1, "32", &v));
  EXPECT_EQ(v, 32000.0);
  EXPECT_FALSE(in.text_to_value(3, "abc", &v));
}

TEST_F(Grain, BitDepthIsStoredAsGivenAndSentRounded) {
  // 15.7 is kept as typed, but the engine hears 16 bits, not 15.
  auto render_with = [&](double bits, double* stored) {
    instance in(*lib);
    EXPECT_TRUE(in.activate(48000, 1, 512));
    in.start();
    audio_buffer a(1, 512), b(1, 512);
    for (uint32_t i = 0; i < 512; ++i) a.channel(0)[i] = 0.3f * std::sin(i * 0.07f);
    in.process(&a, &b, 512, {{0, bits}, {2, 20000}, {3, 0}});
    if (stored) *stored = in.value(0);
    return b.vec(0);
  };
  double stored = 0;
  const auto heard = render_with(15.7, &stored);
  EXPECT_EQ(stored, 15.7);
  EXPECT_EQ(heard, render_with(16, nullptr));
  EXPECT_NE(heard, render_with(15, nullptr));
  instance in(*lib);
  EXPECT_EQ(in.save_state().size(), 64u);
}

// The sampler and the ladder are heard: an 8 kHz tone is held down by the 800 Hz
// low-pass, a 100 Hz tone passes, and coarse bits add distortion to a quiet tone.
double rms(const std::vector<float>& v, size_t from) {
  double s = 0;
  for (size_t i = from; i < v.size(); ++i) s += double(v[i]) * v[i];
  return std::sqrt(s / double(v.size() - from));
}

std::vector<float> through(const library& lib, double freq, float amp,
                           const std::vector<param_event>& ev) {
  instance in(lib);
  in.activate(48000, 1, 512);
  in.start();
  in.flush(ev);
  std::vector<std::vector<float>> x(1, std::vector<float>(48000)), y;
  for (size_t i = 0; i < x[0].size(); ++i) x[0][i] = amp * float(std::sin(2 * M_PI * freq * i / 48000.0));
  render(in, x, y, 2, 512);
  return y[0];
}

TEST_F(Grain, HearsTheLadderAndTheSampler) {
  const double low = rms(through(*lib, 100, 0.5f, {}), 4800);
  const double high = rms(through(*lib, 8000, 0.5f, {}), 4800);
  // The resonance loop lowers the pass band (k = 2 at the default resonance).
  EXPECT_GT(low, 0.1);
  EXPECT_GT(low, 10 * high);
  // Wide open filter: the output is the held, quantised, smoothed signal.
  const auto clean = through(*lib, 1000, 0.5f, {{2, 20000}, {3, 0}, {0, 16}});
  const auto coarse = through(*lib, 1000, 0.5f, {{2, 20000}, {3, 0}, {0, 8}});
  double diff = 0;
  for (size_t i = 4800; i < clean.size(); ++i) diff += std::fabs(clean[i] - coarse[i]);
  EXPECT_GT(diff / double(clean.size() - 4800), 1e-4);
}

TEST_F(Grain, MonoStereoAndInPlaceBuffers) { tg::test::expect_layouts(*lib); }

}  // namespace
