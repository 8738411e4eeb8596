/*
 * Prints a plain-text account of each plug-in a CLAP file holds. print_listing walks the factory's
 * descriptors, creates an instance of each and hands it to the helpers for ports and parameters,
 * which treat a missing extension like one that reports nothing. Tail and latency are asked for
 * between activate and deactivate, and the presets come from the library rather than the instance.
 * A plug-in that cannot be created gets a line in the listing and the walk goes on, so the call
 * fails only when there is no factory or no plug-in got through.
 */
#include "tools/render/listing.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tools/render/param_text.h"
#include "tools/render/presets.h"

namespace tg::render {

namespace {

// Descriptor strings may be null, and a null pointer given to %s is undefined behaviour.
const char* or_empty(const char* s) { return s ? s : ""; }

// The hex value comes first so that bits without a name here can still be read: 0x21 gives "0x21
// stepped,automatable", and 0 gives just "0x00".
std::string flag_names(uint32_t flags) {
  static const std::pair<uint32_t, const char*> names[] = {
      {CLAP_PARAM_IS_STEPPED, "stepped"},   {CLAP_PARAM_IS_PERIODIC, "periodic"},
      {CLAP_PARAM_IS_HIDDEN, "hidden"},     {CLAP_PARAM_IS_READONLY, "read-only"},
      {CLAP_PARAM_IS_BYPASS, "bypass"},     {CLAP_PARAM_IS_AUTOMATABLE, "automatable"}};
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%02x", flags);
  std::string s = hex;
  std::string words;
  for (auto [bit, name] : names)
    if (flags & bit) words += std::string(words.empty() ? "" : ",") + name;
  // The mask 0x3f covers the six named bits, so a higher bit adds "more": 0x421 ends in
  // "stepped,automatable,more".
  if (flags & ~uint32_t(0x3f)) words += std::string(words.empty() ? "" : ",") + "more";
  return words.empty() ? s : s + " " + words;
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

void print_ports(const tg::host::instance& inst, bool input, std::FILE* out) {
  const clap_plugin_audio_ports_t* ap = inst.audio_ports();
  uint32_t n = ap ? ap->count(inst.plugin(), input) : 0;
  if (n == 0) std::fprintf(out, "  %s: none\n", input ? "input" : "output");
  for (uint32_t i = 0; i < n; ++i) {
    // Zeroed first, so a field the plug-in leaves alone prints as 0 and port_type reads as null.
    clap_audio_port_info_t info{};
    if (!ap->get(inst.plugin(), i, input, &info)) continue;
    // Ends the name inside its array even if the plug-in filled all of it; the %s below depends on
    // that.
    info.name[CLAP_NAME_SIZE - 1] = 0;
    std::fprintf(out, "  %s %u (id %u) \"%s\": %u channel%s, %s%s\n", input ? "input" : "output", i,
                 info.id, info.name, info.channel_count, info.channel_count == 1 ? "" : "s",
                 info.port_type ? info.port_type : "no port type",
                 (info.flags & CLAP_AUDIO_PORT_IS_MAIN) ? ", main" : "");
  }
}

void print_params(const tg::host::instance& inst, std::FILE* out) {
  const clap_plugin_params_t* p = inst.params();
  uint32_t n = p ? p->count(inst.plugin()) : 0;
  if (n == 0) {
    std::fprintf(out, "parameters: none\n");
    return;
  }
  struct row { std::string id, name, min, max, def, flags, text; };
  // The headings are an ordinary row, so the width pass below makes each column at least as wide
  // as its title.
  std::vector<row> rows{{"id", "name", "min", "max", "default", "flags", "default text"}};
  for (uint32_t i = 0; i < n; ++i) {
    clap_param_info_t info{};
    if (!p->get_info(inst.plugin(), i, &info)) continue;
    info.name[CLAP_NAME_SIZE - 1] = 0;
    rows.push_back({std::to_string(info.id), info.name, number(info.min_value), number(info.max_value),
                    number(info.default_value), flag_names(info.flags),
                    value_text(inst.plugin(), p, info.id, info.default_value)});
  }
  // Six widths for seven fields: the default text comes last on the line and needs no padding.
  size_t w[6] = {};
  for (const auto& r : rows) {
    const std::string* cols[6] = {&r.id, &r.name, &r.min, &r.max, &r.def, &r.flags};
    for (int c = 0; c < 6; ++c) w[c] = std::max(w[c], cols[c]->size());
  }
  std::fprintf(out, "parameters (%u):\n", n);
  for (const auto& r : rows)
    std::fprintf(out, "  %*s  %-*s  %*s  %*s  %*s  %-*s  %s\n", int(w[0]), r.id.c_str(), int(w[1]),
                 r.name.c_str(), int(w[2]), r.min.c_str(), int(w[3]), r.max.c_str(), int(w[4]),
                 r.def.c_str(), int(w[5]), r.flags.c_str(), r.text.c_str());
}

// The presets the file declares for the plug-in, found through preset discovery.
void print_presets(const tg::host::library& lib, const char* plugin_id, std::FILE* out) {
  const auto presets = presets_for(lib, plugin_id);
  if (presets.empty()) {
    std::fprintf(out, "presets: none\n");
    return;
  }
  size_t w = 0;
  for (const auto& p : presets) w = std::max(w, p.name.size());
  std::fprintf(out, "presets (%zu, for --preset NAME):\n", presets.size());
  for (const auto& p : presets) {
    std::string features;
    for (const auto& f : p.features) features += std::string(features.empty() ? "" : ", ") + f;
    std::fprintf(out, "  %-*s  %s%s%s%s\n", int(w), p.name.c_str(), p.description.c_str(),
                 features.empty() ? "" : " (", features.c_str(), features.empty() ? "" : ")");
  }
}

}  // namespace

// *error is set whenever the result is false, but by then part of the listing may already be in
// `out`.
bool print_listing(const tg::host::library& lib, std::FILE* out, std::string* error) {
  const clap_plugin_factory_t* f = lib.factory();
  if (!f) {
    *error = lib.path() + ": has no plug-in factory";
    return false;
  }
  const clap_plugin_entry_t* e = lib.entry();
  std::fprintf(out, "%s: CLAP %u.%u.%u, %u plug-in%s\n", lib.path().c_str(), e->clap_version.major,
               e->clap_version.minor, e->clap_version.revision, f->get_plugin_count(f),
               f->get_plugin_count(f) == 1 ? "" : "s");
  bool any = false;
  for (uint32_t i = 0; i < f->get_plugin_count(f); ++i) {
    const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, i);
    if (!d || !d->id) continue;
    std::string features;
    // The feature list is an array ended by a null pointer; {"audio-effect", "reverb", nullptr}
    // gives "audio-effect, reverb".
    for (const char* const* ft = d->features; ft && *ft; ++ft)
      features += std::string(features.empty() ? "" : ", ") + *ft;
    std::fprintf(out, "\n%s\n  id: %s\n  vendor: %s\n  version: %s\n  url: %s\n  description: %s\n  features: %s\n",
                 or_empty(d->name), d->id, or_empty(d->vendor), or_empty(d->version), or_empty(d->url),
                 or_empty(d->description), features.c_str());
    // The try block sits inside the loop so that one plug-in that throws does not end the listing
    // of the others.
    try {
      tg::host::instance inst(lib, d->id);
      std::fprintf(out, "audio ports:\n");
      print_ports(inst, true, out);
      print_ports(inst, false, out);
      print_params(inst, out);
      std::fprintf(out, "state: %s\n", inst.state() ? "yes" : "no");
      // CLAP allows the latency to be asked only of an active plug-in, so activation has to come
      // before the queries below.
      if (!inst.activate(48000, 1, 512)) {
        std::fprintf(out, "tail and latency: the plug-in did not activate at 48000 Hz\n");
      } else {
        if (!inst.tail()) {
          std::fprintf(out, "tail: none reported\n");
        } else {
          uint32_t t = inst.tail_samples();
          // CLAP defines a tail of INT32_MAX or more as infinite; below that, 24000 samples print
          // as 0.500 s.
          if (t >= uint32_t(INT32_MAX))
            std::fprintf(out, "tail: infinite\n");
          else
            std::fprintf(out, "tail at 48000 Hz with the defaults: %u samples (%.3f s)\n", t, t / 48000.0);
        }
        // At 48000 Hz a millisecond is 48 samples, so 480 samples print as 10.000 ms.
        if (!inst.latency())
          std::fprintf(out, "latency: 0 samples (the plug-in reports none)\n");
        else
          std::fprintf(out, "latency at 48000 Hz: %u samples (%.3f ms)\n", inst.latency_samples(),
                       inst.latency_samples() / 48.0);
        // CLAP wants a plug-in deactivated before it is destroyed, which happens when `inst`
        // leaves the try block.
        inst.deactivate();
      }
      print_presets(lib, d->id, out);
      // Set last, so a plug-in that throws anywhere above does not count as listed.
      any = true;
    } catch (const std::exception& ex) {
      std::fprintf(out, "  cannot instantiate: %s\n", ex.what());
    }
  }
  if (!any) *error = lib.path() + ": no plug-in of it could be instantiated";
  return any;
}

}  // namespace tg::render
