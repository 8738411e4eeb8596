// Roza engine: settings, derivation of its sequences, both convolution methods against
// the convolution they compute, and the behaviour of set around the reverb's state.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/alloc_counter.h"
#include "wash/dvn.h"
#include "wash/dvn_gen.h"

static_assert(offsetof(tg_dvn_params, width) == 16 && offsetof(tg_dvn_params, seed) == 24);

// The engine test is linked with --wrap=malloc,--wrap=calloc so that a test can make
// the n-th allocation fail.
namespace {
std::atomic<long> g_allocs_left{-1};  // -1: never fail
std::atomic<long> g_failed{0};
bool fail_now() {
  long left = g_allocs_left.load();
  if (left < 0) return false;
  if (left == 0) {
    g_failed.fetch_add(1);
    return true;
  }
  g_allocs_left.store(left - 1);
  return false;
}
}  // namespace
extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __wrap_malloc(size_t n) { return fail_now() ? nullptr : __real_malloc(n); }
void* __wrap_calloc(size_t a, size_t b) { return fail_now() ? nullptr : __real_calloc(a, b); }
}

namespace {

// Fails the allocation after `skip` successful ones, while in scope.
struct alloc_failure {
  explicit alloc_failure(long skip) {
    g_failed = 0;
    g_allocs_left = skip;
  }
  ~alloc_failure() { g_allocs_left = -1; }
  bool hit() const { return g_failed.load() > 0; }
};

constexpr uint64_t kDefaultSeed = 0xD0DEC0FFEE000002ull;

tg_dvn_params params(float decay = 2.0f, float density = 2000.0f, float darkness = 0.5f,
                     float mix = 0.3f, float width = 0.7f, uint64_t seed = kDefaultSeed) {
  return tg_dvn_params{decay, density, darkness, mix, width, seed};
}

struct engine_deleter {
  void operator()(tg_dvn* e) const { tg_dvn_destroy(e); }
};
using engine_ptr = std::unique_ptr<tg_dvn, engine_deleter>;

engine_ptr make(const tg_dvn_params& p, int32_t sr = 48000, int32_t cap = 512, int rrs = 0) {
  engine_ptr e(tg_dvn_create(sr, cap));
  if (e && tg_dvn_set(e.get(), &p) != 0) e.reset();
  if (e) tg_dvn_use_rrs(e.get(), rrs);
  return e;
}

std::vector<float> noise(size_t n, unsigned seed, float level = 1.0f) {
  std::vector<float> x(n);
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = level * (float(seed >> 8) * (2.0f / 16777216.0f) - 1.0f);
  }
  return x;
}

struct stereo {
  std::vector<float> l, r;
};

// Runs in blocks of `block` frames; in_r may be empty (no right input); with mono_out
// only the left output is given.
stereo render(tg_dvn* e, const std::vector<float>& in_l, const std::vector<float>& in_r,
              int32_t block, bool mono_out = false, bool any_length = false) {
  stereo out{std::vector<float>(in_l.size()), std::vector<float>(in_l.size())};
  for (size_t c = 0; c < in_l.size(); c += size_t(block)) {
    const int32_t n = int32_t(std::min(in_l.size() - c, size_t(block)));
    const float* r = in_r.empty() ? nullptr : in_r.data() + c;
    float* orr = mono_out ? nullptr : out.r.data() + c;
    const int32_t rc = any_length ? tg_dvn_process_frames(e, in_l.data() + c, r, out.l.data() + c, orr, n)
                                  : tg_dvn_process(e, in_l.data() + c, r, out.l.data() + c, orr, n);
    EXPECT_EQ(rc, 0);
  }
  return out;
}

// The pulse train of a sequence: pulse i as widths[i] samples of signs[i] * gains[i].
std::vector<float> train(const dvn_seq& s, size_t n, float scale = 1.0f) {
  std::vector<float> t(n, 0.0f);
  for (int32_t i = 0; i < s.count; ++i)
    for (int32_t k = 0; k < s.widths[i]; ++k)
      if (size_t(s.positions[i] + k) < n)
        t[size_t(s.positions[i] + k)] = scale * (float(s.signs[i]) * s.gains[i]);
  return t;
}

// The engine's wet gain for a sequence: 1 / sqrt(sum of width x gain^2), unit energy.
float unit_energy_scale(const dvn_seq& s) {
  double e = 0.0;
  for (int32_t i = 0; i < s.count; ++i) e += double(s.widths[i]) * s.gains[i] * s.gains[i];
  return float(1.0 / std::sqrt(e));
}

