// Voraz engine through its C API, with the working values read from the engine record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drift/drift.h"
#include "drift/drift_engine.h"
#include "dsp/fast_tanh.h"
#include "dsp/simd_level.h"
#include "tests/support/alloc_counter.h"

namespace {

using tg::drift::DRIFT_PRIMES;
using tg::drift::kLines;

struct engine_deleter {
  void operator()(tg_drift* e) const { tg_drift_destroy(e); }
};
using engine_ptr = std::unique_ptr<tg_drift, engine_deleter>;

engine_ptr make(int32_t rate = 48000) { return engine_ptr(tg_drift_create(rate, 512)); }

tg_drift_params defaults() {
  return tg_drift_params{0.5f, 0.85f, 0.3f, 12, 0.4f, 0.2f, 0.0f, 0.0f, -3.0f, 0.5f, 1.0f, 0.45f};
}

engine_ptr make_with(const tg_drift_params& p, int32_t rate = 48000) {
  engine_ptr e = make(rate);
  EXPECT_EQ(tg_drift_set(e.get(), &p), 0);
  return e;
}

std::vector<float> noise(size_t n, unsigned seed, float amp = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

struct stereo {
  std::vector<float> l, r;
};

// Runs whole input vectors through the engine in blocks of `block` frames.
stereo run(tg_drift* e, const std::vector<float>& in_l, const std::vector<float>* in_r,
           int block = 512) {
  stereo out{std::vector<float>(in_l.size()), std::vector<float>(in_l.size())};
  for (size_t i = 0; i < in_l.size(); i += size_t(block)) {
    const int n = int(std::min(size_t(block), in_l.size() - i));
    EXPECT_EQ(tg_drift_process(e, in_l.data() + i, in_r ? in_r->data() + i : nullptr,
                               out.l.data() + i, out.r.data() + i, n),
              0);
  }
  return out;
}

double rms(const std::vector<float>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += double(v[i]) * v[i];
  return std::sqrt(s / double(to - from));
}

float peak_abs(const std::vector<float>& v) {
  float m = 0;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

bool all_finite(const std::vector<float>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Magnitude response of one biquad section at angular frequency w.
double magnitude_db(const tg::dsp::biquad_coeffs& c, double w) {
  const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
  const std::complex<double> h = (double(c.b0) + double(c.b1) * z1 + double(c.b2) * z2) /
                                 (1.0 + double(c.a1) * z1 + double(c.a2) * z2);
  return 20.0 * std::log10(std::abs(h));
}

// ---------------------------------------------------------------- create and derive

TEST(DriftCreate, RejectsNonPositiveRateOrCapacity) {
  EXPECT_EQ(tg_drift_create(0, 512), nullptr);
  EXPECT_EQ(tg_drift_create(-48000, 512), nullptr);
  EXPECT_EQ(tg_drift_create(48000, 0), nullptr);
  EXPECT_EQ(tg_drift_create(48000, -1), nullptr);
  tg_drift_destroy(nullptr);
}

TEST(DriftCreate, PrimeTableHasItsDocumentedSums) {
  int left = 0, right = 0;
  for (int i = 0; i < kLines; ++i) {
    left += DRIFT_PRIMES[i][0];
    right += DRIFT_PRIMES[i][1];
  }
  EXPECT_EQ(left, 47010);
  EXPECT_EQ(right, 49416);
}

TEST(DriftCreate, LinesGainsAndDefaults) {
  engine_ptr e = make();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sample_rate, 48000);
  EXPECT_EQ(e->max_frames, 512);
  const int want_len[] = {105, 116, 125, 138};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e->lines_l.length[i], want_len[i]);
  const float want_gain[] = {0.55f, 0.6079f, 0.6444f, 0.6460f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(e->lines_l.gain[i], want_gain[i], 1e-4);
  for (int i = 0; i < kLines; ++i) {
    for (const auto* L : {&e->lines_l, &e->lines_r}) {
      EXPECT_GE(L->gain[i], 0.45f);
      EXPECT_LE(L->gain[i], 0.65f);
      EXPECT_EQ(L->capacity[i], int32_t(float(L->prime[i]) * 1.15f) + 8);
    }
    EXPECT_EQ(e->lines_l.prime[i], DRIFT_PRIMES[i][0]);
    EXPECT_EQ(e->lines_r.prime[i], DRIFT_PRIMES[i][1]);
    EXPECT_FLOAT_EQ(e->lines_r.gain[i], 0.55f + 0.1f * std::sin(float(i + 1) * 0.618034f));
  }
  EXPECT_EQ(std::memcmp(&e->settings, &(const tg_drift_params&)defaults(), sizeof(tg_drift_params)), 0);
  EXPECT_FLOAT_EQ(e->decay_gain, 0.85f * 0.995f);
  EXPECT_FLOAT_EQ(e->wet, 0.45f);
  EXPECT_FLOAT_EQ(e->dry, 0.55f);
  EXPECT_FLOAT_EQ(e->pitch_ratio, 2.0f);
  EXPECT_FLOAT_EQ(e->dc_coeff, 1.0f - 31.415928f / 48000.0f);
  EXPECT_EQ(e->shimmer_l.pos_a, 1024.0f);
  EXPECT_EQ(e->shimmer_r.pos_b, 0.0f);
}

TEST(DriftCreate, TwoEnginesStartIdentical) {
  engine_ptr a = make(), b = make();
  for (int i = 0; i < kLines; ++i) {
    for (int side = 0; side < 2; ++side) {
      const auto& la = side ? a->lines_r : a->lines_l;
      const auto& lb = side ? b->lines_r : b->lines_l;
      EXPECT_EQ(la.gain[i], lb.gain[i]);
      EXPECT_EQ(la.lfo_cos[i], lb.lfo_cos[i]);
      EXPECT_EQ(la.lfo_sin[i], lb.lfo_sin[i]);
      EXPECT_NEAR(la.lfo_cos[i] * la.lfo_cos[i] + la.lfo_sin[i] * la.lfo_sin[i], 1.0f, 1e-6);
    }
  }
  // Start phases spread by the golden ratio: left i and right i - 16 share a phase.
  EXPECT_EQ(a->lines_l.lfo_sin[16], a->lines_r.lfo_sin[0]);
}

TEST(DriftHann, WindowShapeAndComplementarity) {
  const float* h = tg::drift::drift_hann_lut();
  EXPECT_EQ(h[0], 0.0f);
  EXPECT_FLOAT_EQ(h[1024], 1.0f);
  for (int j = 0; j < 1024; ++j) EXPECT_NEAR(h[j] + h[j + 1024], 1.0f, 1e-6) << j;
}

// Every entry is the single-precision sine of (j × π) / 2048, squared, bit for bit.
TEST(DriftHann, EntriesAreTheSinglePrecisionSineSquared) {
  const float* h = tg::drift::drift_hann_lut();
  for (int j = 0; j < tg::drift::kHannSize; ++j) {
    const float s = std::sin((float(j) * 3.1415927f) * 0.00048828125f);
    ASSERT_EQ(std::bit_cast<uint32_t>(h[j]), std::bit_cast<uint32_t>(s * s)) << j;
  }
}

// Gains, start phases and oscillator steps are the single-precision forms of their
// formulas, bit for bit: a design in double or with fused products would show here.
TEST(DriftCreate, GainsPhasesAndStepsFollowTheirSinglePrecisionFormulas) {
  const float phi = 0.618034f, two_pi = 6.2831855f;
  for (float rate_param : {0.2f, 0.7f}) {
    for (int32_t rate : {44100, 48000, 96000}) {
      tg_drift_params p = defaults();
      p.mod_rate = rate_param;
      engine_ptr e = make_with(p, rate);
      const float r = rate_param / 0.2f, fs = float(rate);
      for (int i = 0; i < kLines; ++i) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, line " << i);
        for (int side = 0; side < 2; ++side) {
          const auto& L = side ? e->lines_r : e->lines_l;
          EXPECT_EQ(L.gain[i], 0.55f + 0.1f * std::sin(float(i + side) * phi));
          const float x = float(i + 16 * side) * phi;
          const float theta = two_pi * (x - std::floor(x));
          EXPECT_EQ(L.lfo_cos[i], std::cos(theta));
          EXPECT_EQ(L.lfo_sin[i], std::sin(theta));
          float w = std::pow(6.142857f, float(i) / 31.0f) * 0.07f * r * two_pi / fs;
          if (side) w = 1.07f * w;
          EXPECT_EQ(L.lfo_step_cos[i], std::cos(w));
          EXPECT_EQ(L.lfo_step_sin[i], std::sin(w));
        }
      }
    }
  }
}

// Engines created on several threads at once all see one complete table.
TEST(DriftHann, ConcurrentCreatesShareOneCompleteTable) {
  std::vector<std::thread> threads;
  std::vector<const float*> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&seen, t] {
      engine_ptr e = make();
      seen[size_t(t)] = tg::drift::drift_hann_lut();
      std::vector<float> in(64, 0.25f), out(64);
      tg_drift_process(e.get(), in.data(), nullptr, out.data(), nullptr, 64);
    });
  }
  for (auto& t : threads) t.join();
  for (const float* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_FLOAT_EQ(seen[0][512], 0.5f);
}

