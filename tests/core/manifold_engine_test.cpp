// The modal engine through its C API, with a look at its record (manifold_internal.h)
// where a derived coefficient is the clearest evidence.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "manifold/manifold.h"
#include "manifold/manifold_internal.h"
#include "manifold/soft_limit8.h"
#include "tests/core/manifold_image.h"

namespace {

using tg::test::mode_data;

// Lets unique_ptr release an engine through tg_manifold_destroy, so a test that stops early at a
// failed ASSERT still frees it.
struct engine_deleter {
  void operator()(tg_manifold* e) const { tg_manifold_destroy(e); }
};
using engine_ptr = std::unique_ptr<tg_manifold, engine_deleter>;

// Values are positional: decay, damp_hz, damp_factor, size, predelay_ms, mix, width, mod,
// drive_db. Because mod is 0 here, the wet gain is exactly 1, and tests built on these settings
// can compare runs cut into different block lengths bit for bit.
const tg_manifold_params kDefaults = {2.5f, 6000.0f, 0.3f, 1.0f, 0.0f, 0.4f, 1.0f, 0.0f, 0.0f};

// Reads the whole file as raw bytes. A path that cannot be opened gives an empty vector and no
// error here, so the failure first shows when the image is loaded or parsed.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The order matters: ShippedFilesAreRealRooms expects each file's domain_kind to equal its index
// in this list and keeps its counts and names in the same order.
const char* const kShipped[] = {"rectangle_64.mfld",     "stadium_64.mfld",
                                "sinai_64.mfld",         "penrose_96.mfld",
                                "isospectral_a_64.mfld", "isospectral_b_64.mfld"};

std::string shipped_path(const char* file) {
  return std::string(TG_SOURCE_DIR) + "/core/manifold/presets/" + file;
}

// Loads a shipped file straight into a preset record, without an engine, for tests that need the
// raw eigenvalues and projections to build a reference or compute an expected frequency.
tg_mfld_preset shipped(const char* file) {
  tg_mfld_preset p;
  EXPECT_EQ(tg_mfld_preset_load_file(&p, shipped_path(file).c_str()), 0) << file;
  return p;
}

// Creates an engine, applies the settings, then loads the image, so the load already finds the
// final settings. The checks here are EXPECTs because a function that returns a value cannot use
// ASSERT; the caller goes on even after a failure. The sample rate and block capacity are the
// first two arguments.
engine_ptr make(int32_t sr, int32_t cap, const std::vector<uint8_t>& image,
                const tg_manifold_params& s = kDefaults) {
  engine_ptr e(tg_manifold_create(sr, cap));
  EXPECT_TRUE(e);
  EXPECT_EQ(tg_manifold_set(e.get(), &s), 0);
  EXPECT_EQ(tg_manifold_load_preset_buf(e.get(), image.data(), image.size()), 0);
  return e;
}

engine_ptr make(const std::vector<uint8_t>& image, const tg_manifold_params& s = kDefaults) {
  return make(48000, 512, image, s);
}

// The generator is seeded on each call, so the same length and seed give the same signal. Tests
// use different seeds for left and right to keep the channels distinct.
std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

struct stereo {
  std::vector<float> l, r;
};

// Runs a signal through the engine in blocks of the given lengths (cycled).
stereo run(tg_manifold* e, const std::vector<float>& in_l, const std::vector<float>* in_r,
           std::vector<int> blocks, bool any_length = false) {
  // Both output vectors have the length of the left input. A null in_r is handed on as a mono
  // input, while the right output is requested in either case.
  stereo out{std::vector<float>(in_l.size()), std::vector<float>(in_l.size())};
  size_t at = 0, b = 0;
  while (at < in_l.size()) {
    // The list of lengths is cycled and the last block is cut to what remains: 520 frames in
    // blocks of {13, 51, 40} make five full rounds. Without any_length each length, the last
    // included, must be a multiple of 8, or tg_manifold_process refuses it.
    const int n = std::min<int>(blocks[b++ % blocks.size()], int(in_l.size() - at));
    const float* r = in_r ? in_r->data() + at : nullptr;
    const int rc = any_length
                       ? tg_manifold_process_frames(e, in_l.data() + at, r, out.l.data() + at,
                                                    out.r.data() + at, n)
                       : tg_manifold_process(e, in_l.data() + at, r, out.l.data() + at,
                                             out.r.data() + at, n);
    EXPECT_EQ(rc, 0);
    at += size_t(n);
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Creation, settings and calling rules

TEST(ManifoldEngine, CreateRefusesBadArguments) {
  // A capacity must be a positive multiple of 8; 100 leaves a remainder of 4. The sample rate must
  // be positive too.
  EXPECT_EQ(tg_manifold_create(48000, 100), nullptr);
  EXPECT_EQ(tg_manifold_create(0, 64), nullptr);
  EXPECT_EQ(tg_manifold_create(-48000, 64), nullptr);
  EXPECT_EQ(tg_manifold_create(48000, 0), nullptr);
  EXPECT_EQ(tg_manifold_create(48000, -8), nullptr);
  engine_ptr e(tg_manifold_create(48000, 64));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->predelay_len, 1440);
  EXPECT_EQ(e->dc_coeff, 1.0f - 31.415928f / 48000.0f);
  EXPECT_EQ(std::memcmp(&e->settings, &kDefaults, sizeof kDefaults), 0);
  EXPECT_STREQ(tg_manifold_preset_name(e.get()), "");
  EXPECT_EQ(tg_manifold_n_modes(e.get()), 0u);
  // Destroying null has to be harmless, as with free.
  tg_manifold_destroy(nullptr);
}

TEST(ManifoldEngine, ProcessChecksItsArguments) {
  engine_ptr e(tg_manifold_create(48000, 64));
  // The buffers hold 80 samples although the capacity is 64, so the 72-frame call below stays
  // inside them even if the engine were to accept it.
  std::vector<float> in(80, 0.1f), out(80, 7.0f);
  EXPECT_EQ(tg_manifold_process(e.get(), in.data(), nullptr, out.data(), nullptr, 64), -1)
      << "no preset yet";
  EXPECT_EQ(tg_manifold_process_frames(e.get(), in.data(), nullptr, out.data(), nullptr, 5), -1);
  const auto img = tg::test::preset_image(64).bytes();
  ASSERT_EQ(tg_manifold_load_preset_buf(e.get(), img.data(), img.size()), 0);
  EXPECT_EQ(tg_manifold_process(e.get(), in.data(), nullptr, out.data(), nullptr, 64), 0);
  // Refilled with a marker value because the accepted call above has written here. The loop over
  // out further down then detects a write by a refused call.
  std::fill(out.begin(), out.end(), 7.0f);
  struct call {
    const float* in;
    float* out;
    int frames;
  };
  // With a capacity of 64, 60 is not a multiple of 8, 0 and -8 are not positive, and 72 is a
  // multiple of 8 but too long. The last two rows check that the input and the left output are
  // required, whereas the right pointers may be null.
  for (const call c : {call{in.data(), out.data(), 60}, call{in.data(), out.data(), 0},
                       call{in.data(), out.data(), 72}, call{in.data(), out.data(), -8},
                       call{nullptr, out.data(), 64}, call{in.data(), nullptr, 64}}) {
    EXPECT_EQ(tg_manifold_process(e.get(), c.in, nullptr, c.out, nullptr, c.frames), -1)
        << c.frames;
  }
  EXPECT_EQ(tg_manifold_process(nullptr, in.data(), nullptr, out.data(), nullptr, 64), -1);
  // The any-length path refuses only what is not 1..max_frames.
  EXPECT_EQ(tg_manifold_process_frames(e.get(), in.data(), nullptr, out.data(), nullptr, 0), -1);
  EXPECT_EQ(tg_manifold_process_frames(e.get(), in.data(), nullptr, out.data(), nullptr, 65), -1);
  for (float v : out) ASSERT_EQ(v, 7.0f) << "a refused call wrote output";
  EXPECT_EQ(tg_manifold_process_frames(e.get(), in.data(), nullptr, out.data(), nullptr, 1), 0);
  EXPECT_EQ(tg_manifold_process_frames(e.get(), in.data(), nullptr, out.data(), nullptr, 63), 0);
}

TEST(ManifoldEngine, SetAcceptsTheRangesAndRefusesOutside) {
  engine_ptr e(tg_manifold_create(48000, 64));
  // The end points themselves are allowed. Setting hi last matters: it is what the engine must
  // still hold after each refused call in the loop below.
  const tg_manifold_params lo = {0.05f, 200.0f, 0.05f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f, -24.0f};
  const tg_manifold_params hi = {30.0f, 20000.0f, 1.5f, 4.0f, 100.0f, 1.0f, 1.0f, 1.0f, 24.0f};
  EXPECT_EQ(tg_manifold_set(e.get(), &lo), 0);
  EXPECT_EQ(tg_manifold_set(e.get(), &hi), 0);
  // Walks the settings as nine consecutive floats and moves one at a time, so a refusal can be put
  // down to that field alone. The step is a single representable float beyond the limit; for a
  // lower limit of 0 that is the smallest negative denormal, which must still count as out of
  // range.
  for (int field = 0; field < 9; ++field) {
    for (int side = 0; side < 2; ++side) {
      tg_manifold_params p = side ? hi : lo;
      float* f = reinterpret_cast<float*>(&p) + field;
      *f = side ? std::nextafter(*f, 1e9f) : std::nextafter(*f, -1e9f);
      ASSERT_EQ(tg_manifold_set(e.get(), &p), -1) << "field " << field << " side " << side;
      *f = std::nanf("");
      ASSERT_EQ(tg_manifold_set(e.get(), &p), -1) << "field " << field << " NaN";
      ASSERT_EQ(std::memcmp(&e->settings, &hi, sizeof hi), 0) << "a refused set changed settings";
    }
  }
  tg_manifold_params p = kDefaults;
  p.decay = 30.5f;
  EXPECT_EQ(tg_manifold_set(e.get(), &p), -1);
  EXPECT_EQ(tg_manifold_set(e.get(), nullptr), -1);
  EXPECT_EQ(tg_manifold_set(nullptr, &kDefaults), -1);
}

TEST(ManifoldEngine, PredelayLength) {
  struct row {
    int32_t sr;
    float ms;
    int32_t len;
  };
  // The length is ms * rate / 1000, cut to a whole number and held within 1 to 4799. At 96 kHz,
  // 100 ms would be 9600 frames and is capped; 12.34 ms at 44.1 kHz is 544.19 and becomes 544; 0
  // ms still gives one frame.
  for (const row r : {row{48000, 100.0f, 4799}, row{96000, 100.0f, 4799}, row{48000, 0.0f, 1},
                      row{48000, 10.0f, 480}, row{44100, 12.34f, 544}}) {
    engine_ptr e(tg_manifold_create(r.sr, 64));
    tg_manifold_params p = kDefaults;
    p.predelay_ms = r.ms;
    ASSERT_EQ(tg_manifold_set(e.get(), &p), 0);
    EXPECT_EQ(e->predelay_len, r.len) << r.sr << " Hz, " << r.ms << " ms";
  }
  // Setting the same delay again keeps what the line holds.
  engine_ptr e(tg_manifold_create(48000, 64));
  ASSERT_EQ(tg_manifold_set(e.get(), &kDefaults), 0);
  // A marker written directly into the line shows whether a later set clears it. It survives a set
  // with the same delay and is gone after a change to 5 ms, which also returns the position to 0.
  e->predelay_line[3] = 0.5f;
  ASSERT_EQ(tg_manifold_set(e.get(), &kDefaults), 0);
  EXPECT_EQ(e->predelay_line[3], 0.5f);
  tg_manifold_params p = kDefaults;
  p.predelay_ms = 5.0f;
  ASSERT_EQ(tg_manifold_set(e.get(), &p), 0);
  EXPECT_EQ(e->predelay_line[3], 0.0f);
  EXPECT_EQ(e->predelay_pos, 0);
}

// An impulse reaches the modes predelay_len frames late (one frame at 0 ms), and the
// wet output starts on that frame.
TEST(ManifoldEngine, PredelayDelaysTheWetSignal) {
  // The longest case, 20 ms, is 960 frames at 48 kHz, so the impulse still arrives within the 2048
  // frames that are run.
  for (float ms : {0.0f, 1.0f, 20.0f}) {
    tg_manifold_params p = kDefaults;
    p.predelay_ms = ms;
    p.mix = 1.0f;
    auto e = make(tg::test::preset_image(32).bytes(), p);
    std::vector<float> in(2048, 0.0f);
    in[0] = 1.0f;
    const auto out = run(e.get(), in, nullptr, {64});
    const int len = e->predelay_len;
    for (int i = 0; i < len; ++i) ASSERT_EQ(out.l[i], 0.0f) << ms << " ms, frame " << i;
    EXPECT_NE(out.l[len], 0.0f) << ms << " ms";
  }
}

// ---------------------------------------------------------------------------------
// Coefficients

TEST(ManifoldEngine, DefaultsAt48kHitTheRadiusLimitOnEveryMode) {
  for (const char* f : kShipped) {
    engine_ptr e(tg_manifold_create(48000, 64));
    ASSERT_EQ(tg_manifold_load_preset(e.get(), shipped_path(f).c_str()), 0) << f;
    const uint32_t n = tg_manifold_n_modes(e.get());
    // At 48 kHz the limit on r is reached once a mode's decay time passes about 0.104 s, since
    // exp(-1 / (2 * 48000 * 0.104)) is about 0.9999. With decay 2.5 and damp factor 0.3 no mode
    // gets below 0.3 * 2.5 = 0.75 s, so every a2 is the same constant.
    for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(e->a2[k], -(0.9999f * 0.9999f)) << f << " " << k;
  }
}

// Mode frequencies are relative to the first eigenvalue, whose divisor is held at 1e-6 or more. A
// first value of 0 therefore gives no division by zero but a huge scale, which pushes the other
// modes to the top angle 2.984513, while mode 0 itself stays at angle 0.
TEST(ManifoldEngine, ReferenceModeZeroAtZeroPinsTheOthersAtTheLimit) {
  mode_data m = tg::test::simple_modes(32);
  m.eigen[0] = 0.0f;
  auto e = make(tg::test::preset_image(m).bytes());
  EXPECT_EQ(e->a1[0], 2.0f * 0.9999f);  // cos 0
  for (int k = 1; k < 32; ++k) ASSERT_EQ(e->a1[k], 2.0f * 0.9999f * std::cos(2.984513f)) << k;
}

TEST(ManifoldEngine, ModesPastTheCountAreSilent) {
  // The larger preset is loaded first so that entries 32 to 127 hold real coefficients. Loading 32
  // modes must then zero them; otherwise the old modes could sound on behind the new preset.
  auto e = make(tg::test::preset_image(128).bytes());
  const auto small = tg::test::preset_image(32).bytes();
  ASSERT_EQ(tg_manifold_load_preset_buf(e.get(), small.data(), small.size()), 0);
  EXPECT_EQ(tg_manifold_n_modes(e.get()), 32u);
  for (int k = 32; k < 128; ++k) {
    ASSERT_EQ(e->a1[k], 0.0f);
    ASSERT_EQ(e->a2[k], 0.0f);
    ASSERT_EQ(e->b_in[k], 0.0f);
    ASSERT_EQ(e->c_l[k], 0.0f);
    ASSERT_EQ(e->c_r[k], 0.0f);
  }
}

TEST(ManifoldEngine, ZeroProjectionsGiveASilentWetSignal) {
  // All projections zero makes the sums of squares zero. The normalising gains then fall back to
  // 1, as in the reference, so no 1/0 is multiplied by 0 and the wet output is an exact 0.
  mode_data m = tg::test::simple_modes(32);
  std::fill(m.b.begin(), m.b.end(), 0.0f);
  std::fill(m.l.begin(), m.l.end(), 0.0f);
  std::fill(m.r.begin(), m.r.end(), 0.0f);
  tg_manifold_params p = kDefaults;
  p.mix = 1.0f;
  auto e = make(tg::test::preset_image(m).bytes(), p);
  const auto in = noise(512, 1);
  const auto out = run(e.get(), in, &in, {512});
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out.l[i], 0.0f);
}

// A file's values feed the coefficients: non-finite ones count as 0 and never reach the
// output as NaN.
TEST(ManifoldEngine, NonFiniteFileValuesDoNotPoisonTheBank) {
  mode_data m = tg::test::simple_modes(32);
  m.eigen[3] = NAN;
  m.b[4] = INFINITY;
  m.l[5] = -INFINITY;
  m.r[6] = NAN;
  // Large negative eigenvalues are finite, so a check for NaN or infinity lets them through, and
  // the cap on the mode angle limits just the upper side. They test that the coefficients still
  // come out usable.
  m.eigen[7] = -1e30f;
  m.eigen[8] = -3e38f;
  tg_manifold_params p = kDefaults;
  p.mix = 1.0f;
  auto e = make(tg::test::preset_image(m).bytes(), p);
  const auto in = noise(2048, 2);
  const auto out = run(e.get(), in, &in, {512});
  for (size_t i = 0; i < in.size(); ++i) ASSERT_TRUE(std::isfinite(out.l[i]) && std::isfinite(out.r[i]));
}

// ---------------------------------------------------------------------------------
// The signal path against a plain transcription of it, one mode at a time and one sum
// at a time, in single precision.

struct reference {
  int32_t sr;
  tg_manifold_params s;
  tg_mfld_preset p;
  // The coefficient arrays are filled by the constructor for the first n_modes entries; later
  // entries stay unset and are not read. y1 and y2 are each mode's last two outputs, after
  // limiting, and start at rest.
  float a1[128], a2[128], b[128], cl[128], cr[128], y1[128] = {}, y2[128] = {};
  std::vector<float> line = std::vector<float>(4800, 0.0f);
  int pos = 0, len = 0;
  float dcx[2] = {}, dcy[2] = {};
  // The oscillator starts just off the origin, at the same point as the engine's, which the wet
  // gain test compares step by step.
  double cx = 0.1, cy = 0.0, cz = 0.0;
  // The limit past the knee; null for the formula with the library's tanhf.
  float (*limit)(float) = nullptr;

