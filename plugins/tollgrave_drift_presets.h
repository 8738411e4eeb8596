// Voraz's factory presets. Plain data, one source for every plug-in format and tool.
#pragma once

#include "frame/preset_bank.h"

namespace tg::presets {

// Values in the parameter table's order: Size, Decay, Shimmer, Shimmer Semis,
// Modulation, Mod Rate Hz, Low EQ dB, Mid EQ dB, High EQ dB, Diffusion, Width, Mix. Each
// value is one its own text shows exactly.
inline constexpr tg::frame::preset<12> drift[] = {
    {"fifth-shimmer-pad", "Shimmer Pad a Fifth Up",
     "A wide, sustaining pad whose shimmer climbs a fifth at every pass",
     {"pad", "shimmer", "ambient"},
     {0.80, 0.92, 0.50, 7, 0.40, 0.20, -3.0, 0.0, -4.0, 0.50, 1.00, 0.50}},
    {"endless-freeze", "Endless Freeze",
     "Full decay and no shimmer: whatever goes in hangs in the air without end",
     {"freeze", "drone", "ambient"},
     {1.00, 1.00, 0.00, 12, 0.30, 0.15, -6.0, 0.0, -6.0, 0.50, 1.00, 0.55}},
    {"octave-shimmer", "Octave Shimmer",
     "The classic octave-up shimmer on a medium space",
     {"shimmer", "bright", "pad"},
     {0.60, 0.88, 0.45, 12, 0.40, 0.20, -3.0, 0.0, -3.0, 0.50, 1.00, 0.45}},
    {"dark-ambient-room", "Dark Ambient Room",
     "No shimmer, a darkened loop and a moderate decay: a deep, quiet room",
     {"room", "dark", "ambient"},
     {0.40, 0.70, 0.00, 12, 0.30, 0.20, 0.0, -2.0, -9.0, 0.50, 0.80, 0.35}},
    {"two-octave-sparkle", "Two-Octave Sparkle",
     "A thin shimmer two octaves up over a long tail, for bells and plucks",
     {"shimmer", "bright", "bells"},
     {0.70, 0.90, 0.35, 24, 0.50, 0.25, -6.0, 0.0, -2.0, 0.50, 1.00, 0.40}},
    {"seasick-drift", "Seasick Drift",
     "Deep, fast modulation with a fourth-up shimmer that wanders out of tune",
     {"modulated", "experimental", "pad"},
     {0.50, 0.85, 0.20, 5, 1.00, 0.60, 0.0, 0.0, -4.0, 0.50, 1.00, 0.45}},
};

}  // namespace tg::presets
