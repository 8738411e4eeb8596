/*
 * Loads a CLAP library, creates a plug-in from its factory and drives it through the C interface.
 * An instance hands the plug-in a host record, and each process or flush call passes it an input
 * event list and an output list that collects what it pushes. The C callbacks recover their C++
 * object from a ctx or host_data pointer, so those objects must stay at one address. Calls run in
 * the order activate, start, process, stop, deactivate, and the library must outlive its
 * instances.
 */
#include "host/host_kit.h"

#include <dlfcn.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tg::host {

// ---- library ----

library::library(const std::string& path) : path_(path) {
  // RTLD_NOW resolves every function at load time, so a missing one fails here and not in the
  // middle of a run. RTLD_LOCAL keeps the plug-in's symbols from being used to resolve those of
  // libraries loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    throw std::runtime_error("cannot load " + path + ": " + (e ? e : "unknown error"));
  }
  entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(handle_, "clap_entry"));
  if (!entry_) {
    // The destructor does not run when a constructor throws, so the handle has to be closed here.
    dlclose(handle_);
    handle_ = nullptr;
    throw std::runtime_error(path + " is not a CLAP plug-in (no clap_entry)");
  }
  // An entry whose init failed is closed without a call to deinit.
  if (!entry_->init || !entry_->init(path.c_str())) {
    dlclose(handle_);
    handle_ = nullptr;
    throw std::runtime_error(path + ": the plug-in's entry refused to initialise");
  }
  // Without get_factory the pointer stays null; loading still succeeds, and creating an instance
  // is what throws.
  if (entry_->get_factory)
    factory_ = static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
}

library::~library() {
  if (handle_) {
    // Must come before dlclose, which may unmap the code deinit lives in.
    if (entry_ && entry_->deinit) entry_->deinit();
    dlclose(handle_);
  }
}

const clap_plugin_descriptor_t* library::descriptor(uint32_t index) const {
  // Null when there is no factory or the index is past its count.
  if (!factory_ || index >= factory_->get_plugin_count(factory_)) return nullptr;
  return factory_->get_plugin_descriptor(factory_, index);
}

std::string plugin_path(const std::string& clap_dir, const std::string& name) {
  return clap_dir + "/tollgrave_" + name + ".clap";
}

// ---- events ----

event_list::event_list(std::vector<param_event> events) {
  // Reserved before the first assign, so a list built from events has the same spare room as an
  // empty one.
  events_.reserve(kReserved);
  assign(events);
}

void event_list::assign(const std::vector<param_event>& events) {
  // Resizing reuses the storage already held, so up to kReserved events need no allocation; a
  // longer list grows it.
  events_.resize(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const param_event& e = events[i];
    clap_event_param_value_t& v = events_[i];
    // Clears what an earlier block left in this slot.
    v = {};
    v.header.size = sizeof v;
    v.header.time = e.time;
    // Space and type come from the caller, so a test can send events of a foreign space or type.
    // The record keeps the parameter-value layout and size whatever the type.
    v.header.space_id = e.space_id;
    v.header.type = e.type;
    v.header.flags = 0;
    v.param_id = e.id;
    v.cookie = e.cookie;
    // In CLAP, -1 is the wildcard for note, port, channel and key, so the value applies to the
    // whole parameter and not to one voice.
    v.note_id = -1;
    v.port_index = -1;
    v.channel = -1;
    v.key = -1;
    v.value = e.value;
  }
}

uint32_t event_list::size_cb(const clap_input_events_t* l) {
  return uint32_t(static_cast<const event_list*>(l->ctx)->events_.size());
}

const clap_event_header_t* event_list::get_cb(const clap_input_events_t* l, uint32_t i) {
  auto* self = static_cast<const event_list*>(l->ctx);
  // An index past the end gives null instead of reading outside the vector.
  if (i >= self->events_.size()) return nullptr;
  return &self->events_[i].header;
}

bool output_list::push_cb(const clap_output_events_t* l, const clap_event_header_t* e) {
  auto* self = static_cast<output_list*>(l->ctx);
  // Counted before any filtering, so pushed() includes events that are not kept.
  self->pushed_++;
  // Null events, other event spaces and anything beyond kKept are dropped, yet the plug-in is told
  // the push succeeded. The cap also keeps records_ within its reserved storage.
  if (!e || e->space_id != CLAP_CORE_EVENT_SPACE_ID || self->records_.size() >= kKept) return true;
  // The declared size is checked before the cast, so a shorter event is not read past its end.
  if (e->type == CLAP_EVENT_PARAM_VALUE && e->size >= sizeof(clap_event_param_value_t)) {
    const auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
    self->records_.push_back({e->type, v->param_id, v->value});
  } else if ((e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END) &&
             e->size >= sizeof(clap_event_header_t) + sizeof(clap_id)) {
    clap_id id;
    // A gesture event is a header followed directly by the parameter id, so the id is copied from
    // just behind the header.
    std::memcpy(&id, reinterpret_cast<const char*>(e) + sizeof(clap_event_header_t), sizeof id);
    self->records_.push_back({e->type, id, 0.0});
  }
  return true;
}

