// Zodudazi through the built .clap, as a host drives it: tables and texts, where the
// presets are found and when they are read again, blocks of any length, state, tail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/host_kit.h"
#include "tests/support/plugin_checks.h"
#include "tests/core/manifold_image.h"
#include "tests/support/alloc_counter.h"

namespace {

namespace fs = std::filesystem;
using tg::host::audio_buffer;
using tg::host::instance;
using tg::host::library;
using tg::host::param_event;

constexpr const char* kVar = "DEROVURAD_ORORIVED_EDAZED_UVE";
constexpr clap_id kPreset = 0, kDecay = 1, kMix = 6;

std::string built_clap() { return tg::host::plugin_path(TG_CLAP_DIR, "manifold"); }
fs::path source_presets() { return fs::path(TG_SOURCE_DIR) / "core/manifold/presets"; }

std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A valid preset whose input reaches no mode: a plug-in playing it has a silent wet path,
// which tells a test which of several files was loaded.
std::vector<uint8_t> silent_preset() {
  auto m = tg::test::simple_modes(64);
  std::fill(m.b.begin(), m.b.end(), 0.0f);
  return tg::test::preset_image(m, "Silent").bytes();
}

// Renders a signal (stereo in, stereo out) in the given block lengths, cycled.
struct render_result {
  std::vector<float> l, r;
  bool ok = true;
};
render_result render(instance& inst, const std::vector<float>& l, const std::vector<float>& r,
                     const std::vector<uint32_t>& blocks,
                     const std::vector<param_event>& first_events = {}) {
  render_result out{std::vector<float>(l.size()), std::vector<float>(l.size())};
  size_t at = 0, b = 0;
  while (at < l.size()) {
    const uint32_t n = std::min<uint32_t>(blocks[b++ % blocks.size()], uint32_t(l.size() - at));
    audio_buffer in(2, n), o(2, n);
    std::copy_n(l.begin() + long(at), n, in.channel(0));
    std::copy_n(r.begin() + long(at), n, in.channel(1));
    if (inst.process(&in, &o, n, at == 0 ? first_events : std::vector<param_event>{}) !=
        CLAP_PROCESS_CONTINUE)
      out.ok = false;
    std::copy_n(o.channel(0), n, out.l.begin() + long(at));
    std::copy_n(o.channel(1), n, out.r.begin() + long(at));
    at += n;
  }
  return out;
}

double energy(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
  double e = 0;
  for (size_t i = from; i < std::min(to, v.size()); ++i) e += double(v[i]) * v[i];
  return e;
}

// Every test starts without the variable, in the build folder (ctest's working
// directory), where no relative preset folder exists.
class ManifoldPlugin : public ::testing::Test {
 protected:
  fs::path tmp_ = fs::temp_directory_path() /
                  ("tg_manifold_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path cwd_ = fs::current_path();

  void SetUp() override {
    ::unsetenv(kVar);
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    fs::current_path(cwd_);
    ::unsetenv(kVar);
    fs::remove_all(tmp_);
  }

  // A copy of the plug-in in a folder of its own, optionally with its preset folder.
  std::string plugin_copy(const char* folder, bool with_presets) {
    const fs::path dir = tmp_ / folder;
    fs::create_directories(dir);
    fs::copy_file(built_clap(), dir / "tollgrave_manifold.clap");
    if (with_presets) fs::copy(source_presets(), dir / "tollgrave_manifold_presets");
    return (dir / "tollgrave_manifold.clap").string();
  }

  // Wet energy of an impulse response with the given Preset (default 1, stadium).
  static double wet_energy(instance& inst) {
    std::vector<float> l(4096, 0.0f);
    l[0] = 1.0f;
    auto out = render(inst, l, l, {512}, {{kMix, 1.0}});
    EXPECT_TRUE(out.ok);
    return energy(out.l);
  }
};

// ---------------------------------------------------------------------------------
// Tables and texts

TEST_F(ManifoldPlugin, DescriptorAndParameterTable) {
  library lib(built_clap());
  tg::test::expect_descriptor(lib, "audio.tollgrave.manifold", "Zodudazi",
                              "Reverb from the eigenmodes of impossible rooms",
                              {"audio-effect", "reverb", "stereo"});
  tg::test::expect_param_table(lib, {
      {"Preset", 0, 5, 1, 0x21},         {"Decay", 0.05, 30, 2.5, 0x20},
      {"Damp Hz", 200, 20000, 6000, 0x20}, {"Damp Factor", 0.05, 1.5, 0.3, 0x20},
      {"Size", 0.25, 4, 1, 0x20},        {"Predelay", 0, 100, 0, 0x20},
      {"Mix", 0, 1, 0.4, 0x20},          {"Width", 0, 1, 1, 0x20},
      {"Mod", 0, 1, 0, 0x20},            {"Drive", -24, 24, 0, 0x20},
  });
}

TEST_F(ManifoldPlugin, ValueTextsReadBothWays) {
  library lib(built_clap());
  instance inst(lib);
  struct row {
    clap_id id;
    double value;
    const char* text;
    double read_back;
  };
  const row rows[] = {
      {0, 0, "Rectangle", 0},           {0, 2.4, "Sinai Revez", 2},
      {0, 2.5, "Penrose Crystal", 3},   {0, 5.7, "Twin Shapes B", 5},
      {0, -1, "Rectangle", 0},          {0, 4, "Twin Shapes A", 4},
      {1, 2.5, "2.50 s", 2.5},          {2, 6000, "6000 Hz", 6000},
      {3, 0.3, "0.30", 0.3},            {4, 1, "1.00x", 1},
      {5, 12.34, "12.3 ms", 12.3},      {6, 0.4, "40 %", 0.4},
      {7, 1, "100 %", 1},               {8, 0, "0 %", 0},
      {9, 3, "+3.0 dB", 3},             {9, -24, "-24.0 dB", -24},
  };
  for (const row& r : rows) {
    EXPECT_EQ(inst.text(r.id, r.value), r.text) << r.id << " " << r.value;
    double v = -99;
    ASSERT_TRUE(inst.text_to_value(r.id, r.text, &v)) << r.text;
    EXPECT_NEAR(v, r.read_back, 1e-12) << r.text;
  }
  double v = 0;
  EXPECT_TRUE(inst.text_to_value(0, "  stadium hall ", &v));
  EXPECT_EQ(v, 1.0);
  EXPECT_TRUE(inst.text_to_value(0, "3", &v));
  EXPECT_EQ(v, 3.0);
  EXPECT_FALSE(inst.text_to_value(0, "Cathedral", &v));
  EXPECT_FALSE(inst.text_to_value(1, "abc", &v));
}

TEST_F(ManifoldPlugin, TailIsThirtySeconds) {
  library lib(built_clap());
  instance inst(lib);
  EXPECT_EQ(inst.tail_samples(), 0u);
  ASSERT_TRUE(inst.activate(48000, 1, 512));
  EXPECT_EQ(inst.tail_samples(), 1440000u);
  ASSERT_TRUE(inst.activate(44100.9, 1, 512));
  EXPECT_EQ(inst.tail_samples(), 1323000u);
}

TEST_F(ManifoldPlugin, StateBlob) {
  library lib(built_clap());
  instance inst(lib);
  const auto blob = inst.save_state();
  ASSERT_EQ(blob.size(), 88u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "TGM1");
  EXPECT_EQ(blob[4], 1);
  double preset;
  std::memcpy(&preset, blob.data() + 8, 8);
  EXPECT_EQ(preset, 1.0);
}

// ---------------------------------------------------------------------------------
// Where presets are found

TEST_F(ManifoldPlugin, FindsItsPresetsBesideTheBuiltPlugin) {
  library lib(built_clap());
  instance inst(lib);
  ASSERT_TRUE(inst.activate(48000, 1, 512));
  EXPECT_GT(wet_energy(inst), 1e-6);
}

// An install puts the same folder beside the plug-in (here: a copy of both).
TEST_F(ManifoldPlugin, FindsItsPresetsBesideAnInstalledCopy) {
  library lib(plugin_copy("installed", true));
  instance inst(lib);
  ASSERT_TRUE(inst.activate(48000, 1, 512));
  EXPECT_GT(wet_energy(inst), 1e-6);
}

// A host that loads the plug-in by a relative path and then changes directory.
TEST_F(ManifoldPlugin, FindsItsPresetsAfterARelativeLoad) {
  plugin_copy("rel", true);
  fs::current_path(tmp_);
  library lib("rel/tollgrave_manifold.clap");
  fs::create_directories(tmp_ / "elsewhere");
  fs::current_path(tmp_ / "elsewhere");
  instance inst(lib);
  ASSERT_TRUE(inst.activate(48000, 1, 512));
  EXPECT_GT(wet_energy(inst), 1e-6);
}

// A plug-in file in the root directory has its folder at /tollgrave_manifold_presets,
// never at a folder of that name below whatever the current directory is.
TEST_F(ManifoldPlugin, PluginInTheRootLooksInTheRootFolder) {
  if (fs::exists("/tollgrave_manifold_presets")) GTEST_SKIP() << "the root holds that folder";
  library lib(plugin_copy("bare", false));
  ASSERT_TRUE(lib.entry()->init("/tollgrave_manifold.clap"));  // as a host loading it there
  write_file(tmp_ / "tollgrave_manifold_presets" / "stadium_64.mfld", silent_preset());
  fs::current_path(tmp_);
  instance inst(lib);
  EXPECT_FALSE(inst.activate(48000, 1, 512)) << "a folder below the current directory was used";
}

TEST_F(ManifoldPlugin, VariableComesFirst) {
  write_file(tmp_ / "env" / "stadium_64.mfld", silent_preset());
  ::setenv(kVar, (tmp_ / "env").c_str(), 1);
  library lib(built_clap());
  instance inst(lib);
  ASSERT_TRUE(inst.activate(48000, 1, 512));
  EXPECT_EQ(wet_energy(inst), 0.0) << "the file in the variable's folder plays";
}

// A corrupt file earlier in the search does not hide a valid one later.
TEST_F(ManifoldPlugin, CorruptFileInTheVariablesFolderFallsThrough) {
  auto bad = silent_preset();
  bad[0] = 'X';
  write_file(tmp_ / "env" / "stadium_64.mfld", bad);
  ::setenv(kVar, (tmp_ / "env").c_str(), 1);
  library lib(built_clap());
  instance inst(lib);
  ASSERT_TRUE(inst.activate(48000, 1, 512));
  EXPECT_GT(wet_energy(inst), 1e-6) << "the file beside the plug-in plays";
}

TEST_F(ManifoldPlugin, RelativeFoldersComeLast) {
  // A plug-in without its folder, run from a directory that has the relative ones.
  library lib(plugin_copy("bare", false));
  fs::current_path(tmp_);
  write_file(tmp_ / "manifold/presets/stadium_64.mfld", silent_preset());
  {
    instance inst(lib);
    ASSERT_TRUE(inst.activate(48000, 1, 512));
    EXPECT_EQ(wet_energy(inst), 0.0) << "manifold/presets";
  }
  fs::create_directories(tmp_ / "core/manifold/presets");
  fs::copy_file(source_presets() / "stadium_64.mfld", tmp_ / "core/manifold/presets/stadium_64.mfld");
  {
    instance inst(lib);
    ASSERT_TRUE(inst.activate(48000, 1, 512));
    EXPECT_GT(wet_energy(inst), 1e-6) << "core/manifold/presets before manifold/presets";
  }
  // The variable set but empty names "/stadium_64.mfld", which is not there.
  ::setenv(kVar, "", 1);
  {
    instance inst(lib);
    ASSERT_TRUE(inst.activate(48000, 1, 512));
    EXPECT_GT(wet_energy(inst), 1e-6);
  }
}

// Without a preset every block would fail, so activation says so.
TEST_F(ManifoldPlugin, NoPresetAnywhereFailsActivation) {
  library lib(plugin_copy("bare", false));
  fs::current_path(tmp_);
  instance inst(lib);
  EXPECT_FALSE(inst.activate(48000, 1, 512));
  audio_buffer in(2, 64), out(2, 64);
  in.fill(0.25f);
  out.fill(0.5f);
  EXPECT_EQ(inst.process(&in, &out, 64), CLAP_PROCESS_ERROR);
  EXPECT_EQ(inst.process(&in, &out, 5), CLAP_PROCESS_ERROR);
  for (uint32_t c = 0; c < 2; ++c)
    for (float v : out.vec(c)) ASSERT_EQ(v, 0.0f) << "a failed block is silent";
  // A preset that appears later is picked up when the Preset parameter is touched.
  write_file(tmp_ / "manifold/presets/rectangle_64.mfld",
             tg::test::preset_image(64).bytes());
  EXPECT_EQ(inst.process(&in, &out, 64, {{kPreset, 0.0}}), CLAP_PROCESS_CONTINUE);
}

TEST_F(ManifoldPlugin, OverlongVariableIsNotCutShort) {
  // Cut to the buffer, this folder would read as tmp_/x...x/ + a prefix of the file
  // name; the search skips it instead and goes on to the folder beside the plug-in.
  std::string dir = (tmp_ / std::string(200, 'x')).string();
  while (dir.size() < 1270) dir += "/" + std::string(200, 'y');
  ::setenv(kVar, dir.c_str(), 1);
  library lib(built_clap());
  instance inst(lib);
  ASSERT_TRUE(inst.activate(48000, 1, 512));
  EXPECT_GT(wet_energy(inst), 1e-6);
}

// ---------------------------------------------------------------------------------
// When presets are read again

class ManifoldReload : public ManifoldPlugin {
 protected:
  // Rings the reverb, then does `act` (which may return events for the next block) and
  // gives the energy of the wet tail in the block after that, relative to the same run
  // without the act. A reload silences the modes, so it shows as a ratio near 0.
  double tail_after(const std::function<std::vector<param_event>(instance&)>& act) {
    library lib(built_clap());
    double tails[2];
    for (int pass = 0; pass < 2; ++pass) {
      instance inst(lib);
      EXPECT_TRUE(inst.activate(48000, 1, 512));
      inst.flush({{kMix, 1.0}, {kDecay, 30.0}});
      audio_buffer in(2, 512), out(2, 512);
      in.fill(0.0f);
      in.channel(0)[0] = in.channel(1)[0] = 1.0f;
      inst.process(&in, &out, 512);
      in.fill(0.0f);
      const auto events = pass == 1 ? act(inst) : std::vector<param_event>{};
      EXPECT_EQ(inst.process(&in, &out, 512, events), CLAP_PROCESS_CONTINUE);
      inst.process(&in, &out, 512);
      tails[pass] = energy(out.vec(0));
    }
    return tails[1] / tails[0];
  }
  static std::vector<param_event> none() { return {}; }
};

TEST_F(ManifoldReload, PresetEventReloadsEvenWithTheSameValue) {
  EXPECT_LT(tail_after([](instance&) { return std::vector<param_event>{{kPreset, 1.0}}; }), 1e-3);
  EXPECT_LT(tail_after([](instance& i) { i.flush({{kPreset, 1.0}}); return none(); }), 1e-3);
}

TEST_F(ManifoldReload, OtherEventsDoNotReload) {
  EXPECT_NEAR(tail_after([](instance&) { return std::vector<param_event>{{kDecay, 29.0}}; }), 1.0,
              0.05);
}

TEST_F(ManifoldReload, StateLoadReloadsThePreset) {
  EXPECT_LT(tail_after([](instance& i) {
              auto blob = i.save_state();
              EXPECT_TRUE(i.load_state(blob));
              return none();
            }),
            1e-3);
}

// Preset 2.4 plays the same as 2, and 2.5 as 3.
TEST_F(ManifoldPlugin, PresetValueRoundsToTheNearestIndex) {
  library lib(built_clap());
  auto ir = [&](double preset) {
    instance inst(lib);
    inst.flush({{kPreset, preset}, {kMix, 1.0}});
    EXPECT_TRUE(inst.activate(48000, 1, 512));
    std::vector<float> l(2048, 0.0f);
    l[0] = 1.0f;
    return render(inst, l, l, {512}).l;
  };
  EXPECT_EQ(ir(2.4), ir(2.0));
  EXPECT_EQ(ir(2.5), ir(3.0));
  EXPECT_NE(ir(2.0), ir(3.0));
}

// ---------------------------------------------------------------------------------
// Blocks of any length go through the reverb whole.

TEST_F(ManifoldPlugin, BlockLengthsDoNotChangeTheOutput) {
  library lib(built_clap());
  const auto l = noise(104 * 6, 1), r = noise(104 * 6, 2);
  auto run = [&](std::vector<uint32_t> blocks) {
    instance inst(lib);
    EXPECT_TRUE(inst.activate(48000, 1, 104));
    auto out = render(inst, l, r, blocks);
    EXPECT_TRUE(out.ok);
    return out;
  };
  const auto whole = run({104});
  for (const auto& split : std::vector<std::vector<uint32_t>>{{100, 4}, {96, 4, 4}, {5}, {1, 103}}) {
    const auto out = run(split);
    EXPECT_EQ(out.l, whole.l) << "split starting " << split[0];
    EXPECT_EQ(out.r, whole.r) << "split starting " << split[0];
  }
}

TEST_F(ManifoldPlugin, ShortBlocksAreWet) {
  library lib(built_clap());
  instance inst(lib);
  ASSERT_TRUE(inst.activate(48000, 1, 512));
  std::vector<float> l(5, 0.0f);
  l[0] = 1.0f;
  const auto out = render(inst, l, l, {5}, {{kMix, 1.0}});
  ASSERT_TRUE(out.ok);
  EXPECT_GT(energy(out.l), 0.0);
  EXPECT_NE(out.l[0], 1.0f) << "a 5-frame block must not pass through dry";
}

TEST_F(ManifoldPlugin, MonoBuffers) {
  library lib(built_clap());
  instance inst(lib);
  ASSERT_TRUE(inst.activate(48000, 1, 512));
  audio_buffer in(1, 100), out(1, 100);
  in.fill(0.0f);
  in.channel(0)[0] = 1.0f;
  EXPECT_EQ(inst.process(&in, &out, 100, {{kMix, 1.0}}), CLAP_PROCESS_CONTINUE);
  EXPECT_GT(energy(out.vec(0)), 0.0);
}

TEST_F(ManifoldPlugin, ProcessAllocatesNothing) {
  if (!tg::test::alloc_counting_available()) GTEST_SKIP() << "allocation counting is off";
  library lib(built_clap());
  instance inst(lib);
  ASSERT_TRUE(inst.activate(48000, 1, 512));
  audio_buffer in(2, 512), out(2, 512);
  in.fill(0.1f);
  const std::vector<param_event> change = {{kDecay, 4.0}, {kMix, 0.7}}, none;
  inst.process(&in, &out, 512, change);  // the host kit's event list grows here, once
  tg::test::alloc_watch watch;
  for (int i = 0; i < 20; ++i) inst.process(&in, &out, i % 2 ? 512 : 37, i == 5 ? change : none);
  EXPECT_EQ(watch.count(), 0u);
}

}  // namespace
