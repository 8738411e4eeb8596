// One thread processes while another loads state, reads values, formats texts and
// flushes, as a careless host might. Built under ThreadSanitizer in CI: no data race
// may be reported, and every block must stay finite.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "host/host_kit.h"

namespace {

using namespace tg::host;

// Runs each named plug-in through one test in which two threads share a single activated instance.
// A second thread renders 1500 blocks of noise and records what went wrong, while the main thread
// loops over state loads, value reads, text formatting and parameter flushes. Two atomics link
// them: done ends the main loop, and bad_blocks is checked after the join.
class Threads : public ::testing::TestWithParam<const char*> {};

TEST_P(Threads, MainThreadCallsWhileTheAudioThreadProcesses) {
  const std::string path = plugin_path(TG_CLAP_DIR, GetParam());
  struct stat st;
  if (stat(path.c_str(), &st) != 0) GTEST_SKIP() << GetParam() << " is not built in this tree";
  library lib(path);
  instance in(lib);
  ASSERT_TRUE(in.activate(48000, 1, 128));
  in.start();
  const clap_plugin_t* p = in.plugin();
  const clap_plugin_params_t* params = in.params();
  const clap_plugin_state_t* state = in.state();
  const std::vector<uint8_t> blob = in.save_state();

  std::atomic<bool> done{false};
  std::atomic<int> bad_blocks{0};
  // The lambda captures locals by reference and a joinable std::thread terminates the program when
  // destroyed, so nothing may leave the test between here and the join.
  std::thread audio([&] {
    audio_buffer a(2, 128), b(2, 128);
    event_list none;
    clap_process_t pr = {};
    pr.frames_count = 128;
    pr.audio_inputs = a.clap();
    pr.audio_outputs = b.clap();
    pr.audio_inputs_count = pr.audio_outputs_count = 1;
    pr.in_events = none.get();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    for (int k = 0; k < 1500; ++k) {
      for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 128; ++i) a.channel(c)[i] = d(rng);
      // Adds one for a bad status, and the scan below adds one per non-finite sample, so a single
      // block can add up to 257.
      if (p->process(p, &pr) != CLAP_PROCESS_CONTINUE) bad_blocks++;
      for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 128; ++i)
          if (!std::isfinite(b.channel(c)[i])) bad_blocks++;
    }
    done = true;
  });

  std::mt19937 rng(2);
  const uint32_t n = params->count(p);
  while (!done) {
    istream is(blob, 5);
    state->load(p, is.get());
    for (uint32_t i = 0; i < n; ++i) {
      clap_param_info_t info;
      params->get_info(p, i, &info);
      double v;
      params->get_value(p, info.id, &v);
      char text[64];
      params->value_to_text(p, info.id, v, text, sizeof text);
    }
    clap_param_info_t info;
    params->get_info(p, uint32_t(rng() % n), &info);
    // The remainder runs from 0 to 999, so dividing by 999 reaches both ends of the range: 0 gives
    // min_value and 999 gives max_value.
    const double v = info.min_value + (info.max_value - info.min_value) * double(rng() % 1000) / 999.0;
    event_list ev({{info.id, v}});
    params->flush(p, ev.get(), nullptr);
  }
  audio.join();
  EXPECT_EQ(bad_blocks.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Plugins, Threads,
                         ::testing::Values("bloom", "manifold", "echo", "wash", "drift", "grain"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