  reference(int32_t rate, const tg_manifold_params& settings, const tg_mfld_preset& preset)
      : sr(rate), s(settings), p(preset) {
    const int n = int(p.n_modes);
    float sb = 0, sl = 0, sr2 = 0;
    for (int k = 0; k < n; ++k) {
      sb += p.b_proj[k] * p.b_proj[k];
      sl += p.c_proj_l[k] * p.c_proj_l[k];
      sr2 += p.c_proj_r[k] * p.c_proj_r[k];
    }
    // The input projections are scaled to unit energy; the output ones are also divided by
    // sqrt(n), so more modes do not simply make the output louder. With 64 output projections of
    // 1, sl is 64 and gl is 1 / (8 * 8) = 1/64. Sums at or below 1e-9 use a gain of 1.
    const float gb = sb > 1e-9f ? 1.0f / std::sqrt(sb) : 1.0f;
    const float gl = sl > 1e-9f ? 1.0f / (std::sqrt(sl) * std::sqrt(float(n))) : 1.0f;
    const float gr = sr2 > 1e-9f ? 1.0f / (std::sqrt(sr2) * std::sqrt(float(n))) : 1.0f;
    // 628.31854 is 2 pi times 100, so mode 0 lies at 100 Hz times size and the other modes follow
    // in the ratio of their eigenvalues. The operations keep this order because the test compares
    // the resulting coefficients exactly.
    const float h = (628.31854f / float(sr)) * s.size / std::max(1e-6f, p.eigen[0]);
    const float wd = 6.2831855f * s.damp_hz / float(sr);
    const float e = 1.0f - std::min(1.0f, std::max(0.05f, s.damp_factor));
    for (int k = 0; k < n; ++k) {
      // 2.984513 is 0.95 pi, which keeps a mode below 95 per cent of the Nyquist frequency. Modes
      // that would go higher all gather at that angle.
      const float w = std::min(2.984513f, h * p.eigen[k]);
      const float x = w / wd;
      // x is the mode's frequency over damp_hz. The decay time falls smoothly from s.decay at low
      // x towards s.decay times the damp factor at high x, but not below 0.05 s. With decay 2.5
      // and factor 0.3, a mode at damp_hz itself gets (1 - 0.7 / 2) * 2.5 = 1.625 s.
      const float t = std::max(0.05f, (1.0f - e * x / (x + 1.0f)) * s.decay);
      // The pole radius that lets the amplitude fall by a factor e in 2t seconds. The cap keeps it
      // below 1, so a mode dies away however long a decay is asked for.
      const float r = std::min(0.9999f, std::exp(-1.0f / (2.0f * float(sr) * t)));
      a1[k] = 2.0f * r * std::cos(w);
      a2[k] = -r * r;
      b[k] = gb * p.b_proj[k];
      cl[k] = gl * p.c_proj_l[k];
      cr[k] = gr * p.c_proj_r[k];
    }
    // A length of at least 1 is needed because process reads a slot before overwriting it; the cap
    // of 4799 keeps the position inside the 4800 slots.
    len = std::min(4799, std::max(1, int(0.001f * s.predelay_ms * float(sr))));
  }

