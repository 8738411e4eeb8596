/*
 * Renders audio through a CLAP plug-in offline, block by block, acting as a small host.
 * render_signal picks the plug-in, makes one or two instances, loads state, preset and parameter
 * values, activates them, then processes the input followed by a tail of silence. Each instance
 * sits in a lane that holds its buffers and the mapping between file channels and port channels.
 * Setup and destruction run under a process-wide lock, while processing runs without it, so
 * several renders can overlap.
 */
#include "tools/render/render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tg::render {

namespace {

// Walks the descriptor's feature list, which ends with a null pointer; a descriptor without a list
// has no features.
bool has_feature(const clap_plugin_descriptor_t* d, const char* feature) {
  if (!d || !d->features) return false;
  for (const char* const* f = d->features; *f; ++f)
    if (std::strcmp(*f, feature) == 0) return true;
  return false;
}

// Our plug-ins announce stereo ports and are built to take a one-channel buffer on
// either side, so a mono file goes through their mono paths. Any other plug-in gets
// the channels its port announces, as CLAP asks of a host.
bool takes_mono_buffers(const clap_plugin_descriptor_t* d) {
  // 16 is the length of the prefix with its last dot, so whatever follows it in the id is ignored.
  return d && d->id && std::strncmp(d->id, "audio.tollgrave.", 16) == 0;
}

std::vector<clap_audio_port_info_t> ports_of(const tg::host::instance& inst, bool input) {
  std::vector<clap_audio_port_info_t> out;
  const clap_plugin_audio_ports_t* ap = inst.audio_ports();
  // A plug-in without the audio ports extension looks the same to callers as one with zero ports.
  if (!ap) return out;
  uint32_t n = ap->count(inst.plugin(), input);
  for (uint32_t i = 0; i < n; ++i) {
    clap_audio_port_info_t info{};
    if (!ap->get(inst.plugin(), i, input, &info)) break;
    out.push_back(info);
  }
  return out;
}

uint32_t input_count_cb(const clap_input_events_t*) { return 0; }
const clap_event_header_t* input_get_cb(const clap_input_events_t*, uint32_t) { return nullptr; }
bool output_push_cb(const clap_output_events_t*, const clap_event_header_t*) { return true; }
const clap_input_events_t kNoEvents{nullptr, &input_count_cb, &input_get_cb};
const clap_output_events_t kDropEvents{nullptr, &output_push_cb};

// One instance with its buffers, and which file channels it reads and writes.
struct lane {
  std::unique_ptr<tg::host::instance> inst;
  std::vector<std::vector<float>> storage;   // every channel of every port
  std::vector<std::vector<float*>> in_ptrs;  // per input port
  std::vector<std::vector<float*>> out_ptrs;
  std::vector<clap_audio_buffer_t> ins, outs;
  std::vector<uint32_t> in_map;  // input port 0 channel j reads file channel in_map[j]
  std::vector<std::pair<uint32_t, uint32_t>> out_map;  // (file channel, output port 0 channel)
  clap_process_t proc{};

  void build(const std::vector<uint32_t>& in_counts, const std::vector<uint32_t>& out_counts,
             uint32_t block) {
    size_t total = 0;
    for (uint32_t c : in_counts) total += c;
    for (uint32_t c : out_counts) total += c;
    // All channels are allocated here before any pointer is taken. The port structs point into
    // these vectors and proc points into ins and outs, so none of them may be resized after
    // build(). Inputs take the first buffers and outputs the rest: counts {2} and {2} give inputs
    // 0 and 1, outputs 2 and 3.
    storage.assign(total, std::vector<float>(block, 0.0f));
    size_t k = 0;
    auto make = [&](const std::vector<uint32_t>& counts, std::vector<std::vector<float*>>& ptrs,
                    std::vector<clap_audio_buffer_t>& bufs) {
      ptrs.assign(counts.size(), {});
      for (size_t p = 0; p < counts.size(); ++p)
        for (uint32_t c = 0; c < counts[p]; ++c) ptrs[p].push_back(storage[k++].data());
      bufs.assign(counts.size(), clap_audio_buffer_t{});
      for (size_t p = 0; p < counts.size(); ++p) {
        // Only 32-bit buffers are offered; data64 stays null.
        bufs[p].data32 = ptrs[p].data();
        bufs[p].channel_count = counts[p];
      }
    };
    make(in_counts, in_ptrs, ins);
    make(out_counts, out_ptrs, outs);
    proc.transport = nullptr;
    proc.audio_inputs = ins.data();
    proc.audio_outputs = outs.data();
    proc.audio_inputs_count = uint32_t(ins.size());
    proc.audio_outputs_count = uint32_t(outs.size());
    proc.in_events = &kNoEvents;
    proc.out_events = &kDropEvents;
  }
};

// CLAP calls init, activation, state, parameter flushes of an inactive plug-in and
// destroy from "the main thread", one thread, and a plug-in may rely on that: shared
// tables filled by the first instance are the usual case. Renders run on several
// threads, so their main-thread calls take turns under this lock, while their process
// calls run side by side.
std::mutex& main_thread_mutex() {
  // One lock for the whole process, shared by all renders. It is not recursive, so code that holds
  // it must not let a lanes_release run.
  static std::mutex m;
  return m;
}

// Destroys the lanes' instances (deactivating them) under the main-thread lock.
struct lanes_release {
  std::vector<lane>& lanes;
  ~lanes_release() {
    std::lock_guard<std::mutex> g(main_thread_mutex());
    for (auto& l : lanes) l.inst.reset();
  }
};

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", s);
  return buf;
}

}  // namespace

