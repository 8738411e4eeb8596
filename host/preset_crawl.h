// Preset discovery as a host's indexer does it: every provider of a library's
// preset-discovery factory is created, initialised and asked for the metadata of every
// location it declares; and loading a found preset through "clap.preset-load".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/clap_abi.h"
#include "host/host_kit.h"

namespace tg::host {

struct found_preset {
  std::string name, load_key, description;
  std::vector<std::string> plugin_ids;  // "abi:id", e.g. "clap:audio.tollgrave.grain"
  std::vector<std::string> features, creators;
  uint32_t flags = 0;
  bool flags_set = false;
  // Where it was found, to hand back to preset-load.
  uint32_t location_kind = 0;
  std::string location;
  bool location_is_null = true;
};

struct declared_location {
  uint32_t flags = 0, kind = 0;
  std::string name, location;
  bool location_is_null = true;
};

struct provider_crawl {
  std::string id, name, vendor;
  bool created = false, initialised = false;
  std::vector<declared_location> locations;
  std::vector<found_preset> presets;
  std::vector<std::string> errors;  // on_error messages and failed get_metadata calls
};

// The library's preset-discovery factory (the final id, else the draft one), or null.
const clap_preset_discovery_factory_t* preset_factory(const library& lib);

// Crawls every provider of the library; empty when it has no preset-discovery factory.
std::vector<provider_crawl> crawl_presets(const library& lib);

// Loads a crawled preset into an instance through its "clap.preset-load" extension.
// False when the plug-in has no such extension or refuses the preset.
bool load_preset(const instance& inst, const found_preset& p);
bool load_preset(const instance& inst, uint32_t location_kind, const char* location,
                 const char* load_key);

}  // namespace tg::host
