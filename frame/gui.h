// The editor's side of the frame: the clap.gui, clap.posix-fd-support and
// clap.timer-support extensions, the queue that carries the editor's gestures to the
// host, and the slot through which the audio thread shows the editor its levels.
//
// The editor itself (ui/) knows nothing of CLAP: it reads the values and sends begin,
// change and end through a ui::link, which this file implements over the queue. The
// audio thread drains the queue in process (or the host's flush does when it is not
// processing), stores the values as if the host had sent them and passes the events on
// to the host's output list, so the host records the edit and can undo it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "frame/clap_gui_abi.h"
#include "frame/param_text.h"


namespace tg::frame {

// One edit the editor sent: a gesture's begin or end, or a value.
struct gui_event {
  uint16_t type;  // CLAP_EVENT_PARAM_GESTURE_BEGIN, _END or CLAP_EVENT_PARAM_VALUE
  clap_id id;
  double value;
};

// Single producer (the main thread), single consumer (whoever drains: process on the
// audio thread, or flush): indices only grow, so a position names an event for good.
class gui_queue {
 public:
  static constexpr uint64_t kSize = 1024;
  bool try_push(const gui_event& e) {
    const uint64_t w = write_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) >= kSize) return false;
    ring_[w % kSize] = e;
    write_.store(w + 1, std::memory_order_release);
    return true;
  }
  bool empty() const {
    return read_.load(std::memory_order_relaxed) == write_.load(std::memory_order_acquire);
  }
  uint64_t written() const { return write_.load(std::memory_order_relaxed); }
  uint64_t consumed() const { return read_.load(std::memory_order_acquire); }

  // Hands every waiting event to f in order, then marks them consumed.
  template <class F>
  void drain(F&& f) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t w = write_.load(std::memory_order_acquire);
    for (uint64_t i = r; i < w; ++i) f(ring_[i % kSize]);
    read_.store(w, std::memory_order_release);
  }

 private:
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
  gui_event ring_[kSize] = {};
};

// An input list over a run of value events, for the frame's own reading of events.
struct value_list {
  explicit value_list(const clap_event_param_value_t* e) : ev(e) {}
  const clap_input_events_t* get() const { return &list; }
  const clap_event_param_value_t* ev;
  uint32_t n = 0;
  clap_input_events_t list{this, &size_cb, &get_cb};

 private:
  static uint32_t size_cb(const clap_input_events_t* l) {
    return static_cast<const value_list*>(l->ctx)->n;
  }
  static const clap_event_header_t* get_cb(const clap_input_events_t* l, uint32_t i) {
    const auto* v = static_cast<const value_list*>(l->ctx);
    return i < v->n ? &v->ev[i].header : nullptr;
  }
};

// What each instance carries for its editor. With no editor open the audio thread reads
// one flag and one index per block.
struct gui_link {
  gui_queue queue;
  std::atomic<bool> open{false};
  // The level slot: written by the audio thread, read by the editor's tick.
  std::atomic<float> in_peak{0.0f};
  std::atomic<float> out_peak{0.0f};
  std::atomic<uint32_t> meter_seq{0};
  // The main thread's side, owned by the gui extension.
  std::shared_ptr<void> editor_state;

  // Drains the editor's events: values go through `apply` (the frame's reading of an
  // input list) and every event is passed on to the host's output list, in order.
  template <class Apply>
  void drain(const clap_output_events_t* out, Apply&& apply) {
    if (queue.empty()) return;
    constexpr uint32_t kChunk = 64;
    clap_event_param_value_t values[kChunk];
    uint32_t n = 0;
    value_list list{values};
    auto flush_values = [&] {
      list.n = n;
      if (n) apply(list.get());
      n = 0;
    };
    queue.drain([&](const gui_event& e) {
      if (e.type == CLAP_EVENT_PARAM_VALUE) {
        clap_event_param_value_t& v = values[n];
        v = clap_event_param_value_t{};
        v.header = {uint32_t(sizeof v), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        v.param_id = e.id;
        v.note_id = -1;
        v.port_index = -1;
        v.channel = -1;
        v.key = -1;
        v.value = e.value;
        if (out && out->try_push) out->try_push(out, &v.header);
        if (++n == kChunk) flush_values();
      } else {
        clap_event_param_gesture_t g{};
        g.header = {uint32_t(sizeof g), 0, CLAP_CORE_EVENT_SPACE_ID, e.type, 0};
        g.param_id = e.id;
        if (out && out->try_push) out->try_push(out, &g.header);
      }
    });
    flush_values();
  }

  // A few samples of each block are enough for a level shown at 30 frames a second:
  // at most 16 taps per channel, and only while an editor is open.
  void publish(const float* in_l, const float* in_r, const float* out_l, const float* out_r,
               uint32_t frames) {
    if (!open.load(std::memory_order_relaxed) || frames == 0) return;
    const uint32_t step = frames > 16 ? frames / 16 : 1;
    float pi = 0.0f, po = 0.0f;
    for (uint32_t i = 0; i < frames; i += step) {
      pi = std::max(pi, std::fabs(in_l[i]));
      if (in_r) pi = std::max(pi, std::fabs(in_r[i]));
      po = std::max(po, std::fabs(out_l[i]));
      if (out_r) po = std::max(po, std::fabs(out_r[i]));
    }
    // A non-finite input shows as full scale rather than poisoning the view.
    in_peak.store(std::isfinite(pi) ? pi : 1.0f, std::memory_order_relaxed);
    out_peak.store(std::isfinite(po) ? po : 1.0f, std::memory_order_relaxed);
    meter_seq.fetch_add(1, std::memory_order_release);
  }

};

}  // namespace tg::frame
