// Factory presets the CLAP way: the preset-discovery factory (one provider, declaring the
// bank as presets inside the plug-in file) and the plug-in's preset-load extension, which
// loads a preset by its load key as a state load would. Included by frame.h; a binding
// opts in by having a `presets` bank.
#pragma once

#include <cstring>
#include <new>

#include "frame/clap_abi.h"
#include "frame/preset_bank.h"

namespace tg::frame {

template <size_t M>
struct fixed_text {
  char s[M] = {};
};

// a followed by b, cut to fit: the provider's id and name are made from the binding's.
template <size_t M = 256>
constexpr fixed_text<M> joined(const char* a, const char* b) {
  fixed_text<M> t;
  size_t n = 0;
  for (const char* p = a; *p && n + 1 < M; ++p) t.s[n++] = *p;
  for (const char* p = b; *p && n + 1 < M; ++p) t.s[n++] = *p;
  return t;
}

template <class B>
struct preset_support {
  using instance = plugin_instance<B>;
  static constexpr uint32_t n_params = instance::n_params;
  static constexpr uint32_t n_presets = uint32_t(std::size(B::presets));
  static_assert(std::size(B::presets[0].values) == n_params,
                "a preset holds one value per parameter, in the table's order");

  // ---- discovery ----
  static constexpr fixed_text<256> provider_id = joined(B::id, ".factory-presets");
  static constexpr fixed_text<256> provider_name = joined(B::name, " factory presets");
  static constexpr clap_preset_discovery_provider_descriptor_t provider_desc = {
      CLAP_VERSION_INIT, provider_id.s, provider_name.s, kVendor};

  // One provider record per create call; the indexer it reports to rides along.
  struct provider {
    clap_preset_discovery_provider_t clap;
    const clap_preset_discovery_indexer_t* indexer;
  };

  static uint32_t factory_count(const clap_preset_discovery_factory_t*) { return 1; }
  static const clap_preset_discovery_provider_descriptor_t* factory_descriptor(
      const clap_preset_discovery_factory_t*, uint32_t index) {
    return index == 0 ? &provider_desc : nullptr;
  }
  static const clap_preset_discovery_provider_t* factory_create(
      const clap_preset_discovery_factory_t*, const clap_preset_discovery_indexer_t* indexer,
      const char* id) {
    if (!indexer || !id || std::strcmp(id, provider_desc.id) != 0) return nullptr;
    provider* p = new (std::nothrow) provider{
        {&provider_desc, nullptr, &provider_init, &provider_destroy, &provider_get_metadata,
         &provider_get_extension},
        indexer};
    if (!p) return nullptr;
    p->clap.provider_data = p;
    return &p->clap;
  }

  static bool provider_init(const clap_preset_discovery_provider_t* pr) {
    const auto* p = static_cast<const provider*>(pr->provider_data);
    if (!p->indexer->declare_location) return false;
    const clap_preset_discovery_location_t location = {CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT,
                                                       "Factory presets",
                                                       CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr};
    return p->indexer->declare_location(p->indexer, &location);
  }
  static void provider_destroy(const clap_preset_discovery_provider_t* pr) {
    delete static_cast<provider*>(pr->provider_data);
  }
  static const void* provider_get_extension(const clap_preset_discovery_provider_t*, const char*) {
    return nullptr;
  }

  // The bank lives inside the plug-in file, so the only location is the plug-in itself,
  // which CLAP names with a null location (an empty one is taken as the same).
  static bool is_our_location(uint32_t kind, const char* location) {
    return kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN && (!location || !*location);
  }

  static bool provider_get_metadata(const clap_preset_discovery_provider_t*, uint32_t kind,
                                    const char* location,
                                    const clap_preset_discovery_metadata_receiver_t* r) {
    if (!r || !r->begin_preset) return false;
    if (!is_our_location(kind, location)) {
      if (r->on_error) r->on_error(r, 0, "this provider's presets are inside the plug-in file");
      return false;
    }
    const clap_universal_plugin_id_t plugin_id = {"clap", B::id};
    for (const auto& p : B::presets) {
      if (!r->begin_preset(r, p.name, p.key)) break;  // the receiver wants no more
      if (r->add_plugin_id) r->add_plugin_id(r, &plugin_id);
      if (r->set_flags) r->set_flags(r, CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT);
      if (r->add_creator) r->add_creator(r, kVendor);
      if (r->set_description) r->set_description(r, p.description);
      for (const char* f : p.features)
        if (f && r->add_feature) r->add_feature(r, f);
    }
    return true;
  }

  static constexpr clap_preset_discovery_factory_t factory = {&factory_count, &factory_descriptor,
                                                              &factory_create};

  // ---- preset load ----
  static const clap_host_preset_load_t* host_preset_load(const clap_host_t* host) {
    if (!host || !host->get_extension) return nullptr;
    const void* e = host->get_extension(host, CLAP_EXT_PRESET_LOAD);
    if (!e) e = host->get_extension(host, CLAP_EXT_PRESET_LOAD_COMPAT);
    return static_cast<const clap_host_preset_load_t*>(e);
  }

  static bool refuse(const instance* in, uint32_t kind, const char* location, const char* key,
                     const char* why) {
    if (const auto* h = host_preset_load(in->host); h && h->on_error)
      h->on_error(in->host, kind, location, key, 0, why);
    return false;
  }

  // As a state load: every value replaced at once (clamped to its row), the engine told
  // through params_dirty at the next process or flush, the host asked to rescan.
  static bool from_location(const clap_plugin_t* plugin, uint32_t kind, const char* location,
                            const char* key) {
    instance* in = static_cast<instance*>(plugin->plugin_data);
    if (!is_our_location(kind, location))
      return refuse(in, kind, location, key, "the factory presets are inside the plug-in file");
    const preset<n_params>* found = nullptr;
    for (const auto& p : B::presets)
      if (key && std::strcmp(p.key, key) == 0) found = &p;
    if (!found) return refuse(in, kind, location, key, "no factory preset has this load key");
    replace_values<B>(*in, found->values);
    if (in->host_params && in->host_params->rescan)
      in->host_params->rescan(in->host, CLAP_PARAM_RESCAN_VALUES);
    if (const auto* h = host_preset_load(in->host); h && h->loaded)
      h->loaded(in->host, kind, location, key);
    return true;
  }

  static constexpr clap_plugin_preset_load_t preset_load_ext = {&from_location};

  // The hooks frame.h calls.
  static const void* factory_for(const char* id) {
    return std::strcmp(id, CLAP_PRESET_DISCOVERY_FACTORY_ID) == 0 ||
                   std::strcmp(id, CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT) == 0
               ? &factory
               : nullptr;
  }
  static const void* extension_for(const char* id) {
    return std::strcmp(id, CLAP_EXT_PRESET_LOAD) == 0 ||
                   std::strcmp(id, CLAP_EXT_PRESET_LOAD_COMPAT) == 0
               ? &preset_load_ext
               : nullptr;
  }
};

}  // namespace tg::frame