// The direct method exactly as written frame by frame: one running window sum per
// pulse, in pulse order, in single precision; and the same convolution in double. Both
// at the engine's wet gain for the sequence.
struct reference {
  std::vector<float> part;
  std::vector<double> exact;
};
reference straightforward(const dvn_seq& s, const std::vector<float>& x) {
  const float scale = unit_energy_scale(s);
  const int32_t size = 1 << 20, mask = size - 1;
  std::vector<float> h(size_t(size), 0.0f), acc(size_t(s.count), 0.0f);
  std::vector<double> hd(size_t(size), 0.0), accd(size_t(s.count), 0.0);
  reference r{std::vector<float>(x.size()), std::vector<double>(x.size())};
  for (size_t t = 0; t < x.size(); ++t) {
    const int32_t p = int32_t(t) & mask;
    h[size_t(p)] = x[t];
    hd[size_t(p)] = x[t];
    float y = 0.0f;
    double yd = 0.0;
    for (int32_t j = 0; j < s.count; ++j) {
      const size_t a = size_t((p - s.positions[j]) & mask);
      const size_t b = size_t((p - s.positions[j] - s.widths[j]) & mask);
      acc[size_t(j)] = (h[a] - h[b]) + acc[size_t(j)];
      y = y + (float(s.signs[j]) * s.gains[j]) * acc[size_t(j)];
      accd[size_t(j)] += hd[a] - hd[b];
      yd += double(s.signs[j]) * s.gains[j] * accd[size_t(j)];
    }
    r.part[t] = scale * y;
    r.exact[t] = double(scale) * yd;
  }
  return r;
}

// RMS of a - b relative to the RMS of b, over [from, end).
template <class A, class B>
double rel_rms(const A& a, const B& b, size_t from = 0) {
  double e = 0.0, l = 0.0;
  for (size_t i = from; i < b.size(); ++i) {
    e += (double(a[i]) - double(b[i])) * (double(a[i]) - double(b[i]));
    l += double(b[i]) * double(b[i]);
  }
  return std::sqrt(e / l);
}

TEST(WashEngine, CreateChecksItsArgumentsAndSizesTheHistory) {
  EXPECT_EQ(tg_dvn_create(48000, 100), nullptr);
  EXPECT_EQ(tg_dvn_create(0, 64), nullptr);
  EXPECT_EQ(tg_dvn_create(-48000, 64), nullptr);
  EXPECT_EQ(tg_dvn_create(48000, 0), nullptr);
  EXPECT_EQ(tg_dvn_create(48000, -8), nullptr);
  engine_ptr e(tg_dvn_create(48000, 64));
  ASSERT_TRUE(e);
  EXPECT_EQ(tg_dvn_sequence(e.get(), 0)->length, 105600);  // 2.2 s
  EXPECT_EQ(tg_dvn_sequence(e.get(), 1)->length, 105600);
  EXPECT_EQ(tg_dvn_history_size(e.get()), 131072);
  tg_dvn_destroy(nullptr);
}

TEST(WashEngine, HistoryIsThePowerOfTwoAboveTheLastPulseEndPlusOneBlock) {
  // Seed 6 at 0.6 s: the last pulse of either sequence ends at a multiple of 8, so a
  // capacity can bring the reach exactly onto a power of two, which must be exceeded.
  const tg_dvn_params p = params(0.6f, 2000.0f, 0.5f, 0.3f, 0.7f, 6);
  engine_ptr probe = make(p, 48000, 64);
  ASSERT_TRUE(probe);
  int32_t end = 0;
  for (int ch = 0; ch < 2; ++ch) {
    const dvn_seq& s = *tg_dvn_sequence(probe.get(), ch);
    for (int32_t i = 0; i < s.count; ++i) end = std::max(end, s.positions[i] + s.widths[i]);
  }
  ASSERT_EQ(end % 8, 0);
  ASSERT_LT(end, 32768);
  struct c {
    int32_t capacity, size;
  };
  const c cases[] = {
      {64, 32768}, {32768 - end - 8, 32768}, {32768 - end, 65536}, {4096, 65536},
  };
  for (const c& k : cases) {
    engine_ptr e = make(p, 48000, k.capacity);
    ASSERT_TRUE(e) << k.capacity;
    EXPECT_EQ(tg_dvn_history_size(e.get()), k.size) << k.capacity;
  }
}

