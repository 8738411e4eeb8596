/*
 * Synthesises a fixed two-channel test signal by adding three passages in turn to one zeroed
 * buffer. Times are written in seconds and turned into frame indexes by at(), so the constants
 * below set the whole layout. One noise generator with a fixed seed passes from the hits to the
 * burst, so changing how many values the hits draw also changes the burst.
 */
#include "tools/render/phrase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tg::render {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kHitsStart = 0.05, kHitSpacing = 0.2;
constexpr int kHits = 8;
constexpr double kChordStart = 1.8, kChordEnd = 3.6;
constexpr double kNoiseStart = 3.8, kNoiseEnd = 4.3;
constexpr double kLength = 6.5;  // two seconds of silence after the noise

struct noise {
  // The state must not start at zero: the shifts and xors would keep it there and next() would
  // return -1 for ever.
  uint32_t s = 0x9e3779b9u;
  float next() {  // white, -1 .. 1
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return float(double(s) / 2147483648.0 - 1.0);
  }
};

size_t at(double seconds) { return size_t(seconds * kPhraseRate); }

void add(std::vector<float>& ch, size_t i, double v) {
  if (i < ch.size()) ch[i] += float(v);
}

void hits(std::vector<std::vector<float>>& out, noise& rng) {
  for (int h = 0; h < kHits; ++h) {
    // The last hit starts at 0.05 + 7 * 0.2 = 1.45 s and lasts 0.19 s, so it is over before the
    // chord; 0.19 s is also below the spacing, so hits do not overlap.
    const size_t start = at(kHitsStart + h * kHitSpacing);
    const int kind = h % 4 == 0 || h % 4 == 2 ? 0 : (h % 4 == 1 ? 1 : 2);
    const double pan = kind == 2 ? 0.75 : (kind == 1 ? 0.4 : 0.5);
    // Equal-power pan, scaled so that the centre keeps its level: pan 0.5 gives cos(45 degrees) *
    // sqrt(2) = 1 on both sides.
    const double gl = std::cos(pan * kPi / 2) * std::sqrt(2.0), gr = std::sin(pan * kPi / 2) * std::sqrt(2.0);
    double phase = 0, hp_prev = 0, hp_state = 0;
    for (size_t i = 0; i < at(0.19); ++i) {
      const double t = double(i) / kPhraseRate;
      double v = 0;
      if (kind == 0) {  // kick: a falling sine
        const double f = 45.0 + 75.0 * std::exp(-t / 0.03);
        // The phase is summed frame by frame because the frequency falls from 120 Hz towards 45
        // Hz.
        phase += 2 * kPi * f / kPhraseRate;
        v = 0.6 * std::sin(phase) * std::exp(-t / 0.12);
      } else if (kind == 1) {  // snare: a tone and a noise
        phase += 2 * kPi * 185.0 / kPhraseRate;
        v = (0.25 * std::sin(phase) + 0.3 * rng.next()) * std::exp(-t / 0.05);
      } else {  // hat: differenced noise, bright and short
        const double n = rng.next();
        hp_state = n - hp_prev;
        hp_prev = n;
        v = 0.25 * hp_state * std::exp(-t / 0.018);
      }
      add(out[0], start + i, v * gl);
      add(out[1], start + i, v * gr);
    }
  }
}

void chord(std::vector<std::vector<float>>& out) {
  const double notes[] = {110.0, 130.81, 164.81, 196.0};  // A minor seventh
  const size_t a = at(kChordStart), b = at(kChordEnd);
  for (size_t i = a; i < b; ++i) {
    const double t = double(i - a) / kPhraseRate, left = double(b - i) / kPhraseRate;
    const double env = std::min({1.0, t / 0.05, left / 0.2});
    for (int c = 0; c < 2; ++c) {
      const double detune = c == 0 ? 0.999 : 1.001;
      double v = 0;
      for (double f : notes)
        for (int k = 1; k <= 8; ++k) v += std::sin(2 * kPi * f * detune * k * t) / (k * k * 0.7 + 0.3);
      // Written without the bounds check of add(), so kChordEnd must stay below kLength.
      out[size_t(c)][i] += float(0.06 * env * v);
    }
  }
}

void burst(std::vector<std::vector<float>>& out, noise& rng) {
  const size_t a = at(kNoiseStart), b = at(kNoiseEnd);
  for (size_t i = a; i < b; ++i) {
    const double t = double(i - a) / kPhraseRate, left = double(b - i) / kPhraseRate;
    const double env = std::min({1.0, t / 0.01, left / 0.01});
    // Separate draws for left and right make the two channels independent noise.
    out[0][i] += float(0.3 * env * rng.next());
    out[1][i] += float(0.3 * env * rng.next());
  }
}

}  // namespace

std::vector<std::vector<float>> make_phrase() {
  std::vector<std::vector<float>> out(2, std::vector<float>(at(kLength), 0.0f));
  noise rng;
  hits(out, rng);
  chord(out);
  burst(out, rng);
  return out;
}

size_t phrase_sound_end() { return at(kNoiseEnd); }

}  // namespace tg::render
