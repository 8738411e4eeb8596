// Revez's factory presets. Plain data, one source for every plug-in format and tool.
#pragma once

#include "frame/preset_bank.h"

namespace tg::presets {

// Values in the parameter table's order: Voicing (0 Tube, 1 Tape, 2 Transformer),
// Mode (0 single-band, 1 three-band), Drive, Presence, Bias, Low Drive, Mid Drive,
// High Drive, Low Cross Hz, High Cross Hz, Makeup dB, Mix. Each value is one its own
// text shows exactly ("35 %", "+0.20", "150 Hz").
inline constexpr tg::frame::preset<12> bloom[] = {
    {"bus-warmth", "Bus Warmth",
     "Gentle tube warmth for a mix or group bus, a touch softer on top",
     {"mix-bus", "warm", "subtle"},
     {0, 0, 0.40, -0.30, 0.05, 1, 1, 1, 250, 3000, 0.0, 0.60}},
    {"tape-glue", "Tape Glue",
     "Tape curve at moderate drive that rounds transients and glues a mix together",
     {"mix-bus", "tape", "glue"},
     {1, 0, 0.45, 0.00, 0.00, 1, 1, 1, 250, 3000, -1.0, 0.60}},
    {"bass-grit", "Transformer Bass Grit",
     "Three-band transformer grit that thickens the low end and leaves the top clean",
     {"bass", "distorted", "gritty"},
     {2, 1, 0.60, 0.30, 0.00, 0.90, 0.60, 0.25, 150, 2500, -3.0, 0.70}},
    {"drum-crush", "Three-Band Drum Crush",
     "Hard three-band crush for drum loops: punchy lows, splintered mids, fizzing tops",
     {"drums", "distorted", "aggressive"},
     {2, 1, 0.85, 0.20, 0.10, 0.70, 1.00, 0.60, 120, 4000, -7.0, 0.80}},
    {"vocal-edge", "Vocal Edge",
     "Transformer presence that brings a vocal forward without sounding distorted",
     {"vocals", "bright", "subtle"},
     {2, 0, 0.30, 0.50, 0.00, 1, 1, 1, 250, 3000, 0.0, 0.35}},
    {"hot-tube-lead", "Hot Tube Lead",
     "Fully wet, biased tube drive for a lead line that needs to sing",
     {"lead", "guitar", "distorted"},
     {0, 0, 0.70, 0.25, 0.20, 1, 1, 1, 250, 3000, -5.0, 1.00}},
    {"parallel-tape-smash", "Parallel Tape Smash",
     "Tape driven to the limit in three bands and blended back under the dry signal",
     {"drums", "parallel", "tape"},
     {1, 1, 1.00, 0.00, 0.00, 0.80, 1.00, 0.70, 200, 5000, -6.0, 0.30}},
};

}  // namespace tg::presets