TEST(WashEngine, SetAcceptsItsRangesAndARejectedSetChangesNothing) {
  const tg_dvn_params accepted[] = {
      params(10.0f, 8000.0f), params(0.05f, 100.0f, 0.0f, 0.0f, 0.0f, 0),
      params(2.0f, 2000.0f, 1.0f, 1.0f, 1.0f, UINT64_MAX),
  };
  for (const tg_dvn_params& p : accepted) {
    engine_ptr e(tg_dvn_create(48000, 64));
    EXPECT_EQ(tg_dvn_set(e.get(), &p), 0) << p.decay << " " << p.density;
  }
  const tg_dvn_params rejected[] = {
      params(10.5f), params(0.04f), params(2.0f, 8001.0f), params(2.0f, 99.0f),
      params(2.0f, 2000.0f, -0.1f), params(2.0f, 2000.0f, 1.1f), params(2.0f, 2000.0f, 0.5f, -0.01f),
      params(2.0f, 2000.0f, 0.5f, 0.3f, 1.5f), params(NAN), params(2.0f, 2000.0f, NAN),
      params(2.0f, 2000.0f, 0.5f, NAN), params(2.0f, 2000.0f, 0.5f, 0.3f, NAN),
  };
  const tg_dvn_params start = params(0.3f, 1000.0f);
  engine_ptr a = make(start), b = make(start);
  const std::vector<float> x = noise(4096, 4);
  stereo before_a = render(a.get(), x, {}, 512), before_b = render(b.get(), x, {}, 512);
  for (const tg_dvn_params& p : rejected) EXPECT_EQ(tg_dvn_set(a.get(), &p), -1);
  EXPECT_EQ(tg_dvn_set(a.get(), nullptr), -1);
  EXPECT_EQ(tg_dvn_set(nullptr, &start), -1);
  // The reverb carries on exactly as in an engine that was never told.
  const std::vector<float> y = noise(4096, 5);
  stereo after_a = render(a.get(), y, {}, 512), after_b = render(b.get(), y, {}, 512);
  EXPECT_EQ(after_a.l, after_b.l);
  EXPECT_EQ(after_a.r, after_b.r);
}

TEST(WashEngine, SequencesFollowTheSettings) {
  // End density and width cap worked out by hand from the darkness rules.
  struct c {
    int32_t sr;
    float decay, density, darkness;
    int32_t length;
    float density_end;
    int32_t width_cap;
  };
  const c cases[] = {
      {48000, 1.5f, 2000.0f, 0.5f, 79200, 1250.0f, 20},  // end grid 38: 18.5 + 0.5 + 1
      {48000, 1.5f, 2000.0f, 0.0f, 79200, 2000.0f, 1},
      {48000, 1.0f, 2000.0f, 1.0f, 52800, 500.0f, 96},   // a quarter, cap = end grid
      {48000, 1.0f, 300.0f, 1.0f, 52800, 100.0f, 480},   // 75 raised to 100
      {48000, 0.5f, 8000.0f, 0.25f, 26400, 6500.0f, 3},  // end grid 7
      {44100, 0.05f, 2000.0f, 0.5f, 2425, 1250.0f, 18},  // end grid 35
      {1000, 0.05f, 100.0f, 0.0f, 64, 100.0f, 1},        // 55 samples raised to 64
  };
  for (const c& k : cases) {
    const uint64_t seed = 1234;
    engine_ptr e = make(params(k.decay, k.density, k.darkness, 0.3f, 0.7f, seed), k.sr, 64);
    ASSERT_TRUE(e) << k.decay;
    for (int ch = 0; ch < 2; ++ch) {
      dvn_seq want{};
      ASSERT_EQ(dvn_seq_init_varying(&want, k.sr, k.length, 1, k.width_cap,
                                     ch == 0 ? seed : seed ^ 0xA5A5A5A5A5A5A5A5ull, k.density,
                                     k.density_end, k.decay),
                0);
      const dvn_seq* got = tg_dvn_sequence(e.get(), ch);
      EXPECT_EQ(got->length, k.length);
      ASSERT_EQ(got->count, want.count) << k.density << " " << k.darkness << " ch " << ch;
      for (int32_t i = 0; i < want.count; ++i) {
        ASSERT_EQ(got->positions[i], want.positions[i]);
        ASSERT_EQ(got->widths[i], want.widths[i]);
        ASSERT_EQ(got->signs[i], want.signs[i]);
        ASSERT_EQ(got->gains[i], want.gains[i]);
      }
      if (k.darkness == 0.0f) {
        for (int32_t i = 0; i < got->count; ++i) ASSERT_EQ(got->widths[i], 1);
      }
      dvn_seq_free(&want);
    }
  }
}