// ---- streams ----

int64_t ostream::write_cb(const clap_ostream_t* s, const void* buf, uint64_t size) {
  auto* self = static_cast<ostream*>(s->ctx);
  self->calls++;
  // Once the limit is reached each write fails with -1. With a chunk of 8 and fail_after 20,
  // repeated writes of 100 bytes take 8, 8 and 4 bytes, and the fourth fails.
  if (self->bytes_.size() >= self->fail_after) return -1;
  size_t n = size_t(std::min<uint64_t>(size, self->chunk_));
  n = std::min(n, self->fail_after - self->bytes_.size());
  const auto* p = static_cast<const uint8_t*>(buf);
  self->bytes_.insert(self->bytes_.end(), p, p + n);
  return int64_t(n);
}

int64_t istream::read_cb(const clap_istream_t* s, void* buf, uint64_t size) {
  auto* self = static_cast<istream*>(s->ctx);
  self->calls++;
  size_t left = self->bytes_.size() - self->pos_;
  // The smallest of the request, the chunk and what is left. Ten bytes with a chunk of 4 are read
  // as 4, 4, 2 and then 0, which is CLAP's end of stream.
  size_t n = size_t(std::min<uint64_t>({size, uint64_t(self->chunk_), uint64_t(left)}));
  if (n > 0) std::memcpy(buf, self->bytes_.data() + self->pos_, n);
  self->pos_ += n;
  return int64_t(n);
}

// ---- audio buffers ----

audio_buffer::audio_buffer(uint32_t channels, uint32_t frames)
    : data_(channels, std::vector<float>(frames, 0.0f)), ptrs_(channels), frames_(frames) {
  // The pointers refer to the storage inside data_, so resizing a channel's vector later would
  // leave its pointer stale.
  for (uint32_t c = 0; c < channels; ++c) ptrs_[c] = data_[c].data();
  buf_.data32 = ptrs_.data();
  buf_.data64 = nullptr;
  buf_.channel_count = channels;
  buf_.latency = 0;
  // No channel is announced as constant, so the plug-in has to read every sample.
  buf_.constant_mask = 0;
}

void audio_buffer::fill(float v) {
  for (auto& ch : data_) std::fill(ch.begin(), ch.end(), v);
}

void audio_buffer::alias(audio_buffer& other) {
  // Only the pointers the plug-in sees change; channel() still returns this buffer's own samples.
  // Channels the other buffer lacks keep their own storage: stereo aliased to mono shares channel
  // 0 only.
  for (uint32_t c = 0; c < ptrs_.size() && c < other.channels(); ++c) ptrs_[c] = other.channel(c);
}

// ---- host record ----

host_record::host_record() {
  host.clap_version = CLAP_VERSION_INIT;
  // The callbacks below get back to this record through host_data, so it must not move or be
  // copied; an instance keeps it on the heap.
  host.host_data = this;
  host.name = "tollgrave host kit";
  host.vendor = "tollgrave";
  host.url = "";
  host.version = "0.1.0";
  host.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
    auto* self = static_cast<host_record*>(h->host_data);
    // The record's own extensions are answered first; extra_extension sees only the ids left over,
    // including those switched off by the offer flags.
    if (id && self->offer_params && std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &self->params;
    if (id && self->offer_preset_load &&
        (std::strcmp(id, CLAP_EXT_PRESET_LOAD) == 0 || std::strcmp(id, CLAP_EXT_PRESET_LOAD_COMPAT) == 0))
      return &self->preset_load;
    if (id && self->extra_extension) return self->extra_extension(self->extra_ctx, id);
    return nullptr;
  };
  // Restart, process and callback requests are accepted and ignored.
  host.request_restart = [](const clap_host_t*) {};
  host.request_process = [](const clap_host_t*) {};
  host.request_callback = [](const clap_host_t*) {};
  params.rescan = [](const clap_host_t* h, clap_param_rescan_flags flags) {
    auto* self = static_cast<host_record*>(h->host_data);
    self->rescans++;
    self->last_rescan_flags = flags;
  };
  params.clear = [](const clap_host_t*, clap_id, clap_param_clear_flags) {};
  params.request_flush = [](const clap_host_t* h) {
    static_cast<host_record*>(h->host_data)->flush_requests++;
  };
  preset_load.on_error = [](const clap_host_t* h, uint32_t, const char*, const char* key, int32_t,
                            const char* msg) {
    // A null key is stored as "(null)", because building a string from a null pointer is not
    // allowed.
    static_cast<host_record*>(h->host_data)
        ->preset_errors.push_back(std::string(key ? key : "(null)") + ": " + (msg ? msg : ""));
  };
  preset_load.loaded = [](const clap_host_t* h, uint32_t, const char*, const char* key) {
    static_cast<host_record*>(h->host_data)->presets_loaded.push_back(key ? key : "(null)");
  };
}

