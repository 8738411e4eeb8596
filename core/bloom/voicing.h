// Revez's three transfer curves (Tube, Tape, Transformer) with their antiderivatives,
// in the form the triangular-kernel ADAA2 evaluator takes, and the pure evaluator
// voicing_shape_adaa2_parker. All curves pass through 0 with slope 1.
#pragma once

#include <cmath>
#include <cstdint>

#include "dsp/antideriv.h"
#include "dsp/fast_tanh.h"
#include "dsp/oversampler2x.h"

namespace tg::bloom {

enum voicing_id : int32_t { kTube = 0, kTape = 1, kTransformer = 2 };

// The curves are single precision (tanh by the shared fast routine, held within one
// step of the rounded true value by its own test); their antiderivatives F1 and G are double. The
// evaluator's difference form subtracts values that grow like x^2 to get one of the
// size of the curve times (x - x1)^2, and in single precision that cancellation
// leaves errors as large as the signal (near x = 10 with inputs 0.0011 apart the
// output misses by 20). In double the same cancellation stays below 1e-7.

using tg::dsp::vd4;

// The most inputs a curve's block form takes at once (two oversampled values for each
// of a stretch's base-rate samples, with room to round up).
inline constexpr int kBlockMax = 2 * tg::dsp::kOsChunk + 8;

// Each curve's F1 and G come from a form that takes four inputs abreast
// (F1_and_G_x4, the inputs as doubles); the one-input form runs the same code, so a
// block and the pure evaluator see the same values.
// fast_tanhf of four lanes, bit for bit, as two pairs.
inline __m128 fast_tanhf4(__m128 x) {
  return _mm_movelh_ps(tg::dsp::fast_tanhf2(x), tg::dsp::fast_tanhf2(_mm_movehl_ps(x, x)));
}

template <class Curve>
inline void F1_and_G_one(float x, double& f1, double& g) {
  vd4 f, h;
  Curve::F1_and_G_x4(tg::dsp::vd4_set(double(x)), f, h);
  f1 = tg::dsp::vd4_first(f);
  g = tg::dsp::vd4_first(h);
}

// Asymmetric: towards 1/0.3 on the positive side, sooner towards -1/1.6 below zero.
// The branch follows the sign of x, with -0 on the positive side.
struct tube_curve {
  static constexpr float kPos = 0.3f;
  static constexpr float kNeg = 1.6f;
  static constexpr float kPosCeil = 3.3333333f;
  static constexpr float kNegCeil = 0.625f;
  // F1 = L(k x) / k^2 and G = G2(k x) / k^3 must be antiderivatives of one and the
  // same curve, or the evaluator's cancellation turns their mismatch into an error that
  // grows like 1/(x - x1): so k^2 and k^3 are taken in double from the single-precision
  // k, rather than rounded to single precision each on its own.
  static constexpr double kPos2 = double(kPos) * double(kPos);
  static constexpr double kNeg2 = double(kNeg) * double(kNeg);
  static constexpr double kPos3 = kPos2 * double(kPos);
  static constexpr double kNeg3 = kNeg2 * double(kNeg);

