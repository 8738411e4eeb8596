// The demo's test phrase, made in code so that the demo needs no input file: percussive
// hits, a sustained chord, a noise burst, then silence in which a tail can be heard.
#pragma once

#include <cstddef>
#include <vector>

namespace tg::render {

inline constexpr double kPhraseRate = 48000.0;

// Stereo, kPhraseRate, the same samples on every call.
std::vector<std::vector<float>> make_phrase();

// Where the phrase's sound ends and its closing silence begins, in frames.
size_t phrase_sound_end();

}  // namespace tg::render