  // Advances the Roessler system (0.2, 0.2, 5.7) by one fourth-order Runge-Kutta step of frames /
  // sr seconds and turns its x into the wet gain for the whole block. Since one call is one step,
  // the path depends on how the signal is cut into blocks; a comparison with the engine must use
  // the same lengths whenever mod is not 0.
  float wet_gain(int frames) {
    auto f = [](double x, double y, double z, double* d) {
      d[0] = -y - z;
      d[1] = x + 0.2 * y;
      d[2] = 0.2 + z * (x - 5.7);
    };
    const double dt = double(frames) / double(sr);
    double k1[3], k2[3], k3[3], k4[3];
    f(cx, cy, cz, k1);
    f(cx + dt / 2 * k1[0], cy + dt / 2 * k1[1], cz + dt / 2 * k1[2], k2);
    f(cx + dt / 2 * k2[0], cy + dt / 2 * k2[1], cz + dt / 2 * k2[2], k3);
    f(cx + dt * k3[0], cy + dt * k3[1], cz + dt * k3[2], k4);
    cx += dt / 6 * (k1[0] + 2 * k2[0] + 2 * k3[0] + k4[0]);
    cy += dt / 6 * (k1[1] + 2 * k2[1] + 2 * k3[1] + k4[1]);
    cz += dt / 6 * (k1[2] + 2 * k2[2] + 2 * k3[2] + k4[2]);
    // x / 12 held to -1..1 gives a gain of 1 plus or minus 10 per cent at full mod. The outer
    // limits of 0.5 and 1.5 are therefore not reached while mod stays within 0..1.
    const float lfo = std::min(1.0f, std::max(-1.0f, float(cx / 12.0)));
    return std::min(1.5f, std::max(0.5f, 1.0f + 0.1f * s.mod * lfo));
  }

