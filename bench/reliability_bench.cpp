// Two figures that belong in a benchmark rather than in a test:
// - scan: dlopen, entry init, factory and descriptor, as a host's plug-in scan does it
//   (a host expects well under 100 ms);
// - denormal: a decaying tail fed into silence for a minute of audio; the CPU time of
//   the last second over that of the first one stays near 1 when nothing subnormal
//   slows the tail down.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <string>

#include "bench/bench_util.h"

namespace {

const char* kNames[] = {"bloom", "manifold", "echo", "wash", "drift", "grain"};

bool built(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void BM_scan(benchmark::State& state, std::string path) {
  for (auto _ : state) {
    tg::host::library lib(path);
    benchmark::DoNotOptimize(lib.descriptor());
  }
}

void BM_denormal(benchmark::State& state, std::string path) {
  const uint32_t block = 512;
  double first = 0, last = 0;
  for (auto _ : state) {
    tg::host::library lib(path);
    tg::host::instance in(lib);
    in.activate(48000, 1, block);
    in.start();
    tg::host::audio_buffer a(2, block), b(2, block);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    const int blocks_per_second = 48000 / block;
    for (int k = 0; k < blocks_per_second; ++k) {
      for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < block; ++i) a.channel(c)[i] = d(rng);
      in.process(&a, &b, block);
    }
    a.fill(0.0f);
    for (int s = 0; s < 60; ++s) {
      const double t0 = tg::bench::cpu_seconds();
      for (int k = 0; k < blocks_per_second; ++k) in.process(&a, &b, block);
      const double t = tg::bench::cpu_seconds() - t0;
      if (s == 0) first = t;
      if (s == 59) last = t;
    }
  }
  state.counters["first_second_ms"] = first * 1e3;
  state.counters["last_second_ms"] = last * 1e3;
  state.counters["last_over_first"] = first > 0 ? last / first : 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : kNames) {
    const std::string path = tg::host::plugin_path(TG_CLAP_DIR, name);
    if (!built(path)) continue;
    benchmark::RegisterBenchmark((std::string("BM_scan/") + name).c_str(), BM_scan, path)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_denormal/") + name).c_str(), BM_denormal, path)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
