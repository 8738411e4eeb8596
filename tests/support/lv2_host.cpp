/*
 * Loads LV2 plug-ins through lilv and runs them for tests. A world finds plug-ins and owns the
 * nodes that uri() hands out; an instance connects control ports to its own floats once and the
 * four audio buffers anew at each run. The world must outlive the plug-in pointers taken from it.
 */
#include "tests/support/lv2_host.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstring>
#include <stdexcept>

namespace tg::test {

lv2_world::lv2_world(const std::string& bundle_dir) : world_(lilv_world_new()) {
  if (bundle_dir.empty()) {
    lilv_world_load_all(world_);
    return;
  }
  std::string dir = bundle_dir;
  // A bundle URI has to end in a slash, so /x/wash.lv2 becomes /x/wash.lv2/.
  if (dir.back() != '/') dir += '/';
  LilvNode* b = lilv_new_file_uri(world_, nullptr, dir.c_str());
  lilv_world_load_bundle(world_, b);
  lilv_node_free(b);
}

lv2_world::~lv2_world() {
  // Nodes belong to the world and must be freed before it.
  for (LilvNode* n : nodes_) lilv_node_free(n);
  lilv_world_free(world_);
}

const LilvPlugin* lv2_world::plugin(const std::string& u) const {
  LilvNode* n = lilv_new_uri(world_, u.c_str());
  const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), n);
  lilv_node_free(n);
  return p;
}

const LilvNode* lv2_world::uri(const std::string& u) {
  nodes_.push_back(lilv_new_uri(world_, u.c_str()));
  return nodes_.back();
}

// Holds pointers into itself (the map handle, both features and the options), so it must not be
// copied or moved.
struct lv2_instance::urid_map {
  std::vector<std::string> uris;
  LV2_URID_Map map{this, &map_cb};
  LV2_Feature map_feature{LV2_URID__map, &map};
  int32_t max_block = 0;
  LV2_Options_Option options[2] = {};
  LV2_Feature options_feature{LV2_OPTIONS__options, options};
  const LV2_Feature* features[3] = {};

  static LV2_URID map_cb(LV2_URID_Map_Handle h, const char* uri) {
    auto* self = static_cast<urid_map*>(h);
    for (size_t i = 0; i < self->uris.size(); ++i)
      if (self->uris[i] == uri) return LV2_URID(i + 1);
    self->uris.emplace_back(uri);
    // Ids are index plus one because LV2 reserves 0 as no URID: the first URI gets 1, and a
    // repeated one gets its old id.
    return LV2_URID(self->uris.size());
  }
};

lv2_instance::lv2_instance(const LilvPlugin* plugin, double rate, int64_t max_block)
    : map_(new urid_map) {
  if (!plugin) throw std::runtime_error("no such LV2 plug-in");
  urid_map& m = *map_;
  m.uris.reserve(64);
  // With max_block at 0 or below, features holds only null pointers, so the plug-in gets no URID
  // map either.
  if (max_block > 0) {
    m.max_block = int32_t(max_block);
    m.options[0] = {LV2_OPTIONS_INSTANCE, 0, m.map_cb(&m, LV2_BUF_SIZE__maxBlockLength),
                    sizeof(int32_t), m.map_cb(&m, LV2_ATOM__Int), &m.max_block};
    m.features[0] = &m.map_feature;
    m.features[1] = &m.options_feature;
  }
  inst_ = lilv_plugin_instantiate(plugin, rate, m.features);
  // A refused instantiation leaves inst_ null without throwing, so callers have to check before
  // activate or run.
  if (!inst_) return;
  const uint32_t n = lilv_plugin_get_num_ports(plugin);
  std::vector<float> mins(n), maxs(n), defs(n);
  lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
  ports_.assign(n, 0.0f);
  for (uint32_t i = 4; i < n; ++i) {
    // NaN is the one value unequal to itself; a port whose default is NaN starts at 0.
    ports_[i] = defs[i] == defs[i] ? defs[i] : 0.0f;
    // The plug-in is given this address, so ports_ must not be resized while the instance lives.
    lilv_instance_connect_port(inst_, i, &ports_[i]);
  }
}

lv2_instance::~lv2_instance() {
  if (!inst_) return;
  if (active_) lilv_instance_deactivate(inst_);
  lilv_instance_free(inst_);
}

void lv2_instance::activate() {
  lilv_instance_activate(inst_);
  active_ = true;
}

void lv2_instance::deactivate() {
  lilv_instance_deactivate(inst_);
  active_ = false;
}

void lv2_instance::run(const float* in_l, const float* in_r, float* out_l, float* out_r,
                       uint32_t n) {
  lilv_instance_connect_port(inst_, 0, const_cast<float*>(in_l));
  lilv_instance_connect_port(inst_, 1, const_cast<float*>(in_r));
  lilv_instance_connect_port(inst_, 2, out_l);
  lilv_instance_connect_port(inst_, 3, out_r);
  lilv_instance_run(inst_, n);
}

}  // namespace tg::test