  // A null ir means mono input and a null orr means mono output, in any combination. The wet gain
  // is taken once, before the frame loop, and the delay line, modes and DC blockers carry on from
  // the previous call.
  void process(const float* il, const float* ir, float* ol, float* orr, int frames,
               float* gain_out = nullptr) {
    const float m = wet_gain(frames);
    if (gain_out) *gain_out = m;
    const float g = std::pow(10.0f, s.drive_db / 20.0f);
    // 31.415928 is 2 pi times 5, so the DC blocker's corner lies near 5 Hz at any sample rate; at
    // 48 kHz the coefficient is about 0.99935.
    const float dc = 1.0f - 31.415928f / float(sr);
    for (int i = 0; i < frames; ++i) {
      const float l = std::isfinite(il[i]) ? il[i] : 0.0f;
      const float r = ir ? (std::isfinite(ir[i]) ? ir[i] : 0.0f) : l;
      const float x = ir ? (l + r) * 0.5f : l;
      // Reading the old sample before storing the new one makes the delay exactly len frames. With
      // len 1 the same slot is used every time and the signal arrives one frame late.
      const float v = line[size_t(pos)];
      line[size_t(pos)] = x * g;
      if (++pos == len) pos = 0;
      float lw = 0, rw = 0;
      for (int k = 0; k < int(p.n_modes); ++k) {
        // The nesting of the fused operations is part of the result: a2 * y2 is rounded once, then
        // each fma rounds once. Another grouping would break the bit-for-bit comparison of mode
        // states in EveryModeCountMatchesTheTranscription.
        float y = std::fma(b[k], v, std::fma(a1[k], y1[k], a2[k] * y2[k]));
        if (limit && std::fabs(y) > 4.0f) {
          y = limit(y);
        } else {
          // Beyond a level of 4 the excess is squeezed so that the result cannot pass 4.5: an
          // input of 6 becomes 4 + 0.5 * tanh(1), about 4.38. After this line has acted y is at
          // least 4, so the negative case below cannot act on the same value.
          if (y > 4.0f) y = 4.0f + 0.5f * std::tanh(0.5f * (y - 4.0f));
          if (y < -4.0f) y = -4.0f + 0.5f * std::tanh(0.5f * (y + 4.0f));
        }
        // The limited value goes back into the recursion, so the limiter restrains the ringing
        // mode itself and not just the output. This is also why tiny differences in the limiter
        // can grow over later frames.
        y2[k] = y1[k];
        y1[k] = y;
        lw += cl[k] * y;
        rw += cr[k] * y;
      }
      // Width scales the side part alone. At width 1, mid plus side gives back the left sum and
      // mid minus side the right; at width 0 both channels are the mid.
      const float mid = (lw + rw) * 0.5f, side = (lw - rw) * 0.5f;
      float wl = (mid + s.width * side) * m, wr = (mid - s.width * side) * m;
      // A one-pole DC blocker: the difference from the previous input plus a little less than the
      // previous output. It comes after the wet gain and before the mix, so the dry signal does
      // not pass through it.
      const float ol_ = (wl - dcx[0]) + dc * dcy[0];
      dcx[0] = wl, dcy[0] = ol_;
      const float or_ = (wr - dcx[1]) + dc * dcy[1];
      dcx[1] = wr, dcy[1] = or_;
      wl = ol_, wr = or_;
      const float dry = 1.0f - s.mix;
      if (orr) {
        ol[i] = s.mix * wl + dry * l;
        orr[i] = s.mix * wr + dry * r;
      } else {
        // Mono output averages the two wet channels but takes its dry part from the left input
        // alone. The right input is heard only through the modes.
        ol[i] = (s.mix * 0.5f) * (wl + wr) + dry * l;
      }
    }
  }
};

TEST(ManifoldEngine, MatchesAPlainTranscription) {
  struct row {
    const char* what;
    tg_manifold_params s;
    bool stereo_in, stereo_out;
    int32_t sr;
  };
  // The rows cover the four combinations of mono and stereo, four sample rates and several
  // settings at their limits: 100 ms predelay, width 0, drives of -24 and 24 dB, and size 0.25 and
  // 4.
  const row rows[] = {
      {"defaults, stereo", kDefaults, true, true, 48000},
      {"short decay, damped, narrow, modulated",
       {0.06f, 900.0f, 0.1f, 1.7f, 3.3f, 0.8f, 0.3f, 1.0f, 6.0f}, true, true, 44100},
      {"mono in, stereo out", {0.2f, 20000.0f, 1.5f, 0.25f, 100.0f, 1.0f, 0.7f, 0.5f, -24.0f},
       false, true, 8000},
      {"stereo in, mono out", {0.08f, 3000.0f, 0.5f, 4.0f, 0.0f, 0.6f, 1.0f, 0.2f, 24.0f}, true,
       false, 96000},
  };
  const tg_mfld_preset preset = shipped("penrose_96.mfld");
  const auto image = read_file(shipped_path("penrose_96.mfld"));
  for (const row& r : rows) {
    auto e = make(r.sr, 256, image, r.s);
    reference ref(r.sr, r.s, preset);
    for (int k = 0; k < 96; ++k) {
      // Coefficients must agree exactly, so a later difference in the output cannot be put down to
      // tuning.
      ASSERT_EQ(e->a1[k], ref.a1[k]) << r.what << " mode " << k;
      ASSERT_EQ(e->a2[k], ref.a2[k]) << r.what << " mode " << k;
      ASSERT_EQ(e->b_in[k], ref.b[k]) << r.what << " mode " << k;
      ASSERT_EQ(e->c_l[k], ref.cl[k]) << r.what << " mode " << k;
    }
    auto in_l = noise(4096, 3), in_r = noise(4096, 4);
    for (int i = 1000; i < 1100; ++i) in_l[size_t(i)] *= 40.0f;  // into the limiter
    std::vector<float> ol(256), orr(256), rl(256), rr(256);
    double peak = 0, worst = 0;
    for (int at = 0; at < 4096; at += 256) {
      const float* ir = r.stereo_in ? in_r.data() + at : nullptr;
      float* er = r.stereo_out ? orr.data() : nullptr;
      ASSERT_EQ(tg_manifold_process(e.get(), in_l.data() + at, ir, ol.data(), er, 256), 0);
      // Both sides receive 256 frames per call because three of the rows have mod above 0 and the
      // oscillator must take the same steps in each.
      ref.process(in_l.data() + at, ir, rl.data(), r.stereo_out ? rr.data() : nullptr, 256);
      for (int i = 0; i < 256; ++i) {
        peak = std::max(peak, double(std::fabs(rl[size_t(i)])));
        // The error is the largest difference over the whole run and is judged against the
        // reference's peak, which makes one bound serve drives 48 dB apart.
        worst = std::max(worst, double(std::fabs(ol[size_t(i)] - rl[size_t(i)])));
        if (r.stereo_out) worst = std::max(worst, double(std::fabs(orr[size_t(i)] - rr[size_t(i)])));
      }
    }
    // Only the order of the sums over modes differs (sixteen lanes against one).
    EXPECT_LT(worst, 1e-4 * peak) << r.what << " (peak " << peak << ")";
  }
}

// Every mode count (one to four groups of 32 modes) against the transcription, in
// blocks of lengths that are not multiples of 8 or of 2, loud enough for the limiter.
// With the engine's own vector limit in the transcription, every mode's state matches
// bit for bit and only the order of the output sums differs. (Against tanhf, ulp-level
// differences at the knee feed back through the modes and grow to about 1e-4 here.)
TEST(ManifoldEngine, EveryModeCountMatchesTheTranscription) {
  const tg_manifold_params s = {0.4f, 2500.0f, 0.4f, 1.3f, 2.1f, 0.7f, 0.8f, 0.3f, 6.0f};
  const int blocks[] = {5, 64, 27, 160, 1, 31, 200};
  for (uint32_t n : {32u, 64u, 96u, 128u}) {
    const auto image = tg::test::preset_image(n).bytes();
    tg_mfld_preset preset;
    ASSERT_EQ(tg_mfld_preset_parse(&preset, image.data(), image.size()), 0);
    auto e = make(44100, 200, image, s);
    reference ref(44100, s, preset);
    // The engine's eight-lane limit is applied to one value by filling every lane with it and
    // taking the first. The lambda captures nothing, so it converts to the plain function pointer
    // that limit holds.
    ref.limit = [](float y) {
      return _mm256_cvtss_f32(tg::manifold::soft_limit8(_mm256_set1_ps(y), _mm256_set1_ps(4.0f)));
    };
    auto in_l = noise(6000, 20 + n), in_r = noise(6000, 40 + n);
    for (int i = 2000; i < 2300; ++i) in_r[size_t(i)] *= 30.0f;
    std::vector<float> ol(200), orr(200), rl(200), rr(200);
    double peak = 0, worst = 0, loudest_mode = 0;
    for (size_t at = 0, b = 0; at < in_l.size(); ++b) {
      const int f = std::min<int>(blocks[b % std::size(blocks)], int(in_l.size() - at));
      ASSERT_EQ(tg_manifold_process_frames(e.get(), in_l.data() + at, in_r.data() + at, ol.data(),
                                           orr.data(), f), 0);
      ref.process(in_l.data() + at, in_r.data() + at, rl.data(), rr.data(), f);
      for (int i = 0; i < f; ++i) {
        peak = std::max(peak, double(std::fabs(rl[size_t(i)])));
        worst = std::max({worst, double(std::fabs(ol[size_t(i)] - rl[size_t(i)])),
                          double(std::fabs(orr[size_t(i)] - rr[size_t(i)]))});
      }
      for (uint32_t k = 0; k < n; ++k) {
        // Checked after each block and not just at the end, so a failure names the first block in
        // which a mode drifts away.
        ASSERT_EQ(e->y1[k], ref.y1[k]) << n << " modes, mode " << k << ", frame " << at + size_t(f);
        ASSERT_EQ(e->y2[k], ref.y2[k]) << n << " modes, mode " << k << ", frame " << at + size_t(f);
        loudest_mode = std::max(loudest_mode, double(std::fabs(ref.y1[k])));
      }
      at += size_t(f);
    }
    // Guards the test itself: if no mode passed the knee, the comparison would say nothing about
    // the limiter.
    EXPECT_GT(loudest_mode, 4.0) << n << " modes: the limiter was never reached";
    EXPECT_LT(worst, 1e-5 * peak) << n << " modes (peak " << peak << ")";
  }
}

// The bank's output sums, taken in sixteen lanes and met across lanes at the end, round
// otherwise than the products added up mode by mode; against the same sums in double (of
// the very same mode outputs) they must be about as close as the mode-by-mode ones.
TEST(ManifoldEngine, OutputSumsAreAsCloseToDoubleAsThePlainSums) {
  const tg_manifold_params s = {2.5f, 6000.0f, 0.3f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 6.0f};
  const auto image = read_file(shipped_path("penrose_96.mfld"));
  const tg_mfld_preset preset = shipped("penrose_96.mfld");
  constexpr int kFrames = 512;
  auto e = make(48000, kFrames, image, s);
  reference ref(48000, s, preset);
  ref.limit = [](float y) {
    return _mm256_cvtss_f32(tg::manifold::soft_limit8(_mm256_set1_ps(y), _mm256_set1_ps(4.0f)));
  };
  const auto in_l = noise(8 * kFrames, 51), in_r = noise(8 * kFrames, 52);
  std::vector<float> ol(kFrames), orr(kFrames);
  float rl, rr;
  double err_engine = 0, err_plain = 0, signal = 0, loudest = 0;
  for (size_t at = 0; at < in_l.size(); at += kFrames) {
    ASSERT_EQ(tg_manifold_process(e.get(), in_l.data() + at, in_r.data() + at, ol.data(),
                                  orr.data(), kFrames), 0);
    for (int i = 0; i < kFrames; ++i) {
      // The reference goes one frame at a time so that ref.y1 holds the mode outputs of exactly
      // frame i, the ones the engine summed into its lanes for that frame. Its own outputs rl and
      // rr are not used.
      ref.process(in_l.data() + at + size_t(i), in_r.data() + at + size_t(i), &rl, &rr, 1);
      // After a call the engine's acc_l and acc_r still hold eight partial sums per frame, frame i
      // starting at 8 * i. They must be read before the next call replaces them.
      const float* lanes[2] = {e->acc_l + 8 * i, e->acc_r + 8 * i};
      const float* proj[2] = {ref.cl, ref.cr};
      for (int c = 0; c < 2; ++c) {
        const float* a = lanes[c];
        // Adds the eight partial sums in a fixed pairing: lanes four apart first, then two apart,
        // then the even and odd halves. Since float addition depends on the order, a different
        // pairing would measure a different rounding error.
        const float got = ((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7]));
        double exact = 0;
        float plain = 0;
        for (int k = 0; k < 96; ++k) {
          exact += double(proj[c][k]) * double(ref.y1[k]);
          plain += proj[c][k] * ref.y1[k];
          loudest = std::max(loudest, double(std::fabs(ref.y1[k])));
        }
        signal += exact * exact;
        err_engine += std::pow(got - exact, 2);
        err_plain += std::pow(plain - exact, 2);
      }
    }
  }
  const double rel_engine = std::sqrt(err_engine / signal);
  const double rel_plain = std::sqrt(err_plain / signal);
  RecordProperty("engine", std::to_string(rel_engine));
  RecordProperty("plain", std::to_string(rel_plain));
  std::printf("rms error of the output sums against double: engine %.4g, plain %.4g\n", rel_engine,
              rel_plain);
  EXPECT_GT(loudest, 4.0) << "the limiter was never reached";
  // Both errors are relative to the same signal energy. The engine's order of summing may be at
  // most 10 per cent worse than adding mode by mode; it need not be better.
  EXPECT_LT(rel_engine, 1.1 * rel_plain);
}