TEST(WashEngine, SameSettingsGiveBitIdenticalOutput) {
  const std::vector<float> l = noise(6000, 1), r = noise(6000, 2);
  engine_ptr a = make(params(0.5f, 1500.0f, 0.7f, 0.5f, 0.8f, 0));
  engine_ptr b = make(params(0.5f, 1500.0f, 0.7f, 0.5f, 0.8f, kDefaultSeed));
  engine_ptr c = make(params(0.5f, 1500.0f, 0.7f, 0.5f, 0.8f, kDefaultSeed));
  engine_ptr other = make(params(0.5f, 1500.0f, 0.7f, 0.5f, 0.8f, 7));
  stereo oa = render(a.get(), l, r, 512), ob = render(b.get(), l, r, 512), oc = render(c.get(), l, r, 512);
  stereo oo = render(other.get(), l, r, 512);
  EXPECT_EQ(oa.l, ob.l);  // seed 0 stands for the default seed
  EXPECT_EQ(oa.r, ob.r);
  EXPECT_EQ(ob.l, oc.l);
  EXPECT_EQ(ob.r, oc.r);
  EXPECT_NE(oa.l, oo.l);
}

TEST(WashEngine, UnitImpulseReproducesEachSequencesPulseTrain) {
  // A short train, and one long enough to reach every part of the direct method.
  for (const float decay : {0.15f, 0.45f})
  for (int rrs : {0, 1}) {
    const size_t n = decay < 0.2f ? 4608 * 2 : 4608 * 6;
    engine_ptr e = make(params(decay, 2000.0f, 0.8f, 1.0f, 1.0f, 99), 48000, 512, rrs);
    const dvn_seq& sl = *tg_dvn_sequence(e.get(), 0);
    const dvn_seq& sr = *tg_dvn_sequence(e.get(), 1);
    ASSERT_LT(size_t(sl.length), n);
    std::vector<float> impulse(n, 0.0f), zeros(n, 0.0f);
    impulse[0] = 1.0f;
    stereo out = render(e.get(), impulse, {}, 512);
    // Each train comes out at its unit-energy scale.
    const float kl = unit_energy_scale(sl), kr = unit_energy_scale(sr);
    ASSERT_LT(kl, 0.5f);
    const std::vector<float> tl = train(sl, n, kl), tr = train(sr, n, kr);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_NEAR(out.l[i], tl[i], 1e-7f) << "rrs " << rrs << " frame " << i;
      ASSERT_NEAR(out.r[i], tr[i], 1e-7f) << "rrs " << rrs << " frame " << i;
    }
    // A right input of zeros halves the mono sum.
    engine_ptr f = make(params(decay, 2000.0f, 0.8f, 1.0f, 1.0f, 99), 48000, 512, rrs);
    stereo half = render(f.get(), impulse, zeros, 512);
    const std::vector<float> hl = train(sl, n, 0.5f * kl);
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(half.l[i], hl[i], 1e-7f) << i;
  }
}

TEST(WashEngine, WetLevelOfNoiseIsTheInputLevelAtAnySettings) {
  // White noise in, mono; wet only, each channel its own sequence. The pulse gains
  // alone would put the wet level from a few dB to about 20 dB above the input,
  // rising with decay and density.
  struct c {
    float decay, density, darkness;
  };
  const c cases[] = {
      {0.2f, 500.0f, 0.0f}, {0.2f, 500.0f, 1.0f}, {0.2f, 5000.0f, 0.0f}, {0.2f, 5000.0f, 1.0f},
      {8.0f, 500.0f, 0.0f}, {8.0f, 500.0f, 1.0f}, {8.0f, 5000.0f, 0.0f}, {8.0f, 5000.0f, 1.0f},
      {1.5f, 2000.0f, 0.5f},  // the plug-in's defaults
  };
  for (const c& k : cases) {
    const size_t settle = size_t(k.decay * 1.1f * 48000.0f) + 512, n = settle + 48000 * 2;
    const std::vector<float> x = noise(n, 91);
    {
      engine_ptr e = make(params(k.decay, k.density, k.darkness, 1.0f, 1.0f, 314159));
      ASSERT_TRUE(e);
      const stereo out = render(e.get(), x, {}, 512);
      double in = 0.0, l = 0.0, r = 0.0;
      for (size_t i = settle; i < n; ++i) {
        in += double(x[i]) * x[i];
        l += double(out.l[i]) * out.l[i];
        r += double(out.r[i]) * out.r[i];
      }
      const double db_l = 10.0 * std::log10(l / in), db_r = 10.0 * std::log10(r / in);
      EXPECT_LT(std::fabs(db_l), 1.0) << k.decay << " s " << k.density << " " << k.darkness;
      EXPECT_LT(std::fabs(db_r), 1.0) << k.decay << " s " << k.density << " " << k.darkness;
    }
  }
}

