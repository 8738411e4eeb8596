#include "echo/tape_saturation.h"

#include <immintrin.h>

#include <cmath>

#include "dsp/antideriv.h"
#include "dsp/kaiser_fir.h"

namespace tg::echo {
namespace {

constexpr double kLn2 = 0.6931471805599453;

// 1 / k^2 for k = 1..40.
struct inv_squares {
  alignas(32) double c[40];
  constexpr inv_squares() : c() {
    for (int k = 1; k <= 40; ++k) c[k - 1] = 1.0 / (double(k) * double(k));
  }
};
constexpr inv_squares kInvSquares;

// Sum of z^k / k^2 for k = 1..40, |z| <= 1/2. Every new shaper input needs one, which
// makes it the stage's largest cost: four terms abreast (z^k .. z^k+3 in one vector,
// stepped by z^4) take ten short rounds instead of forty dependent ones.
double li2_series40(double z) {
  const double z2 = z * z;
  const double z4 = z2 * z2;
  __m256d p = _mm256_set_pd(z4, z2 * z, z2, z);
  const __m256d step = _mm256_set1_pd(z4);
  __m256d acc = _mm256_setzero_pd();
  for (int k = 0; k < 40; k += 4) {
    acc = _mm256_add_pd(acc, _mm256_mul_pd(p, _mm256_load_pd(kInvSquares.c + k)));
    p = _mm256_mul_pd(p, step);
  }
  alignas(32) double lane[4];
  _mm256_store_pd(lane, acc);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// Li2(-f) for 0 <= f <= 1 by the 40-term series, with Landen's identity above 1/2:
// Li2(-f) = -Li2(f / (1 + f)) - ln^2(1 + f) / 2, whose argument lies in [1/3, 1/2].
// l is ln(1 + f), which G has at hand anyway.
double li2_neg(double f, double l) {
  if (f <= 0.5) return li2_series40(-f);
  return -li2_series40(f / (1.0 + f)) - 0.5 * (l * l);
}

inline void know(shaper_point& p, float g) {
  if (!p.known) {
    p.ad = echo_antiderivs_at(p.x, g);
    p.known = true;
  }
}

// The half of the triangular kernel on p's side of the centre b: the integral of
// (1 - t) tanh(g (b + t (p - b))) over t in [0, 1]. Inputs closer than 0.001 take the
// kernel's centroid. Otherwise the difference quotient is formed in double: its
// numerator is a small difference of values of the order of x^2, and single precision
// would leave errors of a tenth of full scale at |p - b| near 0.001, far beyond the
// curve's ceiling of 1/g.
inline float seg(shaper_point& p, shaper_point& b, float g) {
  const float d = p.x - b.x;
  if (std::fabs(d) < dsp::kAdaa2Near) return 0.5f * std::tanh(g * (p.x + 2.0f * b.x) / 3.0f);
  know(p, g);
  know(b, g);
  const double dd = double(p.x) - double(b.x);
  return float(((p.ad.f1 - b.ad.f1) * double(p.x) - (p.ad.g - b.ad.g)) / (dd * dd));
}

// The running form of echo_saturate_adaa2: the same arithmetic, with each input's
// antiderivatives computed at most once over the three calls that see it.
inline float shape(shaper_memory& m, float g, float inv_g, float x) {
  shaper_point p{x, false, {}};
  const float y = inv_g * (seg(p, m.x1, g) + seg(m.x2, m.x1, g));
  m.x2 = m.x1;
  m.x1 = p;
  return y;
}

}  // namespace

double echo_li2_neg(double f) { return li2_neg(f, std::log1p(f)); }

echo_antiderivs echo_antiderivs_at(float x, float g) {
  const double gd = double(g);
  const double u = double(x) * gd;
  const double v = std::fabs(u);
  const double f = std::exp(-2.0 * v);
  const double l = std::log1p(f);
  // ln cosh u = |u| + ln((e^-2|u| + 1) / 2): exact for every u and free of overflow,
  // and it shares e^-2|u| and its logarithm with G.
  const double lc = v + (l - kLn2);
  const double s = 0.5 * (v * (v + 2.0 * l) - li2_neg(f, l));
  const double g2 = gd * gd;
  return {lc / gd, u >= 0.0 ? s / g2 : (dsp::kPi2Over12 - s) / g2};
}

float echo_saturate_adaa2(float x, float x1, float x2, float g) {
  shaper_point a{x, false, {}};
  shaper_point b{x1, false, {}};
  shaper_point c{x2, false, {}};
  return (1.0f / g) * (seg(a, b, g) + seg(c, b, g));
}

void tape_stage_design(tape_stage* st) { dsp::design_kaiser_lowpass(st->os_taps); }

void tape_stage_block(tape_stage* st, float* l, float* r, int n, float g) {
  // The cached antiderivatives belong to one drive; a new drive recomputes them from
  // the same inputs.
  if (g != st->cached_drive) {
    st->shaper_l.x1.known = st->shaper_l.x2.known = false;
    st->shaper_r.x1.known = st->shaper_r.x2.known = false;
    st->cached_drive = g;
  }
  const float inv_g = 1.0f / g;
  // Chunks shorter than a vector of frames (heads very close to the record head) skip
  // the block form's staging copies.
  if (n < 8) {
    for (int i = 0; i < n; ++i) {
      l[i] = dsp::os2x_step(st->os_taps, st->os_l, l[i],
                            [&](float u) { return shape(st->shaper_l, g, inv_g, u); });
      r[i] = dsp::os2x_step(st->os_taps, st->os_r, r[i],
                            [&](float u) { return shape(st->shaper_r, g, inv_g, u); });
    }
    return;
  }
  dsp::os2x_block(st->os_taps, st->os_l, l, l, n,
                  [&](float u) { return shape(st->shaper_l, g, inv_g, u); });
  dsp::os2x_block(st->os_taps, st->os_r, r, r, n,
                  [&](float u) { return shape(st->shaper_r, g, inv_g, u); });
}

}  // namespace tg::echo