TEST(ManifoldEngine, WetGainStaysWithinTenPercentOfOne) {
  tg_manifold_params s = kDefaults;
  s.mod = 1.0f;
  reference ref(48000, s, shipped("stadium_64.mfld"));
  std::vector<float> in(64, 0.0f), out(64);
  float lo = 2, hi = 0, m = 0;
  for (int block = 0; block < 20000; ++block) {
    // This call only moves the oscillator on, by 64 to 512 frames, so the gains sampled by the
    // next line come from steps of varied size spread over a long path.
    ref.wet_gain(64 + 64 * (block % 8));
    m = ref.wet_gain(64);
    lo = std::min(lo, m), hi = std::max(hi, m);
  }
  EXPECT_GE(lo, 0.9f);
  EXPECT_LE(hi, 1.1f);
  EXPECT_LT(lo, 0.97f);  // it does move
  // The engine's own oscillator takes exactly these steps, whatever the call lengths
  // (its state in double, one step per call of frames / rate seconds).
  auto e = make(44100, 512, read_file(shipped_path("stadium_64.mfld")), s);
  reference twin(44100, s, shipped("stadium_64.mfld"));
  std::vector<float> buf(512, 0.0f);
  for (int call = 0; call < 6000; ++call) {
    // 37 and 512 have no common factor, so 512 consecutive calls use every length from 1 to 512
    // once: 1, 38, 75 and so on.
    const int frames = 1 + (call * 37) % 512;
    ASSERT_EQ(tg_manifold_process_frames(e.get(), buf.data(), nullptr, buf.data(), nullptr, frames), 0);
    twin.wet_gain(frames);
    // Exact equality of doubles holds only while both sides evaluate the Runge-Kutta step in the
    // same order. On a chaotic path a difference in the last bit would soon grow into a visible
    // one.
    ASSERT_EQ(e->chaos_x, twin.cx) << "call " << call;
    ASSERT_EQ(e->chaos_y, twin.cy) << "call " << call;
    ASSERT_EQ(e->chaos_z, twin.cz) << "call " << call;
  }
  EXPECT_GT(std::fabs(e->chaos_x), 1.0) << "on the attractor, far from the start";
  s.mod = 0.0f;
  reference flat(48000, s, shipped("stadium_64.mfld"));
  // With mod 0 the oscillator's value is multiplied away, and the gain is exactly 1.0f, not merely
  // close to it.
  for (int block = 0; block < 1000; ++block) ASSERT_EQ(flat.wet_gain(512), 1.0f);
}

// ---------------------------------------------------------------------------------
// Properties of the output

TEST(ManifoldEngine, MixZeroIsTheCleanedInputExactly) {
  tg_manifold_params p = kDefaults;
  p.mix = 0.0f;
  auto e = make(read_file(shipped_path("sinai_64.mfld")), p);
  auto l = noise(1024, 5), r = noise(1024, 6);
  // One NaN and one infinity, in different channels: the dry path must replace each with 0 without
  // touching the other channel. With mix 0 the wet part adds 0 times a finite value, so the
  // remaining samples come through unchanged.
  l[17] = NAN, r[300] = INFINITY;
  const auto out = run(e.get(), l, &r, {512});
  for (size_t i = 0; i < l.size(); ++i) {
    ASSERT_EQ(out.l[i], std::isfinite(l[i]) ? l[i] : 0.0f) << i;
    ASSERT_EQ(out.r[i], std::isfinite(r[i]) ? r[i] : 0.0f) << i;
  }
}

TEST(ManifoldEngine, WidthZeroMakesBothWetChannelsEqual) {
  tg_manifold_params p = kDefaults;
  p.mix = 1.0f;
  p.width = 0.0f;
  auto e = make(read_file(shipped_path("stadium_64.mfld")), p);
  const auto l = noise(2048, 7), r = noise(2048, 8);
  const auto out = run(e.get(), l, &r, {256});
  for (size_t i = 0; i < l.size(); ++i) ASSERT_EQ(out.l[i], out.r[i]) << i;
  // Two silent channels would also be equal, so the test makes sure there was some output.
  double energy = 0;
  for (float v : out.l) energy += double(v) * v;
  EXPECT_GT(energy, 0.0);
}

TEST(ManifoldEngine, NonFiniteInputIsSilence) {
  const auto image = read_file(shipped_path("rectangle_64.mfld"));
  auto a = make(image), b = make(image);
  // The two signals differ in four samples only: the dirty one has NaN or infinity at 100, 300,
  // 500 and 700 where the clean one has 0. Equal outputs then mean that a bad sample left no trace
  // in the delay line or the modes.
  auto dirty = noise(1024, 9), clean = dirty;
  const float bad[] = {NAN, -NAN, INFINITY, -INFINITY};
  for (int i = 0; i < 4; ++i) {
    dirty[size_t(100 + 200 * i)] = bad[i];
    clean[size_t(100 + 200 * i)] = 0.0f;
  }
  const auto out_a = run(a.get(), dirty, &dirty, {128});
  const auto out_b = run(b.get(), clean, &clean, {128});
  EXPECT_EQ(out_a.l, out_b.l);
  EXPECT_EQ(out_a.r, out_b.r);
}

