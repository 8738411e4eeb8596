// The factory banks: each table against its plug-in's parameters, and the bank as a host
// finds it (preset discovery) and loads it (preset-load), for every plug-in this tree
// built. A plug-in whose .clap is missing is skipped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cmath>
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

namespace {

using namespace tg::host;

// One preset with the parameter count taken out of its type, so that banks of different widths fit
// in one list. values is indexed by parameter id, and the tests rely on ids running from 0 to the
// parameter count less one.
struct bank_preset {
  std::string key, name, description;
  std::vector<std::string> features;
  std::vector<double> values;
};

// The test parameter: one plug-in and the presets its host side should report, in table order.
struct bank {
  const char* plugin;  // file name part
  const char* id;
  std::vector<bank_preset> presets;
};

// P (presets) and N (values in each) are deduced from the table, so plug-ins with different
// parameter counts all end up as the same bank type and can share one parameterised suite.
template <size_t P, size_t N>
bank view(const char* plugin, const char* id, const tg::frame::preset<N> (&table)[P]) {
  bank b{plugin, id, {}};
  for (const auto& p : table) {
    // The pair of pointers selects the vector's range constructor, which copies the N values in
    // order. The empty braces leave features to be filled below.
    bank_preset v{p.key, p.name, p.description, {}, {p.values, p.values + N}};
    // Null entries in the feature list are dropped here, so the crawl's list can be compared with
    // this one directly.
    for (const char* f : p.features)
      if (f) v.features.push_back(f);
    b.presets.push_back(v);
  }
  return b;
}

// The static is built on the first call, so the list does not depend on the order in which globals
// are initialised.
const std::vector<bank>& banks() {
  static const std::vector<bank> all = {
      view("bloom", "audio.tollgrave.bloom", tg::presets::bloom),
      view("manifold", "audio.tollgrave.manifold", tg::presets::manifold),
      view("echo", "audio.tollgrave.echo", tg::presets::echo),
      view("wash", "audio.tollgrave.wash", tg::presets::wash),
      view("drift", "audio.tollgrave.drift", tg::presets::drift),
      view("grain", "audio.tollgrave.grain", tg::presets::grain),
  };
  return all;
}

// GoogleTest finds this by argument-dependent lookup and prints the plug-in's name in place of the
// bytes of the struct. It has to stay in the same namespace as bank.
void PrintTo(const bank& b, std::ostream* os) { *os << b.plugin; }

std::string path_of(const bank& b) { return plugin_path(TG_CLAP_DIR, b.plugin); }

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// A short phrase with hits, a tone and noise, so that every kind of effect has something
// to change.
std::vector<std::vector<float>> phrase(size_t frames = 24000) {
  std::vector<std::vector<float>> s(2, std::vector<float>(frames, 0.0f));
  // The seed is fixed because the tests compare outputs exactly: each call has to give the same
  // samples.
  uint32_t rng = 12345;
  for (size_t i = 0; i < frames; ++i) {
    // The multiplication is meant to wrap modulo 2^32, which is well defined for an unsigned type.
    rng = rng * 1664525u + 1013904223u;
    // The top 24 bits give 0 to 16777215. Less 8388608 and divided by 8388608, that is a value
    // from -1 up to just under 1.
    const float noise = float(int32_t(rng >> 8) - (1 << 23)) / float(1 << 23);
    // A hit starts every 6000 samples, 125 ms at 48 kHz, so the default 24000 frames hold four. By
    // the next hit the envelope is down to exp(-10), about 0.00005.
    const size_t hit = i % 6000;
    const float env = std::exp(-float(hit) / 600.0f);
    const float tone = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * float(i) / 48000.0f);
    s[0][i] = 0.5f * env * noise + tone;
    // The tone is inverted and halved on the right, so the two channels differ and an effect on
    // the stereo image has something to act on.
    s[1][i] = 0.5f * env * noise - 0.5f * tone;
  }
  return s;
}

// Each test runs once per bank with its own freshly loaded library.
class Presets : public ::testing::TestWithParam<bank> {
 protected:
  // A skip in SetUp returns before the library is loaded and keeps the test body from running, so
  // the bodies may use lib without a null check.
  void SetUp() override {
    if (!exists(path_of(GetParam()))) GTEST_SKIP() << GetParam().plugin << " is not built in this tree";
    lib = std::make_unique<library>(path_of(GetParam()));
  }
  // The fixture owns the library, which therefore outlives the instances: those are locals of the
  // test bodies or of output_after.
  std::unique_ptr<library> lib;

