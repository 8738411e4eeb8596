// Flush-to-zero and denormals-are-zero for the length of one engine call.
#pragma once

#include <immintrin.h>

namespace tg::dsp {

// MXCSR bits: flush-to-zero (0x8000) and denormals-are-zero (0x0040).
inline constexpr unsigned kFtzDaz = 0x8040u;

// Sets FTZ and DAZ on construction and puts the caller's whole register back on
// destruction, so a host's own floating-point mode survives every process call.
class ftz_scope {
 public:
  ftz_scope() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFtzDaz); }
  ~ftz_scope() { _mm_setcsr(saved_); }
  ftz_scope(const ftz_scope&) = delete;
  ftz_scope& operator=(const ftz_scope&) = delete;

 private:
  unsigned saved_;
};

}  // namespace tg::dsp
