/*
 * Walks a CLAP library's preset-discovery providers, records what they report, and hands a
 * recorded preset back to a plug-in instance. crawl_presets gives a provider an indexer whose
 * callbacks append locations to a provider_crawl, then asks for the metadata of each location with
 * a receiver whose callbacks append presets to that same record. The callbacks reach the record
 * through indexer_data and receiver_data, so those state objects must outlive the calls made on
 * them. The order is create, init, get_metadata, destroy. load_preset needs only what begin_preset
 * copied into the found_preset.
 */
#include "host/preset_crawl.h"

#include <cstring>

namespace tg::host {

namespace {

// Building a std::string from a null pointer is undefined, so null becomes an empty string here.
// That loses the difference between the two, which is why locations carry location_is_null as
// well.
std::string text(const char* s) { return s ? s : ""; }

// The indexer handed to one provider: it collects the declared locations.
struct indexer_state {
  clap_preset_discovery_indexer_t clap{};
  provider_crawl* out = nullptr;
};

bool declare_filetype(const clap_preset_discovery_indexer_t*, const clap_preset_discovery_filetype_t* f) {
  return f != nullptr;
}

bool declare_location(const clap_preset_discovery_indexer_t* ix, const clap_preset_discovery_location_t* l) {
  if (!l) return false;
  auto* st = static_cast<indexer_state*>(ix->indexer_data);
  declared_location d;
  d.flags = l->flags;
  d.kind = l->kind;
  d.name = text(l->name);
  d.location = text(l->location);
  // Kept because text() has already turned null into "". The crawl and load_preset both read this
  // flag to pass null on again instead of an empty path.
  d.location_is_null = l->location == nullptr;
  st->out->locations.push_back(d);
  return true;
}

bool declare_soundpack(const clap_preset_discovery_indexer_t*, const clap_preset_discovery_soundpack_t* s) {
  return s != nullptr;
}

const void* indexer_extension(const clap_preset_discovery_indexer_t*, const char*) { return nullptr; }

// The receiver for one get_metadata call: every begin_preset opens a new record, and
// the calls after it fill that record.
struct receiver_state {
  clap_preset_discovery_metadata_receiver_t clap{};
  provider_crawl* out = nullptr;
  const declared_location* where = nullptr;
  // Points into the presets vector, so it holds only until the next begin_preset, which may
  // reallocate; the callbacks look it up afresh each time. It is null before the first
  // begin_preset, and values that arrive then are dropped.
  found_preset* current() { return out->presets.empty() ? nullptr : &out->presets.back(); }
};

receiver_state* rs(const clap_preset_discovery_metadata_receiver_t* r) {
  return static_cast<receiver_state*>(r->receiver_data);
}

void on_error(const clap_preset_discovery_metadata_receiver_t* r, int32_t os_error, const char* msg) {
  rs(r)->out->errors.push_back(text(msg) + " (os error " + std::to_string(os_error) + ")");
}

// Copies the location into the preset, so the record can be loaded later without the receiver or
// the list of locations.
bool begin_preset(const clap_preset_discovery_metadata_receiver_t* r, const char* name, const char* key) {
  receiver_state* st = rs(r);
  found_preset p;
  p.name = text(name);
  p.load_key = text(key);
  p.location_kind = st->where->kind;
  p.location = st->where->location;
  p.location_is_null = st->where->location_is_null;
  st->out->presets.push_back(std::move(p));
  return true;
}

void add_plugin_id(const clap_preset_discovery_metadata_receiver_t* r, const clap_universal_plugin_id_t* id) {
  // A null id is ignored. A null abi or id inside it becomes an empty part, but the colon stays.
  if (auto* p = rs(r)->current(); p && id) p->plugin_ids.push_back(text(id->abi) + ":" + text(id->id));
}
// Accepts the value and drops it, as found_preset has no field for it. The callback still has to
// exist, since a provider may call any member of the receiver.
void set_soundpack_id(const clap_preset_discovery_metadata_receiver_t*, const char*) {}
void set_flags(const clap_preset_discovery_metadata_receiver_t* r, uint32_t flags) {
  if (auto* p = rs(r)->current()) {
    p->flags = flags;
    // Tells a preset that declared flags of 0 from one that never declared flags.
    p->flags_set = true;
  }
}
void add_creator(const clap_preset_discovery_metadata_receiver_t* r, const char* c) {
  if (auto* p = rs(r)->current()) p->creators.push_back(text(c));
}
void set_description(const clap_preset_discovery_metadata_receiver_t* r, const char* d) {
  if (auto* p = rs(r)->current()) p->description = text(d);
}
void set_timestamps(const clap_preset_discovery_metadata_receiver_t*, clap_timestamp_t, clap_timestamp_t) {}
void add_feature(const clap_preset_discovery_metadata_receiver_t* r, const char* f) {
  if (auto* p = rs(r)->current()) p->features.push_back(text(f));
}
void add_extra_info(const clap_preset_discovery_metadata_receiver_t*, const char*, const char*) {}

}  // namespace

// The factory belongs to the library, so the caller must not free it or use it once the library is
// unloaded.
const clap_preset_discovery_factory_t* preset_factory(const library& lib) {
  const clap_plugin_entry_t* e = lib.entry();
  if (!e || !e->get_factory) return nullptr;
  const void* f = e->get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID);
  if (!f) f = e->get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT);
  return static_cast<const clap_preset_discovery_factory_t*>(f);
}

