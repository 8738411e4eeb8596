// Two figures that belong in a benchmark rather than in a test:
// - scan: dlopen, entry init, factory and descriptor, as a host's plug-in scan does it
//   (a host expects well under 100 ms);
// - denormal: a decaying tail fed into silence for a minute of audio; the CPU time of
//   the last second over that of the first one stays near 1 when nothing subnormal
//   slows the tail down;
// - denormal_input: two seconds of subnormal input against two of normal input.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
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

// Subnormal input against normal input of the same shape, through the same settings: the
// ratio of CPU times stays near 1 when the flush-to-zero modes are in force.
void BM_denormal_input(benchmark::State& state, std::string path) {
  const uint32_t block = 512;
  double t_normal = 0, t_subnormal = 0;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      tg::host::library lib(path);
      tg::host::instance in(lib);
      in.activate(48000, 1, block);
      in.start();
      tg::host::audio_buffer a(2, block), b(2, block);
      std::mt19937 rng(1);
      std::uniform_real_distribution<float> d(-1.0f, 1.0f);
      // The input is made before the clock starts: making subnormal numbers is itself
      // slow outside the plug-in's flush-to-zero mode.
      const float scale = pass == 1 ? 0.5f : 1e-39f;
      std::vector<std::vector<float>> blocks(8, std::vector<float>(2 * block));
      for (auto& blk : blocks)
        for (float& x : blk) x = d(rng) * scale;
      const double t0 = tg::bench::cpu_seconds();
      for (int k = 0; k < 10 * 48000 / int(block); ++k) {
        const std::vector<float>& blk = blocks[size_t(k) % blocks.size()];
        std::memcpy(a.channel(0), blk.data(), block * sizeof(float));
        std::memcpy(a.channel(1), blk.data() + block, block * sizeof(float));
        in.process(&a, &b, block);
      }
      (pass == 1 ? t_normal : t_subnormal) = tg::bench::cpu_seconds() - t0;
    }
  }
  state.counters["normal_ms"] = t_normal * 1e3;
  state.counters["subnormal_ms"] = t_subnormal * 1e3;
  state.counters["subnormal_over_normal"] = t_normal > 0 ? t_subnormal / t_normal : 0;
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
    benchmark::RegisterBenchmark((std::string("BM_denormal_input/") + name).c_str(),
                                 BM_denormal_input, path)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
