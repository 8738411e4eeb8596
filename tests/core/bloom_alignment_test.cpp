// The dry path, the clean form and bypassed bands line up with the processed path: the
// transfer function of noise through the engine follows the chain's own small-signal
// response, with no comb-filter dips from a delay between paths that are summed.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bloom/bloom.h"
#include "bloom/bloom_engine.h"

namespace {

constexpr int kRate = 48000;
constexpr int kSeg = 8192;  // analysis segment; bins 5.9 Hz apart
constexpr int kLen = 40 * kSeg;
constexpr float kNoiseRms = 0.17783f;  // -15 dBFS
constexpr int kDelay = 64;             // the whole channel delay every path is aligned to

using engine_ptr = std::unique_ptr<tg_bloom, void (*)(tg_bloom*)>;

engine_ptr make(const tg_bloom_params& p) {
  engine_ptr e(tg_bloom_create(kRate, 512), tg_bloom_destroy);
  EXPECT_EQ(tg_bloom_set(e.get(), &p), 0);
  return e;
}

tg_bloom_params defaults() {
  return {0, 0, 0.2f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 250.0f, 3000.0f, 0.0f, 0.4f};
}

std::vector<float> white_noise() {
  std::mt19937 rng(1234);
  std::normal_distribution<float> d(0.0f, kNoiseRms);
  std::vector<float> x(kLen);
  for (float& v : x) v = d(rng);
  return x;
}

// Transfer function estimate Sxy / Sxx over Hann-windowed, half-overlapping segments.
std::vector<std::complex<double>> transfer(const std::vector<float>& x,
                                           const std::vector<float>& y) {
  std::vector<float> buf(kSeg);
  fftwf_complex* out = fftwf_alloc_complex(kSeg / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(kSeg, buf.data(), out, FFTW_ESTIMATE);
  std::vector<std::complex<double>> sxy(kSeg / 2 + 1), xs(kSeg / 2 + 1);
  std::vector<double> sxx(kSeg / 2 + 1);
  // Skip the first segment: the DC blocker and the filters start from silence.
  for (int at = kSeg; at + kSeg <= kLen; at += kSeg / 2) {
    for (int pass = 0; pass < 2; ++pass) {
      const std::vector<float>& s = pass == 0 ? x : y;
      for (int i = 0; i < kSeg; ++i)
        buf[i] = s[at + i] * float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kSeg));
      fftwf_execute(plan);
      for (int k = 0; k <= kSeg / 2; ++k) {
        const std::complex<double> v(out[k][0], out[k][1]);
        if (pass == 0) {
          xs[k] = v;
          sxx[k] += std::norm(v);
        } else {
          sxy[k] += std::conj(xs[k]) * v;
        }
      }
    }
  }
  fftwf_destroy_plan(plan);
  fftwf_free(out);
  for (int k = 0; k <= kSeg / 2; ++k) sxy[k] /= sxx[k];
  return sxy;
}

// The chain's response to a small signal, from the engine's own coefficients: each curve
// replaced by its slope at 0 (1 for every voicing), each oversampled channel by the
// triangular ADAA kernel it applies at twice the rate (the interpolation and decimation
// filters are flat far above 16 kHz), and every path delayed alike.
std::complex<double> small_signal(const tg_bloom* e, double hz) {
  using cd = std::complex<double>;
  const double w = 2.0 * M_PI * hz / kRate;
  const cd z1 = std::polar(1.0, -w), z2 = z1 * z1;
  auto lr4 = [&](const tg::dsp::biquad_coeffs& c) {
    const cd h = (double(c.b0) + double(c.b1) * z1 + double(c.b2) * z2) /
                 (1.0 + double(c.a1) * z1 + double(c.a2) * z2);
    return h * h;
  };
  // (x0 + 4 x1 + x2) / 6 at the oversampled rate, delay aside.
  const double kernel = (4.0 + 2.0 * std::cos(w / 2.0)) / 6.0;
  auto channel = [&](float g) { return g > 1.001f ? double(g) * kernel : 1.0; };
  cd wet = 1.0;
  if (e->drive_gain > 1.001f && e->settings.mode == 0) {
    wet = channel(e->drive_gain) * double(e->level_comp);
  } else if (e->drive_gain > 1.001f) {
    const cd rest = lr4(e->low_hp);
    wet = (lr4(e->low_lp) * channel(e->band_gain[0]) +
           rest * lr4(e->high_lp) * channel(e->band_gain[1]) +
           rest * lr4(e->high_hp) * channel(e->band_gain[2])) *
          double(e->level_comp);
  }
  const cd dc = (1.0 - z1) / (1.0 - double(e->dc_coef) * z1);
  return double(e->dry_gain) + wet * dc * double(e->makeup_gain) * double(e->wet_gain);
}