TEST(ManifoldEngine, MonoOutputHearsTheRightInputOnlyThroughTheReverb) {
  const auto image = read_file(shipped_path("rectangle_64.mfld"));
  tg_manifold_params p = kDefaults;
  p.mix = 0.0f;
  auto e = make(image, p);
  const auto l = noise(512, 10), r = noise(512, 11);
  std::vector<float> out(512);
  ASSERT_EQ(tg_manifold_process(e.get(), l.data(), r.data(), out.data(), nullptr, 512), 0);
  EXPECT_EQ(out, l);

  p.mix = 1.0f;
  auto wet = make(image, p);
  // An impulse on the right with silence on the left: the dry path contributes nothing, so any
  // energy in the mono output has gone through the modes.
  std::vector<float> silent(512, 0.0f), impulse(512, 0.0f);
  impulse[0] = 1.0f;
  ASSERT_EQ(tg_manifold_process(wet.get(), silent.data(), impulse.data(), out.data(), nullptr, 512), 0);
  double energy = 0;
  for (float v : out) energy += double(v) * v;
  EXPECT_GT(energy, 1e-6);
}

TEST(ManifoldEngine, ProcessesInPlace) {
  const auto image = read_file(shipped_path("sinai_64.mfld"));
  auto a = make(image), b = make(image);
  const auto l = noise(1024, 12), r = noise(1024, 13);
  const auto separate = run(a.get(), l, &r, {256});
  // Input and output share one buffer per channel, so the engine must have finished with an input
  // sample before writing over it. The result is compared with a run that used separate buffers.
  auto il = l, ir = r;
  for (int at = 0; at < 1024; at += 256)
    ASSERT_EQ(tg_manifold_process(b.get(), il.data() + at, ir.data() + at, il.data() + at,
                                  ir.data() + at, 256), 0);
  EXPECT_EQ(il, separate.l);
  EXPECT_EQ(ir, separate.r);
}

// Any way of cutting a signal into blocks gives the same output, also with blocks
// that are not multiples of 8 (the plug-in's own path).
TEST(ManifoldEngine, OutputDoesNotDependOnBlockLengths) {
  const auto image = read_file(shipped_path("penrose_96.mfld"));
  tg_manifold_params p = kDefaults;
  p.predelay_ms = 2.5f;
  // 520 frames are five calls of the full capacity of 104. The 2.5 ms predelay is about 120
  // frames, longer than a block and not a multiple of most of the lengths tried, so the line wraps
  // in the middle of blocks.
  const auto l = noise(104 * 5, 14), r = noise(104 * 5, 15);
  auto whole = make(48000, 104, image, p);
  const auto ref = run(whole.get(), l, &r, {104}, true);
  const std::vector<std::vector<int>> splits = {{100, 4}, {96, 4, 4}, {96, 8}, {1, 7, 96},
                                                {8},      {13, 51, 40}, {3}};
  for (const auto& s : splits) {
    auto e = make(48000, 104, image, p);
    const auto out = run(e.get(), l, &r, s, true);
    ASSERT_EQ(out.l, ref.l) << "split starting " << s[0];
    ASSERT_EQ(out.r, ref.r) << "split starting " << s[0];
  }
  // The multiple-of-8 entry point must give the same output as the any-length one.
  auto eights = make(48000, 104, image, p);
  EXPECT_EQ(run(eights.get(), l, &r, {8, 96, 16, 88}).l, ref.l);
}

// An engine created on an AVX-512 machine runs the bank sixteen modes a vector, one made
// with the AVX2 form eight; the two must give the same bits, for every mode count, in
// blocks that end on odd frames and on both sides of the pass's two-frame steps, and
// with modes driven far past the knee (where the limit takes its exponential).
TEST(ManifoldEngine, BothVectorWidthsGiveTheSameBits) {
  if (tg::dsp::best_simd_level() != tg::dsp::simd_level::avx512) {
    GTEST_SKIP() << "this processor runs only the AVX2 form";
  }
  const tg_manifold_params s = {0.6f, 4000.0f, 0.5f, 1.1f, 1.3f, 0.8f, 0.9f, 0.6f, 24.0f};
  const int blocks[] = {1, 2, 3, 5, 8, 13, 16, 31, 64, 127, 200, 7, 9};
  auto in_l = noise(5000, 61), in_r = noise(5000, 62);
  // Samples up to 10000, raised again by the 24 dB drive (about 15.8 times), push modes far beyond
  // the knee.
  for (int i = 1500; i < 1700; ++i) in_l[size_t(i)] *= 1e4f;
  std::vector<float> al(200), ar(200), bl(200), br(200);
  for (uint32_t n : {32u, 64u, 96u, 128u}) {
    const auto image = tg::test::preset_image(n).bytes();
    // The vector width is fixed when an engine is created, so the cap is set just around the first
    // one and lifted before the second. Leaving it on would make both engines use the AVX2 form,
    // and later tests would inherit it.
    tg::dsp::limit_simd_to_avx2(true);
    auto narrow = make(44100, 200, image, s);
    tg::dsp::limit_simd_to_avx2(false);
    auto wide = make(44100, 200, image, s);
    ASSERT_EQ(narrow->simd, tg::dsp::simd_level::avx2);
    ASSERT_EQ(wide->simd, tg::dsp::simd_level::avx512);
    float loudest = 0;
    const float* const rights[] = {in_r.data(), nullptr};  // stereo, then mono in
    // The mono pass continues on the same two engines without a reset, so it starts from the
    // ringing state left by the stereo pass.
    for (const float* r : rights) {
      for (size_t at = 0, k = 0; at < in_l.size(); ++k) {
        const int f = std::min<int>(blocks[k % std::size(blocks)], int(in_l.size() - at));
        const float* rr = r ? r + at : nullptr;
        ASSERT_EQ(tg_manifold_process_frames(narrow.get(), in_l.data() + at, rr, al.data(),
                                             ar.data(), f), 0);
        ASSERT_EQ(tg_manifold_process_frames(wide.get(), in_l.data() + at, rr, bl.data(),
                                             br.data(), f), 0);
        const size_t bytes = size_t(f) * sizeof(float);
        ASSERT_EQ(0, std::memcmp(al.data(), bl.data(), bytes)) << n << " modes, frame " << at;
        ASSERT_EQ(0, std::memcmp(ar.data(), br.data(), bytes)) << n << " modes, frame " << at;
        // The states are compared as well as the outputs, and as bytes, so that even zeros of
        // different sign would count as a difference.
        ASSERT_EQ(0, std::memcmp(narrow->y1, wide->y1, sizeof narrow->y1)) << n << " modes";
        ASSERT_EQ(0, std::memcmp(narrow->y2, wide->y2, sizeof narrow->y2)) << n << " modes";
        for (uint32_t m = 0; m < n; ++m) loudest = std::max(loudest, std::fabs(narrow->y1[m]));
        at += size_t(f);
      }
    }
    // 4 + 0.5 tanh(0.625): a mode above it came from an excess past 1.25.
    EXPECT_GT(loudest, 4.28f) << n << " modes: the limit's exponential was never reached";
  }
}

TEST(ManifoldEngine, ExtremeInputStaysFinite) {
  tg_manifold_params p = kDefaults;
  p.drive_db = 24.0f;
  p.mix = 0.5f;
  auto e = make(read_file(shipped_path("stadium_64.mfld")), p);
  std::vector<float> l(1024), r(1024);
  for (size_t i = 0; i < l.size(); ++i) {
    // Each sample is finite and passes an input check, but adding the two channels or applying the
    // 24 dB drive goes beyond the largest float, about 3.4e38. Infinity can thus arise inside the
    // engine, and the output and modes must still stay bounded.
    l[i] = (i % 2 ? 3e38f : -3e38f);
    r[i] = l[i];
  }
  const auto out = run(e.get(), l, &r, {512});
  for (size_t i = 0; i < l.size(); ++i) ASSERT_TRUE(std::isfinite(out.l[i]) && std::isfinite(out.r[i]));
  // 4.5 is the limiter's ceiling: the knee at 4 plus at most 0.5.
  for (int k = 0; k < 64; ++k) ASSERT_LE(std::fabs(e->y1[k]), 4.5f);
}

TEST(ManifoldEngine, RestoresTheCallersFloatingPointMode) {
  auto e = make(tg::test::preset_image(32).bytes());
  const unsigned before = _mm_getcsr();
  // The input is denormal, the kind of value for which audio code often switches the processor to
  // flush to zero. The whole control register is compared, so a changed mode must be put back
  // before the call returns.
  std::vector<float> in(64, 1e-39f), out(64);
  ASSERT_EQ(tg_manifold_process(e.get(), in.data(), nullptr, out.data(), nullptr, 64), 0);
  EXPECT_EQ(_mm_getcsr(), before);
}

// ---------------------------------------------------------------------------------
// Loading

