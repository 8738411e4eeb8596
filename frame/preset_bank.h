// A factory preset as plain data: what a bank beside a binding is made of. Nothing here
// knows a plug-in format, so the CLAP frame, a metadata generator for another format and
// the tests read the very same table.
#pragma once

#include <cstddef>
#include <iterator>

namespace tg::frame {

inline constexpr size_t kMaxPresetFeatures = 4;

// N is the binding's parameter count; `values` holds one value per parameter, in the
// order of the binding's parameter table.
template <size_t N>
struct preset {
  const char* key;          // load key: lower case letters, digits and '-', unique in the bank
  const char* name;         // shown to the musician, unique in the bank
  const char* description;  // one line
  const char* features[kMaxPresetFeatures];  // sound features ("drums", "pad"); unused are null
  double values[N];
};

// A binding with a bank: `static constexpr preset<N> presets[] = {...};` (or a reference
// to a bank kept in a header of its own).
template <class B>
concept has_presets = requires { std::size(B::presets); };

}  // namespace tg::frame
