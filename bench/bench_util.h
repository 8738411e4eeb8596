// Shared benchmark driver: one instance of a built plug-in, activated at 48000 Hz, fed
// noise in 512-frame stereo blocks through its CLAP process call. The real-time factor
// (seconds of audio per second of CPU) is reported as the counter "x_realtime".
#pragma once

#include <benchmark/benchmark.h>

#include <ctime>
#include <random>
#include <vector>

#include "host/host_kit.h"

namespace tg::bench {

inline double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

inline void run_plugin(benchmark::State& state, const char* name,
                       const std::vector<tg::host::param_event>& settings,
                       double sample_rate = 48000.0, uint32_t block = 512) {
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
  // The CPU clock is read once around the whole run, as a host's meter would see it,
  // not around each block, where the reading itself would weigh on short blocks.
  int64_t blocks = 0;
  const double t0 = cpu_seconds();
  for (auto _ : state) {
    if (in.process_raw(p) != CLAP_PROCESS_CONTINUE) {
      state.SkipWithError("process failed");
      break;
    }
    ++blocks;
    benchmark::DoNotOptimize(b.channel(0)[0]);
  }
  const double cpu = cpu_seconds() - t0;
  const double audio = double(blocks) * block / sample_rate;
  state.counters["x_realtime"] = cpu > 0 ? audio / cpu : 0;
}

}  // namespace tg::bench
