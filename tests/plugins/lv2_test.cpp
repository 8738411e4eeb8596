// The LV2 bundles as an LV2 host sees them: found through lilv on LV2_PATH, their
// metadata equal to what the CLAP plug-in of the same binding reports, the same sound
// as the CLAP plug-in bit for bit, and the behaviour a hostile host tests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/host_kit.h"
#include "host/preset_crawl.h"
#include "plugins/tollgrave_bloom_presets.h"
#include "plugins/tollgrave_drift_presets.h"
#include "plugins/tollgrave_echo_presets.h"
#include "plugins/tollgrave_grain_presets.h"
#include "plugins/tollgrave_manifold_presets.h"
#include "plugins/tollgrave_wash_presets.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/lv2_host.h"

#include <lv2/atom/atom.h>
#include <lv2/presets/presets.h>
#include <lv2/urid/urid.h>

namespace {

using tg::host::audio_buffer;
using tg::host::instance;
using tg::host::library;
using tg::host::param_event;
using tg::test::lv2_instance;
using tg::test::lv2_world;

constexpr const char* kLv2 = "http://lv2plug.in/ns/lv2core#";
constexpr const char* kUnits = "http://lv2plug.in/ns/extensions/units#";

struct plug {
  const char* name;
  const char* lv2_class;  // the classes the CLAP features name, space separated
  uint32_t frames;        // how much audio the comparison of the formats renders
};
// Daro's longest delay at the top of its range is two seconds: its comparison runs long
// enough to hear the repeats.
const plug kPlugins[] = {
    {"bloom", "DistortionPlugin", 12000}, {"manifold", "ReverbPlugin", 12000},
    {"echo", "DelayPlugin", 100000},      {"wash", "ReverbPlugin", 12000},
    {"drift", "ReverbPlugin", 12000},     {"grain", "DistortionPlugin FilterPlugin", 12000},
};

void PrintTo(const plug& p, std::ostream* os) { *os << p.name; }

std::string uri_of(const plug& p) { return std::string("https://tollgrave.audio/plugins/") + p.name; }
std::string clap_of(const plug& p) { return tg::host::plugin_path(TG_CLAP_DIR, p.name); }

lv2_world& world() {
  static lv2_world w;
  return w;
}

const LilvPlugin* find(const plug& p) { return world().plugin(uri_of(p)); }

std::string plug_name(const ::testing::TestParamInfo<plug>& info) { return info.param.name; }

// The value of a literal exactly as the Turtle file wrote it.
double literal(const LilvNode* n) { return std::strtod(lilv_node_as_string(n), nullptr); }

class Lv2 : public ::testing::TestWithParam<plug> {};

// ---- discovery and metadata ----

TEST(Lv2Discovery, AllSixAreFoundOnLv2Path) {
  const char* path = std::getenv("LV2_PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), TG_LV2_DIR);
  std::set<std::string> found;
  LILV_FOREACH(plugins, i, lilv_world_get_all_plugins(world().get())) {
    const LilvPlugin* p = lilv_plugins_get(lilv_world_get_all_plugins(world().get()), i);
    found.insert(lilv_node_as_uri(lilv_plugin_get_uri(p)));
  }
  std::set<std::string> want;
  for (const plug& p : kPlugins) want.insert(uri_of(p));
  EXPECT_EQ(found, want);
}

TEST_P(Lv2, BundleNameClassAndBinary) {
  const plug& p = GetParam();
  const LilvPlugin* lp = find(p);
  ASSERT_NE(lp, nullptr);
  ASSERT_TRUE(lilv_plugin_verify(lp));
  library lib(clap_of(p));
  LilvNode* name = lilv_plugin_get_name(lp);
  EXPECT_STREQ(lilv_node_as_string(name), lib.descriptor()->name);
  lilv_node_free(name);

  const std::string bundle = std::string(TG_LV2_DIR) + "/tollgrave_" + p.name + ".lv2/";
  char* lib_path = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_library_uri(lp)), nullptr);
  EXPECT_EQ(std::string(lib_path), bundle + "tollgrave_" + p.name + ".so");
  lilv_free(lib_path);

  std::set<std::string> classes;
  LilvNodes* types = lilv_plugin_get_value(lp, world().uri("http://www.w3.org/1999/02/22-rdf-syntax-ns#type"));
  LILV_FOREACH(nodes, i, types) {
    const std::string t = lilv_node_as_uri(lilv_nodes_get(types, i));
    if (t.rfind(kLv2, 0) == 0 && t != std::string(kLv2) + "Plugin") classes.insert(t.substr(std::strlen(kLv2)));
  }
  lilv_nodes_free(types);
  std::set<std::string> want;
  std::string c;
  for (const char* s = p.lv2_class;; ++s) {
    if (*s == ' ' || *s == 0) {
      want.insert(c);
      c.clear();
      if (!*s) break;
    } else {
      c += *s;
    }
  }
  EXPECT_EQ(classes, want);
}

