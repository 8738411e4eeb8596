// Zodudazi: modal reverb over the normal modes of six room shapes, read from preset files.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/frame.h"
#include "plugins/tollgrave_manifold_presets.h"
#include "manifold/manifold.h"

namespace {

using namespace tg::frame;

constexpr int kPresetCount = 6;
constexpr const char* PRESET_NAMES[kPresetCount] = {
    "Rectangle", "Stadium Hall", "Sinai Revez", "Penrose Crystal", "Twin Shapes A", "Twin Shapes B",
};
constexpr const char* PRESET_PATHS[kPresetCount] = {
    "rectangle_64.mfld",     "stadium_64.mfld",       "sinai_64.mfld", "penrose_96.mfld",
    "isospectral_a_64.mfld", "isospectral_b_64.mfld",
};

constexpr const char* kPresetDirVariable = "DEROVURAD_ORORIVED_EDAZED_UVE";
// The folder the build and the install put beside tollgrave_manifold.clap.
constexpr const char* kPresetFolder = "tollgrave_manifold_presets";
constexpr size_t kDirSize = 1024;
constexpr size_t kPathSize = 1280;

// The preset folder beside this library, from the path the host gave entry_init. One
// library, one folder: every instance copies it at init.
char g_plugin_preset_dir[kDirSize];

void remember_plugin_path(const char* plugin_path) {
  g_plugin_preset_dir[0] = '\0';
  if (!plugin_path || !*plugin_path) return;
  // A relative path is taken against the current directory now, at load time, so a
  // later change of directory does not lose the folder.
  char cwd[kDirSize] = "";
  if (plugin_path[0] != '/' && !::getcwd(cwd, sizeof cwd)) return;
  // The folder part keeps its closing slash, so a file in the root directory gives
  // "/tollgrave_manifold_presets" and not a name relative to the current directory.
  const char* slash = std::strrchr(plugin_path, '/');
  const int dir_len = slash ? int(slash - plugin_path) + 1 : 0;
  const int n = std::snprintf(g_plugin_preset_dir, kDirSize, "%s%s%.*s%s", cwd,
                              cwd[0] ? "/" : "", dir_len, plugin_path, kPresetFolder);
  // A folder name that does not fit would name some other folder: use none.
  if (n < 0 || size_t(n) >= kDirSize) g_plugin_preset_dir[0] = '\0';
}

// One attempt of the search. A path that does not fit the buffer is not tried: cut
// short, it would name some other file.
int32_t try_path(tg_manifold* e, const char* dir_or_prefix, const char* file, bool join) {
  char path[kPathSize];
  const int n = join ? std::snprintf(path, sizeof path, "%s/%s", dir_or_prefix, file)
                     : std::snprintf(path, sizeof path, "%s%s", dir_or_prefix, file);
  if (n < 0 || size_t(n) >= sizeof path) return -1;
  return tg_manifold_load_preset(e, path);
}

}  // namespace

#include "tollgrave_manifold_view.h"

namespace {

struct manifold {
  using engine = tg_manifold;

  static constexpr const char* id = "audio.tollgrave.manifold";
  static constexpr const char* name = "Zodudazi";
  static constexpr const char* description = "Reverb from the eigenmodes of impossible rooms";
  static constexpr const char* features[] = {"audio-effect", "reverb", "stereo", nullptr};
  static constexpr char state_letter = 'M';
  using view = manifold_view;

  static constexpr param_def params[] = {
      //  name           min     max      default  flags
      {"Preset",       0.0,    5.0,     1.0,     kSteppedAutomatable},
      {"Decay",        0.05,   30.0,    2.5,     kAutomatable},
      {"Damp Hz",      200.0,  20000.0, 6000.0,  kAutomatable},
      {"Damp Factor",  0.05,   1.5,     0.3,     kAutomatable},
      {"Size",         0.25,   4.0,     1.0,     kAutomatable},
      {"Predelay",     0.0,    100.0,   0.0,     kAutomatable},
      {"Mix",          0.0,    1.0,     0.4,     kAutomatable},
      {"Width",        0.0,    1.0,     1.0,     kAutomatable},
      {"Mod",          0.0,    1.0,     0.0,     kAutomatable},
      {"Drive",        -24.0,  24.0,    0.0,     kAutomatable},
  };

