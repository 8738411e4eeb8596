// Voraz: infinite-sustain shimmer reverb.
#include <algorithm>
#include <cstdint>

#include "drift/drift.h"
#include "frame/frame.h"
#include "plugins/tollgrave_drift_presets.h"
#include "tollgrave_drift_view.h"

namespace {

using namespace tg::frame;

// Ties the reverb engine to its parameter table, texts, presets and view through static members
// alone. The twelve positions in params are shared by texts, apply and the preset values, so a
// parameter can only be moved in all of them together.
struct drift {
  using engine = tg_drift;

  // The id is what hosts store to find the plug-in again, so it has to stay fixed even if the
  // displayed name changes.
  static constexpr const char* id = "audio.tollgrave.drift";
  static constexpr const char* name = "Voraz";
  static constexpr const char* description =
      "Infinite-sustain ambient reverb \u2014 what happens when the room runs out of walls";
  static constexpr const char* features[] = {"audio-effect", "reverb", "stereo", nullptr};
  static constexpr char state_letter = 'D';
  using view = drift_view;

  // Shimmer Semis is the one stepped row: whole semitones from 1 to 36, where 12 is an octave and
  // 7 a fifth. The others are continuous.
  static constexpr param_def params[] = {
      //  name             min     max    default  flags
      {"Size",            0.3,    1.0,   0.5,     kAutomatable},
      {"Decay",           0.0,    1.0,   0.85,    kAutomatable},
      {"Shimmer",         0.0,    1.0,   0.3,     kAutomatable},
      {"Shimmer Semis",   1.0,    36.0,  12.0,    kSteppedAutomatable},
      {"Modulation",      0.0,    1.0,   0.4,     kAutomatable},
      {"Mod Rate",        0.05,   1.0,   0.2,     kAutomatable},
      {"Low EQ",          -24.0,  12.0,  0.0,     kAutomatable},
      {"Mid EQ",          -12.0,  12.0,  0.0,     kAutomatable},
      {"High EQ",         -24.0,  12.0,  -3.0,    kAutomatable},
      {"Diffusion",       0.0,    1.0,   0.5,     kAutomatable},
      {"Width",           0.0,    1.0,   1.0,     kAutomatable},
      {"Mix",             0.0,    1.0,   0.45,    kAutomatable},
  };

  // One rule for each row of params, in the same order. Shimmer Semis uses an integer format, so a
  // value of 7 reads "+7 semis".
  static constexpr text_rule texts[] = {
      percent(),              // Size
      percent(),              // Decay
      percent(),              // Shimmer
      rounded("%+d semis"),   // Shimmer Semis
      percent(),              // Modulation
      fmt("%.2f Hz"),         // Mod Rate
      fmt("%+.1f dB"),        // Low EQ
      fmt("%+.1f dB"),        // Mid EQ
      fmt("%+.1f dB"),        // High EQ
      percent(),              // Diffusion
      percent(),              // Width
      percent(),              // Mix
  };

  // Binds to the array itself, so its length remains known at compile time and the bank is not
  // copied.
  static constexpr const auto& presets = tg::presets::drift;  // the factory bank

  static constexpr auto create = tg_drift_create;
  static constexpr auto destroy = tg_drift_destroy;
  static constexpr auto process = tg_drift_process;

  // Converts the values by position into the engine's struct: v[3] goes through stepped(), the
  // other eleven are narrowed to float. The order must match both params and the fields of
  // tg_drift_params. The engine's return value is passed on as it is.
  static int apply(engine* e, const double* v) {
    const tg_drift_params p = {
        float(v[0]), float(v[1]), float(v[2]),  stepped(v[3]), float(v[4]),  float(v[5]),
        float(v[6]), float(v[7]), float(v[8]),  float(v[9]),   float(v[10]), float(v[11]),
    };
    return tg_drift_set(e, &p);
  }

  // Thirty seconds whatever the settings. Held at INT32_MAX (an infinite tail to CLAP)
  // rather than overflowing at absurd rates.
  static uint32_t tail(int32_t sample_rate, const double*) {
    // The rate is widened to 64 bits before the multiplication, because a 32-bit product could
    // overflow before the cap was applied. At 48000 Hz the result is 1,440,000 samples; the cap
    // takes effect above 71,582,788 Hz.
    return uint32_t(std::min<int64_t>(int64_t(sample_rate) * 30, INT32_MAX));
  }
};

}  // namespace

TG_PLUGIN_ENTRY(drift)
