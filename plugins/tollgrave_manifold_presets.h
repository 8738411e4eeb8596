// Zodudazi's factory presets: each room shape at a size and decay that suits it. Plain
// data, one source for every plug-in format and tool.
#pragma once

#include "frame/preset_bank.h"

namespace tg::presets {

// Values in the parameter table's order: Preset (room shape 0 Rectangle, 1 Stadium Hall,
// 2 Sinai Revez, 3 Penrose Crystal, 4 Twin Shapes A, 5 Twin Shapes B), Decay s, Damp Hz,
// Damp Factor, Size, Predelay ms, Mix, Width, Mod, Drive dB. Each value is one its own
// text shows exactly.
inline constexpr tg::frame::preset<10> manifold[] = {
    {"rectangle-room", "Rectangle Room",
     "A small, even rectangular room for drums and voices that need a real space",
     {"room", "small", "drums"},
     {0, 0.80, 8000, 0.30, 0.60, 5.0, 0.30, 0.80, 0.00, 0.0}},
    {"stadium-hall", "Stadium Hall",
     "A large stadium-shaped hall with a soft top and a little movement",
     {"hall", "large", "vocals"},
     {1, 3.50, 5000, 0.35, 2.00, 25.0, 0.35, 1.00, 0.20, 0.0}},
    {"sinai-chamber", "Sinai Chamber",
     "A mid-sized chamber whose scattering walls keep the echoes from ringing",
     {"chamber", "medium", "diffuse"},
     {2, 1.60, 7000, 0.25, 1.20, 10.0, 0.35, 0.90, 0.10, 0.0}},
    {"penrose-crystal", "Penrose Crystal",
     "A bright crystal space whose modes ring like glass behind a pad",
     {"pad", "bright", "ambient"},
     {3, 6.00, 12000, 0.15, 1.50, 20.0, 0.30, 1.00, 0.30, 0.0}},
    {"twin-a-plate", "Twin Shapes A Plate",
     "A tight, dense space from the first of the twin shapes, close to a plate",
     {"plate", "vocals", "dense"},
     {4, 2.20, 9000, 0.20, 0.80, 0.0, 0.30, 1.00, 0.00, 0.0}},
    {"twin-b-hall", "Twin Shapes B Hall",
     "The second twin shape blown up to a dark, wide hall with a late onset",
     {"hall", "dark", "large"},
     {5, 4.00, 4000, 0.40, 2.50, 40.0, 0.40, 1.00, 0.50, 0.0}},
};

}  // namespace tg::presets