struct derive_case {
  const char* what;
  void (*edit)(tg_drift_params&);
  void (*check)(const tg_drift&);
};

const derive_case kDeriveCases[] = {
    {"size 1 gives the primes", [](tg_drift_params& p) { p.size = 1.0f; },
     [](const tg_drift& e) {
       for (int i = 0; i < kLines; ++i) EXPECT_EQ(e.lines_r.length[i], DRIFT_PRIMES[i][1]);
     }},
    {"size 0.1 acts as 0.3", [](tg_drift_params& p) { p.size = 0.1f; },
     [](const tg_drift& e) {
       EXPECT_EQ(e.lines_l.length[0], 63);
       EXPECT_EQ(e.lines_l.length[31], int32_t(4799.0f * 0.3f));
     }},
    {"decay 1", [](tg_drift_params& p) { p.decay = 1.0f; },
     [](const tg_drift& e) { EXPECT_EQ(e.decay_gain, 0.995f); }},
    {"decay 1.5", [](tg_drift_params& p) { p.decay = 1.5f; },
     [](const tg_drift& e) { EXPECT_EQ(e.decay_gain, 0.995f); }},
    {"decay -1", [](tg_drift_params& p) { p.decay = -1.0f; },
     [](const tg_drift& e) { EXPECT_EQ(e.decay_gain, 0.0f); }},
    {"semis 0 acts as 1", [](tg_drift_params& p) { p.shimmer_semis = 0; },
     [](const tg_drift& e) { EXPECT_FLOAT_EQ(e.pitch_ratio, 1.0594631f); }},
    {"semis 40 acts as 36", [](tg_drift_params& p) { p.shimmer_semis = 40; },
     [](const tg_drift& e) { EXPECT_FLOAT_EQ(e.pitch_ratio, 8.0f); }},
    {"mix 1.5", [](tg_drift_params& p) { p.mix = 1.5f; },
     [](const tg_drift& e) {
       EXPECT_EQ(e.wet, 1.0f);
       EXPECT_EQ(e.dry, 0.0f);
     }},
    {"mix -1", [](tg_drift_params& p) { p.mix = -1.0f; },
     [](const tg_drift& e) {
       EXPECT_EQ(e.wet, 0.0f);
       EXPECT_EQ(e.dry, 1.0f);
     }},
    {"width and shimmer clamp", [](tg_drift_params& p) { p.width = 2.0f, p.shimmer = -0.5f; },
     [](const tg_drift& e) {
       EXPECT_EQ(e.width, 1.0f);
       EXPECT_EQ(e.shimmer_amount, 0.0f);
     }},
    {"modulation 1 at size 0.3: shortest delay swings 56.7 to 69.3",
     [](tg_drift_params& p) { p.size = 0.3f, p.modulation = 1.0f; },
     [](const tg_drift& e) {
       EXPECT_EQ(e.lines_l.length[0], 63);
       EXPECT_FLOAT_EQ(e.lines_l.mod_depth[0], 6.3f);
     }},
    {"modulation 2 acts as 1", [](tg_drift_params& p) { p.modulation = 2.0f; },
     [](const tg_drift& e) {
       for (int i = 0; i < kLines; ++i)
         EXPECT_FLOAT_EQ(e.lines_r.mod_depth[i], float(e.lines_r.length[i]) * 0.1f);
     }},
};

TEST(DriftDerive, TableOfClamps) {
  for (const derive_case& c : kDeriveCases) {
    SCOPED_TRACE(c.what);
    tg_drift_params p = defaults();
    c.edit(p);
    engine_ptr e = make_with(p);
    c.check(*e);
  }
}

// Oscillator step angle of line i at rate scale r, from its rotation.
double step_angle(const tg::drift::drift_lines& L, int i) {
  return std::atan2(double(L.lfo_step_sin[i]), double(L.lfo_step_cos[i]));
}

TEST(DriftDerive, ModulationRatesAndScale) {
  auto with_rate = [](float rate) {
    tg_drift_params p = defaults();
    p.mod_rate = rate;
    return make_with(p);
  };
  engine_ptr ref = with_rate(0.2f), slow = with_rate(0.04f), floor = with_rate(0.05f),
             fast = with_rate(1.0f), over = with_rate(3.0f);
  const double hz = 48000.0 / (2.0 * M_PI);
  EXPECT_NEAR(step_angle(ref->lines_l, 0) * hz, 0.07, 1e-4);
  EXPECT_NEAR(step_angle(ref->lines_l, 31) * hz, 0.43, 1e-3);
  for (int i = 0; i < kLines; ++i) {
    const double l = step_angle(ref->lines_l, i);
    EXPECT_NEAR(step_angle(ref->lines_r, i) / l, 1.07, 1e-3);
    EXPECT_NEAR(step_angle(slow->lines_l, i) / l, 0.25, 1e-3);
    EXPECT_EQ(slow->lines_l.lfo_step_sin[i], floor->lines_l.lfo_step_sin[i]);
    EXPECT_NEAR(step_angle(fast->lines_l, i) / l, 5.0, 5e-3);
    EXPECT_EQ(over->lines_l.lfo_step_sin[i], fast->lines_l.lfo_step_sin[i]);
  }
}

