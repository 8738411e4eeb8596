// Voraz through the CLAP process call, as a host runs it: 48000 Hz, stereo, 512-frame
// blocks, default parameters. The counter "rt_factor" is seconds of audio per second.
#include <benchmark/benchmark.h>

#include <random>

#include "host/host_kit.h"

namespace {

void BM_DriftProcess(benchmark::State& state) {
  constexpr double kRate = 48000.0;
  constexpr uint32_t kBlock = 512;
  tg::host::library lib(tg::host::plugin_path(TG_CLAP_DIR, "drift"));
  tg::host::instance inst(lib);
  if (!inst.activate(kRate, 1, kBlock) || !inst.start()) {
    state.SkipWithError("activation failed");
    return;
  }
  tg::host::audio_buffer in(2, kBlock), out(2, kBlock);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t i = 0; i < kBlock; ++i) in.channel(c)[i] = d(rng);
  // Let the reverb fill up before timing.
  for (int i = 0; i < 200; ++i) inst.process(&in, &out, kBlock);

  for (auto _ : state) {
    if (inst.process(&in, &out, kBlock) != CLAP_PROCESS_CONTINUE) {
      state.SkipWithError("process failed");
      return;
    }
    benchmark::DoNotOptimize(out.channel(0)[0]);
  }
  const double frames = double(state.iterations()) * kBlock;
  state.SetItemsProcessed(int64_t(frames));
  state.counters["rt_factor"] =
      benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DriftProcess)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
