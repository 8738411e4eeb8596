// Velvet-noise generator: the pulse layout the grid and caps promise, and the exact
// sequence a seed names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "wash/dvn_gen.h"

// Other programs read the record directly: its fields stay where they are.
static_assert(offsetof(dvn_seq, count) == 0 && offsetof(dvn_seq, length) == 4 &&
              offsetof(dvn_seq, first_grid) == 8 && offsetof(dvn_seq, positions) == 16 &&
              offsetof(dvn_seq, widths) == 24 && offsetof(dvn_seq, signs) == 32 &&
              offsetof(dvn_seq, gains) == 40);

namespace {

struct seq_holder {
  dvn_seq s{};
  ~seq_holder() { dvn_seq_free(&s); }
};

// Every pulse ends inside the sequence and after the previous one ends.
void expect_well_formed(const dvn_seq& s) {
  ASSERT_GE(s.count, 1);
  for (int32_t i = 0; i < s.count; ++i) {
    EXPECT_GE(s.widths[i], 1) << i;
    EXPECT_TRUE(s.signs[i] == 1 || s.signs[i] == -1) << i;
    EXPECT_LE(s.positions[i] + s.widths[i], s.length) << i;
    if (i > 0) {
      EXPECT_LE(s.positions[i - 1] + s.widths[i - 1], s.positions[i]) << i;
    }
  }
}

TEST(WashGen, SeedNamesOneSequenceBitForBit) {
  // Values from an independent implementation of the generator (exact integer
  // xorshift64*, double arithmetic): steps in the order width, position, sign.
  seq_holder h;
  ASSERT_EQ(dvn_seq_init_varying(&h.s, 48000, 4800, 1, 20, 12345, 2000.0f, 1250.0f, 0.5f), 0);
  const dvn_seq& s = h.s;
  ASSERT_EQ(s.count, 163);
  EXPECT_EQ(s.length, 4800);
  EXPECT_EQ(s.first_grid, 24);
  struct pulse {
    int k, pos, width, sign;
    float gain;
  };
  const pulse expected[] = {
      {0, 17, 1, -1, 0.9951189756393433f},   {1, 26, 1, 1, 0.9925445318222046f},
      {2, 60, 1, 1, 0.9828788638114929f},    {3, 89, 1, 1, 0.9747090339660645f},
      {50, 1282, 2, -1, 0.11523880809545517f}, {162, 4778, 19, 1, 0.012639212422072887f},
  };
  for (const pulse& p : expected) {
    EXPECT_EQ(s.positions[p.k], p.pos) << p.k;
    EXPECT_EQ(s.widths[p.k], p.width) << p.k;
    EXPECT_EQ(s.signs[p.k], p.sign) << p.k;
    EXPECT_EQ(s.gains[p.k], p.gain) << p.k;
  }
  expect_well_formed(s);

  seq_holder again;
  ASSERT_EQ(dvn_seq_init_varying(&again.s, 48000, 4800, 1, 20, 12345, 2000.0f, 1250.0f, 0.5f), 0);
  ASSERT_EQ(again.s.count, s.count);
  EXPECT_EQ(0, std::memcmp(again.s.positions, s.positions, sizeof(int32_t) * size_t(s.count)));
  EXPECT_EQ(0, std::memcmp(again.s.widths, s.widths, sizeof(int32_t) * size_t(s.count)));
  EXPECT_EQ(0, std::memcmp(again.s.signs, s.signs, sizeof(int32_t) * size_t(s.count)));
  EXPECT_EQ(0, std::memcmp(again.s.gains, s.gains, sizeof(float) * size_t(s.count)));
}

// FNV-1a over every pulse's position, width, sign and gain bits, little-endian.
uint64_t fingerprint(const dvn_seq& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (int32_t i = 0; i < s.count; ++i) {
    uint32_t gain;
    std::memcpy(&gain, &s.gains[i], 4);
    for (uint32_t v : {uint32_t(s.positions[i]), uint32_t(s.widths[i]), uint32_t(s.signs[i]), gain})
      for (int b = 0; b < 4; ++b) h = (h ^ ((v >> (8 * b)) & 0xffu)) * 0x100000001b3ull;
  }
  return h;
}

TEST(WashGen, WholeSequencesMatchAnIndependentGenerator) {
  // Fingerprints of complete sequences from an independent implementation (exact
  // integer xorshift64*, double arithmetic), so that no pulse anywhere may differ.
  struct c {
    int32_t sr, len, wmin, wmax;
    uint64_t seed;
    float d0, d1, decay;
    int32_t count, first_grid;
    uint64_t hash;
  };
  const c cases[] = {
      // Seed 0, a width floor above 1, densities that fall, fractional ones.
      {44100, 200000, 3, 50, 0, 700.5f, 150.25f, 3.3f, 1930, 63, 0xd77bdd8b973f4ab3ull},
      // Widths up to 400 at 8 kHz over a density that falls to almost nothing.
      {8000, 100000, 1, 400, 123, 100.0f, 0.5f, 10.0f, 630, 80, 0x93e2c79e06f95c99ull},
      // Below 1 pulse/s a cell is the sample rate long (1000), not 1000 / D.
      {1000, 10000, 1, 4, 123, 0.5f, 0.75f, 1.0f, 10, 2000, 0xc6a59190dac9d876ull},
      // The engine's default left sequence.
      {48000, 105600, 1, 96, 0xD0DEC0FFEE000002ull, 2000.0f, 500.0f, 2.0f, 2751, 24,
       0xa892b9ac74c9e5dbull},
  };
  for (const c& k : cases) {
    seq_holder h;
    ASSERT_EQ(dvn_seq_init_varying(&h.s, k.sr, k.len, k.wmin, k.wmax, k.seed, k.d0, k.d1, k.decay), 0);
    EXPECT_EQ(h.s.count, k.count) << k.sr;
    EXPECT_EQ(h.s.first_grid, k.first_grid) << k.sr;
    EXPECT_EQ(fingerprint(h.s), k.hash) << k.sr;
  }
}

TEST(WashGen, ARunWithoutPulsesKeepsItsArraysForFree) {
  // 0.3 pulses/s at 96 kHz: the first cell is far longer than the sequence, so its
  // pulse never fits.
  dvn_seq s{};
  EXPECT_EQ(dvn_seq_init_varying(&s, 96000, 30000, 7, 2, UINT64_MAX, 0.3f, 8000.0f, 0.0f), -1);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.length, 30000);
  EXPECT_EQ(s.first_grid, 30000);  // at most the length
  EXPECT_NE(s.positions, nullptr);
  EXPECT_NE(s.gains, nullptr);
  dvn_seq_free(&s);
  EXPECT_EQ(s.positions, nullptr);
}