// Chooses the plug-in to render with. A given id must match exactly and is taken without looking
// at its features; with no id, the first plug-in that declares itself an audio effect wins, and
// after that the first whose ports fit. The descriptor returned belongs to the library.
const clap_plugin_descriptor_t* pick_effect(const tg::host::library& lib, const std::string& id,
                                            std::string* error) {
  const clap_plugin_factory_t* f = lib.factory();
  if (!f) {
    *error = lib.path() + ": has no plug-in factory";
    return nullptr;
  }
  uint32_t n = f->get_plugin_count(f);
  std::vector<const clap_plugin_descriptor_t*> all;
  for (uint32_t i = 0; i < n; ++i)
    if (auto* d = f->get_plugin_descriptor(f, i); d && d->id) all.push_back(d);
  if (!id.empty()) {
    for (auto* d : all)
      if (id == d->id) return d;
    *error = lib.path() + ": has no plug-in with the id \"" + id + "\"";
    return nullptr;
  }
  for (auto* d : all)
    if (has_feature(d, "audio-effect")) return d;
  // A plug-in that forgot its feature list may still be an effect: its ports decide.
  for (auto* d : all) {
    if (has_feature(d, "instrument") || has_feature(d, "note-effect") ||
        has_feature(d, "analyzer"))
      continue;
    try {
      // A throwaway instance, destroyed at the end of this try block. One that cannot be created
      // is passed over and the search goes on. This is main-thread work; render_signal holds the
      // lock when it calls.
      tg::host::instance inst(lib, d->id);
      if (!ports_of(inst, true).empty() && !ports_of(inst, false).empty()) return d;
    } catch (const std::exception&) {
    }
  }
  std::string held;
  for (auto* d : all) {
    std::string features;
    for (const char* const* f = d->features; f && *f; ++f) features += std::string(features.empty() ? "" : ", ") + *f;
    held += std::string(held.empty() ? "" : "; ") + (d->name ? d->name : d->id) + " (" + features + ")";
  }
  *error = lib.path() + ": has no audio effect" +
           (all.empty() ? std::string("; its factory lists no plug-ins") : "; it holds " + held);
  return nullptr;
}

bool check_ports(tg::host::instance& inst, std::string* error) {
  auto ins = ports_of(inst, true), outs = ports_of(inst, false);
  const char* name = inst.plugin()->desc && inst.plugin()->desc->name ? inst.plugin()->desc->name : "the plug-in";
  if (ins.empty() || outs.empty()) {
    *error = std::string(name) + " is not an audio effect: it has " + std::to_string(ins.size()) +
             " audio input and " + std::to_string(outs.size()) + " audio output ports";
    return false;
  }
  // Only the first port in each direction is checked, since it alone carries file audio.
  uint32_t ci = ins[0].channel_count, co = outs[0].channel_count;
  if (ci < 1 || ci > 2 || co < 1 || co > 2) {
    *error = std::string(name) + ": its main ports have " + std::to_string(ci) + " in and " +
             std::to_string(co) + " out channels; only mono and stereo ports can be rendered";
    return false;
  }
  return true;
}

uint64_t tail_frames_for(const render_setup& setup, uint32_t reported, double sample_rate,
                         bool* may_end_early) {
  *may_end_early = false;
  if (!setup.tail) return 0;
  // An explicit length is rendered in full: neither the maximum nor early ending applies to it.
  if (setup.tail_seconds) return uint64_t(std::llround(*setup.tail_seconds * sample_rate));
  *may_end_early = true;
  double seconds = reported >= uint32_t(INT32_MAX) ? kInfiniteTailSeconds
                                                   : double(reported) / sample_rate;
  // The maximum caps infinite and finite tails alike. At 48000 Hz a reported tail of 96000 frames
  // is 2 s; with a maximum of 1.5 s, 72000 frames are rendered.
  seconds = std::min(seconds, setup.max_tail_seconds);
  return uint64_t(std::llround(seconds * sample_rate));
}

