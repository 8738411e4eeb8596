// The oversampled shaping channel against a plain transcription of its algorithm (the
// pure evaluator, shifted arrays), and its delay and steady state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bloom/bloom_engine.h"
#include "bloom/voicing.h"

namespace {

using namespace tg::bloom;

// The channel as written: shifted histories and the pure evaluator, no caches.
struct reference_channel {
  float up_hist[64] = {};
  float dec_hist[130] = {};
  float shape_hist[4] = {};  // x1, x2 of the main curve, then of the presence curve

  float step(const float* fir, int32_t v, const presence_triple& pt, float bias, float x,
             float g) {
    std::memmove(up_hist + 1, up_hist, 63 * sizeof(float));
    up_hist[0] = x;
    float u[2] = {0.0f, 0.0f};
    for (int k = 0; k < 64; ++k) u[0] += fir[2 * k] * up_hist[k];
    for (int k = 0; k < 64; ++k) u[1] += fir[2 * k + 1] * up_hist[k];
    float y[2];
    for (int j = 0; j < 2; ++j) {
      const float s = std::fma(g, u[j], bias);
      y[j] = voicing_shape_adaa2_parker(v, s, shape_hist[0], shape_hist[1]);
      shape_hist[1] = shape_hist[0];
      shape_hist[0] = s;
      if (pt.presence_weight > 0.0f) {
        const float yp =
            voicing_shape_adaa2_parker(pt.presence_voicing, s, shape_hist[2], shape_hist[3]);
        shape_hist[3] = shape_hist[2];
        shape_hist[2] = s;
        y[j] = std::fma(y[j], pt.main_weight, yp * pt.presence_weight);
      }
    }
    std::memmove(dec_hist + 2, dec_hist, 128 * sizeof(float));
    dec_hist[0] = y[1];
    dec_hist[1] = y[0];
    // The decimator keeps the first value of each pair: y0 meets the first tap.
    float acc = 0.0f;
    for (int j = 0; j < 128; ++j) acc += fir[j] * dec_hist[j + 1];
    return acc * 0.5f;
  }
};

struct Channel : ::testing::Test {
  void SetUp() override { tg::dsp::design_kaiser_lowpass(fir); }
  float fir[128];
};

TEST_F(Channel, BlockFormEqualsTheWrittenAlgorithmAcrossSettingChanges) {
  // Stretches of settings as blocks would bring them: voicing and presence change, the
  // presence curve pauses and resumes, gain and bias move.
  struct stretch {
    int32_t voicing;
    float presence, bias, gain;
    int frames;
  } stretches[] = {
      {0, 0.0f, 0.0f, 1.36f, 200}, {0, 0.5f, 0.05f, 3.0f, 77},  {1, 0.5f, 0.0f, 10.0f, 300},
      {1, 0.0f, -0.1f, 2.0f, 64},  {2, -0.4f, 0.0f, 6.0f, 129}, {2, -1.5f, 0.2f, 10.0f, 50},
      {0, 1.0f, -0.2f, 10.0f, 200}, {1, 0.25f, 0.0f, 1.5f, 9},  {0, 0.0f, 0.0f, 4.0f, 100},
  };
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> d(-1.2f, 1.2f);
  os_channel ch{};
  reference_channel ref;
  float phase = 0.0f;
  int t = 0;
  for (const auto& s : stretches) {
    const presence_triple pt = presence_for(s.presence);
    std::vector<float> in(s.frames), out(s.frames);
    for (float& x : in) {
      // A sine with noise and quiet spots, so both evaluator branches take turns.
      phase += 0.07f;
      x = (t++ % 50 < 10) ? 1e-5f * d(rng) : 0.8f * std::sin(phase) + 0.2f * d(rng);
    }
    oversample_shape_block(ch, fir, s.voicing, pt, s.bias, in.data(), out.data(), s.frames,
                           s.gain);
    for (int i = 0; i < s.frames; ++i) {
      ASSERT_EQ(out[i], ref.step(fir, s.voicing, pt, s.bias, in[i], s.gain))
          << "voicing " << s.voicing << " presence " << s.presence << " frame " << i;
    }
  }
}

TEST_F(Channel, SampleFormEqualsBlockForm) {
  os_channel a{}, b{};
  const presence_triple pt = presence_for(0.5f);
  std::vector<float> in(400), out(400);
  for (int i = 0; i < 400; ++i) in[i] = 0.9f * std::sin(0.3f * i);
  oversample_shape_block(b, fir, 1, pt, 0.02f, in.data(), out.data(), 400, 5.0f);
  for (int i = 0; i < 400; ++i)
    ASSERT_EQ(oversample_shape(a, fir, 1, pt, 0.02f, in[i], 5.0f), out[i]) << i;
}

TEST_F(Channel, ConstantInputSettlesOnTheCurve) {
  const presence_triple none = presence_for(0.0f);
  struct { int32_t v; float c, g, bias; } cases[] = {
      {0, 0.5f, 1.36f, 0.0f}, {0, -0.3f, 10.0f, 0.1f}, {1, 0.2f, 4.0f, -0.05f},
      {2, -0.7f, 2.0f, 0.0f}, {2, 1.0f, 10.0f, 0.2f}};
  for (const auto& k : cases) {
    os_channel ch{};
    std::vector<float> in(140, k.c), out(140);
    oversample_shape_block(ch, fir, k.v, none, k.bias, in.data(), out.data(), 140, k.g);
    const float s = std::fma(k.g, k.c, k.bias);
    const float want = voicing_shape_adaa2_parker(k.v, s, s, s);
    EXPECT_NEAR(out[139], want, 4e-6f * std::max(1.0f, std::fabs(want))) << k.v << " " << k.c;
  }
}

TEST_F(Channel, ImpulseComesOutSixtyFourSamplesLater) {
  os_channel ch{};
  std::vector<float> in(200, 0.0f), out(200);
  in[10] = 1e-3f;
  oversample_shape_block(ch, fir, 1, presence_for(0.0f), 0.0f, in.data(), out.data(), 200,
                         1.0f);
  // Centred on the 64th sample after the input, symmetric about it.
  for (int i = 0; i < 200; ++i) {
    if (i != 74) {
      EXPECT_LT(out[i], out[74]) << i;
    }
  }
  for (int k = 1; k < 60; ++k) EXPECT_NEAR(out[74 - k], out[74 + k], 1e-6f * out[74]) << k;
  double sum = 0.0;
  for (float y : out) sum += y;
  EXPECT_NEAR(sum, 1e-3, 1e-8);  // unity gain at DC
}

TEST_F(Channel, PresenceWithTheMainVoicingChangesNothing) {
  for (int32_t v : {0, 2}) {
    os_channel a{}, b{};
    presence_triple same = presence_for(v == 0 ? -1.0f : 1.0f);
    ASSERT_EQ(same.presence_voicing, v);
    std::vector<float> in(300), ya(300), yb(300);
    for (int i = 0; i < 300; ++i) in[i] = std::sin(0.2f * i) * 0.7f;
    oversample_shape_block(a, fir, v, presence_for(0.0f), 0.0f, in.data(), ya.data(), 300, 8.0f);
    oversample_shape_block(b, fir, v, same, 0.0f, in.data(), yb.data(), 300, 8.0f);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(ya[i], yb[i]) << v << " " << i;
  }
}

TEST_F(Channel, PausedPresenceKeepsItsMemories) {
  os_channel ch{};
  std::vector<float> in(100), out(100);
  for (int i = 0; i < 100; ++i) in[i] = 0.5f * std::sin(0.4f * i);
  oversample_shape_block(ch, fir, 1, presence_for(0.5f), 0.0f, in.data(), out.data(), 100, 3.0f);
  const auto kept = ch.shape_hist[1];
  for (int i = 0; i < 100; ++i) in[i] = 0.3f * std::cos(0.1f * i);
  oversample_shape_block(ch, fir, 1, presence_for(0.0f), 0.0f, in.data(), out.data(), 100, 3.0f);
  EXPECT_EQ(ch.shape_hist[1].x1.x, kept.x1.x);
  EXPECT_EQ(ch.shape_hist[1].x2.x, kept.x2.x);
  EXPECT_NE(ch.shape_hist[0].x1.x, kept.x1.x);
}

// The path delay against a plain history of what went in: runs and feeds of odd
// lengths across the ring's end, in place and into another array.
TEST(PathDelay, GivesTheInputOfExactlyTheDelayBefore) {
  auto line = std::make_unique<path_delay>();
  std::memset(line.get(), 0, sizeof(path_delay));
  std::vector<float> history(kChannelDelay, 0.0f);
  float next = 1.0f;
  const int sizes[] = {1, 63, 64, 65, 200, 7, 128, 3, 129};
  for (int round = 0; round < 3; ++round) {
    for (int n : sizes) {
      std::vector<float> in(n), out(n, -1.0f);
      for (float& v : in) v = next++;
      const int how = (n + round) % 3;  // 0: into out, 1: in place, 2: feed only
      if (how == 0) line->run(in.data(), out.data(), n);
      if (how == 1) {
        out = in;
        line->run(out.data(), out.data(), n);
      }
      if (how == 2) line->feed(in.data(), n);
      const size_t base = history.size() - kChannelDelay;
      history.insert(history.end(), in.begin(), in.end());
      if (how != 2) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], history[base + i]) << n << " " << i;
      }
    }
  }
}

}  // namespace
