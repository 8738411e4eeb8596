// Zodudazi through its CLAP process call: 48000 Hz, stereo, 512-frame blocks of noise,
// the 96-mode preset (Penrose Crystal) and otherwise the defaults.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

static void BM_manifold_penrose96(benchmark::State& state) {
  tg::bench::run_plugin(state, "manifold", {{0, 3.0}});
}
BENCHMARK(BM_manifold_penrose96)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