TEST(WashEngine, BothMethodsAgreeOverALongBlock) {
  const std::vector<float> l = noise(48000 * 3, 11), r = noise(48000 * 3, 12, 0.5f);
  const tg_dvn_params p = params(1.5f, 2000.0f, 0.5f, 1.0f, 0.7f, 314159);
  engine_ptr direct = make(p, 48000, 512, 0), rrs = make(p, 48000, 512, 1);
  stereo a = render(direct.get(), l, r, 512), b = render(rrs.get(), l, r, 512);
  EXPECT_LT(rel_rms(b.l, a.l), 2e-5);
  EXPECT_LT(rel_rms(b.r, a.r), 2e-5);
}

TEST(WashEngine, DirectMethodStaysWithinRoundingOfTheFrameByFrameOrder) {
  // The direct method walks each block pulse by pulse and integrates the per-frame
  // change of the window sums. Over a minute its output must stay within the rounding
  // noise of the frame-by-frame order, whose own recursive window sums wander off the
  // exact convolution as the minute goes by.
  {
    // About 200 pulses: widths shared by many pulses run as groups, rare widths as
    // loose pulses, so both paths of the direct method are held to the minute.
    const size_t n = 48000 * 60;
    const std::vector<float> x = noise(n, 21);
    engine_ptr e = make(params(0.2f, 1000.0f, 0.2f, 1.0f, 1.0f, 5));
    stereo out = render(e.get(), x, {}, 512);
    const reference ref = straightforward(*tg_dvn_sequence(e.get(), 0), x);
    const size_t last_second = n - 48000;
    const double part_noise = rel_rms(ref.part, ref.exact, last_second);
    EXPECT_LT(rel_rms(out.l, ref.exact), 1e-5);
    EXPECT_LT(rel_rms(out.l, ref.exact, last_second), 1e-5);
    EXPECT_LT(rel_rms(out.l, ref.part, last_second), part_noise + 1e-5);
    EXPECT_LT(part_noise, 1e-3);
  }
  {
    // The plug-in's defaults, about 2700 pulses, over the sequence's length and more.
    const size_t n = 48000 * 5 / 2;
    const std::vector<float> x = noise(n, 22);
    engine_ptr e = make(params(1.5f, 2000.0f, 0.5f, 1.0f, 1.0f, 314159));
    stereo out = render(e.get(), x, {}, 512);
    const reference ref = straightforward(*tg_dvn_sequence(e.get(), 0), x);
    EXPECT_LT(rel_rms(out.l, ref.part), 3e-5);
    EXPECT_LT(rel_rms(out.l, ref.exact), 3e-5);
  }
}

TEST(WashEngine, DirectMethodPicksUpWhereItLeftOffAfterTheRunningSums) {
  // The direct method is not advanced while the running-sum method runs; switching back
  // rebuilds its state from the history, so it carries on without a transient.
  const std::vector<float> x = noise(48000, 81), y = noise(48000, 82);
  const tg_dvn_params p = params(0.5f, 2000.0f, 0.5f, 1.0f, 0.7f, 6);
  engine_ptr direct = make(p), switching = make(p);
  render(direct.get(), x, {}, 512);
  render(switching.get(), x, {}, 512);
  tg_dvn_use_rrs(switching.get(), 1);
  stereo a = render(direct.get(), y, {}, 512), b = render(switching.get(), y, {}, 512);
  tg_dvn_use_rrs(switching.get(), 0);
  a = render(direct.get(), y, {}, 512);
  b = render(switching.get(), y, {}, 512);
  EXPECT_LT(rel_rms(b.l, a.l), 2e-5);
  EXPECT_LT(rel_rms(b.r, a.r), 2e-5);
  std::vector<float> first_block_a(a.l.begin(), a.l.begin() + 512), first_block_b(b.l.begin(), b.l.begin() + 512);
  EXPECT_LT(rel_rms(first_block_b, first_block_a), 2e-5);
}