// The units a value carries; every port not listed here has none.
const std::map<std::string, std::string> kPortUnits = {
    {"bloom.low_cross", "hz"},       {"bloom.high_cross", "hz"},     {"bloom.makeup", "db"},
    {"manifold.decay", "s"},         {"manifold.damp_hz", "hz"},     {"manifold.predelay", "ms"},
    {"manifold.drive", "db"},        {"echo.time", "ms"},            {"echo.wow_rate", "hz"},
    {"wash.decay", "s"},             {"drift.shimmer_semis", "semitone12TET"},
    {"drift.mod_rate", "hz"},        {"drift.low_eq", "db"},         {"drift.mid_eq", "db"},
    {"drift.high_eq", "db"},         {"grain.sp_sample_rate", "hz"}, {"grain.cutoff", "hz"},
    {"grain.drive", "db"},
};

// Every control port read back through lilv equals the CLAP plug-in's parameter of the
// same id: name, range, default, stepping and, for a short list of steps, one scale point
// per step labelled with the CLAP plug-in's own text for it.
TEST_P(Lv2, PortsEqualTheParameterTable) {
  const plug& p = GetParam();
  const LilvPlugin* lp = find(p);
  ASSERT_NE(lp, nullptr);
  library lib(clap_of(p));
  instance clap(lib);
  const uint32_t n = clap.param_count();
  const bool latency = clap.latency() != nullptr;
  ASSERT_EQ(lilv_plugin_get_num_ports(lp), 4 + n + (latency ? 1 : 0));
  EXPECT_EQ(lilv_plugin_has_latency(lp), latency);

  const LilvNode* audio = world().uri(std::string(kLv2) + "AudioPort");
  const LilvNode* control = world().uri(std::string(kLv2) + "ControlPort");
  const LilvNode* input = world().uri(std::string(kLv2) + "InputPort");
  const LilvNode* output = world().uri(std::string(kLv2) + "OutputPort");
  const LilvNode* integer = world().uri(std::string(kLv2) + "integer");
  const LilvNode* enumeration = world().uri(std::string(kLv2) + "enumeration");
  const LilvNode* not_automatic = world().uri("http://lv2plug.in/ns/ext/port-props#notAutomatic");
  const LilvNode* unit = world().uri(std::string(kUnits) + "unit");
  for (uint32_t i = 0; i < 4; ++i) {
    const LilvPort* port = lilv_plugin_get_port_by_index(lp, i);
    EXPECT_TRUE(lilv_port_is_a(lp, port, audio));
    EXPECT_TRUE(lilv_port_is_a(lp, port, i < 2 ? input : output));
  }
  std::set<std::string> symbols;
  for (uint32_t id = 0; id < n; ++id) {
    const clap_param_info_t info = clap.param_info(id);
    SCOPED_TRACE(info.name);
    const LilvPort* port = lilv_plugin_get_port_by_index(lp, 4 + id);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(lilv_port_is_a(lp, port, control));
    EXPECT_TRUE(lilv_port_is_a(lp, port, input));
    LilvNode* name = lilv_port_get_name(lp, port);
    EXPECT_STREQ(lilv_node_as_string(name), info.name);
    lilv_node_free(name);
    const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(lp, port));
    EXPECT_TRUE(symbols.insert(symbol).second) << "symbol " << symbol << " twice";

    LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
    lilv_port_get_range(lp, port, &def, &min, &max);
    ASSERT_TRUE(def && min && max);
    EXPECT_EQ(literal(def), info.default_value);
    EXPECT_EQ(literal(min), info.min_value);
    EXPECT_EQ(literal(max), info.max_value);
    lilv_node_free(def);
    lilv_node_free(min);
    lilv_node_free(max);

    const bool stepped = (info.flags & CLAP_PARAM_IS_STEPPED) != 0;
    EXPECT_EQ(lilv_port_has_property(lp, port, integer), stepped);
    EXPECT_EQ(lilv_port_has_property(lp, port, not_automatic),
              (info.flags & CLAP_PARAM_IS_AUTOMATABLE) == 0);
    const bool listed = lilv_port_has_property(lp, port, enumeration);
    LilvScalePoints* points = lilv_port_get_scale_points(lp, port);
    if (listed) {
      ASSERT_TRUE(stepped);
      std::map<double, std::string> got, want;
      LILV_FOREACH(scale_points, k, points) {
        const LilvScalePoint* sp = lilv_scale_points_get(points, k);
        got[literal(lilv_scale_point_get_value(sp))] = lilv_node_as_string(lilv_scale_point_get_label(sp));
      }
      for (double v = info.min_value; v <= info.max_value; v += 1.0) want[v] = clap.text(id, v);
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(points, nullptr);
    }
    lilv_scale_points_free(points);

    LilvNodes* units = lilv_port_get_value(lp, port, unit);
    const auto u = kPortUnits.find(std::string(p.name) + "." + symbol);
    if (u == kPortUnits.end()) {
      EXPECT_EQ(lilv_nodes_size(units), 0u) << symbol << " has a unit";
    } else {
      ASSERT_EQ(lilv_nodes_size(units), 1u) << symbol;
      EXPECT_EQ(std::string(lilv_node_as_uri(lilv_nodes_get_first(units))), kUnits + u->second);
    }
    lilv_nodes_free(units);
  }
  // The enumerations the plug-ins' musicians pick from.
  const std::map<std::string, std::set<std::string>> kListed = {
      {"bloom", {"voicing", "mode"}}, {"manifold", {"preset"}}, {"echo", {"heads"}},
      {"wash", {}},                   {"drift", {}},            {"grain", {"bit_depth"}},
  };
  std::set<std::string> listed;
  for (uint32_t id = 0; id < n; ++id) {
    const LilvPort* port = lilv_plugin_get_port_by_index(lp, 4 + id);
    if (lilv_port_has_property(lp, port, enumeration))
      listed.insert(lilv_node_as_string(lilv_port_get_symbol(lp, port)));
  }
  EXPECT_EQ(listed, kListed.at(p.name));
  if (latency) {
    const LilvPort* port = lilv_plugin_get_port_by_index(lp, 4 + n);
    EXPECT_TRUE(lilv_port_is_a(lp, port, control));
    EXPECT_TRUE(lilv_port_is_a(lp, port, output));
  }
}