std::vector<provider_crawl> crawl_presets(const library& lib) {
  std::vector<provider_crawl> all;
  const clap_preset_discovery_factory_t* f = preset_factory(lib);
  if (!f) return all;
  const uint32_t n = f->count(f);
  for (uint32_t i = 0; i < n; ++i) {
    const clap_preset_discovery_provider_descriptor_t* d = f->get_descriptor(f, i);
    // Skipped descriptors leave no record, so the result can be shorter than the factory's count.
    // A provider that fails in create or init does get a record, with created or initialised left
    // false.
    if (!d || !d->id) continue;
    provider_crawl c;
    c.id = d->id;
    c.name = text(d->name);
    c.vendor = text(d->vendor);
    indexer_state ix;
    // ix points at the local record c, and the provider keeps a pointer to ix. Both must stay in
    // place until destroy has run, so c is moved into the result only after that.
    ix.out = &c;
    ix.clap = {CLAP_VERSION_INIT, "tollgrave host kit", "tollgrave", "", "0.1.0", &ix,
               &declare_filetype, &declare_location, &declare_soundpack, &indexer_extension};
    const clap_preset_discovery_provider_t* p = f->create(f, &ix.clap, d->id);
    c.created = p != nullptr;
    if (p) {
      c.initialised = p->init(p);
      if (c.initialised) {
        // Copied, since each location's presets go into the list the locations sit beside.
        const std::vector<declared_location> locations = c.locations;
        for (const declared_location& l : locations) {
          receiver_state r;
          r.out = &c;
          // Points into the copied list. A location declared during get_metadata would go into
          // c.locations and could reallocate it, but this pointer would stay valid; such a late
          // location is not visited.
          r.where = &l;
          r.clap = {&r,           &on_error,    &begin_preset,    &add_plugin_id,
                    &set_soundpack_id, &set_flags, &add_creator, &set_description,
                    &set_timestamps, &add_feature, &add_extra_info};
          if (!p->get_metadata(p, l.kind, l.location_is_null ? nullptr : l.location.c_str(), &r.clap))
            c.errors.push_back("get_metadata failed for the location \"" + l.name + "\"");
        }
      }
      // Also reached when init returned false, so a created provider is destroyed exactly once
      // either way.
      p->destroy(p);
    }
    all.push_back(std::move(c));
  }
  return all;
}

bool load_preset(const instance& inst, uint32_t location_kind, const char* location,
                 const char* load_key) {
  const clap_plugin_t* pl = inst.plugin();
  const void* e = pl->get_extension(pl, CLAP_EXT_PRESET_LOAD);
  if (!e) e = pl->get_extension(pl, CLAP_EXT_PRESET_LOAD_COMPAT);
  const auto* ext = static_cast<const clap_plugin_preset_load_t*>(e);
  // The tests run left to right: a missing extension or a null from_location gives false before
  // any call is made.
  return ext && ext->from_location && ext->from_location(pl, location_kind, location, load_key);
}

bool load_preset(const instance& inst, const found_preset& p) {
  return load_preset(inst, p.location_kind, p.location_is_null ? nullptr : p.location.c_str(),
                     p.load_key.c_str());
}

}  // namespace tg::host