TEST(WashEngine, OutputDoesNotDependOnHowTheSignalIsCutIntoBlocks) {
  const std::vector<float> l = noise(20000, 31), r = noise(20000, 32);
  for (int rrs : {0, 1}) {
    const tg_dvn_params p = params(0.3f, 2500.0f, 0.6f, 0.6f, 0.5f, 8);
    engine_ptr a = make(p, 48000, 512, rrs), b = make(p, 48000, 512, rrs), c = make(p, 48000, 512, rrs);
    stereo whole = render(a.get(), l, r, 512);
    stereo eights = render(b.get(), l, r, 8);
    EXPECT_EQ(whole.l, eights.l);
    EXPECT_EQ(whole.r, eights.r);
    // Any length through the internal path, blocks of 1 to 512 frames.
    stereo odd{std::vector<float>(l.size()), std::vector<float>(l.size())};
    unsigned s = 3;
    for (size_t at = 0; at < l.size();) {
      s = s * 1664525u + 1013904223u;
      const int32_t want = int32_t(1 + (s >> 8) % 512);
      const int32_t len = int32_t(std::min(l.size() - at, size_t(want)));
      ASSERT_EQ(tg_dvn_process_frames(c.get(), l.data() + at, r.data() + at, odd.l.data() + at,
                                      odd.r.data() + at, len),
                0);
      at += size_t(len);
    }
    EXPECT_EQ(whole.l, odd.l) << "rrs " << rrs;
    EXPECT_EQ(whole.r, odd.r) << "rrs " << rrs;
  }
}

TEST(WashEngine, MixAndWidthChangesKeepTheTailAndAllocateNothing) {
  const size_t n = 48000;
  std::vector<float> x(n, 0.0f);
  x[0] = 1.0f;
  x[100] = -0.5f;
  const tg_dvn_params p = params(0.8f, 2000.0f, 0.5f, 0.3f, 0.7f, 17);
  engine_ptr a = make(p);
  tg_dvn_params wet = p;
  wet.mix = 1.0f;
  wet.width = 0.2f;
  engine_ptr b = make(wet);  // wet only, at the new width from the start

  std::vector<float> head(x.begin(), x.begin() + 4096), rest(x.begin() + 4096, x.end());
  render(a.get(), head, head, 512);
  render(b.get(), head, head, 512);
  tg_dvn_params change = p;
  change.mix = 0.8f;
  change.width = 0.2f;
  {
    tg::test::alloc_watch watch;
    EXPECT_EQ(tg_dvn_set(a.get(), &change), 0);
    if (tg::test::alloc_counting_available()) {
      EXPECT_EQ(watch.count(), 0u);
    }
  }
  stereo oa = render(a.get(), rest, rest, 512), ob = render(b.get(), rest, rest, 512);
  double tail = 0.0;
  for (size_t i = 0; i < rest.size(); ++i) {
    ASSERT_EQ(oa.l[i], 0.8f * ob.l[i] + 0.2f * rest[i]) << i;
    ASSERT_EQ(oa.r[i], 0.8f * ob.r[i] + 0.2f * rest[i]) << i;
    tail += std::fabs(oa.l[i]);
  }
  EXPECT_GT(tail, 0.1);  // the reverb rang on
}

TEST(WashEngine, SoundDefiningChangesRestartTheReverbFromSilence) {
  const tg_dvn_params p = params(0.8f, 2000.0f, 0.5f, 1.0f, 0.7f, 17);
  tg_dvn_params changes[4] = {p, p, p, p};
  changes[0].decay = 0.9f;
  changes[1].density = 2100.0f;
  changes[2].darkness = 0.4f;
  changes[3].seed = 18;
  for (int rrs : {0, 1}) {
    for (const tg_dvn_params& c : changes) {
      engine_ptr e = make(p, 48000, 512, rrs);
      std::vector<float> x(2048, 0.0f), silence(48000, 0.0f);
      x[0] = 1.0f;
      stereo before = render(e.get(), x, {}, 512);
      double rang = 0.0;
      for (float v : before.l) rang += std::fabs(v);
      EXPECT_GT(rang, 0.1);
      ASSERT_EQ(tg_dvn_set(e.get(), &c), 0);
      stereo after = render(e.get(), silence, {}, 512);
      for (size_t i = 0; i < silence.size(); ++i) {
        ASSERT_EQ(after.l[i], 0.0f) << i;
        ASSERT_EQ(after.r[i], 0.0f) << i;
      }
    }
  }
}

