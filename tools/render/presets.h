// Factory presets as the render tool sees them: found through CLAP preset discovery in
// the plug-in file, exactly as a host's browser finds them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/preset_crawl.h"

namespace tg::render {

// The presets the library declares for the plug-in `plugin_id`, in the provider's order.
std::vector<tg::host::found_preset> presets_for(const tg::host::library& lib,
                                                const std::string& plugin_id);

// The preset called `name` (its name in any letter case, or its load key). nullopt with
// a message that lists the presets when there is none.
std::optional<tg::host::found_preset> find_preset(const tg::host::library& lib,
                                                  const std::string& plugin_id,
                                                  const std::string& name, std::string* error);

// A file name made from a preset's name: lower-case letters and digits with single
// dashes between words, never a path separator, a dot or an empty name.
std::string safe_file_name(const std::string& name);

}  // namespace tg::render
