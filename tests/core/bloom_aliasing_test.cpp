// What the oversampling and the antiderivatives are for: a loud, high sine driven hard
// into each curve aliases far less through the engine than through the bare curve
// applied sample by sample.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "bloom/bloom.h"
#include "bloom/voicing.h"

namespace {

constexpr int kRate = 48000;
constexpr int kN = 16384;     // analysis length: a whole number of periods, so no window
constexpr int kWarm = 40000;  // lets the DC blocker settle on the curve's offset

// Power of the components that are not harmonics of the sine, relative to the power
// of its harmonics, in dB (DC left out).
double alias_db(const std::vector<float>& y, int bin) {
  std::vector<float> in(y);
  fftwf_complex* out = fftwf_alloc_complex(kN / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(kN, in.data(), out, FFTW_ESTIMATE);
  fftwf_execute(plan);
  double harmonic = 0.0, other = 0.0;
  for (int k = 1; k <= kN / 2; ++k) {
    const double p = double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1];
    (k % bin == 0 ? harmonic : other) += p;
  }
  fftwf_destroy_plan(plan);
  fftwf_free(out);
  return 10.0 * std::log10(other / harmonic);
}

double sine(int n, int bin) { return std::sin(2.0 * M_PI * double(bin) * n / kN); }

// The sine sits on an odd bin, so no aliased harmonic lands on a harmonic.
struct case_t {
  int32_t voicing;
  const char* name;
  float (*curve)(float);
  int bin;
  double margin_db;  // required distance below the bare curve's aliasing
};

class Aliasing : public ::testing::TestWithParam<case_t> {};

TEST_P(Aliasing, FarBelowTheBareCurve) {
  const case_t c = GetParam();
  tg_bloom_params p = {c.voicing, 0, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f,
                       250.0f,    3000.0f, 0.0f, 1.0f};
  std::unique_ptr<tg_bloom, void (*)(tg_bloom*)> e(tg_bloom_create(kRate, 512),
                                                  tg_bloom_destroy);
  ASSERT_EQ(tg_bloom_set(e.get(), &p), 0);
  std::vector<float> x(kWarm + kN), y(kWarm + kN);
  for (int n = 0; n < kWarm + kN; ++n) x[n] = float(sine(n, c.bin));
  ASSERT_EQ(tg_bloom_process(e.get(), x.data(), nullptr, y.data(), nullptr, kWarm + kN), 0);
  const std::vector<float> engine(y.begin() + kWarm, y.end());

  const float g = 10.0f;  // the drive gain at Drive 1
  std::vector<float> bare(kN);
  for (int n = 0; n < kN; ++n) bare[n] = c.curve(g * x[kWarm + n]);

  const double a_engine = alias_db(engine, c.bin), a_bare = alias_db(bare, c.bin);
  std::printf("%s at %.0f Hz: aliasing %.1f dB through the engine, %.1f dB sample by sample\n",
              c.name, double(c.bin) * kRate / kN, a_engine, a_bare);
  EXPECT_LT(a_engine, a_bare - c.margin_db) << c.name;
}

float tube(float s) { return tg::bloom::tube_curve{}.f(s); }
float tape(float s) { return tg::bloom::tape_curve{}.f(s); }
float transformer(float s) { return tg::bloom::transformer_curve{}.f(s); }

// Measured on this machine, engine against bare curve (dB of aliasing):
//   2001 Hz  Tube -87.4 / -32.0, Tape -88.7 / -25.0, Transformer -78.1 / -25.3
//   6999 Hz  Tube -58.0 / -15.1, Tape -48.2 / -12.6, Transformer -49.9 / -14.0
//  12003 Hz  Tube -47.7 / -9.0,  Tape -42.0 / -7.8,  Transformer -43.6 / -8.9
// The margins required are those, less about 5 dB of room.
INSTANTIATE_TEST_SUITE_P(
    Voicings, Aliasing,
    ::testing::Values(case_t{0, "Tube", tube, 683, 50.0}, case_t{1, "Tape", tape, 683, 58.0},
                      case_t{2, "Transformer", transformer, 683, 47.0},
                      case_t{0, "Tube", tube, 2389, 38.0}, case_t{1, "Tape", tape, 2389, 30.0},
                      case_t{2, "Transformer", transformer, 2389, 30.0},
                      case_t{0, "Tube", tube, 4097, 33.0}, case_t{1, "Tape", tape, 4097, 29.0},
                      case_t{2, "Transformer", transformer, 4097, 29.0}),
    [](const auto& info) {
      return std::string(info.param.name) + "_" + std::to_string(info.param.bin * kRate / kN) +
             "Hz";
    });

}  // namespace
