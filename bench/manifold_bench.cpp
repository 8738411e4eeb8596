// Zodudazi through its CLAP process call: 48000 Hz, stereo, 512-frame blocks of noise,
// the 96-mode preset (Penrose Crystal) and otherwise the defaults. The thread's CPU
// clock is read once around each run of many blocks, as the side-by-side script
// times a plug-in, so per-call clock reads add nothing to the figure. The quiet run
// (noise 40 dB down) never reaches the resonators' soft limit: the gap between the two
// is what the limit costs on the loud signal.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/bench_util.h"

namespace {

constexpr uint32_t kBlock = 512;
constexpr double kRate = 48000.0;
constexpr int kBlocksPerRun = 1000;  // about ten seconds of audio

void run_penrose96(benchmark::State& state, float peak) {
  tg::host::library lib(tg::host::plugin_path(TG_CLAP_DIR, "manifold"));
  tg::host::instance in(lib);
  if (!in.activate(kRate, 1, kBlock)) {
    state.SkipWithError("activation failed");
    return;
  }
  in.start();
  in.flush({{0, 3.0}});
  tg::host::audio_buffer a(2, kBlock), b(2, kBlock);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-peak, peak);
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t i = 0; i < kBlock; ++i) a.channel(c)[i] = d(rng);
  clap_process_t p = {};
  p.frames_count = kBlock;
  p.audio_inputs = a.clap();
  p.audio_outputs = b.clap();
  p.audio_inputs_count = p.audio_outputs_count = 1;
  tg::host::event_list none;
  p.in_events = none.get();
  for (int i = 0; i < 20; ++i) in.process_raw(p);  // warm up
  double cpu = 0;
  int64_t blocks = 0;
  for (auto _ : state) {
    const double t0 = tg::bench::cpu_seconds();
    for (int k = 0; k < kBlocksPerRun; ++k) {
      if (in.process_raw(p) != CLAP_PROCESS_CONTINUE) {
        state.SkipWithError("process failed");
        return;
      }
    }
    cpu += tg::bench::cpu_seconds() - t0;
    blocks += kBlocksPerRun;
    benchmark::DoNotOptimize(b.channel(0)[0]);
  }
  state.counters["x_realtime"] = cpu > 0 ? double(blocks) * kBlock / kRate / cpu : 0;
}

void BM_manifold_penrose96(benchmark::State& state) { run_penrose96(state, 0.5f); }
void BM_manifold_penrose96_quiet(benchmark::State& state) { run_penrose96(state, 0.005f); }

}  // namespace

BENCHMARK(BM_manifold_penrose96)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_manifold_penrose96_quiet)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
