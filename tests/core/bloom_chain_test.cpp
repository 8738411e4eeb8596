// The Revez chain: argument checks, the clean, single-band and three-band forms, the DC
// blocker and mix, mono and in-place buffers, non-finite input, block-size invariance.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "bloom/bloom.h"
#include "bloom/bloom_engine.h"

namespace {

struct engine_deleter {
  void operator()(tg_bloom* e) const { tg_bloom_destroy(e); }
};
using engine_ptr = std::unique_ptr<tg_bloom, engine_deleter>;

tg_bloom_params defaults() {
  return {0, 0, 0.2f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 250.0f, 3000.0f, 0.0f, 0.4f};
}

engine_ptr make(const tg_bloom_params& p, int32_t max_frames = 512) {
  engine_ptr e(tg_bloom_create(48000, max_frames));
  EXPECT_EQ(tg_bloom_set(e.get(), &p), 0);
  return e;
}

std::vector<float> noise(size_t n, uint32_t seed, float amp = 0.8f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

std::vector<unsigned char> snapshot(const tg_bloom* e) {
  std::vector<unsigned char> s(sizeof(tg_bloom));
  std::memcpy(s.data(), e, sizeof(tg_bloom));
  return s;
}

TEST(BloomProcess, RejectsBadArgumentsAndLeavesEverythingAlone) {
  auto e = make(defaults());
  std::vector<float> in(16, 0.5f), out(16, 7.0f);
  const auto before = snapshot(e.get());
  const unsigned csr = _mm_getcsr();
  EXPECT_EQ(tg_bloom_process(nullptr, in.data(), in.data(), out.data(), out.data(), 16), -1);
  EXPECT_EQ(tg_bloom_process(e.get(), nullptr, in.data(), out.data(), out.data(), 16), -1);
  EXPECT_EQ(tg_bloom_process(e.get(), in.data(), in.data(), nullptr, out.data(), 16), -1);
  EXPECT_EQ(tg_bloom_process(e.get(), in.data(), in.data(), out.data(), out.data(), -1), -1);
  EXPECT_EQ(tg_bloom_process(e.get(), in.data(), in.data(), out.data(), out.data(), 0), 0);
  EXPECT_EQ(snapshot(e.get()), before);
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(_mm_getcsr(), csr);
}

TEST(BloomProcess, RestoresTheCallersFloatingPointMode) {
  auto e = make(defaults());
  std::vector<float> in = noise(256, 1), out(256);
  const unsigned csr = _mm_getcsr();
  _mm_setcsr(csr & ~0x8040u);
  EXPECT_EQ(tg_bloom_process(e.get(), in.data(), nullptr, out.data(), nullptr, 256), 0);
  EXPECT_EQ(_mm_getcsr(), csr & ~0x8040u);
  _mm_setcsr(csr);
}

// Every path summed with an oversampled channel is delayed as much as the channel.
constexpr int kDelay = 64;

std::vector<float> delayed(const std::vector<float>& x) {
  std::vector<float> y(x.size(), 0.0f);
  for (size_t i = kDelay; i < x.size(); ++i) y[i] = x[i - kDelay];
  return y;
}

// The DC blocker as the chain runs it, for expectations.
std::vector<float> dc_blocked(const std::vector<float>& w, float pole) {
  std::vector<float> y(w.size());
  float w1 = 0.0f, y1 = 0.0f;
  for (size_t i = 0; i < w.size(); ++i) {
    y[i] = std::fma(pole, y1, w[i] - w1);
    w1 = w[i];
    y1 = y[i];
  }
  return y;
}

TEST(BloomProcess, CleanFormIsDcBlockerMakeupAndMix) {
  struct { float drive, makeup_db, mix; } cases[] = {
      {0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.4f}, {0.01f, -6.0f, 0.7f}, {0.0f, 12.0f, 0.0f}};
  const auto x = noise(1000, 2);
  for (const auto& c : cases) {
    tg_bloom_params p = defaults();
    p.drive = c.drive;
    p.makeup_db = c.makeup_db;
    p.mix = c.mix;
    auto e = make(p);
    ASSERT_LE(e->drive_gain, 1.001f);
    std::vector<float> out(x.size());
    ASSERT_EQ(tg_bloom_process(e.get(), x.data(), nullptr, out.data(), nullptr, 1000), 0);
    // Both the dry signal and the clean form are as late as the processed path would be.
    const auto xd = delayed(x);
    const auto y = dc_blocked(xd, e->dc_coef);
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(out[i], xd[i] * e->dry_gain + (y[i] * e->makeup_gain) * e->wet_gain) << i;
    }
  }
}

TEST(BloomProcess, ConstantInputDecaysThroughTheDcBlocker) {
  tg_bloom_params p = defaults();
  p.drive = 0.0f;
  p.mix = 1.0f;
  auto e = make(p);
  std::vector<float> x(2000, 0.5f), out(2000);
  tg_bloom_process(e.get(), x.data(), nullptr, out.data(), nullptr, 2000);
  for (int i = 0; i < kDelay; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_FLOAT_EQ(out[kDelay], 0.5f);
  EXPECT_NEAR(out[1999] / out[999], std::pow(e->dc_coef, 1000.0f), 1e-4f);
}

TEST(BloomProcess, NonFiniteInputIsSilenceInBothPaths) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (int mode : {0, 1}) {
    tg_bloom_params p = defaults();
    p.mode = mode;
    auto a = make(p), b = make(p);
    auto x = noise(300, 3);
    auto z = x;
    for (int i = 0; i < 3; ++i) {
      x[50 + 40 * i] = bad[i];
      z[50 + 40 * i] = 0.0f;
    }
    std::vector<float> ya(300), yb(300);
    tg_bloom_process(a.get(), x.data(), x.data(), ya.data(), nullptr, 300);
    tg_bloom_process(b.get(), z.data(), z.data(), yb.data(), nullptr, 300);
    EXPECT_EQ(ya, yb) << mode;
  }
}

TEST(BloomProcess, MonoInputFeedsBothChannelsAndMonoOutputStillAdvancesRight) {
  for (int mode : {0, 1}) {
    tg_bloom_params p = defaults();
    p.mode = mode;
    p.drive = 0.8f;
    auto a = make(p), b = make(p);
    const auto x = noise(700, 4);
    std::vector<float> l(700), r(700), l2(700), r2(700);
    tg_bloom_process(a.get(), x.data(), nullptr, l.data(), r.data(), 700);
    EXPECT_EQ(l, r);
    tg_bloom_process(b.get(), x.data(), x.data(), l2.data(), nullptr, 700);
    EXPECT_EQ(l, l2);
    // Then both engines continue in stereo: b's right channel was kept running.
    const auto xr = noise(300, 5);
    std::vector<float> la(300), ra(300), lb(300), rb(300);
    tg_bloom_process(a.get(), x.data(), xr.data(), la.data(), ra.data(), 300);
    tg_bloom_process(b.get(), x.data(), xr.data(), lb.data(), rb.data(), 300);
    EXPECT_EQ(ra, rb);
  }
}

// Runs one stereo signal through fresh engines in blocks of the given sizes.
std::vector<float> run_blocks(const tg_bloom_params& p, const std::vector<float>& l,
                              const std::vector<float>& r, const std::vector<int>& sizes,
                              bool in_place) {
  auto e = make(p, 64);
  std::vector<float> ol(l.size()), orr(l.size());
  std::vector<float> bl = l, br = r;
  size_t pos = 0;
  for (size_t k = 0; pos < l.size(); ++k) {
    const int n = std::min<int>(sizes[k % sizes.size()], int(l.size() - pos));
    if (in_place) {
      EXPECT_EQ(tg_bloom_process(e.get(), bl.data() + pos, br.data() + pos, bl.data() + pos,
                                 br.data() + pos, n), 0);
    } else {
      EXPECT_EQ(tg_bloom_process(e.get(), l.data() + pos, r.data() + pos, ol.data() + pos,
                                 orr.data() + pos, n), 0);
    }
    pos += n;
  }
  if (in_place) {
    ol = bl;
    orr = br;
  }
  ol.insert(ol.end(), orr.begin(), orr.end());
  return ol;
}

TEST(BloomProcess, OutputDoesNotDependOnBlockSizesOrAliasing) {
  const auto l = noise(3000, 6), r = noise(3000, 7);
  for (int mode : {0, 1}) {
    tg_bloom_params p = defaults();
    p.mode = mode;
    p.drive = 0.6f;
    p.presence = 0.5f;
    p.bias = 0.3f;
    // One block far longer than max_frames (64), then odd sizes, then in place.
    const auto whole = run_blocks(p, l, r, {3000}, false);
    EXPECT_EQ(run_blocks(p, l, r, {1, 7, 64, 129, 500, 13}, false), whole) << mode;
    EXPECT_EQ(run_blocks(p, l, r, {3000}, true), whole) << mode;
    EXPECT_EQ(run_blocks(p, l, r, {33, 256}, true), whole) << mode;
  }
}

// Impulse response of the processed path alone (mix 1, no makeup).
std::vector<float> wet_impulse(tg_bloom_params p, int n = 200) {
  p.mix = 1.0f;
  auto e = make(p);
  std::vector<float> x(n, 0.0f), y(n);
  x[0] = 1e-3f;
  tg_bloom_process(e.get(), x.data(), nullptr, y.data(), nullptr, n);
  return y;
}

TEST(BloomProcess, ProcessedSignalLagsByTheChannelDelay) {
  tg_bloom_params p = defaults();
  p.voicing = 1;
  const auto single = wet_impulse(p);
  // Centred on the 64th sample; before it only the filters' pre-ringing.
  for (int i = 0; i < 200; ++i) {
    if (i != kDelay) {
      EXPECT_LT(single[i], single[kDelay]) << i;
    }
  }
  EXPECT_NEAR(single[kDelay - 1], single[kDelay + 1], 1e-3f * single[kDelay]);
  for (int i = 0; i < 40; ++i) EXPECT_LT(std::fabs(single[i]), 5e-3f * single[kDelay]) << i;

  // Three bands with all band drives 0: the crossover bands summed unprocessed and
  // delayed like a shaped band, then level compensation and the DC blocker.
  p.mode = 1;
  p.low_drive = p.mid_drive = p.high_drive = 0.0f;
  auto e = make(p);
  const auto bands = wet_impulse(p);
  tg::dsp::biquad_state st[4][2] = {};
  auto lr4 = [&](const tg::dsp::biquad_coeffs& c, tg::dsp::biquad_state* s, float v) {
    return tg::dsp::biquad_tick(c, s[1], tg::dsp::biquad_tick(c, s[0], v));
  };
  std::vector<float> w(bands.size());
  for (size_t i = 0; i < w.size(); ++i) {
    const float v = i == 0 ? 1e-3f : 0.0f;
    const float low = lr4(e->low_lp, st[0], v);
    const float rest = lr4(e->low_hp, st[1], v);
    const float mid = lr4(e->high_lp, st[2], rest);
    const float high = lr4(e->high_hp, st[3], rest);
    w[i] = ((low + mid) + high) * e->level_comp;
  }
  EXPECT_EQ(bands, dc_blocked(delayed(w), e->dc_coef));

  // Only the low band driven, gently: it arrives with the bypassed mid and high bands,
  // so the response is that of the bypassed bands within the curve's slight bending.
  tg_bloom_params q = p;
  q.low_drive = 0.01f;
  const auto low_shaped = wet_impulse(q);
  for (int i = 0; i < kDelay - 8; ++i) EXPECT_LT(std::fabs(low_shaped[i]), 1e-6f) << i;
  for (size_t i = 0; i < bands.size(); ++i)
    EXPECT_NEAR(low_shaped[i], bands[i], 0.02f * bands[kDelay]) << i;
}

TEST(BloomProcess, UnusedPathsKeepTheirMemories) {
  tg_bloom_params p = defaults();
  p.mode = 1;
  p.drive = 0.7f;
  auto e = make(p);
  const auto x = noise(500, 8);
  std::vector<float> y(500);
  tg_bloom_process(e.get(), x.data(), x.data(), y.data(), y.data(), 500);
  std::vector<unsigned char> xover(sizeof e->xover_state), bands(sizeof(tg::bloom::os_channel) * 6);
  std::memcpy(xover.data(), e->xover_state, xover.size());
  std::memcpy(bands.data(), &e->os[1][0], bands.size());

  p.mode = 0;  // single band for a while: the three-band memories wait
  tg_bloom_set(e.get(), &p);
  tg_bloom_process(e.get(), x.data(), x.data(), y.data(), y.data(), 500);
  EXPECT_EQ(std::memcmp(xover.data(), e->xover_state, xover.size()), 0);
  EXPECT_EQ(std::memcmp(bands.data(), &e->os[1][0], bands.size()), 0);
  const auto single = snapshot(e.get());

  p.drive = 0.0f;  // clean: nothing but the DC blocker moves
  tg_bloom_set(e.get(), &p);
  tg_bloom_process(e.get(), x.data(), x.data(), y.data(), y.data(), 500);
  EXPECT_EQ(std::memcmp(&e->os, single.data() + offsetof(tg_bloom, os), sizeof e->os), 0);

  // A bypassed band keeps its channel while the others run.
  p.drive = 0.7f;
  p.mode = 1;
  p.mid_drive = 0.0f;
  tg_bloom_set(e.get(), &p);
  std::vector<unsigned char> mid(sizeof(tg::bloom::os_channel) * 2);
  std::memcpy(mid.data(), &e->os[2][0], mid.size());
  tg_bloom_process(e.get(), x.data(), x.data(), y.data(), y.data(), 500);
  EXPECT_EQ(std::memcmp(mid.data(), &e->os[2][0], mid.size()), 0);
  EXPECT_NE(std::memcmp(xover.data(), e->xover_state, xover.size()), 0);
}

TEST(BloomPresence, TripleFollowsThePresenceValue) {
  struct { float p; int32_t voicing; float wp, wm; } cases[] = {
      {-3.0f, 0, 0.5f, 0.5f},  {-1.0f, 0, 0.5f, 0.5f},   {-0.5f, 0, 0.25f, 0.75f},
      {-0.0f, -1, 0.0f, 1.0f}, {0.0f, -1, 0.0f, 1.0f},   {0.25f, 2, 0.125f, 0.875f},
      {1.0f, 2, 0.5f, 0.5f},   {2.0f, 2, 0.5f, 0.5f},    {1e-30f, 2, 5e-31f, 1.0f},
  };
  for (const auto& c : cases) {
    const tg::bloom::presence_triple t = tg::bloom::presence_for(c.p);
    EXPECT_EQ(t.presence_weight, c.wp) << c.p;
    EXPECT_EQ(t.main_weight, c.wm) << c.p;
    // With no weight the presence curve never runs, so its voicing is of no account.
    if (c.wp > 0.0f) {
      EXPECT_EQ(t.presence_voicing, c.voicing) << c.p;
    }
  }
}

// The chain sample by sample from the per-sample channel step, on memories of its own
// and the coefficients of an engine made with the same settings.
std::vector<float> reference_chain(const tg_bloom_params& p, const std::vector<float> (&in)[2]) {
  auto e = make(p);
  const tg::bloom::presence_triple pt = tg::bloom::presence_for(e->settings.presence);
  const int32_t v = e->settings.voicing;
  tg::bloom::os_channel os[4][2] = {};
  tg::dsp::biquad_state st[4][2][2] = {};
  // The dry signal and each band, per channel, as the last kDelay values (oldest first).
  std::vector<float> dry_line[2], band_line[3][2];
  for (int c = 0; c < 2; ++c) {
    dry_line[c].assign(kDelay, 0.0f);
    for (auto& b : band_line) b[c].assign(kDelay, 0.0f);
  }
  auto through_line = [](std::vector<float>& line, float v) {
    const float old = line.front();
    line.erase(line.begin());
    line.push_back(v);
    return old;
  };
  float w1[2] = {0.0f, 0.0f}, y1[2] = {0.0f, 0.0f};
  auto lr4 = [](const tg::dsp::biquad_coeffs& c, tg::dsp::biquad_state* s, float x) {
    return tg::dsp::biquad_tick(c, s[1], tg::dsp::biquad_tick(c, s[0], x));
  };
  auto shape = [&](tg::bloom::os_channel& ch, float x, float g) {
    return tg::bloom::oversample_shape(ch, e->fir, v, pt, e->bias_offset, x, g);
  };
  const size_t n = in[0].size();
  std::vector<float> out(2 * n);
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 2; ++c) {
      const float x = in[c][i];
      const float xd = through_line(dry_line[c], x);
      float w;
      if (e->drive_gain <= 1.001f) {
        w = xd;
      } else if (e->settings.mode == 0) {
        w = shape(os[0][c], x, e->drive_gain) * e->level_comp;
      } else {
        const float rest = lr4(e->low_hp, st[1][c], x);
        float b[3] = {lr4(e->low_lp, st[0][c], x), lr4(e->high_lp, st[2][c], rest),
                      lr4(e->high_hp, st[3][c], rest)};
        for (int k = 0; k < 3; ++k) {
          const float late = through_line(band_line[k][c], b[k]);
          b[k] = e->band_gain[k] > 1.001f ? shape(os[1 + k][c], b[k], e->band_gain[k]) : late;
        }
        w = ((b[0] + b[1]) + b[2]) * e->level_comp;
      }
      const float y = std::fma(e->dc_coef, y1[c], w - w1[c]);
      w1[c] = w;
      y1[c] = y;
      out[c * n + i] = xd * e->dry_gain + (y * e->makeup_gain) * e->wet_gain;
    }
  }
  return out;
}