  float f(float x) const {
    return x >= 0.0f ? kPosCeil * tg::dsp::fast_tanhf(kPos * x)
                     : kNegCeil * tg::dsp::fast_tanhf(kNeg * x);
  }
  // f of four lanes, each rounded exactly as f rounds it: the halves of close inputs
  // take it four at a time.
  static __m128 f_x4(__m128 x) {
    const __m128 pos = _mm_cmpge_ps(x, _mm_setzero_ps());
    const __m128 k = _mm_blendv_ps(_mm_set1_ps(kNeg), _mm_set1_ps(kPos), pos);
    const __m128 ceil = _mm_blendv_ps(_mm_set1_ps(kNegCeil), _mm_set1_ps(kPosCeil), pos);
    return _mm_mul_ps(ceil, fast_tanhf4(_mm_mul_ps(k, x)));
  }
  // The argument k x is formed in double too (exactly, as a product of two floats): a
  // rounded argument for the centre input shifts its F1 and G apart by an error that
  // the evaluator divides by (x - x1).
  double F1(float x) const {
    double f1, g;
    F1_and_G(x, f1, g);
    return f1;
  }
  double G(float x) const {
    double f1, g;
    F1_and_G(x, f1, g);
    return g;
  }
  void F1_and_G(float x, double& f1, double& g) const { F1_and_G_one<tube_curve>(x, f1, g); }
  // n inputs (a multiple of 4) with the same values as F1_and_G_x4, the dilogarithm
  // only where G2 takes its closed form.
  static void F1_and_G_block(const float* xs, double* f1, double* g, int n) {
    using namespace tg::dsp;
    if (n <= 0) return;
    alignas(32) double v[kBlockMax], lc[kBlockMax], g2[kBlockMax];
    for (int j = 0; j < n; j += 4) {
      const vd4 x = _mm256_cvtps_pd(_mm_loadu_ps(xs + j));
      const vd4 pos = vd4_ge(x, vd4_set(0.0));
      _mm256_store_pd(v + j, vd4_abs(_mm256_mul_pd(
                                 vd4_select(pos, vd4_set(double(kPos)), vd4_set(double(kNeg))), x)));
    }
    tanh_antiderivs_block(v, lc, g2, n);
    for (int j = 0; j < n; j += 4) {
      const vd4 x = _mm256_cvtps_pd(_mm_loadu_ps(xs + j));
      const vd4 pos = vd4_ge(x, vd4_set(0.0));
      const vd4 u = _mm256_mul_pd(vd4_select(pos, vd4_set(double(kPos)), vd4_set(double(kNeg))), x);
      const vd4 a_lc = _mm256_load_pd(lc + j), a_g2 = _mm256_load_pd(g2 + j);
      _mm256_storeu_pd(f1 + j, _mm256_mul_pd(a_lc, vd4_select(pos, vd4_set(1.0 / kPos2),
                                                              vd4_set(1.0 / kNeg2))));
      const vd4 signed_g2 = vd4_select(vd4_lt(u, vd4_set(0.0)), vd4_neg(a_g2), a_g2);
      _mm256_storeu_pd(g + j, _mm256_mul_pd(signed_g2, vd4_select(pos, vd4_set(1.0 / kPos3),
                                                                  vd4_set(1.0 / kNeg3))));
    }
  }
  static void F1_and_G_x4(vd4 x, vd4& f1, vd4& g) {
    using namespace tg::dsp;
    const vd4 pos = vd4_ge(x, vd4_set(0.0));
    const vd4 u = _mm256_mul_pd(vd4_select(pos, vd4_set(double(kPos)), vd4_set(double(kNeg))), x);
    const tanh_antiderivs_x4 a = tanh_antiderivs_of_x4(vd4_abs(u));
    // Multiplied by the reciprocals rather than divided: four divisions in a row would
    // cost more than the rest of the step.
    f1 = _mm256_mul_pd(a.log_cosh, vd4_select(pos, vd4_set(1.0 / kPos2), vd4_set(1.0 / kNeg2)));
    const vd4 signed_g2 = vd4_select(vd4_lt(u, vd4_set(0.0)), vd4_neg(a.g2), a.g2);
    g = _mm256_mul_pd(signed_g2, vd4_select(pos, vd4_set(1.0 / kPos3), vd4_set(1.0 / kNeg3)));
  }
};

// tanh: odd, saturating at +-1.
struct tape_curve {
  float f(float x) const { return tg::dsp::fast_tanhf(x); }
  static __m128 f_x4(__m128 x) { return fast_tanhf4(x); }
  double F1(float x) const {
    double f1, g;
    F1_and_G(x, f1, g);
    return f1;
  }
  double G(float x) const {
    double f1, g;
    F1_and_G(x, f1, g);
    return g;
  }
  void F1_and_G(float x, double& f1, double& g) const { F1_and_G_one<tape_curve>(x, f1, g); }
  static void F1_and_G_block(const float* xs, double* f1, double* g, int n) {
    using namespace tg::dsp;
    if (n <= 0) return;
    alignas(32) double v[kBlockMax], g2[kBlockMax];
    for (int j = 0; j < n; j += 4)
      _mm256_store_pd(v + j, vd4_abs(_mm256_cvtps_pd(_mm_loadu_ps(xs + j))));
    tanh_antiderivs_block(v, f1, g2, n);
    for (int j = 0; j < n; j += 4) {
      const vd4 x = _mm256_cvtps_pd(_mm_loadu_ps(xs + j));
      const vd4 a_g2 = _mm256_load_pd(g2 + j);
      _mm256_storeu_pd(g + j, vd4_select(vd4_lt(x, vd4_set(0.0)), vd4_neg(a_g2), a_g2));
    }
  }
  static void F1_and_G_x4(vd4 x, vd4& f1, vd4& g) {
    using namespace tg::dsp;
    const tanh_antiderivs_x4 a = tanh_antiderivs_of_x4(vd4_abs(x));
    f1 = a.log_cosh;
    g = vd4_select(vd4_lt(x, vd4_set(0.0)), vd4_neg(a.g2), a.g2);
  }
};

// (2/pi) atan(pi/2 x): odd, saturating at +-1, softer than tanh. The constants are the
// single-precision values of 2/pi, pi/2 and pi, and two literals close to 4/pi^2 and
// pi^2/2 used as they stand.
struct transformer_curve {
  static constexpr float kTwoOverPi = 0.63661975f;
  static constexpr float kHalfPi = 1.5707964f;
  static constexpr float kPi = 3.1415927f;
  static constexpr float kFourOverPi2 = 0.4052847f;
  static constexpr float kPi2Over2 = 4.9348025f;

