// Roza's cost at 48 kHz, stereo, 512-frame blocks, default parameters. The plug-in is
// timed through its CLAP process call (direct method, the only one the plug-in uses);
// the running-sum method is timed beside it through the engine functions the same
// .clap exports. rt_factor is seconds of audio per second of processing.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <stdexcept>
#include <vector>

#include "host/host_kit.h"
#include "wash/dvn.h"

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 512;

void fill_noise(float* x, uint32_t n, unsigned seed) {
  for (uint32_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = 0.5f * (float(seed >> 8) * (2.0f / 16777216.0f) - 1.0f);
  }
}

void set_rate(benchmark::State& state) {
  state.counters["rt_factor"] =
      benchmark::Counter(double(state.iterations()) * kBlock / kRate, benchmark::Counter::kIsRate);
}

void BM_WashClapProcess(benchmark::State& state) {
  tg::host::library lib(tg::host::plugin_path(TG_CLAP_DIR, "wash"));
  tg::host::instance in(lib);
  if (!in.activate(kRate, 1, kBlock) || !in.start()) {
    state.SkipWithError("activation failed");
    return;
  }
  tg::host::audio_buffer ib(2, kBlock), ob(2, kBlock);
  fill_noise(ib.channel(0), kBlock, 1);
  fill_noise(ib.channel(1), kBlock, 2);
  in.process(&ib, &ob, kBlock);  // the first block pushes the settings
  for (auto _ : state) {
    if (in.process(&ib, &ob, kBlock) != CLAP_PROCESS_CONTINUE) state.SkipWithError("process failed");
    benchmark::DoNotOptimize(ob.channel(0)[0]);
  }
  set_rate(state);
}
BENCHMARK(BM_WashClapProcess)->Unit(benchmark::kMicrosecond);

// The engine functions of the very library the plug-in test loads.
struct engine_api {
  void* handle = nullptr;
  decltype(&tg_dvn_create) create = nullptr;
  decltype(&tg_dvn_set) set = nullptr;
  decltype(&tg_dvn_process) process = nullptr;
  decltype(&tg_dvn_use_rrs) use_rrs = nullptr;
  decltype(&tg_dvn_destroy) destroy = nullptr;
  engine_api() {
    handle = dlopen(tg::host::plugin_path(TG_CLAP_DIR, "wash").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error("cannot load the wash plug-in");
    create = reinterpret_cast<decltype(create)>(dlsym(handle, "tg_dvn_create"));
    set = reinterpret_cast<decltype(set)>(dlsym(handle, "tg_dvn_set"));
    process = reinterpret_cast<decltype(process)>(dlsym(handle, "tg_dvn_process"));
    use_rrs = reinterpret_cast<decltype(use_rrs)>(dlsym(handle, "tg_dvn_use_rrs"));
    destroy = reinterpret_cast<decltype(destroy)>(dlsym(handle, "tg_dvn_destroy"));
  }
  ~engine_api() { dlclose(handle); }
};

void BM_WashEngineMethod(benchmark::State& state) {
  engine_api api;
  tg_dvn* e = api.create(int32_t(kRate), int32_t(kBlock));
  const tg_dvn_params defaults = {1.5f, 2000.0f, 0.5f, 0.3f, 0.7f, 314159};  // the plug-in's
  if (!e || api.set(e, &defaults) != 0) {
    state.SkipWithError("engine setup failed");
    return;
  }
  api.use_rrs(e, int32_t(state.range(0)));
  std::vector<float> l(kBlock), r(kBlock), ol(kBlock), orr(kBlock);
  fill_noise(l.data(), kBlock, 1);
  fill_noise(r.data(), kBlock, 2);
  for (auto _ : state) {
    if (api.process(e, l.data(), r.data(), ol.data(), orr.data(), int32_t(kBlock)) != 0)
      state.SkipWithError("process failed");
    benchmark::DoNotOptimize(ol[0]);
  }
  set_rate(state);
  api.destroy(e);
}
// 0: direct method, 1: running-sum method.
BENCHMARK(BM_WashEngineMethod)->ArgName("rrs")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
