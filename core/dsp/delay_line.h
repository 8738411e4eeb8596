// A fixed whole-sample delay: a ring of N samples (N a power of two), zero at the start.
// It lines up a path with one that a filter delays by the same amount.
#pragma once

#include <cstdint>

namespace tg::dsp {

template <int N>
struct delay_line {
  static_assert(N > 0 && (N & (N - 1)) == 0, "the ring length is a power of two");
  float ring[N];
  int32_t pos;  // where the next sample goes; the oldest sample sits there too

  // out[i] = in[i - N]; in and out may be the same array.
  void run(const float* in, float* out, int n) {
    int32_t p = pos;
    for (int i = 0; i < n; ++i) {
      const float v = in[i];
      const float old = ring[p];
      ring[p] = v;
      out[i] = old;
      p = (p + 1) & (N - 1);
    }
    pos = p;
  }

  // Takes n samples in without reading any out, so that the line stays current while
  // nothing needs its output.
  void feed(const float* in, int n) {
    int32_t p = pos;
    for (int i = 0; i < n; ++i) {
      ring[p] = in[i];
      p = (p + 1) & (N - 1);
    }
    pos = p;
  }
};

}  // namespace tg::dsp