// ---- instance ----

instance::instance(const library& lib, const char* plugin_id) : host_(new host_record()) {
  const clap_plugin_factory_t* f = lib.factory();
  if (!f) throw std::runtime_error(lib.path() + ": no plug-in factory");
  // Without an id, the first plug-in the factory lists is created.
  if (!plugin_id) {
    const clap_plugin_descriptor_t* d = lib.descriptor(0);
    if (!d) throw std::runtime_error(lib.path() + ": the factory lists no plug-in");
    plugin_id = d->id;
  }
  // The plug-in receives a pointer into host_, which therefore has to live until destroy has
  // returned.
  plugin_ = f->create_plugin(f, &host_->host, plugin_id);
  if (!plugin_) throw std::runtime_error(lib.path() + ": the factory refused to create " + plugin_id);
  if (!plugin_->init(plugin_)) {
    // A plug-in whose init failed must still be destroyed, and the destructor will not run after
    // the throw.
    plugin_->destroy(plugin_);
    plugin_ = nullptr;
    throw std::runtime_error(lib.path() + ": the plug-in failed to initialise");
  }
}

instance::~instance() {
  if (!plugin_) return;
  // CLAP requires processing to stop before deactivation, and deactivation before destroy.
  if (processing_) stop();
  if (active_) deactivate();
  plugin_->destroy(plugin_);
}

bool instance::activate(double sample_rate, uint32_t min_frames, uint32_t max_frames) {
  // Follows the plug-in's answer, so after a refusal the destructor does not call deactivate.
  active_ = plugin_->activate(plugin_, sample_rate, min_frames, max_frames);
  return active_;
}

void instance::deactivate() {
  // A caller may deactivate while still processing; the stop is then made here first.
  if (processing_) stop();
  plugin_->deactivate(plugin_);
  active_ = false;
}

bool instance::start() {
  // Kept only when the plug-in agrees, so a refused start is not followed by stop_processing.
  processing_ = plugin_->start_processing(plugin_);
  return processing_;
}

void instance::stop() {
  plugin_->stop_processing(plugin_);
  processing_ = false;
}

const clap_plugin_params_t* instance::params() const {
  // Asked from the plug-in on each call, not cached.
  return static_cast<const clap_plugin_params_t*>(plugin_->get_extension(plugin_, CLAP_EXT_PARAMS));
}
const clap_plugin_state_t* instance::state() const {
  return static_cast<const clap_plugin_state_t*>(plugin_->get_extension(plugin_, CLAP_EXT_STATE));
}
const clap_plugin_audio_ports_t* instance::audio_ports() const {
  return static_cast<const clap_plugin_audio_ports_t*>(
      plugin_->get_extension(plugin_, CLAP_EXT_AUDIO_PORTS));
}
const clap_plugin_tail_t* instance::tail() const {
  return static_cast<const clap_plugin_tail_t*>(plugin_->get_extension(plugin_, CLAP_EXT_TAIL));
}
const clap_plugin_latency_t* instance::latency() const {
  return static_cast<const clap_plugin_latency_t*>(
      plugin_->get_extension(plugin_, CLAP_EXT_LATENCY));
}

clap_process_status instance::process(audio_buffer* in, audio_buffer* out, uint32_t frames,
                                      const std::vector<param_event>& events) {
  events_.assign(events);
  // Kept in a member so that a test can take the last record, change it and pass it to
  // process_raw().
  proc_ = {};
  proc_.steady_time = steady_;
  proc_.frames_count = frames;
  proc_.transport = nullptr;
  proc_.audio_inputs = in ? in->clap() : nullptr;
  proc_.audio_outputs = out ? out->clap() : nullptr;
  // A missing buffer is announced as zero ports along with its null pointer.
  proc_.audio_inputs_count = in ? 1 : 0;
  proc_.audio_outputs_count = out ? 1 : 0;
  proc_.in_events = events_.get();
  proc_.out_events = out_events_.get();
  // The record already holds this block's start time. Two blocks of 512 frames get steady times 0
  // and 512.
  steady_ += frames;
  return process_raw(proc_);
}