TEST(WashEngine, FailedAllocationsLeaveTheEngineAsItWas) {
  const tg_dvn_params p = params(0.4f, 1500.0f, 0.5f, 0.5f, 0.7f, 3);
  const tg_dvn_params next = params(1.2f, 1800.0f, 0.7f, 0.5f, 0.7f, 4);  // a bigger history
  const std::vector<float> x = noise(4096, 41), y = noise(4096, 42);
  int refused = 0;
  for (long skip = 0;; ++skip) {
    engine_ptr a = make(p), twin = make(p);
    render(a.get(), x, x, 512);
    render(twin.get(), x, x, 512);
    int32_t rc;
    bool hit;
    {
      alloc_failure f(skip);
      rc = tg_dvn_set(a.get(), &next);
      hit = f.hit();
    }
    if (!hit) {
      EXPECT_EQ(rc, 0);
      break;
    }
    if (rc == 0) {
      // Only the running-sum sets failed: the direct method still gives the new sound.
      ASSERT_EQ(tg_dvn_set(twin.get(), &next), 0);
    } else {
      ++refused;
    }
    stereo oa = render(a.get(), y, y, 512), ot = render(twin.get(), y, y, 512);
    ASSERT_EQ(oa.l, ot.l) << "allocation " << skip;
    ASSERT_EQ(oa.r, ot.r) << "allocation " << skip;
  }
  EXPECT_GE(refused, 6);  // two sequences of four arrays, history, signed gains
  // Create gives null, and frees what it had, whichever allocation fails.
  for (long skip = 0;; ++skip) {
    alloc_failure f(skip);
    tg_dvn* e = tg_dvn_create(48000, 256);
    const bool hit = f.hit();
    if (!hit) {
      EXPECT_NE(e, nullptr);
      tg_dvn_destroy(e);
      break;
    }
    // A failure inside the running-sum sets still gives a working engine.
    if (e != nullptr) {
      std::vector<float> in(256, 0.5f), out(256);
      EXPECT_EQ(tg_dvn_process(e, in.data(), nullptr, out.data(), nullptr, 256), 0);
      tg_dvn_destroy(e);
    }
  }
}

TEST(WashEngine, WidthZeroMixZeroAndNonFiniteInput) {
  const std::vector<float> x = noise(4096, 51);
  engine_ptr narrow = make(params(0.5f, 2000.0f, 0.5f, 0.7f, 0.0f, 2));
  stereo o = render(narrow.get(), x, {}, 512);
  EXPECT_EQ(o.l, o.r);

  std::vector<float> l = x, r = noise(4096, 52);
  l[10] = NAN;
  r[11] = INFINITY;
  l[12] = -INFINITY;
  engine_ptr dry = make(params(0.5f, 2000.0f, 0.5f, 0.0f, 0.7f, 2));
  stereo d = render(dry.get(), l, r, 512);
  for (size_t i = 0; i < l.size(); ++i) {
    ASSERT_EQ(d.l[i], std::isfinite(l[i]) ? l[i] : 0.0f) << i;
    ASSERT_EQ(d.r[i], std::isfinite(r[i]) ? r[i] : 0.0f) << i;
  }
  // Non-finite samples are processed exactly as zeros.
  std::vector<float> l0 = l, r0 = r;
  l0[10] = r0[11] = l0[12] = 0.0f;
  engine_ptr a = make(params(0.5f, 2000.0f, 0.5f, 0.5f, 0.7f, 2)), b = make(params(0.5f, 2000.0f, 0.5f, 0.5f, 0.7f, 2));
  stereo oa = render(a.get(), l, r, 512), ob = render(b.get(), l0, r0, 512);
  EXPECT_EQ(oa.l, ob.l);
  EXPECT_EQ(oa.r, ob.r);
}

