// Running-sum convolver: grouping by width, and its output against the convolution it
// stands for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "wash/dvn_gen.h"
#include "wash/dvn_rrs.h"

// Other programs read the groups directly: their fields stay where they are.
static_assert(offsetof(dvn_rrs, count) == 0 && offsetof(dvn_rrs, groups) == 8);
// Two 32-bit fields sit before the two pointers, and ring_pos and sum share the eight bytes after
// them, so the layout has no padding. The offsets hold only where pointers take eight bytes.
static_assert(offsetof(dvn_rrs_group, width) == 0 && offsetof(dvn_rrs_group, count) == 4 &&
              offsetof(dvn_rrs_group, members) == 8 && offsetof(dvn_rrs_group, ring) == 16 &&
              offsetof(dvn_rrs_group, ring_pos) == 24 && offsetof(dvn_rrs_group, sum) == 28);

namespace {

// A sequence written by hand.
struct manual_seq {
  // These vectors own the storage that `s` points into. Resizing one, or copying the struct, would
  // leave `s` pointing at another buffer than the one held here.
  std::vector<int32_t> positions, widths, signs;
  std::vector<float> gains;
  dvn_seq s{};
  manual_seq(std::vector<int32_t> p, std::vector<int32_t> w, std::vector<int32_t> sg,
             std::vector<float> g)
      : positions(std::move(p)), widths(std::move(w)), signs(std::move(sg)), gains(std::move(g)) {
    s.count = int32_t(positions.size());
    // The end of the last pulse, which needs at least one pulse and ascending positions: a pulse
    // at 30 with width 3 gives 33.
    s.length = positions.back() + widths.back();
    s.first_grid = 1;
    s.positions = positions.data();
    s.widths = widths.data();
    s.signs = signs.data();
    s.gains = gains.data();
  }
};

// A failed ASSERT returns from the test at once; the destructor still frees the groups then.
struct rrs_holder {
  dvn_rrs r{};
  ~rrs_holder() { dvn_rrs_free(&r); }
};

// Feeds `input` through dvn_rrs_tick over a ring of `size` entries.
std::vector<float> run_rrs(const dvn_seq& s, dvn_rrs& r, const std::vector<float>& input,
                           int32_t size) {
  std::vector<float> ring(size_t(size), 0.0f), out;
  for (size_t n = 0; n < input.size(); ++n) {
    // The mask wraps the index only when `size` is a power of two: with 8192 entries, sample 8192
    // lands on entry 0 again.
    const int32_t pos = int32_t(n) & (size - 1);
    // The sample is stored before the tick, since a pulse at position 0 needs the current input.
    ring[size_t(pos)] = input[n];
    out.push_back(dvn_rrs_tick(&s, &r, ring.data(), size - 1, pos));
  }
  return out;
}

// The convolution with the sequence's pulses, evaluated directly in double.
double direct(const dvn_seq& s, const std::vector<float>& x, size_t n) {
  double y = 0.0;
  for (int32_t i = 0; i < s.count; ++i)
    for (int32_t k = 0; k < s.widths[i]; ++k) {
      // Signed arithmetic, so that a time before the first sample comes out negative and is
      // skipped as silence instead of wrapping.
      const long t = long(n) - s.positions[i] - k;
      if (t >= 0) y += double(s.signs[i]) * s.gains[i] * x[size_t(t)];
    }
  return y;
}

std::vector<float> noise(size_t n, unsigned seed) {
  std::vector<float> x(n);
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    // The upper 24 bits fit a float exactly, and dividing by 2^23 then subtracting 1 gives values
    // from -1 up to just below 1.
    v = float(seed >> 8) * (2.0f / 16777216.0f) - 1.0f;
  }
  return x;
}

TEST(WashRrs, GroupsByWidthInAscendingOrder) {
  // Pulses 0 and 3 share width 3, so four pulses make three groups. The widths are given out of
  // order to show that init sorts them.
  manual_seq m({0, 10, 20, 30}, {3, 7, 1, 3}, {1, -1, 1, 1}, {0.5f, 0.25f, 1.0f, 0.125f});
  rrs_holder h;
  ASSERT_EQ(dvn_rrs_init(&h.r, &m.s), 0);
  ASSERT_EQ(h.r.count, 3);
  const int32_t widths[] = {1, 3, 7};
  // Members are pulse indices, not positions, and ascend within a group: width 1 belongs to pulse
  // 2, width 3 to pulses 0 and 3.
  const std::vector<std::vector<int32_t>> members = {{2}, {0, 3}, {1}};
  for (int k = 0; k < 3; ++k) {
    const dvn_rrs_group& g = h.r.groups[k];
    EXPECT_EQ(g.width, widths[k]);
    ASSERT_EQ(g.count, int32_t(members[size_t(k)].size()));
    for (int32_t i = 0; i < g.count; ++i) EXPECT_EQ(g.members[i], members[size_t(k)][size_t(i)]);
    for (int32_t i = 0; i < g.width; ++i) EXPECT_EQ(g.ring[i], 0.0f);
    EXPECT_EQ(g.ring_pos, 0);
    EXPECT_EQ(g.sum, 0.0f);
  }
}

