// Vudav: sampler-style degrader (sample rate, bit depth, ladder filter).
#include "frame/frame.h"
#include "plugins/tollgrave_grain_presets.h"
#include "tollgrave_grain_view.h"
#include "grain/color.h"

namespace {

using namespace tg::frame;

// Connects the degrader engine to the plug-in frame: constant tables describe the controls, their
// text and the factory bank, and apply turns the current values into one parameter struct for the
// engine. The order of params is the shared contract, since texts, apply, the presets and the view
// all address values by position.
struct grain {
  using engine = tg_color;

  static constexpr const char* id = "audio.tollgrave.grain";
  static constexpr const char* name = "Vudav";
  static constexpr const char* description =
      "SP-1200 sample-rate + bit-depth + SSM2044 ladder filter";
  static constexpr const char* features[] = {"audio-effect", "distortion", "filter", "stereo",
                                             nullptr};
  static constexpr char state_letter = 'G';
  using view = grain_view;

  static constexpr param_def params[] = {
      //  name              min      max      default  flags
      {"Bit Depth",       8.0,     16.0,    12.0,    kSteppedAutomatable},
      {"SP Sample Rate",  22050.0, 48000.0, 26040.0, kAutomatable},
      {"Cutoff",          20.0,    20000.0, 800.0,   kAutomatable},
      {"Resonance",       0.0,     1.0,     0.5,     kAutomatable},
      {"Drive",           0.0,     24.0,    0.0,     kAutomatable},
      {"Mix",             0.0,     1.0,     1.0,     kAutomatable},
      {"Pitch",           0.5,     2.0,     1.0,     kAutomatable},
  };

  // One rule for each row of params, in the same order. The capture rate shows one decimal of a
  // kHz, so the default 26040 reads as 26.0 kHz.
  static constexpr text_rule texts[] = {
      rounded("%d-bit"),
      fmt("%.1f kHz", 1.0, 1000.0),
      split(fmt("%.0f Hz"), 1000.0, "%.2f kHz", 1.0, 1000.0),
      fmt("%.3f"),
      fmt("+%.1f dB"),
      fmt("%.3f"),
      fmt("%.2fx"),
  };

  static constexpr const auto& presets = tg::presets::grain;  // the factory bank

  static constexpr auto create = tg_color_create;
  static constexpr auto destroy = tg_color_destroy;
  static constexpr auto process = tg_color_process;

  static int apply(engine* e, const double* v) {
    // Filled by position: Bit Depth passes through stepped, the other six are narrowed to float. A
    // new parameter needs its place here as well as in both tables.
    const tg_color_params p = {
        stepped(v[0]), float(v[1]), float(v[2]), float(v[3]), float(v[4]), float(v[5]), float(v[6]),
    };
    return tg_color_set(e, &p);
  }
};

}  // namespace

TG_PLUGIN_ENTRY(grain)
