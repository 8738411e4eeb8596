// Vudav's factory presets. Plain data, one source for every plug-in format and tool.
#pragma once

#include "frame/preset_bank.h"

namespace tg::presets {

// Values in the parameter table's order: Bit Depth, SP Sample Rate Hz, Cutoff Hz,
// Resonance, Drive dB, Mix, Pitch. Each value is one its own text shows exactly (so the
// capture rates are whole hundreds of Hz, as the kHz text shows them).
inline constexpr tg::frame::preset<7> grain[] = {
    {"classic-12-bit", "12-Bit Classic Sampler",
     "The classic 12-bit, 26 kHz sampler sound with its gentle output filter",
     {"drums", "vintage", "lo-fi"},
     {12, 26000, 9000, 0.20, 3.0, 1.000, 1.00}},
    {"8-bit-lofi", "8-Bit Lo-Fi",
     "Eight bits at the lowest capture rate: crunchy, aliased and dark",
     {"lo-fi", "crunchy", "drums"},
     {8, 22100, 5000, 0.30, 6.0, 1.000, 1.00}},
    {"filtered-pitch-down", "Filtered Pitch-Down",
     "Half the capture rate under a resonant low-pass: a sample pitched down on the sampler",
     {"filtered", "dark", "loop"},
     {12, 26000, 1200, 0.60, 0.0, 1.000, 0.50}},
    {"dusty-drum-bus", "Dusty Drum Bus",
     "A little sampler grit blended under a drum bus",
     {"drums", "mix-bus", "subtle"},
     {12, 30000, 6000, 0.10, 4.0, 0.600, 1.00}},
    {"resonant-sweep", "Resonant Ladder",
     "A low, singing ladder resonance for bass lines and synth loops",
     {"bass", "resonant", "synth"},
     {16, 48000, 700, 0.85, 6.0, 1.000, 1.00}},
    {"telephone-crunch", "Telephone Crunch",
     "Eight bits, hard drive and a narrow top: a small, distorted speaker",
     {"lo-fi", "distorted", "vocals"},
     {8, 22100, 2500, 0.40, 12.0, 1.000, 1.00}},
};

}  // namespace tg::presets
