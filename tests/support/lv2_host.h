// A small LV2 host over lilv for the tests: finds a plug-in the way a host does (LV2_PATH,
// or one bundle directory), instantiates it with the features a host offers (URID
// mapping and the maximum block length, or none), and runs it on buffers it owns.
#pragma once

#include <lilv/lilv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tg::test {

class lv2_world {
 public:
  // Every bundle on LV2_PATH, or only the bundle directory given.
  explicit lv2_world(const std::string& bundle_dir = "");
  ~lv2_world();
  lv2_world(const lv2_world&) = delete;
  lv2_world& operator=(const lv2_world&) = delete;

  LilvWorld* get() const { return world_; }
  // The plug-in with this URI, or null.
  const LilvPlugin* plugin(const std::string& uri) const;
  // A node for a URI, kept by the world.
  const LilvNode* uri(const std::string& u);

 private:
  LilvWorld* world_ = nullptr;
  std::vector<LilvNode*> nodes_;
};

class lv2_instance {
 public:
  // max_block 0 offers no options at all (a host without a block size).
  lv2_instance(const LilvPlugin* plugin, double rate, int64_t max_block);
  ~lv2_instance();
  lv2_instance(const lv2_instance&) = delete;
  lv2_instance& operator=(const lv2_instance&) = delete;

  bool ok() const { return inst_ != nullptr; }
  uint32_t port_count() const { return uint32_t(ports_.size()); }
  // The value a control port holds for the next run (control ports are 4 and up).
  float& port(uint32_t index) { return ports_[index]; }
  void activate();
  void deactivate();
  // Connects the audio ports to these buffers (any may be null) and runs n frames.
  void run(const float* in_l, const float* in_r, float* out_l, float* out_r, uint32_t n);

 private:
  struct urid_map;
  std::unique_ptr<urid_map> map_;
  LilvInstance* inst_ = nullptr;
  std::vector<float> ports_;
  bool active_ = false;
};

}  // namespace tg::test
