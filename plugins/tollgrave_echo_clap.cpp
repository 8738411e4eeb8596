// Daro: three-head tape echo with saturating repeats.
#include "echo/echo.h"
#include "frame/frame.h"
#include "plugins/tollgrave_echo_presets.h"
#include "tollgrave_echo_view.h"

namespace {

using namespace tg::frame;

// Connects the tape delay engine to the plug-in frame through static tables and functions. Values
// travel as the array v, whose order is that of params; texts, apply, tail, the presets and the
// view's index lists all count on it, so a row that moves must move in each of them. apply passes
// the whole set to the engine in one call and returns its result.
struct echo {
  using engine = tg_echo;

  static constexpr const char* id = "audio.tollgrave.echo";
  static constexpr const char* name = "Daro";
  static constexpr const char* description = "Tape echo / RE-201-family three-head delay";
  static constexpr const char* features[] = {"audio-effect", "delay", "stereo", nullptr};
  static constexpr char state_letter = 'E';
  using view = echo_view;

  static constexpr param_def params[] = {
      //  name            min    max     default  flags
      {"Time",          20.0,  2000.0, 300.0,   kAutomatable},
      {"Feedback",      0.0,   1.05,   0.35,    kAutomatable},
      {"Mix",           0.0,   1.0,    0.3,     kAutomatable},
      {"Heads",         1.0,   3.0,    1.0,     kSteppedAutomatable},
      {"Head Spacing",  0.3,   1.0,    0.65,    kAutomatable},
      {"Wow Rate",      0.1,   6.0,    1.2,     kAutomatable},
      {"Wow Depth",     0.0,   1.0,    0.2,     kAutomatable},
      {"Flutter",       0.0,   1.0,    0.1,     kAutomatable},
      {"Tape Age",      0.0,   1.0,    0.3,     kAutomatable},
      {"Saturation",    0.0,   1.0,    0.2,     kAutomatable},
      {"Width",         0.0,   1.0,    0.6,     kAutomatable},
  };

  static constexpr text_rule texts[] = {
      fmt("%.0f ms"),
      percent(),
      percent(),
      rounded("%d"),
      percent(),
      fmt("%.2f Hz"),
      percent(),
      percent(),
      percent(),
      percent(),
      percent(),
  };

  static constexpr const auto& presets = tg::presets::echo;  // the factory bank

  static constexpr auto create = tg_echo_create;
  static constexpr auto destroy = tg_echo_destroy;
  static constexpr auto process = tg_echo_process;

  static int apply(engine* e, const double* v) {
    // The fields are filled by position, so two swapped floats would still compile and drive the
    // wrong controls. Heads alone goes through stepped.
    const tg_echo_params p = {
        float(v[0]), float(v[1]), float(v[2]), stepped(v[3]), float(v[4]),  float(v[5]),
        float(v[6]), float(v[7]), float(v[8]), float(v[9]),   float(v[10]),
    };
    return tg_echo_set(e, &p);
  }

  // Up to 30 repeats of the longest head; a loop gain near 1 or above rings for all 30.
  static uint32_t tail(int32_t sample_rate, const double* v) {
    const double time_ms = v[0];
    const double feedback = v[1];
    double repeats = 30.0;
    // At a feedback of 1 the quotient is infinite and above it negative, so from 0.99 the 30
    // stands. The cap already binds from about 0.967.
    if (feedback < 0.99) repeats = std::fmin(30.0, 1.0 / (1.0 - feedback));
    // Time is in milliseconds, hence the 0.001: 430 ms at feedback 0.85 is about 6.67 repeats, or
    // 137600 samples at 48 kHz.
    return tail_from_double(repeats * (0.001 * time_ms) * double(sample_rate));
  }
};

}  // namespace

TG_PLUGIN_ENTRY(echo)