// Every working value and every piece of audio state, but not the stored settings and
// not the buffer addresses, to show what a set changed.
bool same_working_state(const tg_drift& a, const tg_drift& b) {
  auto same = [](const void* x, const void* y, size_t n) { return std::memcmp(x, y, n) == 0; };
  auto same_lines = [&](const tg::drift::drift_lines& x, const tg::drift::drift_lines& y) {
    if (!same(&x, &y, offsetof(tg::drift::drift_lines, buffer))) return false;
    for (int i = 0; i < kLines; ++i)
      if (!same(x.buffer[i], y.buffer[i], size_t(x.capacity[i]) * sizeof(float))) return false;
    return x.renorm_count == y.renorm_count;
  };
  return a.sample_rate == b.sample_rate && same_lines(a.lines_l, b.lines_l) &&
         same_lines(a.lines_r, b.lines_r) &&
         same(&a.shimmer_l, &b.shimmer_l, offsetof(tg_drift, pool) - offsetof(tg_drift, shimmer_l));
}

TEST(DriftSet, DiffusionChangesNoWorkingValue) {
  engine_ptr a = make(), b = make();
  tg_drift_params p = defaults();
  p.diffusion = 0.9f;
  ASSERT_EQ(tg_drift_set(b.get(), &p), 0);
  EXPECT_EQ(b->settings.diffusion, 0.9f);
  EXPECT_TRUE(same_working_state(*a, *b));
}

TEST(DriftSet, NullPointersAreRejected) {
  engine_ptr e = make();
  const tg_drift_params p = defaults();
  EXPECT_EQ(tg_drift_set(nullptr, &p), -1);
  EXPECT_EQ(tg_drift_set(e.get(), nullptr), -1);
}

// A block with any float field that is not a number or infinite is refused whole.
TEST(DriftSet, NonFiniteFieldsAreRejectedAndChangeNothing) {
  float tg_drift_params::*fields[] = {
      &tg_drift_params::size,      &tg_drift_params::decay,      &tg_drift_params::shimmer,
      &tg_drift_params::modulation, &tg_drift_params::mod_rate,  &tg_drift_params::low_eq_db,
      &tg_drift_params::mid_eq_db, &tg_drift_params::high_eq_db, &tg_drift_params::diffusion,
      &tg_drift_params::width,     &tg_drift_params::mix};
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  engine_ptr ref = make();
  for (auto field : fields) {
    for (float v : bad) {
      engine_ptr e = make();
      tg_drift_params p = defaults();
      p.size = 0.9f;  // a change that would show if the block got through
      p.*field = v;
      EXPECT_EQ(tg_drift_set(e.get(), &p), -1);
      EXPECT_TRUE(same_working_state(*ref, *e));
      EXPECT_EQ(std::memcmp(&e->settings, &ref->settings, sizeof(tg_drift_params)), 0);
    }
  }
}

TEST(DriftSet, KeepsAudioStateAndChangesOnlyReadDistances) {
  engine_ptr e = make();
  std::vector<float> in = noise(4096, 1);
  run(e.get(), in, nullptr);
  const int32_t wp = e->lines_l.write_pos[5];
  const float lfo = e->lines_l.lfo_sin[5], tank = e->tank_out[1], y1 = e->eq_r[2].s.y1;
  tg_drift_params p = defaults();
  p.size = 1.0f;
  p.mod_rate = 0.8f;
  ASSERT_EQ(tg_drift_set(e.get(), &p), 0);
  EXPECT_EQ(e->lines_l.write_pos[5], wp);
  EXPECT_EQ(e->lines_l.lfo_sin[5], lfo);
  EXPECT_EQ(e->tank_out[1], tank);
  EXPECT_EQ(e->eq_r[2].s.y1, y1);
  EXPECT_EQ(e->lines_l.length[5], DRIFT_PRIMES[5][0]);
}

// --------------------------------------------------------------------- equaliser

TEST(DriftEq, ZeroDecibelsIsTheIdentity) {
  tg_drift_params p = defaults();
  p.high_eq_db = 0.0f;
  engine_ptr e = make_with(p);
  for (const auto& b : e->eq_l) {
    EXPECT_NEAR(b.c.b0, 1.0f, 1e-6);
    EXPECT_NEAR(b.c.b1, b.c.a1, 1e-6);
    EXPECT_NEAR(b.c.b2, b.c.a2, 1e-6);
  }
}

// The three sections are the cookbook shelf and peaking forms evaluated in single
// precision with plain products, each coefficient divided by a0, bit for bit. At 8000 Hz
// the 4 kHz shelf sits at its limit of 0.45 of the rate.
TEST(DriftEq, CoefficientsAreTheSinglePrecisionCookbookForms) {
  struct want {
    float b0, b1, b2, a1, a2;
  };
  auto norm = [](float b0, float b1, float b2, float a0, float a1, float a2) {
    return want{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
  };
  auto shelf = [&](float g, float w0, bool high) {
    const float A = std::pow(10.0f, g / 40.0f), cs = std::cos(w0), sn = std::sin(w0);
    const float alpha = sn / 2.0f * 1.4142135f;
    const float k = 2.0f * std::sqrt(A) * alpha;
    if (!high)
      return norm(A * ((A + 1.0f) - (A - 1.0f) * cs + k), 2.0f * A * ((A - 1.0f) - (A + 1.0f) * cs),
                  A * ((A + 1.0f) - (A - 1.0f) * cs - k), (A + 1.0f) + (A - 1.0f) * cs + k,
                  -2.0f * ((A - 1.0f) + (A + 1.0f) * cs), (A + 1.0f) + (A - 1.0f) * cs - k);
    return norm(A * ((A + 1.0f) + (A - 1.0f) * cs + k), -2.0f * A * ((A - 1.0f) + (A + 1.0f) * cs),
                A * ((A + 1.0f) + (A - 1.0f) * cs - k), (A + 1.0f) - (A - 1.0f) * cs + k,
                2.0f * ((A - 1.0f) - (A + 1.0f) * cs), (A + 1.0f) - (A - 1.0f) * cs - k);
  };
  auto peak = [&](float g, float w0) {
    const float A = std::pow(10.0f, g / 40.0f), cs = std::cos(w0), sn = std::sin(w0);
    const float alpha = sn / 1.4f;
    return norm(1.0f + alpha * A, -2.0f * cs, 1.0f - alpha * A, 1.0f + alpha / A, -2.0f * cs,
                1.0f - alpha / A);
  };
  for (int32_t rate : {8000, 44100, 48000, 192000}) {
    for (float g : {-24.0f, -3.0f, 0.0f, 7.5f, 12.0f}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << g << " dB");
      tg_drift_params p = defaults();
      p.low_eq_db = g;
      p.mid_eq_db = std::max(g, -12.0f);
      p.high_eq_db = g;
      engine_ptr e = make_with(p, rate);
      const float fs = float(rate);
      const float w_high = rate == 8000 ? (6.2831855f * (0.45f * fs)) / fs : 25132.742f / fs;
      const want expected[3] = {shelf(g, 1256.6371f / fs, false),
                                peak(std::max(g, -12.0f), 6283.1855f / fs),
                                shelf(g, w_high, true)};
      for (int b = 0; b < 3; ++b) {
        const auto& c = e->eq_l[b].c;
        EXPECT_EQ(c.b0, expected[b].b0) << b;
        EXPECT_EQ(c.b1, expected[b].b1) << b;
        EXPECT_EQ(c.b2, expected[b].b2) << b;
        EXPECT_EQ(c.a1, expected[b].a1) << b;
        EXPECT_EQ(c.a2, expected[b].a2) << b;
      }
    }
  }
}