// ---- the same sound as the CLAP plug-in ----

std::vector<std::vector<float>> test_signal(uint32_t frames) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<std::vector<float>> s(2, std::vector<float>(frames));
  for (uint32_t i = 0; i < frames; ++i) {
    // noise, an impulse now and then and a silent stretch for the tails
    const bool quiet = i > frames / 2 && i < 3 * frames / 4;
    s[0][i] = quiet ? 0.0f : d(rng) + (i % 997 == 0 ? 0.9f : 0.0f);
    s[1][i] = quiet ? 0.0f : 0.7f * d(rng);
  }
  return s;
}

enum class setting { defaults, top, stepped };
const char* setting_name(setting s) {
  return s == setting::defaults ? "defaults" : s == setting::top ? "top of every range" : "a stepped choice";
}

// The values of a setting by parameter id: the defaults, every maximum, or the first
// stepped parameter one step off its default.
std::vector<double> values_of(const instance& clap, setting s) {
  std::vector<double> v;
  bool moved = false;
  for (uint32_t id = 0; id < clap.param_count(); ++id) {
    const clap_param_info_t info = clap.param_info(id);
    double x = s == setting::top ? info.max_value : info.default_value;
    if (s == setting::stepped && !moved && (info.flags & CLAP_PARAM_IS_STEPPED)) {
      x = info.default_value + 1 <= info.max_value ? info.default_value + 1 : info.default_value - 1;
      moved = true;
    }
    v.push_back(x);
  }
  return v;
}

// `chunk`: the most frames one process call takes; a host block longer than that is cut.
std::vector<std::vector<float>> render_clap(const plug& p, setting s, uint32_t block, uint32_t chunk,
                                            const std::vector<std::vector<float>>& in) {
  library lib(clap_of(p));
  instance clap(lib);
  EXPECT_TRUE(clap.activate(48000, 1, chunk));
  clap.start();
  std::vector<param_event> ev;
  if (s != setting::defaults) {
    const std::vector<double> v = values_of(clap, s);
    for (uint32_t id = 0; id < v.size(); ++id) ev.push_back({id, v[id]});
  }
  const uint32_t total = uint32_t(in[0].size());
  std::vector<std::vector<float>> out(2, std::vector<float>(total));
  audio_buffer ib(2, chunk), ob(2, chunk);
  for (uint32_t pos = 0; pos < total; pos += block) {
    const uint32_t n = std::min(block, total - pos);
    for (uint32_t off = 0; off < n; off += chunk) {
      const uint32_t k = std::min(chunk, n - off);
      for (uint32_t c = 0; c < 2; ++c) std::copy_n(in[c].begin() + pos + off, k, ib.channel(c));
      EXPECT_EQ(clap.process(&ib, &ob, k, pos + off == 0 ? ev : std::vector<param_event>{}),
                CLAP_PROCESS_CONTINUE);
      for (uint32_t c = 0; c < 2; ++c) std::copy_n(ob.channel(c), k, out[c].begin() + pos + off);
    }
  }
  return out;
}