TEST(WashGen, GridWidensAndWidthCapGrowsAlongTheSequence) {
  // 48 kHz, 2000 -> 1250 pulses/s: cells of 24 samples at the start, 38 near the end.
  const int32_t len = 79200;
  const int32_t wmax = 20;
  for (uint64_t seed : {1ull, 2ull, 99ull}) {
    seq_holder h;
    ASSERT_EQ(dvn_seq_init_varying(&h.s, 48000, len, 1, wmax, seed, 2000.0f, 1250.0f, 1.5f), 0);
    const dvn_seq& s = h.s;
    expect_well_formed(s);
    EXPECT_EQ(s.first_grid, 24);
    EXPECT_EQ(s.widths[0], 1);  // the cap starts at 1
    const int n = 100;
    const double head = double(s.positions[n] - s.positions[0]) / n;
    const double tail = double(s.positions[s.count - 1] - s.positions[s.count - 1 - n]) / n;
    EXPECT_NEAR(head, 24.0, 0.3);
    EXPECT_NEAR(tail, 38.0, 0.6);
    // A drawn width stays below the cap at its cell, which grows linearly from 1 to 20
    // (widths run to cap - 1 when the cap is above 1).
    int32_t widest = 0;
    for (int32_t i = 0; i < s.count; ++i) {
      const double p = double(s.positions[i]) / len;  // at least the cell's progress
      const int32_t cap = int32_t(std::trunc((1.0 - p) * 1 + p * wmax + 0.5));
      EXPECT_LE(s.widths[i], cap > 1 ? cap - 1 : 1) << i;
      widest = std::max(widest, s.widths[i]);
    }
    EXPECT_EQ(widest, wmax - 1);
  }
}

TEST(WashGen, ClassicVelvetNoiseHasOneUnitPulsePerCell) {
  seq_holder h;
  ASSERT_EQ(dvn_seq_init(&h.s, 48000, 48000, 1, 1, 7, 2000.0f, 0.0f), 0);
  const dvn_seq& s = h.s;
  EXPECT_EQ(s.count, 2000);
  int plus = 0;
  for (int32_t i = 0; i < s.count; ++i) {
    EXPECT_EQ(s.widths[i], 1);
    EXPECT_GE(s.positions[i], 24 * i);
    EXPECT_LT(s.positions[i], 24 * i + 24);
    EXPECT_EQ(s.gains[i], 1.0f);  // no decay, cap 1
    plus += s.signs[i] > 0;
  }
  EXPECT_NEAR(plus, 1000, 100);
}

TEST(WashGen, GainFallsSixtyDecibelsAtDecay) {
  const float decay = 0.25f;
  seq_holder h;
  ASSERT_EQ(dvn_seq_init(&h.s, 48000, 24000, 1, 1, 3, 2000.0f, decay), 0);
  const dvn_seq& s = h.s;
  for (int32_t i = 0; i < s.count; ++i) {
    const double db = 20.0 * std::log10(double(s.gains[i]));
    EXPECT_NEAR(db, -60.0 * s.positions[i] / (decay * 48000.0), 1e-4) << i;
  }
  // No decay: every gain is 1 / cap, whatever the drawn width.
  seq_holder flat;
  ASSERT_EQ(dvn_seq_init(&flat.s, 48000, 24000, 4, 4, 3, 2000.0f, 0.0f), 0);
  for (int32_t i = 0; i < flat.s.count; ++i) EXPECT_EQ(flat.s.gains[i], 0.25f);
  seq_holder negative;
  ASSERT_EQ(dvn_seq_init(&negative.s, 48000, 24000, 1, 1, 3, 2000.0f, -1.0f), 0);
  for (int32_t i = 0; i < negative.s.count; ++i) EXPECT_EQ(negative.s.gains[i], 1.0f);
}

