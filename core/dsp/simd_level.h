// Which vector width an engine's wide loops may use. The plug-ins are built for AVX2 so
// that they load on any x86-64 machine with it; a loop that also has an AVX-512 form
// takes that form on processors that have it. The choice is made once, when an engine
// is created, never per block: an engine keeps the form it started with, and both forms
// give the same numbers lane for lane, so which one runs is never audible.
#pragma once

#include <atomic>

namespace tg::dsp {

enum class simd_level { avx2, avx512 };

namespace detail {
// Tests set this to run the AVX2 forms on a machine that has AVX-512.
inline std::atomic<bool> simd_avx2_only{false};
}  // namespace detail

// The widest form this processor and its operating system support (the compiler's
// runtime check reads both the CPU's features and the saved-register state the OS
// enables).
inline simd_level best_simd_level() {
  if (detail::simd_avx2_only.load(std::memory_order_relaxed)) return simd_level::avx2;
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
  return avx512 ? simd_level::avx512 : simd_level::avx2;
}

// For tests: engines created while this is set use their AVX2 forms.
inline void limit_simd_to_avx2(bool on) {
  detail::simd_avx2_only.store(on, std::memory_order_relaxed);
}

}  // namespace tg::dsp

// The attribute for a function in AVX-512 form; its callers choose it through
// best_simd_level().
#define TG_AVX512_TARGET __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))