TEST(ManifoldEngine, FailedLoadChangesNothing) {
  const auto image = read_file(shipped_path("stadium_64.mfld"));
  // Two engines receive the same signals, but only a sees the failed loads. If their next outputs
  // agree, the failures left the coefficients, modes, delay line and blockers alone.
  auto a = make(image), b = make(image);
  const auto l = noise(512, 16);
  run(a.get(), l, &l, {256});
  run(b.get(), l, &l, {256});
  auto corrupt = read_file(shipped_path("penrose_96.mfld"));
  // One altered byte in an otherwise good file is enough for a refusal.
  corrupt[4] = 2;
  EXPECT_EQ(tg_manifold_load_preset_buf(a.get(), corrupt.data(), corrupt.size()), -1);
  EXPECT_EQ(tg_manifold_load_preset(a.get(), "/nonexistent/preset.mfld"), -1);
  EXPECT_EQ(tg_manifold_load_preset(a.get(), nullptr), -1);
  EXPECT_EQ(tg_manifold_load_preset_buf(a.get(), nullptr, 10), -1);
  EXPECT_STREQ(tg_manifold_preset_name(a.get()), "Stadium Hall");
  EXPECT_EQ(tg_manifold_n_modes(a.get()), 64u);
  const auto more = noise(1024, 17);
  EXPECT_EQ(run(a.get(), more, &more, {256}).l, run(b.get(), more, &more, {256}).l);
}

TEST(ManifoldEngine, LoadSilencesTheModesAndRetunes) {
  tg_manifold_params p = kDefaults;
  p.predelay_ms = 5.0f;
  auto e = make(tg::test::preset_image(64).bytes(), p);
  const auto l = noise(512, 18);
  // 512 frames are more than twice the 240 of the predelay, so noise has reached the modes and the
  // DC blockers and there is state to lose.
  run(e.get(), l, &l, {512});
  // Only the modes fall silent: the predelay, the DC blockers and the oscillator go on.
  const std::vector<float> line(e->predelay_line, e->predelay_line + 4800);
  const int32_t pos = e->predelay_pos;
  const float dc[4] = {e->dc[0].x1, e->dc[0].y1, e->dc[1].x1, e->dc[1].y1};
  const double chaos[3] = {e->chaos_x, e->chaos_y, e->chaos_z};
  // Without this, the comparison of the blockers after the load could pass merely because they
  // were still at zero.
  ASSERT_NE(dc[1], 0.0f);
  const auto other = tg::test::preset_image(32, "Other").bytes();
  ASSERT_EQ(tg_manifold_load_preset_buf(e.get(), other.data(), other.size()), 0);
  for (int k = 0; k < 128; ++k) ASSERT_TRUE(e->y1[k] == 0.0f && e->y2[k] == 0.0f);
  EXPECT_EQ(std::vector<float>(e->predelay_line, e->predelay_line + 4800), line);
  EXPECT_EQ(e->predelay_pos, pos);
  const float dc_after[4] = {e->dc[0].x1, e->dc[0].y1, e->dc[1].x1, e->dc[1].y1};
  EXPECT_EQ(std::memcmp(dc, dc_after, sizeof dc), 0);
  EXPECT_TRUE(e->chaos_x == chaos[0] && e->chaos_y == chaos[1] && e->chaos_z == chaos[2]);
  EXPECT_STREQ(tg_manifold_preset_name(e.get()), "Other");
  EXPECT_EQ(tg_manifold_n_modes(e.get()), 32u);
}

TEST(ManifoldEngine, NameIsAlwaysATerminatedText) {
  EXPECT_STREQ(tg_manifold_preset_name(nullptr), "");
  EXPECT_EQ(tg_manifold_n_modes(nullptr), 0u);
  // A name that fills all 32 bytes of its field leaves no room for a terminator, so the engine has
  // to supply one of its own for this to read back as exactly 32 letters.
  const std::string full = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 letters, no NUL
  auto e = make(tg::test::preset_image(32, full).bytes());
  EXPECT_EQ(std::string(tg_manifold_preset_name(e.get())), full);
  for (const char* f : kShipped) {
    ASSERT_EQ(tg_manifold_load_preset(e.get(), shipped_path(f).c_str()), 0);
    EXPECT_LE(std::strlen(tg_manifold_preset_name(e.get())), 32u);
  }
}

// ---------------------------------------------------------------------------------
// The sound: each mode rings where EIGN and Size put it, and decays as Decay says.

void fft(std::vector<std::complex<double>>& a) {
  // The length must be a power of two, since both the reordering and the stages work by halving.
  // The transform is done in place and is not scaled.
  const size_t n = a.size();
  // Puts the elements in bit-reversed order. j counts with its bits mirrored, the inner loop
  // carrying from the top bit downwards: for n = 8, i = 1, 2, 3 give j = 4, 2, 6. Swapping only
  // when i < j keeps a pair from being swapped back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Joins transforms of half the length into ones of length len, doubling until the whole array is
  // covered. w is the twiddle factor, stepped round the circle by wl for each pair.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2 * M_PI / double(len);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t j = 0; j < len / 2; ++j, w *= wl) {
        const auto u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
      }
    }
  }
}

// The frequency (Hz) of the strongest spectral peak, refined between bins.
double peak_frequency(const std::vector<float>& x, int32_t sr) {
  const size_t n = x.size();
  std::vector<std::complex<double>> a(n);
  // A Hann window fades both ends to 0, so that a ring cut off by the end of the buffer does not
  // smear its peak over distant bins.
  for (size_t i = 0; i < n; ++i) a[i] = x[i] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n)));
  fft(a);
  // The search begins at bin 1, which skips the constant part and ensures a neighbour on either
  // side for the fit below.
  size_t best = 1;
  for (size_t i = 1; i < n / 2; ++i)
    if (std::abs(a[i]) > std::abs(a[best])) best = i;
  const double l = std::log(std::abs(a[best - 1])), c = std::log(std::abs(a[best])),
               r = std::log(std::abs(a[best + 1]));
  // The top of a parabola through the logarithms of the three bins, in fractions of a bin. Logs of
  // -1, 0 and -2 give 0.5 * 1 / -3, about -0.17, a shift towards the stronger left neighbour. With
  // 32768 points at 48 kHz a bin is about 1.46 Hz wide, too coarse without this for the lowest
  // modes.
  const double shift = 0.5 * (l - r) / (l - 2 * c + r);
  return (double(best) + shift) * sr / double(n);
}

// The preset's own EIGN with the input reaching only mode k.
std::vector<uint8_t> one_mode(const tg_mfld_preset& p, uint32_t k) {
  mode_data m;
  // All eigenvalues are kept, not just mode k's, because tuning is relative to the first one and
  // the count enters the output gain. The output projections can all be 1, since modes without
  // input stay silent.
  for (uint32_t i = 0; i < p.n_modes; ++i) {
    m.eigen.push_back(p.eigen[i]);
    m.b.push_back(i == k ? 1.0f : 0.0f);
    m.l.push_back(1.0f);
    m.r.push_back(1.0f);
  }
  return tg::test::preset_image(m).bytes();
}

// Feeds a mono impulse and returns the left output. The engine must have a capacity of at least
// 512, and with mix below 1 the first sample would also contain the dry impulse.
std::vector<float> impulse_response(tg_manifold* e, size_t n) {
  std::vector<float> in(n, 0.0f);
  in[0] = 1.0f;
  return run(e, in, nullptr, {512}, true).l;
}

TEST(ManifoldEngine, EachModeRingsWhereEignAndSizePutIt) {
  tg_manifold_params s = kDefaults;
  s.mix = 1.0f;
  for (const char* f : kShipped) {
    const tg_mfld_preset p = shipped(f);
    // The lowest mode, one a third of the way up and the highest, so an error in scaling that
    // grows with the mode index would show.
    for (uint32_t k : {0u, p.n_modes / 3, p.n_modes - 1}) {
      for (float size : {0.5f, 1.0f, 2.0f}) {
        s.size = size;
        auto e = make(48000, 512, one_mode(p, k), s);
        const double want = 100.0 * size * p.eigen[k] / p.eigen[0];
        const double got = peak_frequency(impulse_response(e.get(), 1 << 15), 48000);
        EXPECT_NEAR(got, want, 0.002 * want + 0.5) << f << " mode " << k << " size " << size;
      }
    }
  }
}

TEST(ManifoldEngine, ModesStopAtNinetyFivePercentOfNyquist) {
  tg_manifold_params s = kDefaults;
  s.mix = 1.0f;
  s.size = 4.0f;
  const tg_mfld_preset p = shipped("isospectral_a_64.mfld");  // top mode at 15 x mode 0
  // At size 4 the top mode would lie near 100 * 4 * 15 = 6000 Hz, above the 4000 Hz Nyquist limit.
  // It must ring at the cap of 3800 Hz and not fold back.
  auto e = make(8000, 512, one_mode(p, 63), s);
  EXPECT_NEAR(peak_frequency(impulse_response(e.get(), 1 << 14), 8000), 0.95 * 4000, 2.0);
}