TEST(WashGen, ZeroSeedStandsForTheGoldenRatioSeed) {
  seq_holder a, b;
  ASSERT_EQ(dvn_seq_init(&a.s, 44100, 20000, 1, 9, 0, 1500.0f, 1.0f), 0);
  ASSERT_EQ(dvn_seq_init(&b.s, 44100, 20000, 1, 9, 0x9E3779B97F4A7C15ull, 1500.0f, 1.0f), 0);
  ASSERT_EQ(a.s.count, b.s.count);
  for (int32_t i = 0; i < a.s.count; ++i) {
    EXPECT_EQ(a.s.positions[i], b.s.positions[i]);
    EXPECT_EQ(a.s.widths[i], b.s.widths[i]);
    EXPECT_EQ(a.s.signs[i], b.s.signs[i]);
  }
}

TEST(WashGen, ShortSequenceKeepsOnlyPulsesThatFit) {
  // 64 samples at 2000 pulses/s: cells at 0, 24 and 48; the third pulse fits only when
  // it lands before sample 64.
  bool saw2 = false, saw3 = false;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    seq_holder h;
    ASSERT_EQ(dvn_seq_init(&h.s, 48000, 64, 1, 1, seed, 2000.0f, 0.0f), 0);
    ASSERT_TRUE(h.s.count == 2 || h.s.count == 3) << seed;
    for (int32_t i = 0; i < h.s.count; ++i) {
      EXPECT_GE(h.s.positions[i], 24 * i);
      EXPECT_LT(h.s.positions[i], 24 * i + 24);
    }
    saw2 |= h.s.count == 2;
    saw3 |= h.s.count == 3;
  }
  EXPECT_TRUE(saw2);
  EXPECT_TRUE(saw3);
}

TEST(WashGen, StopsAtCapacity) {
  // Cells of one sample: 1000 cells, but room for only trunc(34000 / 48000 * 1000 *
  // 1.25) + 16 = 901 pulses.
  seq_holder h;
  ASSERT_EQ(dvn_seq_init(&h.s, 48000, 1000, 1, 1, 5, 34000.0f, 0.0f), 0);
  EXPECT_EQ(h.s.count, 901);
  for (int32_t i = 0; i < h.s.count; ++i) EXPECT_EQ(h.s.positions[i], i);
}

TEST(WashGen, BadArgumentsLeaveTheRecordUntouched) {
  struct args {
    int32_t sr, len;
    float d0, d1, decay;
  };
  const args cases[] = {
      {0, 1000, 2000.0f, 2000.0f, 1.0f},   {-1, 1000, 2000.0f, 2000.0f, 1.0f},
      {48000, 0, 2000.0f, 2000.0f, 1.0f},  {48000, 1000, 0.0f, 2000.0f, 1.0f},
      {48000, 1000, 2000.0f, 0.0f, 1.0f},  {48000, 1000, -5.0f, 2000.0f, 1.0f},
      {48000, 1000, NAN, 2000.0f, 1.0f},   {48000, 1000, 2000.0f, 2000.0f, NAN},
  };
  for (const args& a : cases) {
    dvn_seq s;
    std::memset(&s, 0x5A, sizeof s);
    dvn_seq before = s;
    EXPECT_EQ(dvn_seq_init_varying(&s, a.sr, a.len, 1, 4, 1, a.d0, a.d1, a.decay), -1);
    EXPECT_EQ(0, std::memcmp(&s, &before, sizeof s));
  }
  EXPECT_EQ(dvn_seq_init(nullptr, 48000, 1000, 1, 1, 1, 2000.0f, 1.0f), -1);
  // A capacity beyond 32 bits is refused, with no arrays left behind.
  dvn_seq big{};
  EXPECT_EQ(dvn_seq_init(&big, 1, 2000000000, 1, 1, 1, 8000.0f, 1.0f), -1);
  EXPECT_EQ(big.positions, nullptr);
}

TEST(WashGen, FreeIsIdempotent) {
  dvn_seq s{};
  dvn_seq_free(&s);
  ASSERT_EQ(dvn_seq_init(&s, 48000, 4800, 1, 8, 1, 2000.0f, 1.0f), 0);
  dvn_seq_free(&s);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.positions, nullptr);
  EXPECT_EQ(s.gains, nullptr);
  EXPECT_EQ(s.length, 4800);  // kept
  dvn_seq_free(&s);
  dvn_seq_free(nullptr);
}

}  // namespace
