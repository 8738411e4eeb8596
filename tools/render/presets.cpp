/*
 * Filters the presets crawled from a library down to one plug-in, picks one of them by name or
 * load key, and turns preset names into file names. find_preset searches the list presets_for
 * builds and returns a copy, since that list dies with the call.
 */
#include "tools/render/presets.h"

#include <cctype>

namespace tg::render {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<tg::host::found_preset> presets_for(const tg::host::library& lib,
                                                const std::string& plugin_id) {
  std::vector<tg::host::found_preset> out;
  const std::string want = "clap:" + plugin_id;
  for (const auto& provider : tg::host::crawl_presets(lib))
    for (const auto& p : provider.presets)
      for (const auto& id : p.plugin_ids)
        if (id == want) {
          out.push_back(p);
          // A preset that lists the same plug-in id twice is still added once.
          break;
        }
  return out;
}

std::optional<tg::host::found_preset> find_preset(const tg::host::library& lib,
                                                  const std::string& plugin_id,
                                                  const std::string& name, std::string* error) {
  const auto all = presets_for(lib, plugin_id);
  // Exact matches go first, so two names that differ only in case can both be reached.
  for (const auto& p : all)
    if (p.name == name || p.load_key == name) return p;
  const tg::host::found_preset* match = nullptr;
  int matches = 0;
  for (const auto& p : all)
    if (lower(p.name) == lower(name)) {
      match = &p;
      ++matches;
    }
  if (matches == 1) return *match;
  std::string names;
  for (const auto& p : all) names += std::string(names.empty() ? "" : ", ") + "\"" + p.name + "\"";
  *error = "no preset \"" + name + "\"" +
           (all.empty() ? std::string("; the plug-in declares no presets")
                        : "; the presets are " + names);
  return std::nullopt;
}

std::string safe_file_name(const std::string& name) {
  std::string out;
  bool dash = false;
  for (unsigned char c : name) {
    // The 0x80 test keeps bytes of multi-byte characters out whatever the locale says; they act as
    // separators.
    if (std::isalnum(c) && c < 0x80) {
      if (dash && !out.empty()) out += '-';
      out += char(std::tolower(c));
      dash = false;
    } else {
      dash = true;
    }
    // One step can add a dash and a character, so the result may reach 65 characters.
    if (out.size() >= 64) break;
  }
  return out.empty() ? "preset" : out;
}

}  // namespace tg::render
