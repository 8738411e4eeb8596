// The shared driver's set-up, timed as a whole run: the thread's CPU clock is read once
// before the first block and once after the last, so the figure holds the cost of the
// blocks and nothing of the clock, and agrees with a host's view of a long render.
#pragma once

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/bench_util.h"

namespace tg::bench {

// Each benchmark iteration is `blocks` calls of process (one second of audio at 48 kHz
// and 512 frames by default).
inline void run_plugin_whole(benchmark::State& state, const char* name,
                             const std::vector<tg::host::param_event>& settings,
                             int blocks = 94, double sample_rate = 48000.0,
                             uint32_t block = 512) {
  tg::host::library lib(tg::host::plugin_path(TG_CLAP_DIR, name));
  tg::host::instance in(lib);
  if (!in.activate(sample_rate, 1, block)) {
    state.SkipWithError("activation failed");
    return;
  }
  in.start();
  in.flush(settings);
  tg::host::audio_buffer a(2, block), b(2, block);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t i = 0; i < block; ++i) a.channel(c)[i] = d(rng);
  clap_process_t p = {};
  p.frames_count = block;
  p.audio_inputs = a.clap();
  p.audio_outputs = b.clap();
  p.audio_inputs_count = p.audio_outputs_count = 1;
  tg::host::event_list none;
  p.in_events = none.get();
  for (int i = 0; i < 20; ++i) in.process_raw(p);  // warm up
  int64_t done = 0;
  bool failed = false;
  const double t0 = cpu_seconds();
  for (auto _ : state) {
    for (int i = 0; i < blocks; ++i) failed |= in.process_raw(p) != CLAP_PROCESS_CONTINUE;
    done += blocks;
    benchmark::DoNotOptimize(b.channel(0)[0]);
  }
  const double cpu = cpu_seconds() - t0;
  if (failed) state.SkipWithError("process failed");
  const double audio = double(done) * block / sample_rate;
  state.counters["x_realtime"] = cpu > 0 ? audio / cpu : 0;
}

}  // namespace tg::bench