clap_process_status instance::process_raw(const clap_process_t& p) {
  // The low six bits of MXCSR are exception flags that ordinary arithmetic sets, so they are left
  // out of the comparison.
  constexpr unsigned kStatusFlags = 0x3f;
  const unsigned before = _mm_getcsr();
  const clap_process_status st = plugin_->process(plugin_, &p);
  const unsigned after = _mm_getcsr();
  if ((before & ~kStatusFlags) != (after & ~kStatusFlags)) {
    fp_mode_changes_++;
    // Puts the old mode back, so that one change does not affect later calls or the caller's own
    // arithmetic.
    _mm_setcsr(before);
  }
  return st;
}

uint32_t instance::param_count() const {
  const auto* p = params();
  return p ? p->count(plugin_) : 0;
}

clap_param_info_t instance::param_info(uint32_t index) const {
  clap_param_info_t info{};
  const auto* p = params();
  // Throws both when the plug-in has no parameters extension and when it rejects the index.
  if (!p || !p->get_info(plugin_, index, &info)) throw std::runtime_error("no parameter at that index");
  return info;
}

double instance::value(clap_id id) const {
  double v = 0.0;
  const auto* p = params();
  if (!p || !p->get_value(plugin_, id, &v)) throw std::runtime_error("no parameter with that id");
  return v;
}

std::string instance::text(clap_id id, double value) const {
  char buf[256] = {0};
  const auto* p = params();
  // An empty string stands for a missing extension, a missing function or a refused value.
  if (!p || !p->value_to_text || !p->value_to_text(plugin_, id, value, buf, sizeof buf)) return {};
  return buf;
}

bool instance::text_to_value(clap_id id, const std::string& text, double* out) const {
  const auto* p = params();
  return p && p->text_to_value && p->text_to_value(plugin_, id, text.c_str(), out);
}

void instance::flush(const std::vector<param_event>& events) {
  const auto* p = params();
  if (!p) return;
  // This is the same list process() fills, so its previous events are replaced. Whatever the
  // plug-in pushes joins the output of process().
  events_.assign(events);
  p->flush(plugin_, events_.get(), out_events_.get());
}

std::vector<uint8_t> instance::save_state(size_t chunk) const {
  const auto* s = state();
  if (!s) throw std::runtime_error("the plug-in has no state extension");
  // A small chunk forces the plug-in to cope with partial writes; the default takes each write
  // whole.
  ostream os(chunk);
  if (!s->save(plugin_, os.get())) throw std::runtime_error("the plug-in failed to save its state");
  return os.bytes();
}

bool instance::load_state(const std::vector<uint8_t>& blob, size_t chunk) {
  const auto* s = state();
  if (!s) return false;
  // The stream works on its own copy of the blob and starts at its first byte.
  istream is(blob, chunk);
  return s->load(plugin_, is.get());
}

uint32_t instance::tail_samples() const {
  const auto* t = tail();
  // Without the extension the tail counts as 0 samples.
  return t ? t->get(plugin_) : 0;
}

uint32_t instance::latency_samples() const {
  const auto* l = latency();
  return l ? l->get(plugin_) : 0;
}

// ---- rendering ----

bool render(instance& inst, const std::vector<std::vector<float>>& in,
            std::vector<std::vector<float>>& out, uint32_t out_channels, uint32_t block) {
  const uint32_t in_channels = uint32_t(in.size());
  // The first channel sets the length, so every other channel must be at least as long.
  const size_t total = in.empty() ? 0 : in[0].size();
  out.assign(out_channels, std::vector<float>(total, 0.0f));
  audio_buffer ib(in_channels, block), ob(out_channels, block);
  // The block size must be above zero, since it is what moves the position forward.
  for (size_t pos = 0; pos < total; pos += block) {
    // With 1000 frames and blocks of 256, the sizes are 256, 256, 256 and 232.
    const uint32_t n = uint32_t(std::min<size_t>(block, total - pos));
    for (uint32_t c = 0; c < in_channels; ++c) std::copy_n(in[c].begin() + pos, n, ib.channel(c));
    // Any status other than CLAP_PROCESS_CONTINUE ends the render; the rest of out, this block
    // included, stays at zero.
    if (inst.process(&ib, &ob, n) != CLAP_PROCESS_CONTINUE) return false;
    for (uint32_t c = 0; c < out_channels; ++c) std::copy_n(ob.channel(c), n, out[c].begin() + pos);
  }
  return true;
}

}  // namespace tg::host
