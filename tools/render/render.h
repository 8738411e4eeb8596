// Rendering a signal through a CLAP audio effect: one or two instances of a loaded
// library, set up from a state blob and parameter settings, driven block by block over
// buffers allocated before the first block.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/host_kit.h"
#include "host/preset_crawl.h"
#include "tools/render/param_text.h"

namespace tg::render {

// The tail the tool renders when the plug-in reports an infinite one. Any reported tail
// is also capped (render_setup::max_tail_seconds) and ends early once quiet, so that a
// reverb reporting 30 s does not make every file half a minute longer than it sounds.
inline constexpr double kInfiniteTailSeconds = 10.0;
inline constexpr double kMaxTailSeconds = 60.0;
// A reported tail ends early once the output has stayed below this level this long.
inline constexpr float kQuietLevel = 1e-6f;  // -120 dBFS
inline constexpr double kQuietSeconds = 0.5;

// What every render of one command line shares.
struct render_setup {
  std::string plugin_id;                      // empty: the first audio effect of the library
  std::optional<std::vector<uint8_t>> state;  // loaded before the settings
  std::optional<tg::host::found_preset> preset;  // loaded after the state, before the settings
  std::vector<param_setting> settings;        // already read and range-checked
  uint32_t block = 512;
  bool tail = false;
  std::optional<double> tail_seconds;         // with tail: exactly this long, no early end
  double max_tail_seconds = kMaxTailSeconds;  // the most a reported tail may add
};

// Frames planned and done over every render in flight, read by the progress bar.
struct progress_counter {
  std::atomic<uint64_t> planned{0};
  std::atomic<uint64_t> done{0};
};

struct render_result {
  std::vector<std::vector<float>> out;  // as many channels as the input
  uint64_t tail_frames = 0;             // frames rendered after the input ended
  double seconds = 0;                   // wall-clock time of the block loop
};

// Picks the audio effect of a library: the descriptor with `id`, or the first whose
// features say "audio-effect" (or, failing that, the first with audio in and out).
// Returns nullptr with a message in *error.
const clap_plugin_descriptor_t* pick_effect(const tg::host::library& lib, const std::string& id,
                                            std::string* error);

// Checks that the instance has audio in and out with mono or stereo main ports, and
// says why not.
bool check_ports(tg::host::instance& inst, std::string* error);

// Renders `in` (1 or 2 channels) at `sample_rate`. False with *error on any failure of
// the plug-in or its setup, including an output sample that is not finite. `progress`,
// when given, is advanced as blocks are rendered (another thread may read it).
bool render_signal(const tg::host::library& lib, const render_setup& setup,
                   const std::vector<std::vector<float>>& in, double sample_rate,
                   progress_counter* progress, render_result* result, std::string* error);

// The frames of tail the setup asks for, given the plug-in's report.
uint64_t tail_frames_for(const render_setup& setup, uint32_t reported, double sample_rate,
                         bool* may_end_early);

}  // namespace tg::render