// Shelves reach their gain at the far end and half of it (in dB) at the corner; the
// peaking filter reaches its gain at its centre. Left and right sets are the same.
TEST(DriftEq, ResponsesAtTheirCorners) {
  for (int32_t rate : {44100, 48000, 96000}) {
    for (float g : {-24.0f, -6.0f, 12.0f}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << g << " dB");
      tg_drift_params p = defaults();
      p.low_eq_db = g;
      p.mid_eq_db = std::max(g, -12.0f);
      p.high_eq_db = g;
      engine_ptr e = make_with(p, rate);
      const double w = 2.0 * M_PI / rate;
      EXPECT_NEAR(magnitude_db(e->eq_l[0].c, 0.0), g, 0.05);
      EXPECT_NEAR(magnitude_db(e->eq_l[0].c, 200 * w), g / 2, 0.05);
      EXPECT_NEAR(magnitude_db(e->eq_l[0].c, M_PI), 0.0, 0.05);
      EXPECT_NEAR(magnitude_db(e->eq_l[1].c, 1000 * w), std::max(g, -12.0f), 0.01);
      EXPECT_NEAR(magnitude_db(e->eq_l[1].c, 0.0), 0.0, 0.01);
      EXPECT_NEAR(magnitude_db(e->eq_l[2].c, M_PI), g, 0.05);
      EXPECT_NEAR(magnitude_db(e->eq_l[2].c, 4000 * w), g / 2, 0.05);
      EXPECT_NEAR(magnitude_db(e->eq_l[2].c, 0.0), 0.0, 0.01);
      for (int b = 0; b < 3; ++b)
        EXPECT_EQ(std::memcmp(&e->eq_l[b].c, &e->eq_r[b].c, sizeof(e->eq_l[b].c)), 0);
    }
  }
}

// Below about 8.9 kHz the 4 kHz corner would pass Nyquist; it is held at 0.45 of the
// rate, so every section keeps its poles inside the unit circle and the loop finite.
TEST(DriftEq, LowSampleRatesStayStableAndFinite) {
  for (int32_t rate : {1000, 1234, 8000}) {
    for (float g : {0.0f, 12.0f}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << g << " dB");
      tg_drift_params p = defaults();
      p.decay = 1.0f;
      p.low_eq_db = p.mid_eq_db = p.high_eq_db = g;
      engine_ptr e = make_with(p, rate);
      for (const auto& b : e->eq_l) {
        EXPECT_LT(std::fabs(b.c.a2), 1.0f);
        EXPECT_LT(std::fabs(b.c.a1), 1.0f + b.c.a2);
      }
      std::vector<float> in = noise(size_t(rate) * 20, 7);
      for (size_t i = size_t(rate) * 2; i < in.size(); ++i) in[i] = 0;
      stereo out = run(e.get(), in, nullptr);
      EXPECT_TRUE(all_finite(out.l) && all_finite(out.r));
      EXPECT_LT(peak_abs(out.l), 20.0f);
      EXPECT_LT(peak_abs(out.r), 20.0f);
    }
  }
}

// ------------------------------------------------------------------------ process

TEST(DriftProcess, BadArguments) {
  engine_ptr e = make();
  float in[8] = {}, out[8] = {};
  EXPECT_EQ(tg_drift_process(nullptr, in, in, out, out, 8), -1);
  EXPECT_EQ(tg_drift_process(e.get(), nullptr, in, out, out, 8), -1);
  EXPECT_EQ(tg_drift_process(e.get(), in, in, nullptr, out, 8), -1);
  EXPECT_EQ(tg_drift_process(e.get(), in, in, out, out, -1), -1);
  EXPECT_EQ(tg_drift_process(e.get(), in, in, out, out, 0), 0);
  EXPECT_EQ(e->lines_l.write_pos[0], 0);
  EXPECT_EQ(e->shimmer_l.write_pos, 0);
}

TEST(DriftProcess, SilenceGivesExactZeros) {
  engine_ptr e = make();
  std::vector<float> in(48000, 0.0f);
  stereo out = run(e.get(), in, &in);
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(out.l[i]), 0u) << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(out.r[i]), 0u) << i;
  }
}

TEST(DriftProcess, RestoresTheCallersFloatingPointMode) {
  engine_ptr e = make();
  const unsigned before = _mm_getcsr();
  float in[16] = {1e-40f}, out[16];
  tg_drift_process(e.get(), in, nullptr, out, nullptr, 16);
  EXPECT_EQ(_mm_getcsr(), before);
}

// The frame steps one sample at a time, line by line, in their plain order, on a copy of
// a fresh engine's working values: the engine's vectorised loop over chunks of frames
// must give the same bits.
struct reference_loop {
  struct line {
    int32_t length, capacity, write_pos = 0;
    float gain, c, s, cw, sw, depth;
    std::vector<float> buf;
  };
  struct channel {
    line lines[kLines];
    float ring[tg::drift::kShimmerSize] = {};
    int32_t ring_pos = 0;
    float pos_a = 1024.0f, pos_b = 0.0f;
    tg::drift::drift_biquad eq[3];
    float dc_x1 = 0, dc_y1 = 0, tank = 0;
    int32_t renorm = 0;
  };
  channel ch[2];
  const tg_drift& e;

  explicit reference_loop(const tg_drift& engine) : e(engine) {
    for (int c = 0; c < 2; ++c) {
      const auto& L = c ? e.lines_r : e.lines_l;
      for (int k = 0; k < kLines; ++k) {
        line& l = ch[c].lines[k];
        l.length = L.length[k];
        l.capacity = L.capacity[k];
        l.gain = L.gain[k];
        l.c = L.lfo_cos[k], l.s = L.lfo_sin[k];
        l.cw = L.lfo_step_cos[k], l.sw = L.lfo_step_sin[k];
        l.depth = L.mod_depth[k];
        l.buf.assign(size_t(l.capacity), 0.0f);
      }
      for (int b = 0; b < 3; ++b) ch[c].eq[b] = (c ? e.eq_r : e.eq_l)[b];
    }
  }

  // An equaliser section with its memory's four products summed first, left to right,
  // and b0 × in added last.
  static float memory_first_tick(tg::drift::drift_biquad& b, float in) {
    const float rest = b.c.b1 * b.s.x1 + b.c.b2 * b.s.x2 - b.c.a1 * b.s.y1 - b.c.a2 * b.s.y2;
    const float y = b.c.b0 * in + rest;
    b.s = {in, b.s.x1, y, b.s.y1};
    return y;
  }

  float shimmer(channel& c) {
    const float* hann = tg::drift::drift_hann_lut();
    c.ring[c.ring_pos] = c.tank;
    auto tap = [&](float pos) {
      const int32_t i = int32_t(pos);
      const float f = pos - float(i);
      const float v = c.ring[i] * (1.0f - f) + c.ring[(i + 1) & 2047] * f;
      return v * hann[(c.ring_pos - i) & 2047];
    };
    const float sh = tap(c.pos_a) + tap(c.pos_b);
    for (float* p : {&c.pos_a, &c.pos_b}) {
      *p += e.pitch_ratio;
      while (*p >= 2048.0f) *p -= 2048.0f;
    }
    c.ring_pos = (c.ring_pos + 1) & 2047;
    return sh;
  }

