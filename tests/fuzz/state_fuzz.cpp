// libFuzzer target for a plug-in's state load, compiled together with the plug-in's own
// sources so that the fuzzer sees its comparisons. A blob the plug-in refuses must leave
// every value as it was; a blob it takes must hold values inside their ranges and keep
// the next block of audio finite.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame/clap_abi.h"

extern "C" const clap_plugin_entry_t clap_entry;

namespace {

struct reader {
  const uint8_t* data;
  size_t size, pos, chunk;
};

int64_t read_cb(const clap_istream_t* s, void* buf, uint64_t n) {
  auto* r = static_cast<reader*>(s->ctx);
  size_t k = r->size - r->pos;
  if (k > n) k = size_t(n);
  if (k > r->chunk) k = r->chunk;
  std::memcpy(buf, r->data + r->pos, k);
  r->pos += k;
  return int64_t(k);
}

int64_t write_cb(const clap_ostream_t* s, const void* buf, uint64_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(s->ctx);
  v->insert(v->end(), static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + n);
  return int64_t(n);
}

struct harness {
  clap_host_t host{};
  const clap_plugin_t* plugin = nullptr;
  const clap_plugin_state_t* state = nullptr;
  const clap_plugin_params_t* params = nullptr;
  std::vector<uint8_t> defaults;

  harness() {
    host.clap_version = CLAP_VERSION_INIT;
    host.name = host.vendor = host.url = host.version = "fuzz";
    host.get_extension = [](const clap_host_t*, const char*) -> const void* { return nullptr; };
    host.request_restart = host.request_process = host.request_callback = [](const clap_host_t*) {};
    // The real path, so that a plug-in finding files beside itself finds them.
    clap_entry.init(TG_FUZZ_PLUGIN_PATH);
    auto* f = static_cast<const clap_plugin_factory_t*>(clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
    plugin = f->create_plugin(f, &host, f->get_plugin_descriptor(f, 0)->id);
    plugin->init(plugin);
    state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    params = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    plugin->activate(plugin, 48000.0, 1, 64);
    plugin->start_processing(plugin);
    defaults = save();
  }

  std::vector<uint8_t> save() const {
    std::vector<uint8_t> out;
    clap_ostream_t os{&out, &write_cb};
    state->save(plugin, &os);
    return out;
  }

  bool load(const uint8_t* data, size_t size, size_t chunk) const {
    reader r{data, size, 0, chunk ? chunk : 1};
    clap_istream_t is{&r, &read_cb};
    return state->load(plugin, &is);
  }
};

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static harness h;
  // The first byte picks how many bytes the host hands over per read.
  const size_t chunk = size ? (data[0] % 16) + 1 : 1;
  const uint8_t* blob = size ? data + 1 : data;
  const size_t n = size ? size - 1 : 0;
  const std::vector<uint8_t> before = h.save();
  if (!h.load(blob, n, chunk)) {
    if (h.save() != before) fail("a refused blob changed the instance");
    return 0;
  }
  const uint32_t count = h.params->count(h.plugin);
  for (uint32_t i = 0; i < count; ++i) {
    clap_param_info_t info;
    double v;
    h.params->get_info(h.plugin, i, &info);
    h.params->get_value(h.plugin, info.id, &v);
    if (!(v >= info.min_value && v <= info.max_value)) fail("a loaded value is outside its range");
  }
  float in[2][64] = {}, out[2][64] = {};
  in[0][0] = in[1][0] = 1.0f;
  float* ip[2] = {in[0], in[1]};
  float* op[2] = {out[0], out[1]};
  clap_audio_buffer_t ib{ip, nullptr, 2, 0, 0}, ob{op, nullptr, 2, 0, 0};
  clap_process_t p{};
  p.frames_count = 64;
  p.audio_inputs = &ib;
  p.audio_outputs = &ob;
  p.audio_inputs_count = p.audio_outputs_count = 1;
  if (h.plugin->process(h.plugin, &p) != CLAP_PROCESS_CONTINUE) fail("a loaded state made process fail");
  for (auto& ch : out)
    for (float v : ch)
      if (!std::isfinite(v)) fail("a loaded state made the output non-finite");
  h.load(h.defaults.data(), h.defaults.size(), 64);
  return 0;
}