  // The output of a fresh instance at 48 kHz whose values came from `setup`.
  template <class F>
  std::vector<std::vector<float>> output_after(F setup) {
    instance in(*lib);
    // These are EXPECT and not ASSERT because ASSERT returns without a value, which a function
    // with a result does not allow.
    EXPECT_TRUE(in.activate(48000, 1, 512));
    // The setup runs after activation but before any audio, so a preset load and a flush both act
    // on the same untouched starting state.
    setup(in);
    EXPECT_TRUE(in.start());
    std::vector<std::vector<float>> out;
    EXPECT_TRUE(render(in, phrase(), out, 2, 512));
    return out;
  }
};

// Root mean square of a - b over all channels together, with the level of a alone in rms_a. The
// loops follow a's sizes, so b must be at least as large. An empty a gives 0/0, a NaN, which fails
// any greater-than check on it.
double rms_difference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b,
                      double* rms_a) {
  double d = 0, e = 0;
  size_t n = 0;
  for (size_t c = 0; c < a.size(); ++c)
    for (size_t i = 0; i < a[c].size(); ++i, ++n) {
      d += double(a[c][i] - b[c][i]) * double(a[c][i] - b[c][i]);
      e += double(a[c][i]) * double(a[c][i]);
    }
  *rms_a = std::sqrt(e / double(n));
  return std::sqrt(d / double(n));
}

TEST_P(Presets, TableFitsTheParameters) {
  const bank& b = GetParam();
  instance in(*lib);
  const uint32_t n = in.param_count();
  EXPECT_GE(b.presets.size(), 6u);
  EXPECT_LE(b.presets.size(), 10u);
  std::set<std::string> keys, names;
  for (const bank_preset& p : b.presets) {
    SCOPED_TRACE(p.name);
    // insert().second is false when the key was already in the set, which is how a duplicate
    // shows.
    EXPECT_TRUE(keys.insert(p.key).second) << "load key used twice: " << p.key;
    EXPECT_TRUE(names.insert(p.name).second) << "name used twice";
    EXPECT_FALSE(p.key.empty());
    for (char c : p.key)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') << p.key;
    EXPECT_FALSE(p.description.empty());
    EXPECT_EQ(p.description.find('\n'), std::string::npos);
    EXPECT_FALSE(p.features.empty());
    // This must stop the test on failure, since the loop below indexes values by every parameter
    // id.
    ASSERT_EQ(p.values.size(), n);
    bool differs = false;
    for (uint32_t id = 0; id < n; ++id) {
      const clap_param_info_t info = in.param_info(id);
      const double v = p.values[id];
      SCOPED_TRACE(info.name);
      EXPECT_GE(v, info.min_value);
      EXPECT_LE(v, info.max_value);
      if (info.flags & CLAP_PARAM_IS_STEPPED) {
        EXPECT_EQ(v, std::round(v)) << "a stepped value between steps";
      }
      // What a host shows for the value is the value: retyped, it lands on it exactly.
      double back = -1;
      // A failed conversion ends the test here, because the comparison below would have no result
      // to look at.
      ASSERT_TRUE(in.text_to_value(id, in.text(id, v), &back)) << in.text(id, v);
      EXPECT_EQ(back, v) << in.text(id, v);
      // One parameter away from its default is enough for the preset to count as different.
      differs = differs || v != info.default_value;
    }
    EXPECT_TRUE(differs) << "the preset is the defaults";
  }
}

