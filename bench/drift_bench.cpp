// Voraz through its CLAP process call: 48000 Hz, stereo, 512-frame blocks, noise in.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

// Defaults: the two 32-allpass chains, shimmer and equaliser on every frame.
static void BM_drift_defaults(benchmark::State& state) {
  tg::bench::run_plugin(state, "drift", {});
}
BENCHMARK(BM_drift_defaults)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Full modulation at the fastest rate and the shortest lines: the reads move most.
static void BM_drift_fast_modulation(benchmark::State& state) {
  tg::bench::run_plugin(state, "drift", {{0, 0.3}, {4, 1.0}, {5, 1.0}});
}
BENCHMARK(BM_drift_fast_modulation)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