// max_block 0: the host names no block length and runs `block` frames at a time.
std::vector<std::vector<float>> render_lv2(const plug& p, setting s, uint32_t block, int64_t max_block,
                                           const std::vector<std::vector<float>>& in) {
  library lib(clap_of(p));
  instance clap(lib);
  lv2_instance lv(find(p), 48000, max_block);
  EXPECT_TRUE(lv.ok());
  if (!lv.ok()) return {};
  const std::vector<double> v = values_of(clap, s);
  for (uint32_t id = 0; id < v.size(); ++id) lv.port(4 + id) = float(v[id]);
  lv.activate();
  const uint32_t total = uint32_t(in[0].size());
  std::vector<std::vector<float>> out(2, std::vector<float>(total));
  // Buffers of just the block's length, so that a read or write past it shows.
  std::vector<float> il(block), ir(block), ol(block), orr(block);
  for (uint32_t pos = 0; pos < total; pos += block) {
    const uint32_t n = std::min(block, total - pos);
    std::copy_n(in[0].begin() + pos, n, il.begin());
    std::copy_n(in[1].begin() + pos, n, ir.begin());
    lv.run(il.data(), ir.data(), ol.data(), orr.data(), n);
    std::copy_n(ol.begin(), n, out[0].begin() + pos);
    std::copy_n(orr.begin(), n, out[1].begin() + pos);
  }
  return out;
}

struct sound_case {
  uint32_t block;
  int64_t max_block;  // what the LV2 host names; 0 for nothing
  uint32_t chunk;     // the CLAP host's blocks within each of those
};
// A host that names no maximum and runs 10000 frames at once is played in blocks of the
// frame's default capacity, 4096 (Zodudazi's modulation steps once per engine block, so
// the cut is audible there and must fall where it does in CLAP).
const sound_case kSoundCases[] = {{512, 512, 512}, {100, 100, 100}, {1, 1, 1}, {10000, 0, 4096}};

TEST_P(Lv2, SameSoundAsTheClapPlugin) {
  const plug& p = GetParam();
  ASSERT_NE(find(p), nullptr);
  const auto in = test_signal(p.frames);
  for (setting s : {setting::defaults, setting::top, setting::stepped}) {
    for (const sound_case& c : kSoundCases) {
      SCOPED_TRACE(std::string(setting_name(s)) + ", blocks of " + std::to_string(c.block) +
                   (c.max_block ? "" : ", no maximum named"));
      const auto a = render_clap(p, s, c.block, c.chunk, in);
      const auto b = render_lv2(p, s, c.block, c.max_block, in);
      ASSERT_EQ(b.size(), 2u);
      bool sounding = false;
      for (uint32_t ch = 0; ch < 2; ++ch) {
        for (size_t i = 0; i < a[ch].size(); ++i) {
          ASSERT_EQ(std::memcmp(&a[ch][i], &b[ch][i], sizeof(float)), 0)
              << "channel " << ch << " frame " << i << ": " << a[ch][i] << " vs " << b[ch][i];
          sounding |= a[ch][i] != 0.0f;
        }
      }
      EXPECT_TRUE(sounding);
    }
  }
}

// ---- a hostile host ----

bool finite_block(const std::vector<float>& b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (!std::isfinite(b[i]) || (b[i] != 0.0f && std::fabs(b[i]) < std::numeric_limits<float>::min()))
      return false;
  return true;
}

TEST_P(Lv2, RatesFrom8kTo768kGiveCleanOutput) {
  const plug& p = GetParam();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0, 768000.0}) {
    for (bool top : {false, true}) {
      SCOPED_TRACE(std::to_string(int(rate)) + (top ? " Hz, top of every range" : " Hz, defaults"));
      lv2_instance lv(find(p), rate, 1024);
      ASSERT_TRUE(lv.ok());
      if (top) {
        const LilvPlugin* lp = find(p);
        for (uint32_t i = 4; i < lv.port_count(); ++i) {
          LilvNode *def, *min, *max;
          lilv_port_get_range(lp, lilv_plugin_get_port_by_index(lp, i), &def, &min, &max);
          if (max) lv.port(i) = lilv_node_as_float(max);
          lilv_node_free(def);
          lilv_node_free(min);
          lilv_node_free(max);
        }
      }
      lv.activate();
      std::vector<float> il(1024), ir(1024), ol(1024), orr(1024);
      for (int k = 0; k < 12; ++k) {
        const uint32_t n = k % 3 == 0 ? 1024 : 1 + uint32_t(rng() % 1024);
        for (uint32_t i = 0; i < n; ++i) il[i] = d(rng), ir[i] = d(rng);
        lv.run(il.data(), ir.data(), ol.data(), orr.data(), n);
        ASSERT_TRUE(finite_block(ol, n) && finite_block(orr, n)) << "run " << k;
      }
    }
  }
}

