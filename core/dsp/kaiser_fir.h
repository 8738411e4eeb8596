// The low-pass filter that every 2x oversampler shares for interpolation and
// decimation: 128 taps of a sinc windowed by a Kaiser window (beta 10), designed in
// double precision and stored in single precision.
#pragma once

#include <cmath>

namespace tg::dsp {

inline constexpr int kKaiserTaps = 128;

// Kaiser window shape, giving roughly 100 dB of stop-band rejection.
inline constexpr double kKaiserBeta = 10.0;

// pi * 0.44f, with 0.44 taken in single precision: the cut-off at 0.22 cycles per
// oversampled sample (0.44 of the base rate), left as written so that every engine
// designs the same taps.
inline constexpr double kKaiserOmega = 1.3823007600893684;

// The modified Bessel function I0 by its power series sum of q^k / (k!)^2 with
// q = (argument / 2)^2, from k = 0 up to k = 20 at most, stopped once a term no longer
// matters (below 1e-15 of the running sum).
inline double kaiser_i0(double q) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 20; ++k) {
    term *= q / (double(k) * double(k));
    sum += term;
    if (term < 1e-15 * sum) break;
  }
  return sum;
}

// Fills taps[0..127]. The taps are symmetric about 63.5 and scaled so that they sum
// to 2: zero-insertion upsampling halves the level, and each polyphase half (even or
// odd taps) then has unity gain at 0 Hz.
inline void design_kaiser_lowpass(float* taps) {
  const double half_beta = kKaiserBeta / 2.0;
  const double i0_beta = kaiser_i0(half_beta * half_beta);
  for (int i = 0; i < kKaiserTaps; ++i) {
    const double x = (2.0 * i - 127.0) / 127.0;
    const double a = kKaiserBeta * std::sqrt(1.0 - x * x) / 2.0;
    const double w = kaiser_i0(a * a) / i0_beta;
    const double q = i - 63.5;  // never 0, so the sinc needs no special case
    const double s = std::sin(kKaiserOmega * q) / (M_PI * q);
    taps[i] = float(w * s);
  }
  double sum = 0.0;
  for (int i = 0; i < kKaiserTaps; ++i) sum += taps[i];
  const float scale = float(2.0 / sum);
  for (int i = 0; i < kKaiserTaps; ++i) taps[i] *= scale;
}

}  // namespace tg::dsp