  // The chain in closed form: line k maps its input y to (1 - g²) × delayed - g × y, so
  // each line's input and the chain's output are a part made of the delayed samples
  // alone plus u times the product of the -g before it.
  float chain(channel& c, float u) {
    const bool renorm = ++c.renorm > 4095;
    if (renorm) c.renorm = 0;
    float part = 0.0f, through = 1.0f;
    for (line& l : c.lines) {
      const float nc = l.c * l.cw - l.s * l.sw, ns = l.c * l.sw + l.s * l.cw;
      l.c = nc, l.s = ns;
      if (renorm) {
        const float k = 1.5f - 0.5f * (l.c * l.c + l.s * l.s);
        l.c *= k, l.s *= k;
      }
      float d = float(l.length) + l.depth * l.s;
      d = std::min(float(l.capacity - 2), std::max(1.0f, d));
      const int32_t whole = int32_t(d);
      const float f = d - float(whole);
      int32_t i0 = l.write_pos - whole;
      if (i0 < 0) i0 += l.capacity;
      int32_t i1 = i0 - 1;
      if (i1 < 0) i1 += l.capacity;
      const float delayed = l.buf[size_t(i1)] * f + l.buf[size_t(i0)] * (1.0f - f);
      l.buf[size_t(l.write_pos)] = (part + l.gain * delayed) + through * u;
      part = (1.0f - l.gain * l.gain) * delayed - l.gain * part;
      through = -l.gain * through;
      if (++l.write_pos == l.capacity) l.write_pos = 0;
    }
    return part + through * u;
  }

  void frame(float xl, float xr, float& ol, float& orr) {
    const float x[2] = {xl, xr};
    float w[2];
    for (int i = 0; i < 2; ++i) {
      channel& c = ch[i];
      const float sh = shimmer(c);
      const float m = (1.0f - e.shimmer_amount) * c.tank + e.shimmer_amount * sh;
      float v = m - c.dc_x1 + e.dc_coeff * c.dc_y1;
      c.dc_x1 = m, c.dc_y1 = v;
      for (auto& b : c.eq) v = memory_first_tick(b, v);
      const float u = 2.0f * tg::dsp::fast_tanhf(0.5f * e.decay_gain * v) + x[i];
      c.tank = chain(c, u);
      w[i] = c.tank + 0.5f * e.shimmer_amount * sh;
    }
    if (e.width < 1.0f) {
      const float mid = 0.5f * (w[0] + w[1]) * (1.0f - e.width);
      w[0] = e.width * w[0] + mid;
      w[1] = e.width * w[1] + mid;
    }
    ol = e.wet * w[0] + e.dry * xl;
    orr = e.wet * w[1] + e.dry * xr;
  }
};

TEST(DriftProcess, MatchesThePlainFrameStepsBitForBit) {
  struct setting {
    float size, modulation, mod_rate, width, decay = 1.0f, shimmer = 0.6f, mix = 0.7f;
    int block = 333;
  };
  // Short lines wrap often; fast, deep modulation moves every read, and brings the
  // shortest line's reads closest to its writes, in blocks of one frame, of a few
  // hundred and of thousands; 10000 frames cross two renormalisations. Decay 0 with
  // Shimmer 1 feeds nothing back, yet the shimmer of each chain output still reaches the
  // wet signal; Shimmer 0 leaves the loop unshifted.
  for (const setting& c : {setting{0.3f, 1.0f, 1.0f, 0.4f}, setting{0.3f, 1.0f, 1.0f, 0.4f, 1.0f, 0.6f, 0.7f, 1},
                           setting{0.3f, 1.0f, 1.0f, 0.4f, 1.0f, 0.6f, 0.7f, 4097},
                           setting{0.5f, 0.4f, 0.2f, 1.0f}, setting{1.0f, 0.7f, 0.05f, 0.0f},
                           setting{0.5f, 0.4f, 0.2f, 1.0f, 0.0f, 1.0f, 1.0f},
                           setting{0.7f, 0.5f, 0.5f, 0.6f, 0.5f, 0.0f, 1.0f}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", decay " << c.decay << ", block "
                                    << c.block);
    tg_drift_params p = defaults();
    p.size = c.size, p.modulation = c.modulation, p.mod_rate = c.mod_rate, p.width = c.width;
    p.decay = c.decay, p.shimmer = c.shimmer, p.mid_eq_db = 6.0f, p.mix = c.mix;
    engine_ptr e = make_with(p);
    reference_loop ref(*e);
    const std::vector<float> l = noise(10000, 21), r = noise(10000, 22);
    const stereo got = run(e.get(), l, &r, c.block);
    for (size_t i = 0; i < l.size(); ++i) {
      float ol, orr;
      ref.frame(l[i], r[i], ol, orr);
      ASSERT_EQ(std::bit_cast<uint32_t>(got.l[i]), std::bit_cast<uint32_t>(ol)) << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(got.r[i]), std::bit_cast<uint32_t>(orr)) << i;
    }
  }
}

// The frame steps in a number type of one's choice, with the allpass written either as
// its two plain steps (v = u + g × delayed, y = delayed - g × v) or in the engine's
// closed form; in double both are the same system, and the model of reference.
template <class T>
struct precision_model {
  struct line {
    int32_t length, capacity, write_pos = 0;
    T gain, c, s, cw, sw, depth;
    std::vector<T> buf;
  };
  struct channel {
    line lines[kLines];
    std::vector<T> ring = std::vector<T>(tg::drift::kShimmerSize, T(0));
    int32_t ring_pos = 0;
    T pos_a = 1024, pos_b = 0;
    T b[3][5], st[3][4] = {};
    T dc_x1 = 0, dc_y1 = 0, tank = 0;
    int32_t renorm = 0;
  };
  channel ch[2];
  const tg_drift& e;
  bool closed_form;
  bool memory_first;  // each equaliser section adds b0 × in after its memory's products

