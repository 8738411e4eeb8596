// Roza: Dark Velvet Noise reverb.
#include "frame/frame.h"
#include "plugins/tollgrave_wash_presets.h"
#include "tollgrave_wash_view.h"
#include "wash/dvn.h"

namespace {

using namespace tg::frame;

struct wash {
  using engine = tg_dvn;

  static constexpr const char* id = "audio.tollgrave.wash";
  static constexpr const char* name = "Roza";
  static constexpr const char* description =
      "Dark Velvet Noise reverb (Fagerstr\xC3\xB6m et al., DAFx 2022)";
  static constexpr const char* features[] = {"audio-effect", "reverb", "stereo", nullptr};
  static constexpr char state_letter = 'W';
  using view = wash_view;

  static constexpr param_def params[] = {
      //  name        min     max           default   flags
      {"Decay",     0.2,    8.0,          1.5,      kAutomatable},
      {"Density",   500.0,  5000.0,       2000.0,   kAutomatable},
      {"Darkness",  0.0,    1.0,          0.5,      kAutomatable},
      {"Mix",       0.0,    1.0,          0.3,      kAutomatable},
      {"Width",     0.0,    1.0,          0.7,      kAutomatable},
      {"Seed",      1.0,    1000000000.0, 314159.0, CLAP_PARAM_IS_STEPPED},
  };

  static constexpr text_rule texts[] = {
      fmt("%.2f s"),
      fmt("%.0f pulses/s"),
      percent(),
      percent(),
      percent(),
      unsigned64("%lu"),
  };

  static constexpr const auto& presets = tg::presets::wash;  // the factory bank

  static constexpr auto create = tg_dvn_create;
  static constexpr auto destroy = tg_dvn_destroy;
  // Any block length: the engine's own path takes every frame, so no frame of a block
  // escapes the reverb.
  static constexpr auto process = tg_dvn_process_frames;

  static int apply(engine* e, const double* v) {
    const tg_dvn_params p = {
        float(v[0]), float(v[1]), float(v[2]), float(v[3]), float(v[4]), truncated_u64(v[5]),
    };
    return tg_dvn_set(e, &p);
  }

  // 1.5 x Decay seconds, which covers the sequences' 1.1 x Decay.
  static uint32_t tail(int32_t sample_rate, const double* v) {
    return tail_from_double(1.5 * v[0] * double(sample_rate));
  }
};

}  // namespace

TG_PLUGIN_ENTRY(wash)