TEST_P(Presets, CrawlFindsTheBankWithItsMetadata) {
  const bank& b = GetParam();
  const clap_plugin_entry_t* e = lib->entry();
  const void* f = e->get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID);
  ASSERT_NE(f, nullptr);
  // The compatibility id must give the very same factory object, not a second one, while a version
  // the plug-in does not know gives null.
  EXPECT_EQ(e->get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT), f);
  EXPECT_EQ(e->get_factory("clap.preset-discovery-factory/3"), nullptr);
  EXPECT_NE(e->get_factory(CLAP_PLUGIN_FACTORY_ID), nullptr);

  const auto* pf = static_cast<const clap_preset_discovery_factory_t*>(f);
  ASSERT_EQ(pf->count(pf), 1u);
  // With a count of one, index 1 is the first past the end.
  EXPECT_EQ(pf->get_descriptor(pf, 1), nullptr);
  // All callbacks in this indexer are null. An unknown provider id must be refused before any of
  // them is called, or the test would crash.
  clap_preset_discovery_indexer_t none{};
  EXPECT_EQ(pf->create(pf, &none, "no.such.provider"), nullptr);

  const std::vector<provider_crawl> crawl = crawl_presets(*lib);
  ASSERT_EQ(crawl.size(), 1u);
  const provider_crawl& c = crawl[0];
  EXPECT_TRUE(c.created);
  EXPECT_TRUE(c.initialised);
  EXPECT_EQ(c.vendor, "Vivudaved Ovavo");
  // front() is evaluated only when the check fails, that is when the list is not empty.
  EXPECT_TRUE(c.errors.empty()) << c.errors.front();
  ASSERT_EQ(c.locations.size(), 1u);
  EXPECT_EQ(c.locations[0].kind, uint32_t(CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN));
  // CLAP wants a null location for presets that live inside the plug-in itself.
  EXPECT_TRUE(c.locations[0].location_is_null);
  EXPECT_EQ(c.locations[0].flags, uint32_t(CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT));

  // The sizes must match before indexing. The loop also fixes the order: preset i of the crawl has
  // to be row i of the table.
  ASSERT_EQ(c.presets.size(), b.presets.size());
  for (size_t i = 0; i < b.presets.size(); ++i) {
    const found_preset& got = c.presets[i];
    const bank_preset& want = b.presets[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.load_key, want.key);
    EXPECT_EQ(got.description, want.description);
    EXPECT_EQ(got.features, want.features);
    // Exactly one id, with the format in front, such as clap:audio.tollgrave.bloom.
    EXPECT_EQ(got.plugin_ids, std::vector<std::string>{std::string("clap:") + b.id});
    EXPECT_TRUE(got.flags_set);
    EXPECT_EQ(got.flags, uint32_t(CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT));
  }
}

TEST_P(Presets, ReceiverThatStopsGetsNoMore) {
  // A receiver may end the crawl from begin_preset; the provider must then stop calling.
  struct counter {
    clap_preset_discovery_metadata_receiver_t r{};
    int begun = 0, calls_after = 0;
  } k;
  // The callbacks are captureless lambdas, so that they convert to C function pointers. Their
  // state reaches them through receiver_data.
  k.r.receiver_data = &k;
  k.r.begin_preset = [](const clap_preset_discovery_metadata_receiver_t* r, const char*, const char*) {
    static_cast<counter*>(r->receiver_data)->begun++;
    return false;
  };
  // set_description and add_feature have the same signature, so one counter serves both. The other
  // callbacks stay null, and a call to one would crash the test instead of being counted.
  auto after = [](const clap_preset_discovery_metadata_receiver_t* r, const char*) {
    static_cast<counter*>(r->receiver_data)->calls_after++;
  };
  k.r.set_description = after;
  k.r.add_feature = after;
  const auto* pf = preset_factory(*lib);
  ASSERT_NE(pf, nullptr);
  clap_preset_discovery_indexer_t ix{};
  ix.declare_location = [](const clap_preset_discovery_indexer_t*, const clap_preset_discovery_location_t*) {
    return true;
  };
  const clap_preset_discovery_provider_t* p = pf->create(pf, &ix, pf->get_descriptor(pf, 0)->id);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->init(p));
  // Stopping is the receiver's choice and no error, so get_metadata still returns true.
  EXPECT_TRUE(p->get_metadata(p, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, &k.r));
  EXPECT_EQ(k.begun, 1);
  EXPECT_EQ(k.calls_after, 0);
  // A file location is not this provider's.
  EXPECT_FALSE(p->get_metadata(p, CLAP_PRESET_DISCOVERY_LOCATION_FILE, "/tmp", &k.r));
  p->destroy(p);
}

// Loading by load key gives the table's values, tells the host, and sounds exactly as the
// same values sent as events would; and not like the defaults.
TEST_P(Presets, LoadByKeyEqualsTheValuesSetByEvents) {
  const bank& b = GetParam();
  const auto crawl = crawl_presets(*lib);
  ASSERT_EQ(crawl.size(), 1u);
  // The reference run: a fresh instance with nothing set.
  const auto defaults = output_after([](instance&) {});
  for (const found_preset& p : crawl[0].presets) {
    SCOPED_TRACE(p.name);
    const bank_preset* want = nullptr;
    for (const auto& q : b.presets)
      if (q.key == p.load_key) want = &q;
    ASSERT_NE(want, nullptr);
    // An ASSERT inside this lambda leaves only the lambda. The render still runs after a failed
    // load, and the failure is already recorded.
    const auto loaded = output_after([&](instance& in) {
      ASSERT_TRUE(load_preset(in, p));
      for (uint32_t id = 0; id < in.param_count(); ++id) EXPECT_EQ(in.value(id), want->values[id]) << id;
      // One load means one rescan, with the values flag alone, and one report naming the key.
      EXPECT_EQ(in.host().rescans, 1u);
      EXPECT_EQ(in.host().last_rescan_flags, uint32_t(CLAP_PARAM_RESCAN_VALUES));
      EXPECT_EQ(in.host().presets_loaded, std::vector<std::string>{p.load_key});
      EXPECT_TRUE(in.host().preset_errors.empty());
    });
    const auto by_events = output_after([&](instance& in) {
      std::vector<param_event> ev;
      for (uint32_t id = 0; id < want->values.size(); ++id) ev.push_back({id, want->values[id]});
      in.flush(ev);
    });
    // The floats are compared exactly. That can hold because both runs use a fresh instance, the
    // same phrase and values set before the first block.
    ASSERT_EQ(loaded, by_events);
    double level = 0;
    // level is the RMS of the default output. At a level of 0.2, for example, the preset has to
    // differ by more than 0.01 RMS.
    const double diff = rms_difference(defaults, loaded, &level);
    EXPECT_GT(diff, 0.05 * level) << "hardly differs from the defaults";
  }
}

