// The 2x polyphase oversampler around a memoryless-looking shaper: one base-rate sample
// in, two interpolated samples through the shaper, one decimated sample out. The shaper
// is a template parameter, so every engine runs the very same structure with its own
// curve (and the shaper may keep state of its own, such as ADAA memories).
//
// Histories are newest first: up_hist holds the last 64 inputs, dec_hist the last 130
// shaper outputs, of which the decimator reads 128. Both dot products accumulate in
// single precision in increasing tap order. The interpolation filter delays by 63.5
// oversampled samples. The decimator keeps one filtered value of each pair:
//   - at the second (y1) sample it delays by 62.5 more: 63 base-rate samples in all, plus
//     half a base-rate sample for every oversampled sample of delay in the shaper (an
//     ADAA2 shaper has one, giving 63.5);
//   - at the first (y0) sample it delays by 63.5: with an ADAA2 shaper that makes
//     63.5 + 1 + 63.5 = 128 oversampled samples, a whole 64 base-rate samples, which a
//     plain delay line can match for paths summed with the shaped one.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "dsp/kaiser_fir.h"

namespace tg::dsp {

inline constexpr int kOsUpHist = 64;
inline constexpr int kOsDecHist = 130;
inline constexpr int kOsDecTaps = kKaiserTaps;

// Base-rate samples the block form stages at a time.
inline constexpr int kOsChunk = 128;

// Which sample of each oversampled pair the decimator keeps.
enum class os2x_keep { second, first };

// One channel's histories, zero at the start.
struct os2x_channel {
  float up_hist[kOsUpHist];
  float dec_hist[kOsDecHist];
};

// One base-rate sample: shift x into up_hist, interpolate u0 (the earlier) and u1 from
// the even and odd taps, call shape(u0) then shape(u1), shift the two results into
// dec_hist (y1 newest) and return half the 128-tap sum, taken over dec_hist[0..127]
// (keeping the second sample) or dec_hist[1..128] (keeping the first).
template <os2x_keep Keep = os2x_keep::second, class Shape>
inline float os2x_step(const float* taps, float* up_hist, float* dec_hist, float x,
                       Shape&& shape) {
  std::memmove(up_hist + 1, up_hist, (kOsUpHist - 1) * sizeof(float));
  up_hist[0] = x;
  float u0 = 0.0f;
  float u1 = 0.0f;
  for (int k = 0; k < kOsUpHist; ++k) {
    u0 += taps[2 * k] * up_hist[k];
    u1 += taps[2 * k + 1] * up_hist[k];
  }
  const float y0 = shape(u0);
  const float y1 = shape(u1);
  std::memmove(dec_hist + 2, dec_hist, (kOsDecHist - 2) * sizeof(float));
  dec_hist[0] = y1;
  dec_hist[1] = y0;
  const float* h = Keep == os2x_keep::second ? dec_hist : dec_hist + 1;
  float acc = 0.0f;
  for (int j = 0; j < kOsDecTaps; ++j) acc += taps[j] * h[j];
  return acc * 0.5f;
}

template <os2x_keep Keep = os2x_keep::second, class Shape>
inline float os2x_step(const float* taps, os2x_channel& ch, float x, Shape&& shape) {
  return os2x_step<Keep>(taps, ch.up_hist, ch.dec_hist, x, shape);
}

// n base-rate samples (in and out may be the same array). The result is bit for bit
// that of n calls of os2x_step with the same shaper calls in the same order (or a
// shaper's block form, which must give the same): the
// interpolation of a stretch of input runs first, then all shaper calls in time order,
// then the decimation, with each output's sum still taken in tap order but eight
// outputs side by side in vector lanes. That turns two long chains of dependent adds
// per sample into work the processor can overlap.
template <os2x_keep Keep = os2x_keep::second, class Shape>
inline void os2x_block(const float* taps, float* up_hist, float* dec_hist, const float* in,
                       float* out, int n, Shape&& shape) {
  constexpr int kChunk = kOsChunk;
  constexpr int kUpPre = kOsUpHist;        // past inputs kept ahead of a chunk
  constexpr int kDecPre = kOsDecHist / 2;  // past (y0, y1) pairs kept ahead of a chunk
  alignas(32) float even[kOsUpHist];
  alignas(32) float odd[kOsUpHist];
  for (int k = 0; k < kOsUpHist; ++k) {
    even[k] = taps[2 * k];
    odd[k] = taps[2 * k + 1];
  }
  // Oldest first: xs[kUpPre + m] is input m of the chunk, xs[kUpPre - 1 - k] is
  // up_hist[k]; likewise ys1 / ys0 hold the y1 / y0 of each base-rate sample.
  alignas(32) float xs[kUpPre + kChunk];
  alignas(32) float u0s[kChunk];
  alignas(32) float u1s[kChunk];
  alignas(32) float ys0[kDecPre + kChunk];
  alignas(32) float ys1[kDecPre + kChunk];

  for (int done = 0; done < n; done += kChunk) {
    const int m = std::min(kChunk, n - done);
    for (int k = 0; k < kUpPre; ++k) xs[kUpPre - 1 - k] = up_hist[k];
    std::memcpy(xs + kUpPre, in + done, m * sizeof(float));

    // Interpolation: sample i sees xs[kUpPre + i - k] at tap pair k. Each output is a
    // chain of 64 dependent adds, so four groups of eight samples (eight chains) run
    // together, then two groups (four chains) for what is left.
    int i = 0;
    for (; i + 32 <= m; i += 32) {
      __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
      __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
      __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps();
      __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
      for (int k = 0; k < kOsUpHist; ++k) {
        const __m256 e = _mm256_set1_ps(even[k]);
        const __m256 o = _mm256_set1_ps(odd[k]);
        const float* at = xs + kUpPre + i - k;
        const __m256 xa = _mm256_loadu_ps(at);
        const __m256 xb = _mm256_loadu_ps(at + 8);
        const __m256 xc = _mm256_loadu_ps(at + 16);
        const __m256 xd = _mm256_loadu_ps(at + 24);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(e, xa));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(o, xa));
        b0 = _mm256_add_ps(b0, _mm256_mul_ps(e, xb));
        b1 = _mm256_add_ps(b1, _mm256_mul_ps(o, xb));
        c0 = _mm256_add_ps(c0, _mm256_mul_ps(e, xc));
        c1 = _mm256_add_ps(c1, _mm256_mul_ps(o, xc));
        d0 = _mm256_add_ps(d0, _mm256_mul_ps(e, xd));
        d1 = _mm256_add_ps(d1, _mm256_mul_ps(o, xd));
      }
      _mm256_store_ps(u0s + i, a0);
      _mm256_store_ps(u1s + i, a1);
      _mm256_store_ps(u0s + i + 8, b0);
      _mm256_store_ps(u1s + i + 8, b1);
      _mm256_store_ps(u0s + i + 16, c0);
      _mm256_store_ps(u1s + i + 16, c1);
      _mm256_store_ps(u0s + i + 24, d0);
      _mm256_store_ps(u1s + i + 24, d1);
    }
    for (; i + 16 <= m; i += 16) {
      __m256 a0 = _mm256_setzero_ps();
      __m256 a1 = _mm256_setzero_ps();
      __m256 b0 = _mm256_setzero_ps();
      __m256 b1 = _mm256_setzero_ps();
      for (int k = 0; k < kOsUpHist; ++k) {
        const __m256 e = _mm256_set1_ps(even[k]);
        const __m256 o = _mm256_set1_ps(odd[k]);
        const __m256 xa = _mm256_loadu_ps(xs + kUpPre + i - k);
        const __m256 xb = _mm256_loadu_ps(xs + kUpPre + i + 8 - k);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(e, xa));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(o, xa));
        b0 = _mm256_add_ps(b0, _mm256_mul_ps(e, xb));
        b1 = _mm256_add_ps(b1, _mm256_mul_ps(o, xb));
      }
      _mm256_store_ps(u0s + i, a0);
      _mm256_store_ps(u1s + i, a1);
      _mm256_store_ps(u0s + i + 8, b0);
      _mm256_store_ps(u1s + i + 8, b1);
    }
    for (; i + 8 <= m; i += 8) {
      __m256 a0 = _mm256_setzero_ps();
      __m256 a1 = _mm256_setzero_ps();
      for (int k = 0; k < kOsUpHist; ++k) {
        const __m256 xv = _mm256_loadu_ps(xs + kUpPre + i - k);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_set1_ps(even[k]), xv));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_set1_ps(odd[k]), xv));
      }
      _mm256_store_ps(u0s + i, a0);
      _mm256_store_ps(u1s + i, a1);
    }
    for (; i < m; ++i) {
      float a0 = 0.0f;
      float a1 = 0.0f;
      for (int k = 0; k < kOsUpHist; ++k) {
        a0 += even[k] * xs[kUpPre + i - k];
        a1 += odd[k] * xs[kUpPre + i - k];
      }
      u0s[i] = a0;
      u1s[i] = a1;
    }

    for (int q = 0; q < kDecPre; ++q) {
      ys1[kDecPre - 1 - q] = dec_hist[2 * q];
      ys0[kDecPre - 1 - q] = dec_hist[2 * q + 1];
    }
    // A shaper may take the whole stretch at once (block(u0, u1, y0, y1, m), with the
    // results of m calls in time order), which lets it compute ahead what does not
    // depend on its memories.
    if constexpr (requires { shape.block(u0s, u1s, ys0, ys1, m); }) {
      shape.block(u0s, u1s, ys0 + kDecPre, ys1 + kDecPre, m);
    } else {
      for (i = 0; i < m; ++i) {
        ys0[kDecPre + i] = shape(u0s[i]);
        ys1[kDecPre + i] = shape(u1s[i]);
      }
    }

    // Decimation, keeping the second sample: tap 2k meets y1 and tap 2k+1 meets y0 of
    // the sample k back; keeping the first: tap 2k meets y0 of the sample k back and tap
    // 2k+1 the y1 one further back. Each output is one chain of 128 dependent adds, so
    // four groups of eight run together.
    constexpr bool kSecond = Keep == os2x_keep::second;
    const float* ev = kSecond ? ys1 : ys0;
    const float* od = kSecond ? ys0 : ys1;
    constexpr int kOdBack = kSecond ? 0 : 1;
    i = 0;
    // Eight groups of eight outputs (eight chains) while they last, then four.
    for (; i + 64 <= m; i += 64) {
      // Named accumulators: in an array the compiler keeps them in memory.
      __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
      __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
      __m256 a4 = _mm256_setzero_ps(), a5 = _mm256_setzero_ps();
      __m256 a6 = _mm256_setzero_ps(), a7 = _mm256_setzero_ps();
      for (int k = 0; k < kOsDecTaps / 2; ++k) {
        const __m256 e = _mm256_set1_ps(even[k]);
        const __m256 o = _mm256_set1_ps(odd[k]);
        const float* ea = ev + kDecPre + i - k;
        const float* oa = od + kDecPre + i - k - kOdBack;
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(e, _mm256_loadu_ps(ea)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(e, _mm256_loadu_ps(ea + 8)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(e, _mm256_loadu_ps(ea + 16)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(e, _mm256_loadu_ps(ea + 24)));
        a4 = _mm256_add_ps(a4, _mm256_mul_ps(e, _mm256_loadu_ps(ea + 32)));
        a5 = _mm256_add_ps(a5, _mm256_mul_ps(e, _mm256_loadu_ps(ea + 40)));
        a6 = _mm256_add_ps(a6, _mm256_mul_ps(e, _mm256_loadu_ps(ea + 48)));
        a7 = _mm256_add_ps(a7, _mm256_mul_ps(e, _mm256_loadu_ps(ea + 56)));
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(o, _mm256_loadu_ps(oa)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(o, _mm256_loadu_ps(oa + 8)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(o, _mm256_loadu_ps(oa + 16)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(o, _mm256_loadu_ps(oa + 24)));
        a4 = _mm256_add_ps(a4, _mm256_mul_ps(o, _mm256_loadu_ps(oa + 32)));
        a5 = _mm256_add_ps(a5, _mm256_mul_ps(o, _mm256_loadu_ps(oa + 40)));
        a6 = _mm256_add_ps(a6, _mm256_mul_ps(o, _mm256_loadu_ps(oa + 48)));
        a7 = _mm256_add_ps(a7, _mm256_mul_ps(o, _mm256_loadu_ps(oa + 56)));
      }
      const __m256 half = _mm256_set1_ps(0.5f);
      float* to = out + done + i;
      _mm256_storeu_ps(to, _mm256_mul_ps(a0, half));
      _mm256_storeu_ps(to + 8, _mm256_mul_ps(a1, half));
      _mm256_storeu_ps(to + 16, _mm256_mul_ps(a2, half));
      _mm256_storeu_ps(to + 24, _mm256_mul_ps(a3, half));
      _mm256_storeu_ps(to + 32, _mm256_mul_ps(a4, half));
      _mm256_storeu_ps(to + 40, _mm256_mul_ps(a5, half));
      _mm256_storeu_ps(to + 48, _mm256_mul_ps(a6, half));
      _mm256_storeu_ps(to + 56, _mm256_mul_ps(a7, half));
    }
    for (; i + 32 <= m; i += 32) {
      // Four named accumulators: in an array the compiler keeps them in memory.
      __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
      __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
      for (int k = 0; k < kOsDecTaps / 2; ++k) {
        const __m256 e = _mm256_set1_ps(even[k]);
        const __m256 o = _mm256_set1_ps(odd[k]);
        const int at = kDecPre + i - k;
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(e, _mm256_loadu_ps(ev + at)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(e, _mm256_loadu_ps(ev + at + 8)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(e, _mm256_loadu_ps(ev + at + 16)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(e, _mm256_loadu_ps(ev + at + 24)));
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(o, _mm256_loadu_ps(od + at - kOdBack)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(o, _mm256_loadu_ps(od + at + 8 - kOdBack)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(o, _mm256_loadu_ps(od + at + 16 - kOdBack)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(o, _mm256_loadu_ps(od + at + 24 - kOdBack)));
      }
      const __m256 half = _mm256_set1_ps(0.5f);
      _mm256_storeu_ps(out + done + i, _mm256_mul_ps(a0, half));
      _mm256_storeu_ps(out + done + i + 8, _mm256_mul_ps(a1, half));
      _mm256_storeu_ps(out + done + i + 16, _mm256_mul_ps(a2, half));
      _mm256_storeu_ps(out + done + i + 24, _mm256_mul_ps(a3, half));
    }
    for (; i + 8 <= m; i += 8) {
      __m256 acc = _mm256_setzero_ps();
      for (int k = 0; k < kOsDecTaps / 2; ++k) {
        const int at = kDecPre + i - k;
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(even[k]), _mm256_loadu_ps(ev + at)));
        acc = _mm256_add_ps(
            acc, _mm256_mul_ps(_mm256_set1_ps(odd[k]), _mm256_loadu_ps(od + at - kOdBack)));
      }
      _mm256_storeu_ps(out + done + i, _mm256_mul_ps(acc, _mm256_set1_ps(0.5f)));
    }
    for (; i < m; ++i) {
      float acc = 0.0f;
      for (int k = 0; k < kOsDecTaps / 2; ++k) {
        acc += even[k] * ev[kDecPre + i - k];
        acc += odd[k] * od[kDecPre + i - k - kOdBack];
      }
      out[done + i] = acc * 0.5f;
    }

    for (int k = 0; k < kOsUpHist; ++k) up_hist[k] = xs[kUpPre + m - 1 - k];
    for (int q = 0; q < kDecPre; ++q) {
      dec_hist[2 * q] = ys1[kDecPre + m - 1 - q];
      dec_hist[2 * q + 1] = ys0[kDecPre + m - 1 - q];
    }
  }
}

template <os2x_keep Keep = os2x_keep::second, class Shape>
inline void os2x_block(const float* taps, os2x_channel& ch, const float* in, float* out,
                       int n, Shape&& shape) {
  os2x_block<Keep>(taps, ch.up_hist, ch.dec_hist, in, out, n, shape);
}

}  // namespace tg::dsp