// A control value that is not finite is ignored: the plug-in plays on with the value it
// had, exactly as an instance that never saw it. A finite value beyond the range counts
// as the bound.
TEST_P(Lv2, NonFiniteControlValuesAreIgnored) {
  const plug& p = GetParam();
  library lib(clap_of(p));
  instance clap(lib);
  const std::vector<double> top = values_of(clap, setting::top);
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  lv2_instance a(find(p), 48000, 256), b(find(p), 48000, 256);
  ASSERT_TRUE(a.ok() && b.ok());
  a.activate();
  b.activate();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> il(256), ir(256), oa(512), ob(512);
  for (int k = 0; k < 12; ++k) {
    // a: every port goes bad now and then, and beyond its top once; b: the values a keeps.
    for (uint32_t id = 0; id < top.size(); ++id) {
      if (k == 3) {
        a.port(4 + id) = float(top[id]) * 2.0f + 1.0f;
        b.port(4 + id) = float(top[id]);
      } else if (k % 2 == 1) {
        a.port(4 + id) = bad[(k + id) % 3];
      } else if (k == 6) {
        a.port(4 + id) = b.port(4 + id) = float(clap.param_info(id).default_value);
      }
    }
    for (uint32_t i = 0; i < 256; ++i) il[i] = d(rng), ir[i] = d(rng);
    a.run(il.data(), ir.data(), oa.data(), oa.data() + 256, 256);
    b.run(il.data(), ir.data(), ob.data(), ob.data() + 256, 256);
    ASSERT_EQ(oa, ob) << "run " << k;
    ASSERT_TRUE(finite_block(oa, 512));
  }
}

// Runs allocate nothing, whatever the block length and however often controls move,
// except where a setting itself asks for it (a preset load, new reverb sequences).
TEST_P(Lv2, RunsAllocateNothing) {
  if (!tg::test::alloc_counting_available()) GTEST_SKIP() << "allocations are not counted in this build";
  const plug& p = GetParam();
  const std::map<std::string, std::set<uint32_t>> kAllocating = {{"manifold", {0}}, {"wash", {0, 1, 2, 5}}};
  const auto allocating = kAllocating.count(p.name) ? kAllocating.at(p.name) : std::set<uint32_t>{};
  library lib(clap_of(p));
  instance clap(lib);
  for (int64_t max_block : {int64_t(0), int64_t(64), int64_t(4096)}) {
    lv2_instance lv(find(p), 44100, max_block);
    ASSERT_TRUE(lv.ok());
    lv.activate();
    std::vector<float> il(20000, 0.25f), ir(20000, -0.25f), ol(20000), orr(20000);
    // The settings that may allocate move once, before the watch: a port that keeps its
    // new value is not taken as changed again (a preset read or a regeneration per run).
    for (uint32_t id : allocating) lv.port(4 + id) = float(clap.param_info(id).min_value);
    lv.run(il.data(), ir.data(), ol.data(), orr.data(), 64);
    std::mt19937 rng(1);
    for (int k = 0; k < 40; ++k) {
      const uint32_t id = uint32_t(rng() % clap.param_count());
      const clap_param_info_t info = clap.param_info(id);
      if (!allocating.count(id))
        lv.port(4 + id) = float(info.min_value + (info.max_value - info.min_value) * (rng() % 100) / 99.0);
      const uint32_t n = k % 5 == 0 ? 20000 : 1 + uint32_t(rng() % 700);
      tg::test::alloc_watch watch;
      lv.run(il.data(), ir.data(), ol.data(), orr.data(), n);
      ASSERT_EQ(watch.count(), 0u) << "run " << k << " of " << n << " frames, after a change of " << info.name;
    }
  }
}

// The delay a binding reports reaches an LV2 host on its latency port, at every rate,
// as it reaches a CLAP host.
TEST_P(Lv2, LatencyPortCarriesTheReportedDelay) {
  const plug& p = GetParam();
  library lib(clap_of(p));
  instance clap(lib);
  if (!clap.latency()) GTEST_SKIP() << p.name << " reports no delay";
  for (double rate : {44100.0, 96000.0}) {
    ASSERT_TRUE(clap.activate(rate, 1, 256));
    lv2_instance lv(find(p), rate, 256);
    ASSERT_TRUE(lv.ok());
    const uint32_t port = lv.port_count() - 1;
    lv.port(port) = -1.0f;
    lv.activate();
    std::vector<float> il(256), ir(256), ol(256), orr(256);
    lv.run(il.data(), ir.data(), ol.data(), orr.data(), 256);
    EXPECT_EQ(lv.port(port), float(clap.latency_samples()));
    clap.deactivate();
  }
}

// Blocks that leave an audio port unconnected do not crash the plug-in: a mono pair
// plays, no input at all gives silence.
TEST_P(Lv2, MissingAudioPortsAreSafe) {
  const plug& p = GetParam();
  lv2_instance lv(find(p), 48000, 128);
  ASSERT_TRUE(lv.ok());
  lv.activate();
  std::vector<float> il(128, 0.25f), ol(128, 7.0f), orr(128, 7.0f);
  lv.run(il.data(), nullptr, ol.data(), nullptr, 128);
  EXPECT_TRUE(finite_block(ol, 128));
  lv.run(nullptr, nullptr, ol.data(), orr.data(), 128);
  EXPECT_EQ(ol, std::vector<float>(128, 0.0f));
  EXPECT_EQ(orr, std::vector<float>(128, 0.0f));
  lv.run(il.data(), il.data(), nullptr, nullptr, 128);
  lv.run(il.data(), il.data(), ol.data(), orr.data(), 0);
}