TEST(BloomProcess, FormsFollowTheChainSampleBySample) {
  struct {
    int32_t voicing, mode;
    float drive, presence, bias, low, mid, high, makeup, mix;
  } cases[] = {
      {1, 0, 0.6f, 0.5f, 0.3f, 1.0f, 1.0f, 1.0f, 3.0f, 0.7f},
      {0, 0, 0.0106f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f},  // just above clean
      {0, 0, 0.0105408579f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f},  // gain 1.001: clean
      {0, 1, 0.9f, -0.4f, -0.5f, 0.2f, 0.0f, 0.7f, -2.0f, 0.8f},
      {2, 1, 1.0f, 0.0f, 0.2f, 1.0f, 0.5f, 0.0f, 6.0f, 1.0f},
      // band gains 1.0009 (bypassed) and 1.001008 (shaped) either side of the threshold
      {1, 1, 1.0f, 1.5f, 0.0f, 0.0001f, 0.4f, 0.000112f, 0.0f, 1.0f},
      {1, 1, 1.0f, 0.0f, 0.0f, 0.000111109686f, 1.0f, 1.0f, 0.0f, 1.0f},  // low gain 1.001
      {7, 5, 0.8f, -2.0f, 0.1f, 0.3f, 1.0f, 0.6f, 0.0f, 0.5f},  // Transformer, three bands
  };
  const std::vector<float> in[2] = {noise(700, 11), noise(700, 12, 1.5f)};
  for (const auto& c : cases) {
    tg_bloom_params p = defaults();
    p.voicing = c.voicing;
    p.mode = c.mode;
    p.drive = c.drive;
    p.presence = c.presence;
    p.bias = c.bias;
    p.low_drive = c.low;
    p.mid_drive = c.mid;
    p.high_drive = c.high;
    p.makeup_db = c.makeup;
    p.mix = c.mix;
    p.low_cross = 180.0f;
    p.high_cross = 4200.0f;
    auto e = make(p);
    // The threshold cases must land on 1.001 exactly, which is still "unchanged".
    if (c.drive < 0.0106f) {
      ASSERT_EQ(e->drive_gain, 1.001f);
    }
    if (c.low == 0.000111109686f) {
      ASSERT_EQ(e->band_gain[0], 1.001f);
    }
    std::vector<float> l(700), r(700);
    ASSERT_EQ(tg_bloom_process(e.get(), in[0].data(), in[1].data(), l.data(), r.data(), 700), 0);
    const auto want = reference_chain(p, in);
    for (size_t i = 0; i < 700; ++i) {
      ASSERT_EQ(l[i], want[i]) << c.voicing << " mode " << c.mode << " frame " << i;
      ASSERT_EQ(r[i], want[700 + i]) << c.voicing << " mode " << c.mode << " frame " << i;
    }
  }
}