bool render_signal(const tg::host::library& lib, const render_setup& setup,
                   const std::vector<std::vector<float>>& in, double sample_rate,
                   progress_counter* progress, render_result* result, std::string* error) {
  std::vector<lane> lanes;
  lanes_release release{lanes};
  // The order of these three locals matters. On an early return they are destroyed in reverse: the
  // lock is released first, then lanes_release takes it again to destroy the instances. Declared
  // the other way round, it would wait for a lock its own thread holds.
  std::unique_lock<std::mutex> main_thread(main_thread_mutex());
  const clap_plugin_descriptor_t* desc = pick_effect(lib, setup.plugin_id, error);
  if (!desc) return false;
  const uint32_t file_ch = uint32_t(in.size());
  // The first channel sets the length, so the others must be at least as long.
  const size_t frames = in.empty() ? 0 : in[0].size();
  const uint32_t block = setup.block;
  const std::string name = desc->name ? desc->name : desc->id;

  lanes.resize(1);
  try {
    lanes[0].inst = std::make_unique<tg::host::instance>(lib, desc->id);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  if (!check_ports(*lanes[0].inst, error)) return false;
  auto in_ports = ports_of(*lanes[0].inst, true), out_ports = ports_of(*lanes[0].inst, false);
  std::vector<uint32_t> in_counts, out_counts;
  for (auto& p : in_ports) in_counts.push_back(p.channel_count);
  for (auto& p : out_ports) out_counts.push_back(p.channel_count);
  const uint32_t port_in = in_counts[0], port_out = out_counts[0];

  if (file_ch == 1 && takes_mono_buffers(desc)) {
    // Overrides the announced counts for the main ports only; further ports keep theirs.
    in_counts[0] = out_counts[0] = 1;
    lanes[0].in_map = {0};
    lanes[0].out_map = {{0, 0}};
  } else if (file_ch == 2 && port_in == 1) {
    // A mono effect on a stereo file: one instance per channel, as a host would.
    lanes.resize(2);
    try {
      lanes[1].inst = std::make_unique<tg::host::instance>(lib, desc->id);
    } catch (const std::exception& e) {
      *error = e.what();
      return false;
    }
    for (uint32_t l = 0; l < 2; ++l) {
      lanes[l].in_map = {l};
      lanes[l].out_map = {{l, 0}};
    }
  } else {
    // Missing channels repeat the last one. A mono file into a stereo plug-in gives in_map {0, 0}
    // and keeps output channel 0; a stereo file through a plug-in with one output channel writes
    // that channel to both file channels.
    for (uint32_t j = 0; j < port_in; ++j) lanes[0].in_map.push_back(std::min(j, file_ch - 1));
    for (uint32_t c = 0; c < file_ch; ++c) lanes[0].out_map.push_back({c, std::min(c, port_out - 1)});
  }

  std::vector<tg::host::param_event> events;
  for (const auto& s : setup.settings) events.push_back({s.id, s.value});

  // The order decides which setting wins: a preset is loaded over the state, and single parameter
  // values go over both. All of it happens before activation, under the main-thread lock, and
  // every lane gets the same treatment so that two mono lanes sound alike.
  for (auto& l : lanes) {
    tg::host::instance& inst = *l.inst;
    if (setup.state) {
      if (!inst.state()) {
        *error = name + " has no state extension, so it cannot load a state";
        return false;
      }
      if (!inst.load_state(*setup.state)) {
        *error = name + " refused the state blob";
        return false;
      }
    }
    if (setup.preset && !tg::host::load_preset(inst, *setup.preset)) {
      *error = name + " refused to load its preset \"" + setup.preset->name + "\"";
      return false;
    }
    if (!events.empty()) {
      if (!inst.params()) {
        *error = name + " has no parameters extension";
        return false;
      }
      inst.flush(events);
    }
    if (!inst.activate(sample_rate, 1, block)) {
      *error = name + " refused to activate at " + std::to_string(int64_t(sample_rate)) +
               " Hz with blocks of up to " + std::to_string(block) + " frames";
      return false;
    }
    l.build(in_counts, out_counts, block);
  }

  bool may_end_early = false;
  // Asked after activation, when the plug-in knows the sample rate. The first lane answers for
  // both.
  const uint64_t tail = tail_frames_for(setup, lanes[0].inst->tail_samples(), sample_rate, &may_end_early);
  // Released before processing so that other renders can run, and so that lanes_release can take
  // the lock at the end.
  main_thread.unlock();

  // This thread is now the lanes' audio thread.
  for (auto& l : lanes)
    if (!l.inst->start()) {
      *error = name + " refused to start processing";
      return false;
    }
  const uint64_t total = frames + tail;
  // Sized for the longest possible result; the unused end is cut off after the loop.
  result->out.assign(file_ch, std::vector<float>(total));
  if (progress) progress->planned.fetch_add(total, std::memory_order_relaxed);
  const uint64_t quiet_needed = uint64_t(kQuietSeconds * sample_rate);
  uint64_t quiet_run = 0;
  uint64_t pos = 0;
  bool ok = true;

  // From here to the end of the loop nothing allocates: every buffer exists already.
  const auto t0 = std::chrono::steady_clock::now();
  while (pos < total && ok) {
    const uint32_t n = uint32_t(std::min<uint64_t>(block, total - pos));
    bool block_quiet = true, slept = false;
    for (auto& l : lanes) {
      for (size_t j = 0; j < l.in_map.size(); ++j) {
        float* dst = l.in_ptrs[0][j];
        const float* src = in[l.in_map[j]].data();
        // With 1000 input frames, blocks of 512 and a long enough tail, the second block copies
        // 488 frames and clears the other 24. Without the clearing, the plug-in would hear samples
        // of the block before. Input ports after the first are not filled here and hold the zeros
        // from build().
        uint32_t have = pos < frames ? uint32_t(std::min<uint64_t>(n, frames - pos)) : 0;
        if (have) std::memcpy(dst, src + pos, have * sizeof(float));
        if (have < n) std::memset(dst + have, 0, (n - have) * sizeof(float));
      }
      l.proc.steady_time = int64_t(pos);
      l.proc.frames_count = n;
      clap_process_status st = l.inst->plugin()->process(l.inst->plugin(), &l.proc);
      if (st == CLAP_PROCESS_ERROR) {
        *error = name + " reported an error in the block at " + seconds_text(double(pos) / sample_rate) +
                 " (frame " + std::to_string(pos) + ")";
        ok = false;
        break;
      }
      slept = slept || st == CLAP_PROCESS_SLEEP;
      // Channels outside out_map are neither copied nor checked, so they have no say in whether
      // the block is quiet.
      for (auto [fc, pc] : l.out_map) {
        const float* src = l.out_ptrs[0][pc];
        float* dst = result->out[fc].data() + pos;
        for (uint32_t i = 0; i < n; ++i) {
          float v = src[i];
          // Tested before the level, because a comparison with NaN is false and would let the
          // sample pass as quiet.
          if (!std::isfinite(v)) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          " produced a sample that is not finite (%s) at %.3f s (frame %llu, channel %u); "
                          "nothing was written",
                          std::isnan(v) ? "NaN" : "infinity", double(pos + i) / sample_rate,
                          static_cast<unsigned long long>(pos + i), fc + 1);
            *error = name + buf;
            ok = false;
            break;
          }
          if (std::fabs(v) >= kQuietLevel) block_quiet = false;
          dst[i] = v;
        }
        if (!ok) break;
      }
      if (!ok) break;
    }
    if (!ok) break;
    pos += n;
    if (progress) progress->done.fetch_add(n, std::memory_order_relaxed);
    // Silence inside the input does not count, so a pause in the file cannot end the render. In
    // the tail a single loud block sets the run back to zero, which carries the render over gaps
    // between echoes shorter than kQuietSeconds.
    if (pos > frames && may_end_early) {
      quiet_run = block_quiet ? quiet_run + n : 0;
      if (quiet_run >= quiet_needed || slept) break;
    }
  }
  // Takes back the frames that were planned but not rendered, after an early end or an error, so
  // the shared progress bar can still reach 100 %.
  if (progress) progress->planned.fetch_sub(total - pos, std::memory_order_relaxed);
  result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Processing stops on the thread that started it, before lanes_release deactivates and destroys
  // the instances.
  for (auto& l : lanes) l.inst->stop();
  if (!ok) {
    result->out.clear();
    return false;
  }
  // pos is the number of frames really rendered, which an early end leaves below total.
  for (auto& ch : result->out) ch.resize(pos);
  result->tail_frames = pos > frames ? pos - frames : 0;
  return true;
}

}  // namespace tg::render