struct dip {
  double worst_db;  // lowest |H| from 20 Hz to 16 kHz
  double worst_hz;
  double off_db;    // largest distance from the small-signal response
  double off_hz;
};

dip measure(const tg_bloom_params& p) {
  const auto x = white_noise();
  auto e = make(p);
  std::vector<float> y(x.size());
  EXPECT_EQ(tg_bloom_process(e.get(), x.data(), nullptr, y.data(), nullptr, kLen), 0);
  const auto h = transfer(x, y);
  dip d{1e9, 0, 0, 0};
  for (int k = 0; k <= kSeg / 2; ++k) {
    const double hz = double(k) * kRate / kSeg;
    if (hz < 20.0 || hz > 16000.0) continue;
    const double db = 20.0 * std::log10(std::abs(h[k]));
    const double off = std::fabs(db - 20.0 * std::log10(std::abs(small_signal(e.get(), hz))));
    if (db < d.worst_db) d = {db, hz, d.off_db, d.off_hz};
    if (off > d.off_db) {
      d.off_db = off;
      d.off_hz = hz;
    }
  }
  return d;
}

TEST(BloomAlignment, MixedPathsFollowTheSmallSignalResponse) {
  struct {
    const char* name;
    tg_bloom_params p;
  } cases[] = {
      {"defaults", defaults()},
      {"drive 10 %, mix 50 %", [] { auto p = defaults(); p.drive = 0.1f; p.mix = 0.5f; return p; }()},
      {"three bands, low drive 0, mix 100 %",
       [] { auto p = defaults(); p.mode = 1; p.low_drive = 0.0f; p.mix = 1.0f; return p; }()},
      {"three bands, mid drive 0, mix 100 %",
       [] { auto p = defaults(); p.mode = 1; p.mid_drive = 0.0f; p.mix = 1.0f; return p; }()},
      {"three bands, high drive 0, drive 60 %, mix 100 %",
       [] { auto p = defaults(); p.mode = 1; p.drive = 0.6f; p.high_drive = 0.0f; p.mix = 1.0f; return p; }()},
      {"clean, mix 50 %", [] { auto p = defaults(); p.drive = 0.0f; p.mix = 0.5f; return p; }()},
  };
  for (const auto& c : cases) {
    const dip d = measure(c.p);
    std::printf("%-48s lowest %6.2f dB at %5.0f Hz, off the small-signal response by %5.2f dB "
                "at %5.0f Hz\n",
                c.name, d.worst_db, d.worst_hz, d.off_db, d.off_hz);
    EXPECT_LT(d.off_db, 1.0) << c.name;
  }
}

// Leaving a processed path for one that is not shaped (the clean form, a bypassed band)
// keeps the timeline: the unshaped path was delayed all along, so the output carries on
// as if it had been taken from the start, instead of jumping by the channel delay.
TEST(BloomAlignment, LeavingAShapedPathDoesNotJumpInTime) {
  auto tape = [] { auto p = defaults(); p.voicing = 1; p.mix = 1.0f; return p; };
  struct {
    const char* name;
    tg_bloom_params shaped, plain;
  } cases[] = {
      // Drive gain 1.0012 and 1: Tape has no level compensation, so the two differ only
      // by the curve's slight bending of a small signal.
      {"single band to clean", [&] { auto p = tape(); p.drive = 0.0115f; return p; }(),
       [&] { auto p = tape(); p.drive = 0.0f; return p; }()},
      {"low band shaped to bypassed",
       [&] { auto p = tape(); p.mode = 1; p.drive = 1.0f; p.low_drive = 0.000112f; return p; }(),
       [&] { auto p = tape(); p.mode = 1; p.drive = 1.0f; p.low_drive = 0.0f; return p; }()},
  };
  constexpr int kHalf = 3000;
  std::vector<float> x(2 * kHalf);
  for (int i = 0; i < 2 * kHalf; ++i)
    x[i] = 0.01f * float(std::sin(2.0 * M_PI * 150.0 * i / kRate) +
                         0.5 * std::sin(2.0 * M_PI * 1100.0 * i / kRate));
  for (const auto& c : cases) {
    auto a = make(c.shaped);
    auto b = make(c.plain);
    std::vector<float> ya(x.size()), yb(x.size());
    tg_bloom_process(a.get(), x.data(), nullptr, ya.data(), nullptr, kHalf);
    ASSERT_EQ(tg_bloom_set(a.get(), &c.plain), 0);
    tg_bloom_process(a.get(), x.data() + kHalf, nullptr, ya.data() + kHalf, nullptr, kHalf);
    tg_bloom_process(b.get(), x.data(), nullptr, yb.data(), nullptr, 2 * kHalf);
    for (int i = kHalf - 200; i < 2 * kHalf; ++i)
      ASSERT_NEAR(ya[i], yb[i], 2e-4f) << c.name << " at " << i;
  }
}

}  // namespace