TEST(BloomProcess, LoudInputAtFullDriveStaysFinite) {
  for (int32_t v : {0, 1, 2}) {
    for (int mode : {0, 1}) {
      tg_bloom_params p = defaults();
      p.voicing = v;
      p.mode = mode;
      p.drive = 1.0f;
      p.bias = 1.0f;
      p.presence = -1.0f;
      p.makeup_db = 24.0f;
      auto e = make(p);
      auto x = noise(2000, 9, 50.0f);
      std::vector<float> y(2000);
      tg_bloom_process(e.get(), x.data(), nullptr, y.data(), nullptr, 2000);
      for (float s : y) ASSERT_TRUE(std::isfinite(s)) << v << " " << mode;
    }
  }
}

}  // namespace

namespace {

// One finite sample near the float limit, in every form: the output stays finite
// afterwards instead of carrying NaN out of a crossover, a channel or the DC blocker.
TEST(BloomProcess, ASampleNearTheFloatLimitDoesNotStickTheOutput) {
  for (float drive : {0.0f, 1.0f}) {
    for (int mode : {0, 1}) {
      for (int32_t v : {0, 1, 2}) {
        tg_bloom_params p = defaults();
        p.voicing = v;
        p.mode = mode;
        p.drive = drive;
        auto e = make(p);
        auto x = noise(2000, 10, 0.5f);
        x[100] = 3.4e38f;
        x[101] = -3.4e38f;
        std::vector<float> y(2000);
        tg_bloom_process(e.get(), x.data(), x.data(), y.data(), nullptr, 2000);
        for (size_t i = 102; i < y.size(); ++i)
          ASSERT_TRUE(std::isfinite(y[i])) << "drive " << drive << " mode " << mode << " voicing " << v
                                           << " at " << i;
      }
    }
  }
}

}  // namespace
