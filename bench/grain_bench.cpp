// Vudav through its CLAP process call: 48000 Hz, stereo, 512-frame blocks, defaults.
#include <benchmark/benchmark.h>

#include <cmath>

#include "bench/bench_util.h"

static void BM_grain_defaults(benchmark::State& state) {
  tg::bench::run_plugin(state, "grain", {});
}
BENCHMARK(BM_grain_defaults)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
