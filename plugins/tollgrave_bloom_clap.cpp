// Revez: oversampled, anti-aliased harmonic saturator.
#include "bloom/bloom.h"
#include "frame/frame.h"
#include "plugins/tollgrave_bloom_presets.h"
#include "tollgrave_bloom_view.h"

namespace {

using namespace tg::frame;

// The stepped parameter's value is the index, so Voicing 2 reads "Transformer". The order and
// length must match the range in params and the cases in the view's draw.
constexpr const char* voicing_names[] = {"Tube", "Tape", "Transformer"};
constexpr const char* mode_names[] = {"Single-band", "Multi-band"};

// Holds only static members: the plug-in's tables and the functions that connect its parameters to
// the engine. Parameters are known by position, so params, texts, apply, the preset values and the
// view's groups must all keep the same order of twelve. Moving a row in one of them alone would
// send values to the wrong control.
struct bloom {
  using engine = tg_bloom;

  // Hosts identify a plug-in by its id and show its name, so changing the id would stop saved
  // projects from finding it.
  static constexpr const char* id = "audio.tollgrave.bloom";
  static constexpr const char* name = "Revez";
  static constexpr const char* description =
      "Harmonic saturator \xE2\x80\x94 the warmth the sound grows";  // an em dash in UTF-8
  // CLAP reads this list up to the null, so the null must stay last.
  static constexpr const char* features[] = {"audio-effect", "distortion", "stereo", nullptr};
  static constexpr char state_letter = 'B';
  using view = bloom_view;

  static constexpr param_def params[] = {
      //  name          min      max      default  flags
      {"Voicing",     0.0,     2.0,     0.0,     kSteppedAutomatable},
      {"Mode",        0.0,     1.0,     0.0,     kSteppedAutomatable},
      {"Drive",       0.0,     1.0,     0.2,     kAutomatable},
      {"Presence",    -1.0,    1.0,     0.0,     kAutomatable},
      {"Bias",        -1.0,    1.0,     0.0,     kAutomatable},
      {"Low Drive",   0.0,     1.0,     1.0,     kAutomatable},
      {"Mid Drive",   0.0,     1.0,     1.0,     kAutomatable},
      {"High Drive",  0.0,     1.0,     1.0,     kAutomatable},
      {"Low Cross",   80.0,    500.0,   250.0,   kAutomatable},
      {"High Cross",  1500.0,  6000.0,  3000.0,  kAutomatable},
      {"Makeup",      -24.0,   24.0,    0.0,     kAutomatable},
      {"Mix",         0.0,     1.0,     0.4,     kAutomatable},
  };

  static constexpr text_rule texts[] = {
      choice(voicing_names),
      choice(mode_names),
      percent("%.0f %%"),
      fmt("%+.2f"),
      fmt("%+.2f"),
      percent("%.0f %%"),
      percent("%.0f %%"),
      percent("%.0f %%"),
      fmt("%.0f Hz"),
      fmt("%.0f Hz"),
      fmt("%+.1f dB"),
      percent("%.0f %%"),
  };

  // A reference to the array rather than a pointer, so the number of presets stays part of the
  // type.
  static constexpr const auto& presets = tg::presets::bloom;  // the factory bank

  static constexpr auto create = tg_bloom_create;
  static constexpr auto destroy = tg_bloom_destroy;
  static constexpr auto process = tg_bloom_process;

  // v holds plain values in the order of params. The two choices, v[0] and v[1], go through
  // stepped(), and the rest are narrowed to float. The initialiser is positional, so it also
  // depends on the field order of tg_bloom_params. The engine's result is returned unchanged.
  static int apply(engine* e, const double* v) {
    const tg_bloom_params p = {
        stepped(v[0]), stepped(v[1]), float(v[2]), float(v[3]),  float(v[4]),  float(v[5]),
        float(v[6]),   float(v[7]),   float(v[8]), float(v[9]),  float(v[10]), float(v[11]),
    };
    return tg_bloom_set(e, &p);
  }

  // The oversampled channels delay the processed signal by 64 samples at every rate,
  // and the engine delays the dry signal to match.
  static constexpr uint32_t kLatency = 64;
  static uint32_t latency(int32_t) { return kLatency; }

  // About a millisecond (sample_rate / 1000 by integer division) after the latency.
  static uint32_t tail(int32_t sample_rate, const double*) {
    // At 48000 Hz this is 48 + 64 = 112 samples, and at 44100 Hz 44 + 64 = 108. A rate of zero or
    // less gives 0, so no negative number is converted to unsigned.
    return sample_rate > 0 ? uint32_t(sample_rate / 1000) + kLatency : 0u;
  }
};

}  // namespace

TG_PLUGIN_ENTRY(bloom)
