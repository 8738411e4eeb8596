// Daro through its CLAP process call: 48000 Hz, stereo, 512-frame blocks, noise in.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

// Defaults: one head, Saturation 0.2, so the oversampled stage runs on every frame.
static void BM_echo_defaults(benchmark::State& state) {
  tg::bench::run_plugin(state, "echo", {});
}
BENCHMARK(BM_echo_defaults)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// All three heads in use.
static void BM_echo_three_heads(benchmark::State& state) {
  tg::bench::run_plugin(state, "echo", {{3, 3.0}});
}
BENCHMARK(BM_echo_three_heads)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