// Reactivation starts from silence, as a new instance would.
TEST_P(Lv2, ActivationClearsTheSound) {
  const plug& p = GetParam();
  lv2_instance a(find(p), 48000, 512), b(find(p), 48000, 512);
  ASSERT_TRUE(a.ok() && b.ok());
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> il(512), ir(512), oa(512), oa2(512), ob(512), ob2(512);
  a.activate();
  for (int k = 0; k < 4; ++k) {
    for (uint32_t i = 0; i < 512; ++i) il[i] = d(rng), ir[i] = d(rng);
    a.run(il.data(), ir.data(), oa.data(), oa2.data(), 512);
  }
  a.deactivate();
  a.activate();
  b.activate();
  for (int k = 0; k < 4; ++k) {
    for (uint32_t i = 0; i < 512; ++i) il[i] = d(rng), ir[i] = d(rng);
    a.run(il.data(), ir.data(), oa.data(), oa2.data(), 512);
    b.run(il.data(), ir.data(), ob.data(), ob2.data(), 512);
    ASSERT_EQ(oa, ob) << "block " << k;
    ASSERT_EQ(oa2, ob2);
  }
}

// ---- the factory banks as LV2 presets ----

struct bank_row {
  std::string key, name, description;
  std::vector<double> values;  // by parameter id
};

template <size_t P, size_t N>
std::vector<bank_row> rows(const tg::frame::preset<N> (&table)[P]) {
  std::vector<bank_row> r;
  for (const auto& p : table) r.push_back({p.key, p.name, p.description, {p.values, p.values + N}});
  return r;
}

const std::vector<bank_row>& bank_of(const plug& p) {
  static const std::map<std::string, std::vector<bank_row>> banks = {
      {"bloom", rows(tg::presets::bloom)}, {"manifold", rows(tg::presets::manifold)},
      {"echo", rows(tg::presets::echo)},   {"wash", rows(tg::presets::wash)},
      {"drift", rows(tg::presets::drift)}, {"grain", rows(tg::presets::grain)},
  };
  return banks.at(p.name);
}

// The URID map a host hands lilv to read a state.
struct urid_table {
  std::map<std::string, LV2_URID> ids;
  LV2_URID_Map map{this, [](LV2_URID_Map_Handle h, const char* u) -> LV2_URID {
                     auto& ids = static_cast<urid_table*>(h)->ids;
                     return ids.emplace(u, LV2_URID(ids.size() + 1)).first->second;
                   }};
  LV2_URID id(const char* u) { return map.map(this, u); }
};

// A preset as an LV2 host finds it: listed as related to its plug-in, its own data read
// when it is shown, its state read through lilv.
struct lv2_preset {
  std::string uri, label, comment;
  std::map<std::string, double> literals;  // port symbol -> pset:value as written
  std::map<std::string, float> restored;   // port symbol -> the value lilv hands a host
};

std::vector<lv2_preset> presets_of(const LilvPlugin* lp) {
  LilvWorld* w = world().get();
  urid_table urids;
  const LV2_URID atom_float = urids.id(LV2_ATOM__Float), atom_double = urids.id(LV2_ATOM__Double),
                 atom_int = urids.id(LV2_ATOM__Int), atom_long = urids.id(LV2_ATOM__Long);
  const LilvNode* label = world().uri("http://www.w3.org/2000/01/rdf-schema#label");
  const LilvNode* comment = world().uri("http://www.w3.org/2000/01/rdf-schema#comment");
  const LilvNode* port = world().uri(std::string(kLv2) + "port");
  const LilvNode* symbol = world().uri(std::string(kLv2) + "symbol");
  const LilvNode* value = world().uri(LV2_PRESETS__value);
  std::vector<lv2_preset> out;
  LilvNodes* related = lilv_plugin_get_related(lp, world().uri(LV2_PRESETS__Preset));
  LILV_FOREACH(nodes, i, related) {
    const LilvNode* node = lilv_nodes_get(related, i);
    EXPECT_GE(lilv_world_load_resource(w, node), 0) << lilv_node_as_uri(node);
    lv2_preset p;
    p.uri = lilv_node_as_uri(node);
    auto text = [&](const LilvNode* pred) {
      LilvNode* n = lilv_world_get(w, node, pred, nullptr);
      const std::string t = n ? lilv_node_as_string(n) : "";
      lilv_node_free(n);
      return t;
    };
    p.label = text(label);
    p.comment = text(comment);
    LilvNodes* ports = lilv_world_find_nodes(w, node, port, nullptr);
    LILV_FOREACH(nodes, k, ports) {
      const LilvNode* pn = lilv_nodes_get(ports, k);
      LilvNode* s = lilv_world_get(w, pn, symbol, nullptr);
      LilvNode* v = lilv_world_get(w, pn, value, nullptr);
      EXPECT_TRUE(s && v) << p.uri;
      if (s && v) {
        EXPECT_TRUE(p.literals.emplace(lilv_node_as_string(s), literal(v)).second) << p.uri;
      }
      lilv_node_free(s);
      lilv_node_free(v);
    }
    lilv_nodes_free(ports);
    LilvState* state = lilv_state_new_from_world(w, &urids.map, node);
    EXPECT_NE(state, nullptr) << p.uri;
    if (state) {
      EXPECT_STREQ(lilv_node_as_uri(lilv_state_get_plugin_uri(state)), lilv_node_as_uri(lilv_plugin_get_uri(lp)));
      struct sink {
        lv2_preset* p;
        LV2_URID f, d, i, l;
      } k{&p, atom_float, atom_double, atom_int, atom_long};
      lilv_state_emit_port_values(
          state,
          [](const char* sym, void* user, const void* v, uint32_t size, uint32_t type) {
            auto* k = static_cast<sink*>(user);
            float x = std::numeric_limits<float>::quiet_NaN();
            if (type == k->f && size == sizeof(float)) x = *static_cast<const float*>(v);
            if (type == k->d && size == sizeof(double)) x = float(*static_cast<const double*>(v));
            if (type == k->i && size == sizeof(int32_t)) x = float(*static_cast<const int32_t*>(v));
            if (type == k->l && size == sizeof(int64_t)) x = float(*static_cast<const int64_t*>(v));
            k->p->restored[sym] = x;
          },
          &k);
      lilv_state_free(state);
    }
    out.push_back(p);
  }
  lilv_nodes_free(related);
  return out;
}