TEST(WashRrs, UnitImpulseGivesThePulseTrainExactly) {
  dvn_seq s{};
  ASSERT_EQ(dvn_seq_init_varying(&s, 48000, 9600, 1, 30, 77, 2000.0f, 800.0f, 0.2f), 0);
  rrs_holder h;
  ASSERT_EQ(dvn_rrs_init(&h.r, &s), 0);
  // Fifty samples beyond the sequence, where the output must have returned to exactly zero.
  std::vector<float> in(size_t(s.length) + 50, 0.0f);
  in[0] = 1.0f;
  const std::vector<float> out = run_rrs(s, h.r, in, 16384);
  // Pulses are assigned into the train rather than added, which relies on them not overlapping.
  std::vector<float> train(in.size(), 0.0f);
  for (int32_t i = 0; i < s.count; ++i)
    for (int32_t k = 0; k < s.widths[i]; ++k)
      train[size_t(s.positions[i] + k)] = float(s.signs[i]) * s.gains[i];
  for (size_t n = 0; n < in.size(); ++n) ASSERT_EQ(out[n], train[n]) << n;
  dvn_seq_free(&s);
}

TEST(WashRrs, MatchesTheDirectConvolution) {
  struct c {
    int32_t wmax;
    float d1;
  };
  // All widths 1 (one group: the plain sparse convolution), and widths up to 40.
  for (const c& k : {c{1, 2000.0f}, c{40, 600.0f}}) {
    dvn_seq s{};
    ASSERT_EQ(dvn_seq_init_varying(&s, 48000, 4800, 1, k.wmax, 3, 2000.0f, k.d1, 0.1f), 0);
    rrs_holder h;
    ASSERT_EQ(dvn_rrs_init(&h.r, &s), 0);
    if (k.wmax == 1) {
      EXPECT_EQ(h.r.count, 1);
    }
    const std::vector<float> x = noise(12000, 9);
    const std::vector<float> out = run_rrs(s, h.r, x, 8192);
    double err = 0.0, level = 0.0;
    // Starts where every pulse reaches only samples that exist, so the run-in is not compared.
    for (size_t n = size_t(s.length); n < x.size(); ++n) {
      const double ref = direct(s, x, n);
      err = std::max(err, std::fabs(out[n] - ref));
      level = std::max(level, std::fabs(ref));
    }
    // The error is measured against the loudest reference sample, because single-precision sums
    // round and the reference is in double.
    EXPECT_LT(err, 1e-5 * level) << k.wmax;
    dvn_seq_free(&s);
  }
}

TEST(WashRrs, RefusesEmptyInputAndFreesTwice) {
  rrs_holder h;
  EXPECT_EQ(dvn_rrs_init(&h.r, nullptr), -1);
  EXPECT_EQ(h.r.count, 0);
  EXPECT_EQ(h.r.groups, nullptr);
  dvn_seq empty{};
  EXPECT_EQ(dvn_rrs_init(&h.r, &empty), -1);
  EXPECT_EQ(h.r.groups, nullptr);
  EXPECT_EQ(dvn_rrs_init(nullptr, &empty), -1);
  // A zero width cannot be run as a ring.
  manual_seq bad({0, 4}, {1, 0}, {1, 1}, {1.0f, 1.0f});
  EXPECT_EQ(dvn_rrs_init(&h.r, &bad.s), -1);
  EXPECT_EQ(h.r.count, 0);
  // All ones, so that any group left behind by the refused init would give a non-zero output.
  float ring[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(dvn_rrs_tick(&bad.s, &h.r, ring, 7, 0), 0.0f);
  // Freed twice here and once more by the holder's destructor, so a free must leave the struct fit
  // to be freed again.
  dvn_rrs_free(&h.r);
  dvn_rrs_free(&h.r);
  dvn_rrs_free(nullptr);
}

TEST(WashRrs, CmpIntSortsAscending) {
  const int32_t a = 3, b = -7, c = 3;
  EXPECT_EQ(cmp_int(&a, &b), 1);
  EXPECT_EQ(cmp_int(&b, &a), -1);
  EXPECT_EQ(cmp_int(&a, &c), 0);
  // The extremes catch a comparison done by subtraction: INT32_MAX - (-1) overflows.
  int32_t v[] = {5, INT32_MIN, 0, INT32_MAX, -1};
  std::qsort(v, 5, sizeof(int32_t), cmp_int);
  EXPECT_EQ(v[0], INT32_MIN);
  EXPECT_EQ(v[1], -1);
  EXPECT_EQ(v[4], INT32_MAX);
}

}  // namespace