  precision_model(const tg_drift& engine, bool closed, bool memory_first_eq = false)
      : e(engine), closed_form(closed), memory_first(memory_first_eq) {
    for (int c = 0; c < 2; ++c) {
      const auto& L = c ? e.lines_r : e.lines_l;
      for (int k = 0; k < kLines; ++k) {
        line& l = ch[c].lines[k];
        l.length = L.length[k], l.capacity = L.capacity[k], l.gain = L.gain[k];
        l.c = L.lfo_cos[k], l.s = L.lfo_sin[k], l.cw = L.lfo_step_cos[k], l.sw = L.lfo_step_sin[k];
        l.depth = L.mod_depth[k];
        l.buf.assign(size_t(l.capacity), T(0));
      }
      for (int q = 0; q < 3; ++q) {
        const auto& co = (c ? e.eq_r : e.eq_l)[q].c;
        const T v[5] = {co.b0, co.b1, co.b2, co.a1, co.a2};
        for (int j = 0; j < 5; ++j) ch[c].b[q][j] = v[j];
      }
    }
  }
  T tap(channel& c, T pos) {
    const int32_t i = int32_t(pos);
    const T f = pos - T(i);
    const T v = c.ring[size_t(i)] * (1 - f) + c.ring[size_t((i + 1) & 2047)] * f;
    return v * T(tg::drift::drift_hann_lut()[(c.ring_pos - i) & 2047]);
  }
  T chain(channel& c, T u) {
    const bool renorm = ++c.renorm > 4095;
    if (renorm) c.renorm = 0;
    T part = 0, through = 1;
    for (line& l : c.lines) {
      const T nc = l.c * l.cw - l.s * l.sw, ns = l.c * l.sw + l.s * l.cw;
      l.c = nc, l.s = ns;
      if (renorm) {
        const T k = T(1.5) - T(0.5) * (l.c * l.c + l.s * l.s);
        l.c *= k, l.s *= k;
      }
      T d = std::min(T(l.capacity - 2), std::max(T(1), T(l.length) + l.depth * l.s));
      const int32_t whole = int32_t(d);
      const T f = d - T(whole);
      int32_t i0 = l.write_pos - whole;
      if (i0 < 0) i0 += l.capacity;
      const int32_t i1 = i0 == 0 ? l.capacity - 1 : i0 - 1;
      const T delayed = l.buf[size_t(i1)] * f + l.buf[size_t(i0)] * (1 - f);
      if (closed_form) {
        l.buf[size_t(l.write_pos)] = (part + l.gain * delayed) + through * u;
        part = (1 - l.gain * l.gain) * delayed - l.gain * part;
        through = -l.gain * through;
      } else {
        const T v = u + l.gain * delayed;
        l.buf[size_t(l.write_pos)] = v;
        u = delayed - l.gain * v;
      }
      if (++l.write_pos == l.capacity) l.write_pos = 0;
    }
    return closed_form ? part + through * u : u;
  }
  void frame(T xl, T xr, T& ol, T& orr) {
    const T x[2] = {xl, xr}, amount = e.shimmer_amount;
    T w[2];
    for (int i = 0; i < 2; ++i) {
      channel& c = ch[i];
      c.ring[size_t(c.ring_pos)] = c.tank;
      const T sh = tap(c, c.pos_a) + tap(c, c.pos_b);
      for (T* p : {&c.pos_a, &c.pos_b}) {
        *p += T(e.pitch_ratio);
        while (*p >= 2048) *p -= 2048;
      }
      c.ring_pos = (c.ring_pos + 1) & 2047;
      const T m = (1 - amount) * c.tank + amount * sh;
      T v = m - c.dc_x1 + T(e.dc_coeff) * c.dc_y1;
      c.dc_x1 = m, c.dc_y1 = v;
      for (int q = 0; q < 3; ++q) {
        const T* b = c.b[q];
        T* st = c.st[q];
        const T y = memory_first
                        ? b[0] * v + (b[1] * st[0] + b[2] * st[1] - b[3] * st[2] - b[4] * st[3])
                        : b[0] * v + b[1] * st[0] + b[2] * st[1] - b[3] * st[2] - b[4] * st[3];
        st[1] = st[0], st[0] = v, st[3] = st[2], st[2] = y;
        v = y;
      }
      const T u = 2 * std::tanh(T(0.5) * T(e.decay_gain) * v) + x[i];
      c.tank = chain(c, u);
      w[i] = c.tank + T(0.5) * amount * sh;
    }
    ol = T(e.wet) * w[0] + T(e.dry) * xl;
    orr = T(e.wet) * w[1] + T(e.dry) * xr;
  }
};

// The closed form of the chain rounds differently from its two plain steps; against the
// same system in double it must be about as close as they are.
TEST(DriftProcess, ClosedFormChainIsAsCloseToDoubleAsThePlainSteps) {
  tg_drift_params p = defaults();
  for (float decay : {0.85f, 1.0f}) {
    p.decay = decay;
    engine_ptr e = make_with(p);
    precision_model<double> exact(*e, false);
    precision_model<float> plain(*e, false);
    const std::vector<float> l = noise(48000, 31), r = noise(48000, 32);
    const stereo got = run(e.get(), l, &r);
    double err_engine = 0, err_plain = 0, signal = 0;
    for (size_t i = 0; i < l.size(); ++i) {
      double dl, dr;
      float fl, fr;
      exact.frame(l[i], r[i], dl, dr);
      plain.frame(l[i], r[i], fl, fr);
      signal += dl * dl + dr * dr;
      err_engine += std::pow(got.l[i] - dl, 2) + std::pow(got.r[i] - dr, 2);
      err_plain += std::pow(fl - dl, 2) + std::pow(fr - dr, 2);
    }
    const double rel_engine = std::sqrt(err_engine / signal);
    const double rel_plain = std::sqrt(err_plain / signal);
    RecordProperty("decay_" + std::to_string(int(decay * 100)) + "_engine", std::to_string(rel_engine));
    RecordProperty("decay_" + std::to_string(int(decay * 100)) + "_plain", std::to_string(rel_plain));
    std::printf("decay %.2f: rms error against double, closed form %.4g, plain steps %.4g\n",
                decay, rel_engine, rel_plain);
    EXPECT_LT(rel_engine, 1.1 * rel_plain);
  }
}

// Summing an equaliser section's memory before its input's product rounds differently
// from the left-to-right sum; against the same system in double it must be about as
// close. Boosted and cut bands at full Decay lean on the sections hardest.
TEST(DriftProcess, MemoryFirstSectionsAreAsCloseToDoubleAsLeftToRight) {
  struct setting {
    float decay, low, mid, high;
  };
  for (const setting& c : {setting{0.85f, 0.0f, 0.0f, -3.0f}, setting{1.0f, 12.0f, 6.0f, -24.0f},
                           setting{1.0f, -24.0f, -12.0f, 12.0f}}) {
    tg_drift_params p = defaults();
    p.decay = c.decay, p.low_eq_db = c.low, p.mid_eq_db = c.mid, p.high_eq_db = c.high;
    engine_ptr e = make_with(p);
    precision_model<double> exact(*e, false);
    precision_model<float> left_to_right(*e, false), memory_first(*e, false, true);
    const std::vector<float> l = noise(48000, 41), r = noise(48000, 42);
    double err_ltr = 0, err_mf = 0, signal = 0;
    for (size_t i = 0; i < l.size(); ++i) {
      double dl, dr;
      float al, ar, bl, br;
      exact.frame(l[i], r[i], dl, dr);
      left_to_right.frame(l[i], r[i], al, ar);
      memory_first.frame(l[i], r[i], bl, br);
      signal += dl * dl + dr * dr;
      err_ltr += std::pow(al - dl, 2) + std::pow(ar - dr, 2);
      err_mf += std::pow(bl - dl, 2) + std::pow(br - dr, 2);
    }
    const double rel_ltr = std::sqrt(err_ltr / signal), rel_mf = std::sqrt(err_mf / signal);
    std::printf("decay %.2f eq %g/%g/%g: rms error against double, memory first %.4g, "
                "left to right %.4g\n", c.decay, c.low, c.mid, c.high, rel_mf, rel_ltr);
    EXPECT_LT(rel_mf, 1.1 * rel_ltr);
  }
}

// The output does not depend on how the host cuts the stream into blocks.
TEST(DriftProcess, BlockSizeInvariance) {
  std::vector<float> l = noise(9000, 2), r = noise(9000, 3);
  engine_ptr ref = make();
  const stereo want = run(ref.get(), l, &r, 9000);
  for (int block : {1, 7, 64, 512, 4097}) {
    engine_ptr e = make();
    const stereo got = run(e.get(), l, &r, block);
    EXPECT_EQ(got.l, want.l) << block;
    EXPECT_EQ(got.r, want.r) << block;
  }
}

