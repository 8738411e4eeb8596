// Zodudazi through the CLAP process call, as a host runs it: 48 kHz, stereo, 512-frame
// blocks, the 96-mode preset (Penrose Crystal) and otherwise default parameters.
// rt_factor is seconds of audio rendered per second of wall time.
#include <benchmark/benchmark.h>

#include <random>

#include "host/host_kit.h"

namespace {

void BM_ManifoldProcess(benchmark::State& state) {
  constexpr uint32_t kFrames = 512;
  constexpr double kRate = 48000.0;
  tg::host::library lib(tg::host::plugin_path(TG_CLAP_DIR, "manifold"));
  tg::host::instance inst(lib);
  inst.flush({{0, 3.0}});  // Penrose Crystal, 96 modes
  if (!inst.activate(kRate, 1, kFrames) || !inst.start()) {
    state.SkipWithError("the plug-in did not activate (presets not found?)");
    return;
  }
  tg::host::audio_buffer in(2, kFrames), out(2, kFrames);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t i = 0; i < kFrames; ++i) in.channel(c)[i] = d(rng);
  for (auto _ : state) {
    if (inst.process(&in, &out, kFrames) != CLAP_PROCESS_CONTINUE) {
      state.SkipWithError("process failed");
      return;
    }
    benchmark::DoNotOptimize(out.channel(0)[0]);
  }
  state.counters["rt_factor"] =
      benchmark::Counter(double(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ManifoldProcess);

}  // namespace

BENCHMARK_MAIN();
