// Daro's factory presets. Plain data, one source for every plug-in format and tool.
#pragma once

#include "frame/preset_bank.h"

namespace tg::presets {

// Values in the parameter table's order: Time ms, Feedback, Mix, Heads, Head Spacing,
// Wow Rate Hz, Wow Depth, Flutter, Tape Age, Saturation, Width. Each value is one its
// own text shows exactly.
inline constexpr tg::frame::preset<11> echo[] = {
    {"slapback", "Slapback",
     "One short, bright repeat for vocals and rockabilly guitar",
     {"vocals", "guitar", "short"},
     {110, 0.10, 0.30, 1, 0.65, 1.20, 0.10, 0.05, 0.20, 0.15, 0.20}},
    {"dub-delay", "Dub Delay",
     "Long, dark repeats that pile up and saturate, for dub throws",
     {"dub", "long", "dark"},
     {430, 0.85, 0.40, 1, 0.65, 0.50, 0.25, 0.10, 0.60, 0.45, 0.80}},
    {"worn-three-head", "Worn Three-Head Tape",
     "All three heads on an old, wobbly tape loop: a rhythmic, smeared echo",
     {"lo-fi", "rhythmic", "wobbly"},
     {320, 0.60, 0.35, 3, 0.55, 0.80, 0.60, 0.40, 0.80, 0.50, 0.70}},
    {"clean-echo", "Clean Echo",
     "A clear single echo on fresh tape that stays out of the way",
     {"clean", "vocals"},
     {375, 0.40, 0.25, 1, 0.65, 1.20, 0.05, 0.02, 0.10, 0.05, 0.50}},
    {"wide-two-head", "Wide Two-Head",
     "Two heads spread across the stereo field for a wide, bouncing pattern",
     {"wide", "rhythmic", "guitar"},
     {500, 0.50, 0.30, 2, 0.75, 1.00, 0.15, 0.10, 0.40, 0.25, 1.00}},
    {"warble-cassette", "Warble Cassette",
     "Deep, slow wow and heavy flutter for a seasick, lo-fi repeat",
     {"lo-fi", "wobbly", "pad"},
     {260, 0.45, 0.35, 1, 0.65, 0.60, 0.80, 0.60, 0.70, 0.30, 0.60}},
    {"runaway-feedback", "Runaway Feedback",
     "Feedback past unity held in check by the tape: repeats that swell into a drone",
     {"drone", "experimental", "distorted"},
     {250, 1.02, 0.25, 2, 0.50, 0.70, 0.20, 0.10, 0.50, 0.80, 0.80}},
};

}  // namespace tg::presets