// The AVX-512 form of the chunked loops gives the AVX2 form's numbers bit for bit: block
// sizes around the chunk's edges, settings whose reads take each path (adjacent, one
// sample apart, gathered across the buffer's end) and runs past renormalisations.
TEST(DriftProcess, WideLoopsMatchTheAvx2FormBitForBit) {
  if (tg::dsp::best_simd_level() != tg::dsp::simd_level::avx512)
    GTEST_SKIP() << "no AVX-512 on this machine";
  tg_drift_params deep = defaults();
  deep.size = 0.3f;
  deep.modulation = 1.0f;
  deep.mod_rate = 1.0f;
  tg_drift_params large = defaults();
  large.size = 1.0f;
  large.width = 0.3f;
  large.modulation = 0.9f;
  const size_t frames = 9000;
  const std::vector<float> l = noise(frames, 21), r = noise(frames, 22);
  struct variant {
    const char* name;
    tg_drift_params p;
    bool mono;
  };
  for (const variant& v : {variant{"defaults", defaults(), false}, variant{"deep", deep, false},
                           variant{"large", large, false}, variant{"mono", deep, true}}) {
    for (int block : {1, 15, 16, 17, 31, 33, 100, 512, 4097}) {
      tg::dsp::limit_simd_to_avx2(true);
      engine_ptr narrow = make_with(v.p);
      tg::dsp::limit_simd_to_avx2(false);
      engine_ptr wide = make_with(v.p);
      ASSERT_EQ(narrow->simd, tg::dsp::simd_level::avx2);
      ASSERT_EQ(wide->simd, tg::dsp::simd_level::avx512);
      const stereo want = run(narrow.get(), l, v.mono ? nullptr : &r, block);
      const stereo got = run(wide.get(), l, v.mono ? nullptr : &r, block);
      EXPECT_EQ(0, std::memcmp(got.l.data(), want.l.data(), frames * sizeof(float)))
          << v.name << " block " << block;
      EXPECT_EQ(0, std::memcmp(got.r.data(), want.r.data(), frames * sizeof(float)))
          << v.name << " block " << block;
      EXPECT_EQ(0, std::memcmp(wide->lines_l.lfo_sin, narrow->lines_l.lfo_sin,
                               sizeof narrow->lines_l.lfo_sin))
          << v.name << " block " << block;
    }
  }
  tg::dsp::limit_simd_to_avx2(false);
}

// The reads skip their clamp when set proves every distance stays inside its buffer,
// which it does at every corner of the settings; clamping anyway changes no bit.
TEST(DriftProcess, ReadsSkipTheClampOnlyWhereItChangesNothing) {
  const std::vector<float> l = noise(9000, 23), r = noise(9000, 24);
  for (float size : {0.3f, 1.0f}) {
    tg_drift_params p = defaults();
    p.size = size;
    p.modulation = 1.0f;
    p.mod_rate = 1.0f;
    engine_ptr skip = make_with(p), clamp = make_with(p);
    ASSERT_TRUE(skip->swing_inside) << size;
    clamp->swing_inside = false;
    const stereo want = run(clamp.get(), l, &r);
    const stereo got = run(skip.get(), l, &r);
    EXPECT_EQ(0, std::memcmp(got.l.data(), want.l.data(), l.size() * sizeof(float))) << size;
    EXPECT_EQ(0, std::memcmp(got.r.data(), want.r.data(), l.size() * sizeof(float))) << size;
  }
  // A line whose swing would reach past its buffer keeps the clamp.
  engine_ptr e = make();
  tg_drift_params p = defaults();
  p.modulation = 1.0f;
  ASSERT_EQ(tg_drift_set(e.get(), &p), 0);
  e->lines_l.mod_depth[5] = e->lines_l.length_f[5];
  EXPECT_FALSE(tg::drift::swing_inside(e->lines_l));
}

TEST(DriftProcess, InPlaceMatchesSeparateBuffers) {
  std::vector<float> l = noise(3000, 4), r = noise(3000, 5);
  engine_ptr a = make(), b = make();
  const stereo want = run(a.get(), l, &r);
  ASSERT_EQ(tg_drift_process(b.get(), l.data(), r.data(), l.data(), r.data(), 3000), 0);
  EXPECT_EQ(l, want.l);
  EXPECT_EQ(r, want.r);
}

TEST(DriftProcess, MonoBuffers) {
  std::vector<float> l = noise(4000, 6), r = noise(4000, 8);
  // Null right input: the left input feeds both loops.
  engine_ptr a = make(), b = make();
  const stereo no_right = run(a.get(), l, nullptr);
  const stereo both_left = run(b.get(), l, &l);
  EXPECT_EQ(no_right.l, both_left.l);
  EXPECT_EQ(no_right.r, both_left.r);
  // Null right output: the left output is the average of the two channels.
  engine_ptr c = make(), d = make();
  const stereo st = run(c.get(), l, &r);
  std::vector<float> mono(l.size());
  ASSERT_EQ(tg_drift_process(d.get(), l.data(), r.data(), mono.data(), nullptr, int(l.size())), 0);
  for (size_t i = 0; i < l.size(); ++i) ASSERT_EQ(mono[i], 0.5f * (st.l[i] + st.r[i])) << i;
}

// A sample that is not finite acts as 0 in the loop and in the dry path.
TEST(DriftProcess, NonFiniteInputActsAsZero) {
  std::vector<float> clean = noise(2000, 9);
  std::vector<float> dirty = clean;
  const size_t bad[] = {10, 500, 501, 1999};
  const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::quiet_NaN()};
  for (int k = 0; k < 4; ++k) {
    dirty[bad[k]] = values[k];
    clean[bad[k]] = 0.0f;
  }
  engine_ptr a = make(), b = make();
  EXPECT_EQ(run(a.get(), dirty, &dirty).l, run(b.get(), clean, &clean).l);
}

TEST(DriftProcess, MixLaw) {
  std::vector<float> l = noise(48000, 10), r = noise(48000, 11);
  auto with_mix = [&](float mix) {
    tg_drift_params p = defaults();
    p.mix = mix;
    engine_ptr e = make_with(p);
    return run(e.get(), l, &r);
  };
  const stereo dry = with_mix(0.0f), wet = with_mix(1.0f), half = with_mix(0.5f);
  EXPECT_EQ(dry.l, l);
  EXPECT_EQ(dry.r, r);
  for (size_t i = 0; i < l.size(); ++i) {
    ASSERT_FLOAT_EQ(half.l[i], 0.5f * wet.l[i] + 0.5f * l[i]) << i;
    ASSERT_FLOAT_EQ(half.r[i], 0.5f * wet.r[i] + 0.5f * r[i]) << i;
  }
  EXPECT_GT(rms(wet.l, 0, l.size()), 0.01);
}

TEST(DriftProcess, WidthZeroMakesTheWetChannelsIdentical) {
  std::vector<float> l = noise(48000, 12), r(48000, 0.0f);
  tg_drift_params p = defaults();
  p.width = 0.0f;
  p.mix = 1.0f;
  engine_ptr e = make_with(p);
  const stereo wet = run(e.get(), l, &r);
  EXPECT_EQ(wet.l, wet.r);
  EXPECT_GT(rms(wet.l, 0, l.size()), 0.01);
  // The dry parts still differ when the inputs do.
  p.mix = 0.5f;
  engine_ptr f = make_with(p);
  const stereo mixed = run(f.get(), l, &r);
  EXPECT_NE(mixed.l, mixed.r);
}