TEST_P(Presets, UnknownKeyIsRefusedAndChangesNothing) {
  const bank& b = GetParam();
  instance in(*lib);
  ASSERT_TRUE(in.activate(48000, 1, 512));
  std::vector<double> before;
  for (uint32_t id = 0; id < in.param_count(); ++id) before.push_back(in.value(id));
  const std::string first = b.presets[0].key;
  std::string upper = first;
  // This relies on the first key holding at least one letter. A key of digits and hyphens alone
  // would come out unchanged and load.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // A lookup that compared only the length of the given key would accept this prefix.
  const std::string shorter = first.substr(0, first.size() - 1);
  // The pointers refer to the strings above, which must stay unchanged while the table is in use.
  struct { uint32_t kind; const char* location; const char* key; } refused[] = {
      {CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "no-such-preset"},
      {CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, ""},
      {CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, nullptr},
      // The key of a real preset, one character short, and in another case.
      {CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, shorter.c_str()},
      {CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, upper.c_str()},
      // A real key at a location that is not the plug-in.
      {CLAP_PRESET_DISCOVERY_LOCATION_FILE, "/tmp/x", first.c_str()},
      {CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, "/elsewhere", first.c_str()},
  };
  for (const auto& r : refused) EXPECT_FALSE(load_preset(in, r.kind, r.location, r.key)) << (r.key ? r.key : "null");
  for (uint32_t id = 0; id < in.param_count(); ++id) EXPECT_EQ(in.value(id), before[id]);
  EXPECT_EQ(in.host().rescans, 0u);
  EXPECT_TRUE(in.host().presets_loaded.empty());
  // Each of the seven refusals must reach the host as its own error.
  EXPECT_EQ(in.host().preset_errors.size(), std::size(refused));
}

TEST_P(Presets, HostWithoutTheExtensionsStillLoads) {
  const bank& b = GetParam();
  // The kit's instance runs init at once, and init is where the host's extensions are
  // looked up, so this host is made by hand.
  host_record h;
  // Both switches have to be off before init, or the plug-in would already have found the
  // extensions.
  h.offer_params = false;
  h.offer_preset_load = false;
  const clap_plugin_factory_t* f = lib->factory();
  const clap_plugin_t* p = f->create_plugin(f, &h.host, b.id);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->init(p));
  const auto* pl = static_cast<const clap_plugin_preset_load_t*>(p->get_extension(p, CLAP_EXT_PRESET_LOAD));
  ASSERT_NE(pl, nullptr);
  EXPECT_EQ(p->get_extension(p, CLAP_EXT_PRESET_LOAD_COMPAT), pl);
  EXPECT_TRUE(pl->from_location(p, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, b.presets.back().key.c_str()));
  // This refusal has no host extension to report to, and must simply return false.
  EXPECT_FALSE(pl->from_location(p, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "no-such-preset"));
  const auto* params = static_cast<const clap_plugin_params_t*>(p->get_extension(p, CLAP_EXT_PARAMS));
  double v = -1;
  ASSERT_TRUE(params->get_value(p, 0, &v));
  // The value of the successful load is still there after the refused one.
  EXPECT_EQ(v, b.presets.back().values[0]);
  EXPECT_EQ(h.rescans, 0u);
  EXPECT_TRUE(h.presets_loaded.empty());
  p->destroy(p);
}

// GoogleTest allows letters, digits and underscores in these names and needs them to be unique,
// which the short plug-in names are.
std::string bank_name(const ::testing::TestParamInfo<bank>& i) { return i.param.plugin; }

INSTANTIATE_TEST_SUITE_P(Plugins, Presets, ::testing::ValuesIn(banks()), bank_name);

}  // namespace
