// The Turtle files of an LV2 bundle, written from a binding's own tables. A build
// compiles each binding into a small program around this header and runs it; nothing in
// a bundle's metadata is typed by hand.
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "frame/binding.h"
#include "frame/lv2_ports.h"
#include "frame/param_text.h"
#include "frame/preset_bank.h"
#include "frame/ui_model.h"

namespace tg::lv2 {

// A double as Turtle reads it back exactly: the shortest fixed notation that round-trips.
inline std::string number(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

inline std::string quoted(const char* s) {
  std::string out = "\"";
  for (const char* p = s; *p; ++p) {
    if (*p == '\n') {
      out += "\\n";
      continue;
    }
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\"";
}

// The plug-in classes a CLAP feature names.
struct class_row {
  const char* feature;
  const char* lv2_class;
};
inline constexpr class_row kClasses[] = {
    {"distortion", "lv2:DistortionPlugin"},
    {"reverb", "lv2:ReverbPlugin"},
    {"delay", "lv2:DelayPlugin"},
    {"filter", "lv2:FilterPlugin"},
};

// The unit of the value itself, from the unit its text shows and the display scale:
// "26.0 kHz" shows a value in Hz divided by 1000.
struct unit_row {
  const char* shown;
  double scale;  // value * scale is the number shown
  const char* lv2_unit;
};
inline constexpr unit_row kUnits[] = {
    {"Hz", 1.0, "units:hz"},  {"kHz", 0.001, "units:hz"}, {"ms", 1.0, "units:ms"},
    {"s", 1.0, "units:s"},    {"dB", 1.0, "units:db"},    {"semis", 1.0, "units:semitone12TET"},
};

inline const char* unit_of_rule(const frame::text_rule& r) {
  if (r.kind == frame::text_rule::arg::choice || r.kind == frame::text_rule::arg::unsigned64)
    return nullptr;
  char shown[64];
  frame::detail::unit_of(r.format, shown, sizeof shown);
  const double scale = r.kind == frame::text_rule::arg::real ? r.mul / r.div : 1.0;
  for (const unit_row& u : kUnits)
    if (std::strcmp(shown, u.shown) == 0 && scale == u.scale) return u.lv2_unit;
  return nullptr;
}

// A stepped parameter with at most this many steps is offered as a list of its texts;
// a longer one (Seed, a three-octave shift) as a plain integer.
inline constexpr double kMaxScalePoints = 16;

inline constexpr char kPresetsFile[] = "presets.ttl";

// A factory preset's URI: under its plug-in's, named by its load key.
template <class B>
std::string preset_uri(const char* key) {
  return std::string(uri<B>::value.data()) + "/presets/" + key;
}

// The manifest names the plug-in and, when the bundle has one, its editor (an empty
// ui_binary: none).
template <class B>
std::string manifest(const std::string& binary, const std::string& ui_binary) {
  std::ostringstream o;
  o << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n";
  if constexpr (frame::has_presets<B>) o << "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n";
  o << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
  if (!ui_binary.empty()) o << "@prefix ui: <http://lv2plug.in/ns/extensions/ui#> .\n";
  o << "\n<" << uri<B>::value.data() << ">\n"
    << "    a lv2:Plugin ;\n"
    << "    lv2:binary <" << binary << "> ;\n"
    << "    rdfs:seeAlso <" << short_name(B::id) << ".ttl> .\n";
  if (!ui_binary.empty())
    o << "\n<" << ui_uri<B>::value.data() << ">\n"
      << "    a ui:X11UI ;\n"
      << "    ui:binary <" << ui_binary << "> ;\n"
      << "    rdfs:seeAlso <" << short_name(B::id) << ".ttl> .\n";
  // Hosts list a plug-in's presets from the manifests alone and read a preset's data
  // when it is shown or chosen.
  if constexpr (frame::has_presets<B>)
    for (const auto& p : B::presets)
      o << "\n<" << preset_uri<B>(p.key) << ">\n    a pset:Preset ;\n    lv2:appliesTo <"
        << uri<B>::value.data() << "> ;\n    rdfs:seeAlso <" << kPresetsFile << "> .\n";
  return o.str();
}

// Why a bank cannot be written as LV2 presets, or null. A key becomes part of a URI, and a
// stepped value must survive the single-precision control port unchanged, or an LV2 host
// would load another setting than a CLAP host.
template <class B>
const char* bank_fault() {
  if constexpr (frame::has_presets<B>) {
    for (const auto& p : B::presets) {
      if (!*p.key) return "a preset has an empty key";
      for (const char* c = p.key; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-'))
          return "a preset key holds a character other than a-z, 0-9 and '-'";
      for (uint32_t id = 0; id < frame::param_count<B>; ++id)
        if ((B::params[id].flags & CLAP_PARAM_IS_STEPPED) && double(float(p.values[id])) != p.values[id])
          return "a stepped preset value is not exact in single precision";
    }
  }
  return nullptr;
}

// The bank: one pset:Preset per row, its values by port symbol.
template <class B>
std::string presets_ttl() {
  std::ostringstream o;
  o << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
       "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
       "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
  for (const auto& p : B::presets) {
    o << "\n<" << preset_uri<B>(p.key) << ">\n    a pset:Preset ;\n";
    o << "    lv2:appliesTo <" << uri<B>::value.data() << "> ;\n";
    o << "    rdfs:label " << quoted(p.name) << " ;\n";
    o << "    rdfs:comment " << quoted(p.description) << " ;\n";
    o << "    lv2:port";
    for (uint32_t id = 0; id < frame::param_count<B>; ++id)
      o << (id ? " , [\n" : " [\n") << "        lv2:symbol \"" << port_symbol(B::params[id].name)
        << "\" ;\n        pset:value " << number(p.values[id]) << "\n    ]";
    o << " .\n";
  }
  return o.str();
}

// The editor as the host needs to know it: an X11 window served by idle calls, told of
// every control port's value.
template <class B>
std::string ui_ttl() {
  std::ostringstream o;
  o << "\n<" << ui_uri<B>::value.data() << ">\n"
    << "    a ui:X11UI ;\n"
    << "    lv2:requiredFeature ui:idleInterface ;\n"
    << "    lv2:optionalFeature ui:parent , ui:resize , ui:touch , urid:map , opts:options ;\n"
    << "    opts:supportedOption ui:scaleFactor ;\n"
    << "    lv2:extensionData ui:idleInterface , ui:resize ;\n"
    << "    ui:portNotification";
  const char* sep = " ";
  for (uint32_t id = 0; id < frame::param_count<B>; ++id) {
    o << sep << "[\n        ui:plugin <" << uri<B>::value.data() << "> ;\n        lv2:symbol \""
      << port_symbol(B::params[id].name) << "\" ;\n        ui:protocol ui:floatProtocol\n    ]";
    sep = " , ";
  }
  o << " .\n";
  return o.str();
}

template <class B>
std::string plugin_ttl(bool with_ui) {
  std::ostringstream o;
  o << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
       "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
       "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
       "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
       "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
       "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
       "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
       "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
       "@prefix ui: <http://lv2plug.in/ns/extensions/ui#> .\n"
       "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
       "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";

  o << "<" << uri<B>::value.data() << ">\n    a lv2:Plugin , doap:Project";
  for (int i = 0; B::features[i]; ++i)
    for (const class_row& c : kClasses)
      if (std::strcmp(B::features[i], c.feature) == 0) o << " , " << c.lv2_class;
  o << " ;\n";
  o << "    doap:name " << quoted(B::name) << " ;\n";
  o << "    rdfs:comment " << quoted(B::description) << " ;\n";
  o << "    doap:maintainer [ foaf:name " << quoted(frame::kVendor) << " ; foaf:homepage <"
    << frame::kUrl << "> ] ;\n";
  int major = 0, minor = 0, micro = 0;
  std::sscanf(frame::kVersion, "%d.%d.%d", &major, &minor, &micro);
  o << "    lv2:minorVersion " << minor << " ;\n    lv2:microVersion " << micro << " ;\n";
  o << "    lv2:optionalFeature urid:map , opts:options ;\n";
  o << "    opts:supportedOption bufsz:maxBlockLength ;\n";
  if (with_ui) o << "    ui:ui <" << ui_uri<B>::value.data() << "> ;\n";

  struct audio {
    uint32_t index;
    const char *kind, *symbol, *name;
  };
  const audio ports[] = {{kInLeft, "lv2:InputPort", "in_l", "Input L"},
                         {kInRight, "lv2:InputPort", "in_r", "Input R"},
                         {kOutLeft, "lv2:OutputPort", "out_l", "Output L"},
                         {kOutRight, "lv2:OutputPort", "out_r", "Output R"}};
  o << "    lv2:port";
  const char* sep = " ";
  for (const audio& a : ports) {
    o << sep << "[\n        a lv2:AudioPort , " << a.kind << " ;\n        lv2:index " << a.index
      << " ;\n        lv2:symbol \"" << a.symbol << "\" ;\n        lv2:name \"" << a.name
      << "\"\n    ]";
    sep = " , ";
  }
  for (uint32_t id = 0; id < frame::param_count<B>; ++id) {
    const frame::param_def& row = B::params[id];
    const frame::text_rule& rule = B::texts[id];
    o << " , [\n        a lv2:InputPort , lv2:ControlPort ;\n";
    o << "        lv2:index " << kFirstControl + id << " ;\n";
    o << "        lv2:symbol \"" << port_symbol(row.name) << "\" ;\n";
    o << "        lv2:name " << quoted(row.name) << " ;\n";
    o << "        lv2:default " << number(row.default_value) << " ;\n";
    o << "        lv2:minimum " << number(row.min_value) << " ;\n";
    o << "        lv2:maximum " << number(row.max_value);
    const bool stepped = (row.flags & CLAP_PARAM_IS_STEPPED) != 0;
    const bool listed = stepped && row.max_value - row.min_value + 1 <= kMaxScalePoints;
    if (stepped) o << " ;\n        lv2:portProperty lv2:integer";
    if (listed) o << " , lv2:enumeration";
    if (!(row.flags & CLAP_PARAM_IS_AUTOMATABLE)) o << " , pprops:notAutomatic";
    if (const char* u = unit_of_rule(rule)) o << " ;\n        units:unit " << u;
    if (listed) {
      o << " ;\n        lv2:scalePoint";
      const char* psep = " ";
      for (double v = row.min_value; v <= row.max_value; v += 1.0) {
        char label[256];
        frame::value_to_text(rule, v, label, sizeof label);
        o << psep << "[ rdfs:label " << quoted(label) << " ; rdf:value " << number(v) << " ]";
        psep = " , ";
      }
    }
    o << "\n    ]";
  }
  if constexpr (frame::has_latency<B>) {
    o << " , [\n        a lv2:OutputPort , lv2:ControlPort ;\n";
    o << "        lv2:index " << latency_port<B> << " ;\n";
    o << "        lv2:symbol \"latency\" ;\n        lv2:name \"Latency\" ;\n";
    o << "        lv2:portProperty lv2:reportsLatency , lv2:integer ;\n";
    o << "        lv2:designation lv2:latency ;\n        units:unit units:frame\n    ]";
  }
  o << " .\n";
  if (with_ui) o << ui_ttl<B>();
  return o.str();
}

inline bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  f.close();
  return bool(f);
}

// usage: <program> <bundle directory> <binary file name> [<UI binary file name>]
template <class B>
int generate(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <bundle directory> <binary file name> [<UI binary file name>]\n",
                 argv[0]);
    return 2;
  }
  const std::string ui_binary = argc == 4 ? argv[3] : "";
  if (!ui_binary.empty() && !frame::has_view<B>) {
    std::fprintf(stderr, "%s: this plug-in has no editor\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string name = short_name(B::id);
  if (const char* fault = bank_fault<B>()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], fault);
    return 1;
  }
  bool ok = write_file(dir + "/manifest.ttl", manifest<B>(argv[2], ui_binary)) &&
            write_file(dir + "/" + name + ".ttl", plugin_ttl<B>(!ui_binary.empty()));
  if constexpr (frame::has_presets<B>) ok = ok && write_file(dir + "/" + kPresetsFile, presets_ttl<B>());
  if (!ok) {
    std::fprintf(stderr, "%s: cannot write into %s\n", argv[0], dir.c_str());
    return 1;
  }
  return 0;
}

}  // namespace tg::lv2

#undef TG_PLUGIN_ENTRY
#define TG_PLUGIN_ENTRY(Binding) \
  int main(int argc, char** argv) { return tg::lv2::generate<Binding>(argc, argv); }