// RT60 from the envelope of mode 0's ring: the time for the peak level to fall 60 dB,
// from a straight-line fit of the level in dB between -5 and -45 dB.
double measured_rt60(const std::vector<float>& y, int32_t sr, double f0) {
  // A window of two periods contains the crests of the ring, so its peak follows the envelope and
  // not the waveform; for 100 Hz at 48 kHz it is 960 samples.
  const size_t win = size_t(2.0 * sr / f0);  // two periods
  std::vector<double> t, db;
  double top = 0;
  for (size_t at = 0; at + win <= y.size(); at += win) {
    double peak = 0;
    for (size_t i = at; i < at + win; ++i) peak = std::max(peak, double(std::fabs(y[i])));
    top = std::max(top, peak);
    // Levels are relative to the highest peak so far. The tiny constant keeps the logarithm finite
    // for a silent window, which then falls outside the range used for the fit.
    const double level = 20 * std::log10(peak / top + 1e-300);
    if (level < -5 && level > -45) {
      t.push_back((double(at) + 0.5 * double(win)) / sr);
      db.push_back(level);
    }
  }
  // A least-squares line through level against time; its slope is in dB per second. A slope of -40
  // gives an RT60 of 1.5 s. The signal must be long enough to put windows between -5 and -45 dB,
  // or there is nothing to average.
  const double mt = std::accumulate(t.begin(), t.end(), 0.0) / double(t.size());
  const double md = std::accumulate(db.begin(), db.end(), 0.0) / double(db.size());
  double num = 0, den = 0;
  for (size_t i = 0; i < t.size(); ++i) num += (t[i] - mt) * (db[i] - md), den += (t[i] - mt) * (t[i] - mt);
  return -60.0 / (num / den);
}

TEST(ManifoldEngine, LowModeDecaysAsDecaySays) {
  // r = exp(-1 / (2 sr T)) makes the amplitude fall by e every 2T seconds, so 60 dB take
  // 2T ln 1000; the radius limit 0.9999 caps that at ln 1000 / (sr * 1e-4) seconds.
  struct row {
    int32_t sr;
    float decay;
    double rt60;
  };
  // About 1.44 s. The last two rows, decay 2.5 and 30, must both measure this, whereas the first
  // three have radii below the limit: 0.5 s at 8 kHz gives exp(-1/8000), about 0.999875.
  const double cap48 = std::log(1000.0) / (-std::log(double(0.9999f))) / 48000.0;
  const row rows[] = {
      {48000, 0.05f, 2 * 0.05 * std::log(1000.0)},
      {48000, 0.08f, 2 * 0.08 * std::log(1000.0)},
      {8000, 0.5f, 2 * 0.5 * std::log(1000.0)},
      {48000, 2.5f, cap48},
      {48000, 30.0f, cap48},
  };
  const tg_mfld_preset p = shipped("rectangle_64.mfld");
  for (const row& r : rows) {
    tg_manifold_params s = kDefaults;
    s.mix = 1.0f;
    s.decay = r.decay;
    s.damp_factor = 1.0f;  // no damping: T is Decay itself
    auto e = make(r.sr, 512, one_mode(p, 0), s);
    // The response is as long as the expected RT60, so the fall to -45 dB lies well inside it.
    const auto y = impulse_response(e.get(), size_t(r.rt60 * r.sr));
    EXPECT_NEAR(measured_rt60(y, r.sr, 100.0), r.rt60, 0.03 * r.rt60)
        << r.sr << " Hz, decay " << r.decay;
  }
}

// Damping shortens the high modes towards Decay x Damp Factor and leaves the low ones.
TEST(ManifoldEngine, DampingShortensHighModes) {
  tg_manifold_params s = kDefaults;
  // 0.09 s is just short of the 0.104 s at which the radius limit takes over at 48 kHz; a longer
  // decay would give the low modes the same a2 and hide the damping. The lower bound of 0.05 s
  // stays out of the way while x is below 8.
  s.decay = 0.09f;
  s.damp_hz = 200.0f;
  s.damp_factor = 0.5f;
  auto e = make(48000, 512, read_file(shipped_path("penrose_96.mfld")), s);
  // Radius from a2 = -r^2; T from r.
  auto decay_time = [&](int k) { return -1.0 / (2.0 * 48000 * std::log(std::sqrt(-double(e->a2[k])))); };
  const tg_mfld_preset p = shipped("penrose_96.mfld");
  for (int k : {0, 40, 95}) {
    const double x = 100.0 * p.eigen[k] / p.eigen[0] / 200.0;  // frequency over Damp Hz
    EXPECT_NEAR(decay_time(k), 0.09 * (1 - 0.5 * x / (x + 1)), 1e-4) << k;
  }
  EXPECT_GT(decay_time(0), decay_time(95));
}

// ---------------------------------------------------------------------------------
// The shipped presets

TEST(ManifoldPresets, ShippedFilesAreRealRooms) {
  const uint32_t counts[] = {64, 64, 64, 96, 64, 64};
  const char* names[] = {"Rectangle",       "Stadium Hall",  "Sinai Revez",
                         "Penrose Crystal", "Twin Shapes A", "Twin Shapes B"};
  for (int i = 0; i < 6; ++i) {
    const tg_mfld_preset p = shipped(kShipped[i]);
    EXPECT_EQ(p.domain_kind, uint32_t(i)) << kShipped[i];
    EXPECT_EQ(p.n_modes, counts[i]) << kShipped[i];
    EXPECT_STREQ(p.name, names[i]);
    EXPECT_GT(p.eigen[0], 0.0f);
    // Eigenvalues may repeat but not fall, which makes the first one the lowest and so the
    // reference for tuning.
    for (uint32_t k = 1; k < p.n_modes; ++k) ASSERT_GE(p.eigen[k], p.eigen[k - 1]) << kShipped[i];
  }
}

// The rectangle's modes sit on sqrt(m^2/a^2 + n^2/b^2) (a = 1.3, b = 1).
TEST(ManifoldPresets, RectangleFollowsTheClosedForm) {
  // The sorted list starts with 0, from m = n = 0, a constant mode the preset does not contain.
  // Hence the offset of 1 below, with exact[1] = 1/1.3 as the reference; the second mode, m = 0
  // and n = 1, has ratio 1.3. Thirty values each way are ample, as the next would start at about
  // 30/1.3 = 23, far above the 65th smallest.
  std::vector<double> exact;
  for (int m = 0; m < 30; ++m)
    for (int n = 0; n < 30; ++n) exact.push_back(std::sqrt(m * m / 1.69 + n * n));
  std::sort(exact.begin(), exact.end());
  const tg_mfld_preset p = shipped("rectangle_64.mfld");
  for (int k = 0; k < 64; ++k) {
    const double ratio = exact[size_t(k) + 1] / exact[1];
    EXPECT_NEAR(p.eigen[k] / p.eigen[0], ratio, 0.01 * ratio) << k;
  }
}

TEST(ManifoldPresets, TwinShapesShareTheirSpectrumButNotTheirSound) {
  const tg_mfld_preset a = shipped("isospectral_a_64.mfld");
  const tg_mfld_preset b = shipped("isospectral_b_64.mfld");
  double proj_diff = 0;
  for (int k = 0; k < 64; ++k) {
    EXPECT_NEAR(a.eigen[k], b.eigen[k], 1e-5 * a.eigen[k]) << k;
    // Magnitudes are compared because the sign of an eigenfunction is arbitrary; a mere flip of
    // sign must not count as a difference between the two shapes.
    proj_diff += std::fabs(std::fabs(a.c_proj_l[k]) - std::fabs(b.c_proj_l[k])) +
                 std::fabs(std::fabs(a.b_proj[k]) - std::fabs(b.b_proj[k]));
  }
  EXPECT_GT(proj_diff, 1.0);
  // And the plug-in's output differs: the same impulse through both.
  tg_manifold_params s = kDefaults;
  s.mix = 1.0f;
  auto ea = make(read_file(shipped_path("isospectral_a_64.mfld")), s);
  auto eb = make(read_file(shipped_path("isospectral_b_64.mfld")), s);
  EXPECT_NE(impulse_response(ea.get(), 4096), impulse_response(eb.get(), 4096));
}

}  // namespace
