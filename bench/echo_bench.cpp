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

// Heads so close to the record head (20 ms, spacing 0.3, full wow) that the loop runs
// frame by frame instead of in chunks: the slowest setting.
static void BM_echo_short_heads(benchmark::State& state) {
  tg::bench::run_plugin(state, "echo", {{0, 20.0}, {3, 3.0}, {4, 0.3}, {6, 1.0}});
}
BENCHMARK(BM_echo_short_heads)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
