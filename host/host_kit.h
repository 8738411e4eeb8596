// The host kit: drives a .clap file the way a CLAP host does (dlopen, clap_entry, the
// factory, an instance and its extensions). The tests, the benchmarks and the render
// tool share it, so that each of them is a few lines on top of real host behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/clap_abi.h"

namespace tg::host {

// One loaded library. Loading calls clap_entry.init with the file's path; destruction
// calls deinit and closes the library.
class library {
 public:
  // Throws std::runtime_error with a readable message when the file cannot be loaded,
  // has no clap_entry, or its init fails.
  explicit library(const std::string& path);
  ~library();
  library(const library&) = delete;
  library& operator=(const library&) = delete;

  const clap_plugin_entry_t* entry() const { return entry_; }
  const clap_plugin_factory_t* factory() const { return factory_; }  // may be null
  const std::string& path() const { return path_; }
  // The first descriptor of the factory, or null.
  const clap_plugin_descriptor_t* descriptor(uint32_t index = 0) const;

 private:
  void* handle_ = nullptr;
  const clap_plugin_entry_t* entry_ = nullptr;
  const clap_plugin_factory_t* factory_ = nullptr;
  std::string path_;
};

// Where the build puts the plug-ins: TG_CLAP_DIR/tollgrave_<name>.clap.
std::string plugin_path(const std::string& clap_dir, const std::string& name);

// A parameter-value event to deliver in a block.
struct param_event {
  clap_id id;
  double value;
  uint32_t time = 0;
  uint16_t space_id = CLAP_CORE_EVENT_SPACE_ID;
  uint16_t type = CLAP_EVENT_PARAM_VALUE;
  void* cookie = nullptr;
};

// An input event list over a vector of parameter events (kept by the list).
class event_list {
 public:
  // Room for this many events is reserved up front, so that filling a list for a block
  // does not allocate while an allocation counter watches the plug-in.
  static constexpr size_t kReserved = 1024;
  event_list() { events_.reserve(kReserved); }
  explicit event_list(std::vector<param_event> events);
  event_list(const event_list&) = delete;
  event_list& operator=(const event_list&) = delete;
  const clap_input_events_t* get() const { return &list_; }
  void assign(const std::vector<param_event>& events);
  size_t size() const { return events_.size(); }

 private:
  static uint32_t size_cb(const clap_input_events_t* l);
  static const clap_event_header_t* get_cb(const clap_input_events_t* l, uint32_t i);
  std::vector<clap_event_param_value_t> events_;
  clap_input_events_t list_{this, &size_cb, &get_cb};
};

// An output event list that accepts and counts every event, and keeps the parameter
// events (values and gestures) it was given, up to a capacity reserved up front.
class output_list {
 public:
  struct record {
    uint16_t type;
    clap_id id;
    double value;  // 0 for a gesture
  };
  static constexpr size_t kKept = 4096;
  output_list() { records_.reserve(kKept); }
  const clap_output_events_t* get() const { return &list_; }
  uint32_t pushed() const { return pushed_; }
  const std::vector<record>& records() const { return records_; }
  void clear() { records_.clear(); }

 private:
  static bool push_cb(const clap_output_events_t* l, const clap_event_header_t* e);
  uint32_t pushed_ = 0;
  std::vector<record> records_;
  clap_output_events_t list_{this, &push_cb};
};

// A memory output stream that takes at most `chunk` bytes per write call; with
// fail_after set it refuses every write once that many bytes have been taken.
class ostream {
 public:
  explicit ostream(size_t chunk = SIZE_MAX) : chunk_(chunk) {}
  const clap_ostream_t* get() const { return &stream_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t fail_after = SIZE_MAX;
  size_t calls = 0;

 private:
  static int64_t write_cb(const clap_ostream_t* s, const void* buf, uint64_t size);
  size_t chunk_;
  std::vector<uint8_t> bytes_;
  clap_ostream_t stream_{this, &write_cb};
};

// A memory input stream that gives at most `chunk` bytes per read call.
class istream {
 public:
  explicit istream(std::vector<uint8_t> bytes, size_t chunk = SIZE_MAX)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  const clap_istream_t* get() const { return &stream_; }
  size_t position() const { return pos_; }
  size_t calls = 0;