// The port symbols by parameter id, as lilv reads them.
std::vector<std::string> symbols_of(const LilvPlugin* lp, uint32_t n_params) {
  std::vector<std::string> s;
  for (uint32_t id = 0; id < n_params; ++id)
    s.push_back(lilv_node_as_string(lilv_port_get_symbol(lp, lilv_plugin_get_port_by_index(lp, 4 + id))));
  return s;
}

// Every preset of the bank is found for its plug-in, once, with its name and description,
// and its values read back exactly: each written value is the bank's double, and what lilv
// hands a host for a port is that value in the port's single precision.
TEST_P(Lv2, FactoryPresetsAreFoundWithTheBanksValues) {
  const plug& p = GetParam();
  const LilvPlugin* lp = find(p);
  ASSERT_NE(lp, nullptr);
  const std::vector<bank_row>& bank = bank_of(p);
  const std::vector<lv2_preset> found = presets_of(lp);
  ASSERT_EQ(found.size(), bank.size());
  const std::vector<std::string> symbols = symbols_of(lp, uint32_t(bank[0].values.size()));
  std::set<std::string> uris;
  for (const bank_row& row : bank) {
    SCOPED_TRACE(row.name);
    const lv2_preset* lv = nullptr;
    for (const lv2_preset& f : found)
      if (f.label == row.name) lv = &f;
    ASSERT_NE(lv, nullptr) << "no preset labelled " << row.name;
    EXPECT_TRUE(uris.insert(lv->uri).second);
    EXPECT_EQ(lv->comment, row.description);
    ASSERT_EQ(lv->literals.size(), row.values.size());
    ASSERT_EQ(lv->restored.size(), row.values.size());
    for (uint32_t id = 0; id < row.values.size(); ++id) {
      ASSERT_TRUE(lv->literals.count(symbols[id]) && lv->restored.count(symbols[id])) << symbols[id];
      EXPECT_EQ(lv->literals.at(symbols[id]), row.values[id]) << symbols[id];
      EXPECT_EQ(lv->restored.at(symbols[id]), float(row.values[id])) << symbols[id];
    }
  }
}

// A preset chosen in an LV2 host (its state's port values set on the ports) sounds bit for
// bit like the same preset loaded by its key in a CLAP host: the bank's first and last.
TEST_P(Lv2, PresetSoundsAsTheClapPresetLoadedByKey) {
  const plug& p = GetParam();
  const LilvPlugin* lp = find(p);
  ASSERT_NE(lp, nullptr);
  const std::vector<bank_row>& bank = bank_of(p);
  const std::vector<lv2_preset> found = presets_of(lp);
  const auto in = test_signal(p.frames);
  constexpr uint32_t block = 512;
  for (const bank_row* row : {&bank.front(), &bank.back()}) {
    SCOPED_TRACE(row->name);
    const lv2_preset* chosen = nullptr;
    for (const lv2_preset& f : found)
      if (f.label == row->name) chosen = &f;
    ASSERT_NE(chosen, nullptr);

    library lib(clap_of(p));
    instance clap(lib);
    ASSERT_TRUE(clap.activate(48000, 1, block));
    ASSERT_TRUE(load_preset(clap, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, row->key.c_str()));
    ASSERT_TRUE(clap.start());
    lv2_instance lv(lp, 48000, block);
    ASSERT_TRUE(lv.ok());
    const std::vector<std::string> symbols = symbols_of(lp, clap.param_count());
    for (uint32_t id = 0; id < clap.param_count(); ++id) lv.port(4 + id) = chosen->restored.at(symbols[id]);
    lv.activate();

    audio_buffer ib(2, block), ob(2, block);
    std::vector<float> ol(block), orr(block);
    bool sounding = false;
    for (uint32_t pos = 0; pos < p.frames; pos += block) {
      const uint32_t n = std::min(block, p.frames - pos);
      for (uint32_t c = 0; c < 2; ++c) std::copy_n(in[c].begin() + pos, n, ib.channel(c));
      ASSERT_EQ(clap.process(&ib, &ob, n, {}), CLAP_PROCESS_CONTINUE);
      lv.run(in[0].data() + pos, in[1].data() + pos, ol.data(), orr.data(), n);
      for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::memcmp(ob.channel(0) + i, &ol[i], sizeof(float)), 0) << "left, frame " << pos + i;
        ASSERT_EQ(std::memcmp(ob.channel(1) + i, &orr[i], sizeof(float)), 0) << "right, frame " << pos + i;
        sounding |= ol[i] != 0.0f;
      }
    }
    EXPECT_TRUE(sounding);
  }
}