// Decay 0: one pass through the chains and no feedback, so a click comes out once,
// spread by the allpasses, and what follows the chain's total delay is its shimmer.
TEST(DriftProcess, DecayZeroFeedsNothingBack) {
  tg_drift_params p = defaults();
  p.decay = 0.0f;
  p.shimmer = 0.0f;
  p.mix = 1.0f;
  p.modulation = 0.0f;
  engine_ptr e = make_with(p);
  std::vector<float> in(48000, 0.0f);
  in[0] = 1.0f;
  const stereo out = run(e.get(), in, &in);
  // An allpass chain keeps the energy of what passes it.
  double energy = 0;
  for (float x : out.l) energy += double(x) * x;
  EXPECT_NEAR(energy, 1.0, 0.02);
}

// Left output for a 0.1 s burst of a 300 Hz sine into a sustaining, unmodulated loop.
std::vector<float> sine_burst_tail(float shimmer, double f, double fs) {
  tg_drift_params p = defaults();
  p.shimmer = shimmer;
  p.shimmer_semis = 12;
  p.decay = 1.0f;
  p.modulation = 0.0f;
  p.high_eq_db = 0.0f;
  p.mix = 1.0f;
  p.size = 0.3f;
  engine_ptr e = make_with(p);
  std::vector<float> in(size_t(fs * 1.3), 0.0f);
  for (size_t i = 0; i < 4800; ++i) in[i] = 0.5f * float(std::sin(2 * M_PI * f * double(i) / fs));
  return run(e.get(), in, &in).l;
}

// Strongest frequency between f/2 and 10f in a Hann-windowed stretch of v.
double peak_hz(const std::vector<float>& v, size_t from, size_t len, double f, double fs) {
  std::vector<double> x(len);
  for (size_t i = 0; i < len; ++i)
    x[i] = (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(len))) * double(v[from + i]);
  double best = 0, best_hz = 0;
  for (double hz = 0.5 * f; hz < 10 * f; hz += 5) {
    const std::complex<double> step = std::polar(1.0, -2 * M_PI * hz / fs);
    std::complex<double> acc = 0, z = 1;
    for (size_t i = 0; i < len; ++i, z *= step) acc += x[i] * z;
    if (std::abs(acc) > best) best = std::abs(acc), best_hz = hz;
  }
  return best_hz;
}

// Shimmer 1 at 12 semitones: the loop carries only the octave-shifted signal, so each
// pass through the chain lifts the tail by an octave. Shimmer 0 keeps it where it was.
TEST(DriftProcess, ShimmerClimbsAnOctavePerPass) {
  const double f = 300.0, fs = 48000.0;
  const std::vector<float> climbing = sine_burst_tail(1.0f, f, fs);
  // One pass at Size 0.3 takes about 0.3 s. The crossfade of the shifter puts
  // sidebands 23 Hz either side of each octave, hence the tolerance.
  for (int pass = 0; pass < 4; ++pass) {
    const double want = f * double(1 << pass);
    EXPECT_NEAR(peak_hz(climbing, size_t((0.3 + 0.3 * pass) * fs), 4800, f, fs), want, 0.1 * want)
        << pass;
  }
  const std::vector<float> plain = sine_burst_tail(0.0f, f, fs);
  for (int pass = 0; pass < 4; ++pass)
    EXPECT_NEAR(peak_hz(plain, size_t((0.3 + 0.3 * pass) * fs), 4800, f, fs), f, 15) << pass;
}

// Level fall in dB between two one-second windows after a burst.
double fall_db(float decay) {
  tg_drift_params p = defaults();
  p.decay = decay;
  p.shimmer = 0.0f;
  p.high_eq_db = 0.0f;
  p.mix = 1.0f;
  engine_ptr e = make_with(p);
  std::vector<float> in = noise(48000 * 6, 13);
  for (size_t i = 4800; i < in.size(); ++i) in[i] = 0.0f;
  const stereo out = run(e.get(), in, &in);
  return 20 * std::log10(rms(out.l, 48000, 96000) / rms(out.l, 240000, 288000));
}

TEST(DriftProcess, DecayHalfDiesFarSoonerThanDecayOne) {
  const double half = fall_db(0.5f), full = fall_db(1.0f);
  // Decay 1 loses 0.04 dB per pass in its loop gain, plus what the interpolated reads
  // take from the highs; Decay 0.5 loses 6 dB per pass.
  EXPECT_GT(half, 30.0);
  EXPECT_LT(full, 6.0);
  EXPECT_GT(full, 0.0);
}

// +12 dB in every band at Decay 1 makes the loop gain exceed 1; the clipper keeps the
// tail sustaining without growing without bound.
TEST(DriftProcess, BoostedLoopStaysBoundedForMinutes) {
  tg_drift_params p = defaults();
  p.decay = 1.0f;
  p.low_eq_db = p.mid_eq_db = p.high_eq_db = 12.0f;
  p.mix = 1.0f;
  engine_ptr e = make_with(p);
  std::vector<float> in(48000 * 10, 0.0f), burst = noise(4800, 14, 1.0f);
  std::copy(burst.begin(), burst.end(), in.begin());
  std::vector<float> zeros(in.size(), 0.0f);
  float peak = 0;
  double last = 0;
  for (int chunk = 0; chunk < 12; ++chunk) {  // two minutes
    const stereo out = run(e.get(), chunk == 0 ? in : zeros, chunk == 0 ? &in : &zeros, 4096);
    ASSERT_TRUE(all_finite(out.l) && all_finite(out.r));
    peak = std::max({peak, peak_abs(out.l), peak_abs(out.r)});
    last = rms(out.l, 0, out.l.size());
  }
  EXPECT_LT(peak, 20.0f);
  EXPECT_GT(last, 0.05);  // still sustaining
}

TEST(DriftProcess, PhasorsStayOnTheUnitCircle) {
  tg_drift_params p = defaults();
  p.mod_rate = 1.0f;
  engine_ptr e = make_with(p);
  std::vector<float> in(48000 * 5, 0.0f);
  run(e.get(), in, nullptr, 4096);
  for (int i = 0; i < kLines; ++i) {
    const float c = e->lines_r.lfo_cos[i], s = e->lines_r.lfo_sin[i];
    // A rotation drifts by about an ulp per sample; every 4096 samples the Newton step
    // pulls the phasor back, so the drift stays far below the 0.02 of five free seconds.
    EXPECT_NEAR(c * c + s * s, 1.0f, 5e-4) << i;
  }
}

TEST(DriftProcess, AllocatesNothing) {
  if (!tg::test::alloc_counting_available()) GTEST_SKIP() << "no counting in this build";
  engine_ptr e = make();
  std::vector<float> l = noise(2048, 15), r = noise(2048, 16), ol(2048), orr(2048);
  tg_drift_params p = defaults();
  tg::test::alloc_watch watch;
  tg_drift_set(e.get(), &p);
  tg_drift_process(e.get(), l.data(), r.data(), ol.data(), orr.data(), 2048);
  EXPECT_EQ(watch.count(), 0u);
}

}  // namespace
