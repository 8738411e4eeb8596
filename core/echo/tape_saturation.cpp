#include "echo/tape_saturation.h"

#include <cmath>

#include "dsp/antideriv.h"
#include "dsp/kaiser_fir.h"

namespace tg::echo {
namespace {

inline void know(shaper_point& p, float g) {
  if (!p.known) {
    const echo_antiderivs ad = echo_antiderivs_at(p.x, g);
    p.f1 = ad.f1;
    p.g = ad.g;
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
  return float(((p.f1 - b.f1) * double(p.x) - (p.g - b.g)) / (dd * dd));
}

// Four inputs' antiderivatives abreast; echo_antiderivs_at is the same code on one.
inline void antiderivs_x4(dsp::vd4 x, float g, dsp::vd4& f1, dsp::vd4& gg) {
  using namespace dsp;
  const vd4 gd = vd4_set(double(g));
  const vd4 u = _mm256_mul_pd(x, gd);
  // Both from one exponential and one logarithm. S(|u|) is kept with its constant:
  // only differences of G reach the output.
  const tanh_closed_forms_x4 c = tanh_closed_forms_of_x4(vd4_abs(u));
  // By the reciprocals of g and g^2: divisions would cost more than the rest.
  const double inv_g = 1.0 / double(g);
  const vd4 inv_g2 = vd4_set(1.0 / (double(g) * double(g)));
  f1 = _mm256_mul_pd(c.log_cosh, vd4_set(inv_g));
  const vd4 s = vd4_select(vd4_ge(u, vd4_set(0.0)), c.s, _mm256_sub_pd(vd4_set(kPi2Over12), c.s));
  gg = _mm256_mul_pd(s, inv_g2);
}

// The running form of echo_saturate_adaa2: the same arithmetic, with each input's
// antiderivatives computed at most once over the three calls that see it.
inline float shape(shaper_memory& m, float g, float inv_g, float x) {
  shaper_point p{x, 0.0, 0.0, false};
  const float y = inv_g * (seg(p, m.x1, g) + seg(m.x2, m.x1, g));
  dsp::adaa2_copy(m.x2, m.x1);
  dsp::adaa2_copy(m.x1, p);
  return y;
}

// tanh(g x) as a curve of the evaluator over a stretch: its antiderivatives, four
// inputs abreast or one.
struct drive_curve {
  float g;
  double F1(float x) const { return echo_antiderivs_at(x, g).f1; }
  double G(float x) const { return echo_antiderivs_at(x, g).g; }
  void F1_and_G(float x, double& f1, double& gg) const {
    const echo_antiderivs a = echo_antiderivs_at(x, g);
    f1 = a.f1;
    gg = a.g;
  }
  void F1_and_G_x4(dsp::vd4 x, dsp::vd4& f1, dsp::vd4& gg) const { antiderivs_x4(x, g, f1, gg); }
};

// One channel's shaper for the oversampler: one input at a time, or a stretch of them
// with their antiderivatives computed ahead and the halves evaluated four abreast.
struct channel_shaper {
  shaper_memory& m;
  float g;
  float inv_g;
  float operator()(float u) const { return shape(m, g, inv_g, u); }
  void block(const float* u0, const float* u1, float* y0, float* y1, int n) const {
    constexpr int kMax = 2 * dsp::kOsChunk;
    constexpr int kLead = dsp::kAdaa2Lead;
    alignas(32) dsp::adaa2_stretch<kMax> st;
    alignas(32) float y[kMax];
    const drive_curve c{g};
    dsp::adaa2_stretch_begin(c, m, st, 2 * n);
    for (int i = 0; i < n; ++i) {
      st.x[kLead + 2 * i] = u0[i];
      st.x[kLead + 2 * i + 1] = u1[i];
    }
    dsp::adaa2_know_stretch(c, st, 2 * n);
    // seg's centroid rule for close inputs.
    const float gg = g;
    auto centroid = [gg](float p, float b) { return 0.5f * std::tanh(gg * (p + 2.0f * b) / 3.0f); };
    dsp::adaa2_run_stretch(m, st, y, 2 * n, dsp::adaa2_near_memo<decltype(centroid)>{centroid});
    for (int i = 0; i < n; ++i) {
      y0[i] = inv_g * y[2 * i];
      y1[i] = inv_g * y[2 * i + 1];
    }
  }
};

}  // namespace

echo_antiderivs echo_antiderivs_at(float x, float g) {
  dsp::vd4 f1, gg;
  antiderivs_x4(dsp::vd4_set(double(x)), g, f1, gg);
  return {dsp::vd4_first(f1), dsp::vd4_first(gg)};
}

float echo_saturate_adaa2(float x, float x1, float x2, float g) {
  shaper_point a{x, 0.0, 0.0, false};
  shaper_point b{x1, 0.0, 0.0, false};
  shaper_point c{x2, 0.0, 0.0, false};
  return (1.0f / g) * (seg(a, b, g) + seg(c, b, g));
}

void tape_stage_design(tape_stage* st) { dsp::design_kaiser_lowpass(st->os_taps); }

void tape_stage_block(tape_stage* st, float* l, float* r, int n, float g) {
  // The cached antiderivatives belong to one drive; a new drive recomputes them from
  // the same inputs.
  if (g != st->cached_drive) {
    dsp::adaa2_forget(st->shaper_l);
    dsp::adaa2_forget(st->shaper_r);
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
  dsp::os2x_block(st->os_taps, st->os_l, l, l, n, channel_shaper{st->shaper_l, g, inv_g});
  dsp::os2x_block(st->os_taps, st->os_r, r, r, n, channel_shaper{st->shaper_r, g, inv_g});
}

}  // namespace tg::echo
