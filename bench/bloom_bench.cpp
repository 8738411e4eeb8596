// Revez through its CLAP process call: 48000 Hz, stereo, 512-frame blocks.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

// Single band, Tube, Drive 0.2: two oversampled channels with one curve each.
static void BM_bloom_defaults(benchmark::State& state) {
  tg::bench::run_plugin(state, "bloom", {});
}
BENCHMARK(BM_bloom_defaults)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Three bands, every band driven, presence on: six channels with two curves each.
static void BM_bloom_three_band_presence(benchmark::State& state) {
  tg::bench::run_plugin(state, "bloom", {{1, 1.0}, {3, 0.5}, {5, 1.0}, {6, 1.0}, {7, 1.0}});
}
BENCHMARK(BM_bloom_three_band_presence)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