INSTANTIATE_TEST_SUITE_P(Plugins, Lv2, ::testing::ValuesIn(kPlugins), plug_name);

// ---- Zodudazi's presets travel inside its bundle ----

class ManifoldBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DEROVURAD_ORORIVED_EDAZED_UVE");
    char tmpl[] = "/tmp/tg_lv2_bundle_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    bundle_ = root_ / "copied.lv2";
    std::filesystem::copy(std::string(TG_LV2_DIR) + "/tollgrave_manifold.lv2", bundle_,
                          std::filesystem::copy_options::recursive);
    // Away from the source tree, so the relative preset folders are not found either.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_, bundle_, old_cwd_;
};

TEST_F(ManifoldBundle, PresetsAreFoundInsideTheBundleWherever_ItIs) {
  lv2_world w(bundle_.string());
  const LilvPlugin* lp = w.plugin("https://tollgrave.audio/plugins/manifold");
  ASSERT_NE(lp, nullptr);
  lv2_instance lv(lp, 48000, 256);
  ASSERT_TRUE(lv.ok());
  lv.port(4) = 3.0f;  // Penrose Crystal, loaded at the next run from the same folder
  lv.activate();
  std::vector<float> il(256, 0.0f), ir(256, 0.0f), ol(256), orr(256);
  il[0] = 1.0f;
  lv.run(il.data(), ir.data(), ol.data(), orr.data(), 256);
  float energy = 0.0f;
  for (float v : ol) energy += v * v;
  EXPECT_GT(energy, 0.0f);
}

TEST_F(ManifoldBundle, WithoutAnyPresetInstantiationFails) {
  std::filesystem::remove_all(bundle_ / "tollgrave_manifold_presets");
  lv2_world w(bundle_.string());
  const LilvPlugin* lp = w.plugin("https://tollgrave.audio/plugins/manifold");
  ASSERT_NE(lp, nullptr);
  lv2_instance lv(lp, 48000, 256);
  EXPECT_FALSE(lv.ok());
}

}  // namespace

// ---- a binding that reports a delay ----

TEST(Lv2Latency, ABindingWithADelayGetsAReportsLatencyPort) {
  lv2_world w(std::string(TG_LV2_FIXTURE_DIR) + "/tollgrave_latency_fixture.lv2");
  const LilvPlugin* lp = w.plugin("https://tollgrave.audio/plugins/latency_fixture");
  ASSERT_NE(lp, nullptr);
  ASSERT_EQ(lilv_plugin_get_num_ports(lp), 6u);  // four audio ports, Gain, the delay
  ASSERT_TRUE(lilv_plugin_has_latency(lp));
  EXPECT_EQ(lilv_plugin_get_latency_port_index(lp), 5u);
  const LilvPort* port = lilv_plugin_get_port_by_index(lp, 5);
  EXPECT_TRUE(lilv_port_has_property(lp, port, w.uri(std::string(kLv2) + "reportsLatency")));
  EXPECT_TRUE(lilv_port_is_a(lp, port, w.uri(std::string(kLv2) + "OutputPort")));
  EXPECT_TRUE(lilv_port_is_a(lp, port, w.uri(std::string(kLv2) + "ControlPort")));
  for (const auto& [rate, delay] : {std::pair{48000.0, 64.0f}, std::pair{96000.0, 128.0f}}) {
    lv2_instance lv(lp, rate, 64);
    ASSERT_TRUE(lv.ok());
    lv.port(5) = -1.0f;
    lv.activate();
    std::vector<float> il(64, 0.5f), ir(64, 0.5f), ol(64), orr(64);
    lv.port(4) = 2.0f;
    lv.run(il.data(), ir.data(), ol.data(), orr.data(), 64);
    EXPECT_EQ(lv.port(5), delay) << rate;
    EXPECT_EQ(ol[0], 1.0f);
  }
}
