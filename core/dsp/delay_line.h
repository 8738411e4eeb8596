// A fixed whole-sample delay: a ring of N samples (N a power of two), zero at the start.
// It lines up a path with one that a filter delays by the same amount.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tg::dsp {

template <int N>
struct delay_line {
  static_assert(N > 0 && (N & (N - 1)) == 0, "the ring length is a power of two");
  float ring[N];
  int32_t pos;  // where the next sample goes; the oldest sample sits there too

  // out[i] = in[i - N]; in and out may be the same array. The ring is taken in runs
  // up to its end, each moved whole rather than sample by sample.
  void run(const float* in, float* out, int n) {
    int32_t p = pos;
    for (int done = 0; done < n;) {
      const int len = std::min(n - done, N - p);
      float old[N];
      std::memcpy(old, ring + p, sizeof(float) * size_t(len));
      std::memcpy(ring + p, in + done, sizeof(float) * size_t(len));
      std::memcpy(out + done, old, sizeof(float) * size_t(len));
      done += len;
      p = (p + len) & (N - 1);
    }
    pos = p;
  }

  // Takes n samples in without reading any out, so that the line stays current while
  // nothing needs its output.
  void feed(const float* in, int n) {
    int32_t p = pos;
    for (int done = 0; done < n;) {
      const int len = std::min(n - done, N - p);
      std::memcpy(ring + p, in + done, sizeof(float) * size_t(len));
      done += len;
      p = (p + len) & (N - 1);
    }
    pos = p;
  }
};

}  // namespace tg::dsp