TEST(WashEngine, OutputShapes) {
  const std::vector<float> l = noise(3072, 61), r = noise(3072, 62);
  const tg_dvn_params p = params(0.5f, 2000.0f, 0.5f, 0.6f, 0.3f, 2);
  tg_dvn_params wet_p = p;
  wet_p.mix = 1.0f;
  engine_ptr wet = make(wet_p), mono = make(p), left_only = make(p);
  stereo w = render(wet.get(), l, r, 512);  // yl and the right wet signal
  stereo m = render(mono.get(), l, r, 512, true);
  for (size_t i = 0; i < l.size(); ++i)
    ASSERT_EQ(m.l[i], (0.6f * 0.5f) * (w.l[i] + w.r[i]) + (1.0f - 0.6f) * l[i]) << i;
  // Without a right input, the right output's dry part is the left input.
  engine_ptr wet_mono_in = make(wet_p);
  stereo wm = render(wet_mono_in.get(), l, {}, 512);
  stereo lo = render(left_only.get(), l, {}, 512);
  for (size_t i = 0; i < l.size(); ++i) ASSERT_EQ(lo.r[i], 0.6f * wm.r[i] + (1.0f - 0.6f) * l[i]) << i;
}

TEST(WashEngine, InPlaceProcessingMatchesSeparateBuffers) {
  const std::vector<float> l = noise(2048, 71), r = noise(2048, 72);
  engine_ptr a = make(params()), b = make(params());
  stereo sep = render(a.get(), l, r, 512);
  std::vector<float> il = l, ir = r;
  for (size_t c = 0; c < il.size(); c += 512)
    ASSERT_EQ(tg_dvn_process(b.get(), il.data() + c, ir.data() + c, il.data() + c, ir.data() + c, 512), 0);
  EXPECT_EQ(il, sep.l);
  EXPECT_EQ(ir, sep.r);
}

TEST(WashEngine, ProcessChecksItsArguments) {
  engine_ptr e = make(params(), 48000, 64);
  std::vector<float> in(80, 0.25f), out(80, 7.0f);
  struct call {
    tg_dvn* e;
    const float* in_l;
    float* out_l;
    int32_t frames;
  };
  const call bad[] = {{nullptr, in.data(), out.data(), 8}, {e.get(), nullptr, out.data(), 8},
                      {e.get(), in.data(), nullptr, 8},    {e.get(), in.data(), out.data(), 0},
                      {e.get(), in.data(), out.data(), -8}, {e.get(), in.data(), out.data(), 7},
                      {e.get(), in.data(), out.data(), 12}, {e.get(), in.data(), out.data(), 72}};
  for (const call& c : bad) {
    EXPECT_EQ(tg_dvn_process(c.e, c.in_l, nullptr, c.out_l, nullptr, c.frames), -1) << c.frames;
    for (float v : out) ASSERT_EQ(v, 7.0f);
  }
  // The plug-in's path takes any count up to the capacity, and no more.
  EXPECT_EQ(tg_dvn_process_frames(e.get(), in.data(), nullptr, out.data(), nullptr, 7), 0);
  EXPECT_EQ(tg_dvn_process_frames(e.get(), in.data(), nullptr, out.data(), nullptr, 1), 0);
  EXPECT_EQ(tg_dvn_process_frames(e.get(), in.data(), nullptr, out.data(), nullptr, 64), 0);
  EXPECT_EQ(tg_dvn_process_frames(e.get(), in.data(), nullptr, out.data(), nullptr, 65), -1);
  EXPECT_EQ(tg_dvn_process_frames(e.get(), in.data(), nullptr, out.data(), nullptr, 0), -1);
  EXPECT_EQ(tg_dvn_process_frames(nullptr, in.data(), nullptr, out.data(), nullptr, 8), -1);
}

TEST(WashEngine, MethodSelectionAndFloatingPointMode) {
  engine_ptr e(tg_dvn_create(48000, 64));
  EXPECT_EQ(tg_dvn_use_rrs(e.get(), 5), 0);
  EXPECT_EQ(tg_dvn_use_rrs(e.get(), 0), 1);
  EXPECT_EQ(tg_dvn_use_rrs(e.get(), -1), 0);
  EXPECT_EQ(tg_dvn_use_rrs(e.get(), 1), 1);
  EXPECT_EQ(tg_dvn_use_rrs(nullptr, 1), -1);

  std::vector<float> in(64, 1e-39f), out(64);
  const unsigned saved = _mm_getcsr();
  for (unsigned csr : {0x1F80u, 0x9FC0u}) {
    _mm_setcsr(csr);
    EXPECT_EQ(tg_dvn_process(e.get(), in.data(), nullptr, out.data(), nullptr, 64), 0);
    EXPECT_EQ(_mm_getcsr(), csr);
  }
  _mm_setcsr(saved);
}

}  // namespace