  static constexpr text_rule texts[] = {
      choice(PRESET_NAMES),
      fmt("%.2f s"),
      fmt("%.0f Hz"),
      fmt("%.2f"),
      fmt("%.2fx"),
      fmt("%.1f ms"),
      percent(),
      percent(),
      percent(),
      fmt("%+.1f dB"),
  };

  static constexpr const auto& presets = tg::presets::manifold;  // the factory bank

  // The preset fields of the instance.
  struct extra {
    std::atomic<int32_t> preset_index{-1};   // last preset loaded into the engine
    std::atomic<int32_t> preset_pending{1};  // reload at the next apply even if unchanged
    char directory[kDirSize] = {};           // the folder beside the plug-in, or empty
  };

  static void on_entry_init(const char* plugin_path) { remember_plugin_path(plugin_path); }
  static void on_init(extra& x) {
    x.preset_index.store(-1, std::memory_order_relaxed);
    x.preset_pending.store(1, std::memory_order_relaxed);
    std::memcpy(x.directory, g_plugin_preset_dir, kDirSize);
  }
  static void on_activate(extra& x) { x.preset_pending.store(1, std::memory_order_relaxed); }
  static void on_param_event(extra& x, clap_id param) {
    if (param == 0) x.preset_pending.store(1, std::memory_order_relaxed);
  }
  static void on_state_load(extra& x) { x.preset_pending.store(1, std::memory_order_relaxed); }

  // Environment variable, the folder beside the plug-in, then the two folders below
  // the current directory; the first file that loads wins.
  static int32_t try_load_preset(engine* e, const extra& x, int32_t index) {
    if (index < 0 || index >= kPresetCount) return -1;
    const char* f = PRESET_PATHS[index];
    if (const char* env = std::getenv(kPresetDirVariable))
      if (try_path(e, env, f, true) == 0) return 0;
    if (x.directory[0] && try_path(e, x.directory, f, true) == 0) return 0;
    if (try_path(e, "core/manifold/presets/", f, false) == 0) return 0;
    return try_path(e, "manifold/presets/", f, false);
  }

  static int apply(engine* e, const double* v, extra& x) {
    const int32_t p = stepped(v[0]);
    if (p != x.preset_index.load(std::memory_order_relaxed) ||
        x.preset_pending.load(std::memory_order_relaxed)) {
      if (try_load_preset(e, x, p) == 0) x.preset_index.store(p, std::memory_order_relaxed);
      x.preset_pending.store(0, std::memory_order_relaxed);
    }
    const tg_manifold_params s = {
        float(v[1]), float(v[2]), float(v[3]), float(v[4]), float(v[5]),
        float(v[6]), float(v[7]), float(v[8]), float(v[9]),
    };
    const int r = tg_manifold_set(e, &s);
    // Activation succeeds only with a preset to play: without one every block fails.
    if (r == 0 && tg_manifold_n_modes(e) == 0) return -1;
    return r;
  }

  static constexpr auto create = tg_manifold_create;
  static constexpr auto destroy = tg_manifold_destroy;
  // Every frame of every block goes through the reverb, whatever the block length. A
  // block that fails (no preset could be loaded) is reported and also silenced, so a
  // host that plays it anyway plays nothing rather than whatever its buffer held.
  static int process(engine* e, const float* il, const float* ir, float* ol, float* orr,
                     int32_t n) {
    const int r = tg_manifold_process_frames(e, il, ir, ol, orr, n);
    if (r != 0 && n > 0) {
      if (ol) std::memset(ol, 0, sizeof(float) * size_t(n));
      if (orr) std::memset(orr, 0, sizeof(float) * size_t(n));
    }
    return r;
  }

  // Thirty seconds; rates beyond INT32_MAX / 30 report CLAP's infinite tail.
  static uint32_t tail(int32_t sample_rate, const double*) {
    const int64_t t = int64_t(sample_rate) * 30;
    return t > INT32_MAX ? uint32_t(INT32_MAX) : uint32_t(t);
  }
};

}  // namespace

TG_PLUGIN_ENTRY(manifold)
