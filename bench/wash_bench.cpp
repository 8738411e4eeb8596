// Roza at 48000 Hz, stereo, 512-frame blocks, noise in. The plug-in is timed through
// its CLAP process call (direct method, the only one the plug-in uses). Beside it, both
// convolution methods through the engine functions the same .clap exports, since a
// host cannot select the running-sum method. x_realtime is seconds of audio per second
// of CPU.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "wash/dvn.h"

namespace {

static void BM_wash_defaults(benchmark::State& state) { tg::bench::run_plugin(state, "wash", {}); }
BENCHMARK(BM_wash_defaults)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The longest, densest sequences the plug-in offers: Decay 8 s, Density 5000.
static void BM_wash_longest(benchmark::State& state) {
  tg::bench::run_plugin(state, "wash", {{0, 8.0}, {1, 5000.0}});
}
BENCHMARK(BM_wash_longest)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The engine functions of the very library the plug-in benchmark loads.
struct engine_api {
  void* handle = nullptr;
  decltype(&tg_dvn_create) create = nullptr;
  decltype(&tg_dvn_set) set = nullptr;
  decltype(&tg_dvn_process) process = nullptr;
  decltype(&tg_dvn_use_rrs) use_rrs = nullptr;
  decltype(&tg_dvn_destroy) destroy = nullptr;
  engine_api() {
    handle = dlopen(tg::host::plugin_path(TG_CLAP_DIR, "wash").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    create = reinterpret_cast<decltype(create)>(dlsym(handle, "tg_dvn_create"));
    set = reinterpret_cast<decltype(set)>(dlsym(handle, "tg_dvn_set"));
    process = reinterpret_cast<decltype(process)>(dlsym(handle, "tg_dvn_process"));
    use_rrs = reinterpret_cast<decltype(use_rrs)>(dlsym(handle, "tg_dvn_use_rrs"));
    destroy = reinterpret_cast<decltype(destroy)>(dlsym(handle, "tg_dvn_destroy"));
  }
  ~engine_api() {
    if (handle) dlclose(handle);
  }
  bool ok() const { return create && set && process && use_rrs && destroy; }
};

// Argument 0: the direct method, 1: the running-sum method; the plug-in's defaults.
static void BM_wash_engine_method(benchmark::State& state) {
  constexpr int32_t kRate = 48000, kBlock = 512;
  engine_api api;
  tg_dvn* e = api.ok() ? api.create(kRate, kBlock) : nullptr;
  const tg_dvn_params defaults = {1.5f, 2000.0f, 0.5f, 0.3f, 0.7f, 314159};
  if (!e || api.set(e, &defaults) != 0) {
    state.SkipWithError("engine setup failed");
    if (e) api.destroy(e);
    return;
  }
  api.use_rrs(e, int32_t(state.range(0)));
  std::vector<float> in[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
  std::vector<float> out[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  for (auto& c : in)
    for (float& v : c) v = d(rng);
  int64_t blocks = 0;
  // The clock is read once around the whole run: the partitioned convolution does most
  // of its work once per partition of input, so single blocks time either much or little.
  const double t0 = tg::bench::cpu_seconds();
  for (auto _ : state) {
    if (api.process(e, in[0].data(), in[1].data(), out[0].data(), out[1].data(), kBlock) != 0) {
      state.SkipWithError("process failed");
      break;
    }
    ++blocks;
    benchmark::DoNotOptimize(out[0][0]);
  }
  const double cpu = tg::bench::cpu_seconds() - t0;
  state.counters["x_realtime"] = cpu > 0 ? double(blocks) * kBlock / kRate / cpu : 0;
  api.destroy(e);
}
BENCHMARK(BM_wash_engine_method)->ArgName("rrs")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
