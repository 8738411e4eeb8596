// Roza's factory presets. Plain data, one source for every plug-in format and tool.
#pragma once

#include "frame/preset_bank.h"

namespace tg::presets {

// Values in the parameter table's order: Decay s, Density pulses/s, Darkness, Mix,
// Width, Seed. Each value is one its own text shows exactly. The mixes leave room for a
// wet signal about as loud as the dry one.
inline constexpr tg::frame::preset<6> wash[] = {
    {"small-dark-room", "Small Dark Room",
     "A short, dark room that puts drums and voices in a space without brightness",
     {"room", "small", "dark"},
     {0.50, 3000, 0.80, 0.25, 0.50, 1021}},
    {"long-bright-hall", "Long Bright Hall",
     "A long, bright and wide hall for strings, pads and slow vocals",
     {"hall", "large", "bright"},
     {5.00, 4000, 0.15, 0.35, 1.00, 314159}},
    {"vocal-plate", "Vocal Plate",
     "A dense, medium decay with a smooth top, in the manner of a plate on vocals",
     {"plate", "vocals", "dense"},
     {1.80, 5000, 0.30, 0.25, 0.80, 2718}},
    {"drum-ambience", "Drum Ambience",
     "A quick, wide ambience that adds air around a drum kit",
     {"drums", "ambience", "short"},
     {0.80, 2500, 0.50, 0.20, 0.90, 777}},
    {"sparse-grain-tail", "Sparse Grain Tail",
     "Few pulses per second: a grainy, crackling tail for sound design",
     {"experimental", "grainy", "texture"},
     {3.00, 500, 0.40, 0.30, 0.70, 4242}},
    {"dark-cathedral", "Dark Cathedral",
     "The longest, darkest decay: an enormous space for ambient pads",
     {"pad", "ambient", "dark"},
     {8.00, 1500, 0.90, 0.40, 1.00, 1618}},
};

}  // namespace tg::presets