  // The curve four inputs abreast with Highway's single-precision arctangent, and for
  // one input the same code on a broadcast vector.
  static __m128 f_x4(__m128 x) {
    const hwy::HWY_NAMESPACE::Full128<float> d;
    const __m128 w = _mm_mul_ps(_mm_set1_ps(kHalfPi), x);
    return _mm_mul_ps(_mm_set1_ps(kTwoOverPi),
                      hwy::HWY_NAMESPACE::Atan(d, hwy::HWY_NAMESPACE::Vec128<float>{w}).raw);
  }
  float f(float x) const { return _mm_cvtss_f32(f_x4(_mm_set1_ps(x))); }
  double F1(float x) const {
    double f1, g;
    F1_and_G(x, f1, g);
    return f1;
  }
  double G(float x) const {
    double f1, g;
    F1_and_G(x, f1, g);
    return g;
  }
  void F1_and_G(float x, double& f1, double& g) const {
    F1_and_G_one<transformer_curve>(x, f1, g);
  }
  // F1 = (x atan w - ln(1 + w^2) / pi) / (pi/2) and
  // G = ((x^2 + 4/pi^2) / 2) atan w / (pi/2) - x / (pi^2/2), with w = (pi/2) x.
  static void F1_and_G_x4(vd4 x, vd4& f1, vd4& g) {
    using namespace tg::dsp;
    const vd4 half_pi = vd4_set(double(kHalfPi));
    const vd4 w = _mm256_mul_pd(half_pi, x);
    const vd4 a = vd4_atan(w);
    const vd4 ln = vd4_log(_mm256_add_pd(vd4_set(1.0), _mm256_mul_pd(w, w)));
    // The divisions by constants as multiplications by their reciprocals.
    const vd4 inv_half_pi = vd4_set(1.0 / double(kHalfPi));
    f1 = _mm256_mul_pd(
        _mm256_sub_pd(_mm256_mul_pd(x, a), _mm256_mul_pd(ln, vd4_set(1.0 / double(kPi)))),
        inv_half_pi);
    const vd4 q = _mm256_mul_pd(
        _mm256_add_pd(_mm256_mul_pd(x, x), vd4_set(double(kFourOverPi2))), vd4_set(0.5));
    g = _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(q, a), inv_half_pi),
                      _mm256_mul_pd(x, vd4_set(1.0 / double(kPi2Over2))));
  }
};

// The anti-aliased curve output belonging to x1 (x0 newest, x2 oldest): the curve
// filtered by a triangular kernel over the three inputs. Voicing 1 is Tape, 2
// Transformer, anything else Tube.
inline float voicing_shape_adaa2_parker(int32_t voicing, float x0, float x1, float x2) {
  switch (voicing) {
    case kTape:
      return tg::dsp::adaa2_eval(tape_curve{}, x0, x1, x2);
    case kTransformer:
      return tg::dsp::adaa2_eval(transformer_curve{}, x0, x1, x2);
    default:
      return tg::dsp::adaa2_eval(tube_curve{}, x0, x1, x2);
  }
}

// Calls fn with the curve object of a voicing, so that a loop can be compiled once per
// curve instead of switching per sample.
template <class Fn>
inline decltype(auto) with_voicing(int32_t voicing, Fn&& fn) {
  switch (voicing) {
    case kTape:
      return fn(tape_curve{});
    case kTransformer:
      return fn(transformer_curve{});
    default:
      return fn(tube_curve{});
  }
}

}  // namespace tg::bloom
