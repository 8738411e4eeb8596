// The one test every engine uses to clean its input: all exponent bits set means an
// infinity or a NaN, and such a sample is processed as silence.
#pragma once

#include <bit>
#include <cstdint>

namespace tg::dsp {

inline bool is_nonfinite(float x) noexcept {
  return (std::bit_cast<uint32_t>(x) & 0x7f800000u) == 0x7f800000u;
}

inline float finite_or_zero(float x) noexcept { return is_nonfinite(x) ? 0.0f : x; }

}  // namespace tg::dsp