 private:
  static int64_t read_cb(const clap_istream_t* s, void* buf, uint64_t size);
  std::vector<uint8_t> bytes_;
  size_t chunk_;
  size_t pos_ = 0;
  clap_istream_t stream_{this, &read_cb};
};

// Non-interleaved float channels with the clap_audio_buffer that points at them.
class audio_buffer {
 public:
  audio_buffer(uint32_t channels, uint32_t frames);
  audio_buffer(const audio_buffer&) = delete;
  audio_buffer& operator=(const audio_buffer&) = delete;
  uint32_t channels() const { return uint32_t(data_.size()); }
  uint32_t frames() const { return frames_; }
  float* channel(uint32_t c) { return data_[c].data(); }
  const float* channel(uint32_t c) const { return data_[c].data(); }
  std::vector<float>& vec(uint32_t c) { return data_[c]; }
  clap_audio_buffer_t* clap() { return &buf_; }
  void fill(float v);
  // Points the CLAP buffer at another buffer's channels (in-place processing).
  void alias(audio_buffer& other);

 private:
  std::vector<std::vector<float>> data_;
  std::vector<float*> ptrs_;
  uint32_t frames_;
  clap_audio_buffer_t buf_{};
};

// The host record handed to the plug-in. It offers "clap.params" and counts rescans,
// and offers "clap.preset-load" and keeps the load keys the plug-in reports.
struct host_record {
  host_record();
  clap_host_t host{};
  clap_host_params_t params{};
  clap_host_preset_load_t preset_load{};
  uint32_t rescans = 0;
  uint32_t last_rescan_flags = 0;
  uint32_t flush_requests = 0;
  bool offer_params = true;
  bool offer_preset_load = true;
  std::vector<std::string> presets_loaded;  // load keys told through `loaded`
  std::vector<std::string> preset_errors;   // "key: message" told through `on_error`
  // Further extensions a test host offers (the editor's, see gui_host.h).
  const void* (*extra_extension)(void* ctx, const char* id) = nullptr;
  void* extra_ctx = nullptr;
};

// One plug-in instance, created (and initialised) through the factory.
class instance {
 public:
  // Throws std::runtime_error when the factory refuses the id or init fails.
  instance(const library& lib, const char* plugin_id = nullptr);
  ~instance();
  instance(const instance&) = delete;
  instance& operator=(const instance&) = delete;

  const clap_plugin_t* plugin() const { return plugin_; }
  host_record& host() { return *host_; }
  // What the plug-in pushed to the output lists of process and flush.
  output_list& out_events() { return out_events_; }

  bool activate(double sample_rate, uint32_t min_frames = 1, uint32_t max_frames = 4096);
  void deactivate();
  bool start();
  void stop();
  bool active() const { return active_; }

  // Extensions (null when the plug-in has none).
  const clap_plugin_params_t* params() const;
  const clap_plugin_state_t* state() const;
  const clap_plugin_audio_ports_t* audio_ports() const;
  const clap_plugin_tail_t* tail() const;
  const clap_plugin_latency_t* latency() const;

  // One process call on buffers the caller owns; in or out may be null for no port.
  clap_process_status process(audio_buffer* in, audio_buffer* out, uint32_t frames,
                              const std::vector<param_event>& events = {});
  // Process calls after which the floating-point control register (MXCSR, status
  // flags aside) differed from what it was before the call.
  uint32_t fp_mode_changes() const { return fp_mode_changes_; }
  // The process record of the last call, for tests that want to vary it.
  clap_process_t& last_process() { return proc_; }
  clap_process_status process_raw(const clap_process_t& p);

  // Convenience wrappers over the extensions.
  uint32_t param_count() const;
  clap_param_info_t param_info(uint32_t index) const;
  double value(clap_id id) const;
  std::string text(clap_id id, double value) const;
  bool text_to_value(clap_id id, const std::string& text, double* out) const;
  void flush(const std::vector<param_event>& events);
  std::vector<uint8_t> save_state(size_t chunk = SIZE_MAX) const;
  bool load_state(const std::vector<uint8_t>& blob, size_t chunk = SIZE_MAX);
  uint32_t tail_samples() const;
  // The delay the plug-in reports, 0 when it offers no "clap.latency".
  uint32_t latency_samples() const;

 private:
  const clap_plugin_t* plugin_ = nullptr;
  std::unique_ptr<host_record> host_;
  bool active_ = false;
  bool processing_ = false;
  event_list events_;
  output_list out_events_;
  clap_process_t proc_{};
  int64_t steady_ = 0;
  uint32_t fp_mode_changes_ = 0;
};

// Renders a whole signal through an active, started instance in blocks of `block`
// frames (the last one shorter). `in` holds 1 or 2 channels; out gets `out_channels`.
// Returns false when a block returned CLAP_PROCESS_ERROR.
bool render(instance& inst, const std::vector<std::vector<float>>& in,
            std::vector<std::vector<float>>& out, uint32_t out_channels, uint32_t block);

}  // namespace tg::host
