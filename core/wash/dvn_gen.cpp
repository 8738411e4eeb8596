// Velvet-noise generator: one pulse per grid cell, drawn with xorshift64* in the fixed
// order width, position, sign, so a seed and a set of arguments name one sequence.
#include "wash/dvn_gen.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// Replaces a zero seed, which would keep xorshift at zero forever.
constexpr uint64_t kZeroSeed = 0x9E3779B97F4A7C15ull;
// Multiplier of the xorshift64* output.
constexpr uint64_t kStarMul = 0x2545F4914F6CDD1Dull;
// ln 1000: the gain falls by 60 dB at `decay` seconds.
constexpr double kLn1000 = 6.907755278982138;
// Capacity slack above the expected pulse count.
constexpr int64_t kSlack = 16;

inline void step(uint64_t& x) {
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
}

// Uniform in [0, 1) from the state after a step: the top 53 bits of the starred output.
inline double uniform(uint64_t x) { return double((x * kStarMul) >> 11) * 0x1.0p-53; }

void release(dvn_seq* seq) {
  std::free(seq->positions);
  std::free(seq->widths);
  std::free(seq->signs);
  std::free(seq->gains);
  seq->positions = nullptr;
  seq->widths = nullptr;
  seq->signs = nullptr;
  seq->gains = nullptr;
  seq->count = 0;
}

}  // namespace

extern "C" {

int32_t dvn_seq_init_varying(dvn_seq* seq, int32_t sample_rate, int32_t length,
                             int32_t width_min, int32_t width_max, uint64_t seed,
                             float density_start, float density_end, float decay) {
  // Written as negated comparisons so that NaN densities are refused too; a NaN decay
  // would make every gain NaN, so it is refused as well.
  if (seq == nullptr || sample_rate < 1 || length < 1 || !(density_start > 0.0f) ||
      !(density_end > 0.0f) || std::isnan(decay))
    return -1;

  const double sr = sample_rate;
  const double d0 = density_start;
  const double d1 = density_end;
  const double len = length;

  *seq = dvn_seq{};

  const double est = std::trunc((d0 + d1) * 0.5 * len / sr * 1.25);
  // Infinite densities and capacities past 32 bits count as overflow.
  if (!(est + double(kSlack) > 0.0) || !(est + double(kSlack) <= double(INT32_MAX))) return -1;
  const int64_t capacity = int64_t(est) + kSlack;

  // Clamped in double: a tiny start density gives a grid far beyond 32 bits.
  double grid0 = std::trunc(sr / d0 + 0.5);
  if (grid0 < 1.0) grid0 = 1.0;
  if (grid0 > len) grid0 = len;
  seq->first_grid = int32_t(grid0);
  seq->length = length;

  const size_t n = size_t(capacity);
  seq->positions = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
  seq->widths = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
  seq->signs = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
  seq->gains = static_cast<float*>(std::calloc(n, sizeof(float)));
  if (!seq->positions || !seq->widths || !seq->signs || !seq->gains) {
    release(seq);
    return -1;
  }

  uint64_t x = seed != 0 ? seed : kZeroSeed;
  const double w0 = width_min > 1 ? width_min : 1;
  const double w1 = width_max > 1 ? width_max : 1;
  const bool decays = decay > 0.0f;
  const double c = decays ? -kLn1000 / (double(decay) * sr) : 0.0;

  int64_t sum = 0;  // start of the current grid cell
  double p = 0.0;   // progress along the sequence, 0 .. 1
  int64_t i = 0;
  for (;;) {
    const double dens = (1.0 - p) * d0 + p * d1;
    int64_t grid = int64_t(std::trunc(dens < 1.0 ? sr + 0.5 : sr / dens + 0.5));
    if (grid < 1) grid = 1;

    int64_t cap = int64_t(std::trunc((1.0 - p) * w0 + p * w1 + 0.5));
    if (cap < 1) cap = 1;
    if (cap > grid) cap = grid;

    step(x);
    int64_t width = int64_t(std::floor(1.0 + uniform(x) * double(cap - 1)));
    if (width < 1) width = 1;
    if (width > cap) width = cap;

    step(x);
    const int64_t room = grid - width > 0 ? grid - width : 0;
    const int64_t pos = sum + int64_t(std::floor(uniform(x) * double(room)));
    if (pos + width > length) break;

    seq->widths[i] = int32_t(width);
    seq->positions[i] = int32_t(pos);
    step(x);
    seq->signs[i] = (x & 1u) ? 1 : -1;
    // Divided by the cap, not the drawn width, so wider pulses carry more energy.
    const double g = decays ? std::exp(double(pos) * c) : 1.0;
    seq->gains[i] = float(g * (1.0 / double(cap)));

    if (i == capacity - 1) {
      ++i;
      break;
    }
    sum += grid;
    ++i;
    p = double(sum) / len;
    if (p >= 1.0) break;
  }
  seq->count = int32_t(i);
  return seq->count >= 1 ? 0 : -1;
}

int32_t dvn_seq_init(dvn_seq* seq, int32_t sample_rate, int32_t length, int32_t width_min,
                     int32_t width_max, uint64_t seed, float density, float decay) {
  return dvn_seq_init_varying(seq, sample_rate, length, width_min, width_max, seed, density,
                              density, decay);
}

void dvn_seq_free(dvn_seq* seq) {
  if (seq != nullptr) release(seq);
}

}  // extern "C"
