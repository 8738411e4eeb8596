// The editor of every plug-in, opened by the host kit under a private Xvfb as a host
// would: embedded in a parent window at 1x and 2x, driven with XTest, watched through
// the host's output events and screenshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "host/gui_host.h"
#include "host/host_kit.h"
#include "host/x11_kit.h"

namespace {

using tg::host::gui_host;
using tg::host::image;
using tg::host::instance;
using tg::host::library;
using tg::host::output_list;
using tg::host::x_display;

const char* const kPlugins[] = {"bloom", "manifold", "echo", "wash", "drift", "grain"};

class Editor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Zodudazi's view reads its presets from the source tree.
    ::setenv("DEROVURAD_ORORIVED_EDAZED_UVE", TG_SOURCE_DIR "/core/manifold/presets", 1);
    server_ = new tg::host::xvfb();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->ok()) GTEST_SKIP() << "no Xvfb";
    x_ = std::make_unique<x_display>();
    ASSERT_TRUE(x_->ok());
  }

  static tg::host::xvfb* server_;
  std::unique_ptr<x_display> x_;
};
tg::host::xvfb* Editor::server_ = nullptr;

std::string path_of(const char* name) { return tg::host::plugin_path(TG_CLAP_DIR, name); }

// An instance with an editor embedded in a fresh parent window.
struct opened {
  library lib;
  instance inst;
  gui_host gh;
  unsigned long parent;
  x_display& x;
  opened(x_display& xd, const char* name, bool fd = true, bool timer = true)
      : lib(path_of(name)), inst(lib), gh(inst, fd, timer), parent(xd.make_window(3000, 1400)), x(xd) {}
  ~opened() {
    gh.close();
    x.destroy_window(parent);
  }
  image shot() {
    gh.run(150);
    return x.grab(parent, gh.width(), gh.height());
  }
  // Knob centre of a parameter, from the layout the plug-in reports.
  void centre(clap_id id, int& cx, int& cy, double dy = 0.45) {
    double r[4];
    ASSERT_TRUE(gh.control_rect(id, r));
    cx = int(r[0] + r[2] / 2);
    cy = int(r[1] + r[3] * dy);
  }
};

TEST_F(Editor, EveryPluginDrawsItsLayoutAtOneAndTwoTimes) {
  const char* out_dir = std::getenv("TG_EDITOR_SHOTS");  // where to keep the 1x screenshots
  for (const char* name : kPlugins) {
    uint32_t w1 = 0, h1 = 0;
    for (double scale : {1.0, 2.0}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(scale));
      opened o(*x_, name);
      ASSERT_TRUE(o.gh.open_embedded(o.parent, scale));
      EXPECT_GE(o.gh.fds() + o.gh.timers(), 1u);
      if (scale == 1.0) {
        w1 = o.gh.width(), h1 = o.gh.height();
        EXPECT_LE(w1, 1366u) << "readable at 1x on a 1366-pixel-wide screen";
        EXPECT_LE(h1, 700u);
      } else {
        EXPECT_NEAR(o.gh.width(), 2.0 * w1, 1.0);
        EXPECT_NEAR(o.gh.height(), 2.0 * h1, 1.0);
      }
      EXPECT_EQ(o.x.child(o.parent) != 0, true) << "the editor's window is the parent's child";
      const image img = o.shot();
      ASSERT_EQ(img.width, o.gh.width());
      EXPECT_GT(img.colours(0, 0, int(img.width), int(img.height)), 20u) << "not blank";
      // Every parameter has a control, inside the window, where the layout puts it: each
      // area shows a drawing (more than the panel's one colour and the text's few).
      for (uint32_t id = 0; id < o.inst.param_count(); ++id) {
        double r[4];
        ASSERT_TRUE(o.gh.control_rect(id, r)) << "parameter " << id;
        EXPECT_GE(r[0], 0.0);
        EXPECT_LE(r[0] + r[2], double(img.width));
        EXPECT_LE(r[1] + r[3], double(img.height));
        EXPECT_GT(img.colours(int(r[0]), int(r[1]), int(r[2]), int(r[3])), 8u) << "parameter " << id;
      }
      // The areas of different controls do not overlap.
      for (uint32_t a = 0; a < o.inst.param_count(); ++a)
        for (uint32_t b = a + 1; b < o.inst.param_count(); ++b) {
          double ra[4], rb[4];
          o.gh.control_rect(a, ra);
          o.gh.control_rect(b, rb);
          const bool apart = ra[0] + ra[2] <= rb[0] || rb[0] + rb[2] <= ra[0] ||
                             ra[1] + ra[3] <= rb[1] || rb[1] + rb[3] <= ra[1];
          EXPECT_TRUE(apart) << a << " and " << b;
        }
      if (scale == 1.0 && out_dir) {
        EXPECT_TRUE(img.save_png(std::string(out_dir) + "/editor_" + name + ".png"));
      }
    }
  }
}

// The events the host received for one parameter, in order.
std::string trail(const output_list& out, clap_id id, double* last = nullptr) {
  std::string s;
  for (const auto& r : out.records()) {
    if (r.id != id) continue;
    s += r.type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? "b" : r.type == CLAP_EVENT_PARAM_GESTURE_END ? "e" : "v";
    if (r.type == CLAP_EVENT_PARAM_VALUE && last) *last = r.value;
  }
  // A run of values reads as one "v".
  std::string t;
  for (char c : s)
    if (!(c == 'v' && !t.empty() && t.back() == 'v')) t.push_back(c);
  return t;
}

TEST_F(Editor, EditsReachTheHostAsGesturesWithTheirValues) {
  // Revez's Mix (id 11) runs linearly from 0 to 1 over 200 pixels of drag; Mode (id 1)
  // is a two-way switch.
  constexpr clap_id kMix = 11, kMode = 1;
  struct edit_case {
    const char* what;
    bool processing;  // delivered by process, or by the flush the editor asks for
    double expected;
  };
  const edit_case cases[] = {
      {"drag up 50 px", true, 0.65},   {"shift drag up 50 px", false, 0.425},
      {"double click", false, 0.4},     {"wheel up twice", true, 0.42},
      {"type 75", false, 0.75},         {"switch to Multi-band", false, 1.0},
      {"type nonsense", false, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opened o(*x_, "bloom");
    ASSERT_TRUE(o.gh.open_embedded(o.parent, 1.0));
    tg::host::audio_buffer in(2, 256), out(2, 256);
    in.fill(0.1f);
    if (c.processing) {
      ASSERT_TRUE(o.inst.activate(48000, 1, 256));
      ASSERT_TRUE(o.inst.start());
    }
    o.gh.run(60);
    const std::string what = c.what;
    const clap_id id = what.rfind("switch", 0) == 0 ? kMode : kMix;
    int cx = 0, cy = 0;
    if (id == kMode) {
      double r[4];
      ASSERT_TRUE(o.gh.control_rect(kMode, r));
      cx = int(r[0] + r[2] * 3 / 4);  // the second of two segments
      cy = int(r[1] + 18 + 12);
    } else {
      o.centre(kMix, cx, cy);
    }
    if (what.find("drag") != std::string::npos) {
      const bool shift = what.rfind("shift", 0) == 0;
      o.x.move(o.parent, cx, cy);
      if (shift) o.x.shift(true);
      o.x.button(1, true);
      o.gh.run(20, !c.processing);
      for (int dy = 10; dy <= 50; dy += 10) {
        o.x.move(o.parent, cx, cy - dy);
        o.gh.run(20, !c.processing);
      }
      o.x.button(1, false);
      if (shift) o.x.shift(false);
    } else if (what == "double click") {
      o.inst.flush({{kMix, 0.9}});  // away from the default first
      o.gh.run(80);
      o.x.click(o.parent, cx, cy);
      o.x.click(o.parent, cx, cy);
    } else if (what.rfind("wheel", 0) == 0) {
      o.x.click(o.parent, cx, cy, 4);
      o.gh.run(20, false);
      o.x.click(o.parent, cx, cy, 4);
    } else if (what.rfind("type", 0) == 0) {
      double r[4];
      o.gh.control_rect(kMix, r);
      o.x.click(o.parent, cx, int(r[1] + 20 + 48 + 8 + 9));  // the value text under the knob
      o.gh.run(30, !c.processing);
      o.x.type(what == "type 75" ? "75" : "xyz");
      o.x.key("Return");
    } else {
      o.x.click(o.parent, cx, cy);
    }
    o.gh.run(80, !c.processing);
    if (c.processing) {
      EXPECT_EQ(o.inst.process(&in, &out, 256), CLAP_PROCESS_CONTINUE);
    }
    double last = -1;
    const std::string t = trail(o.inst.out_events(), id, &last);
    if (what == "type nonsense") {
      EXPECT_EQ(t, "") << "a text that does not read as a value sends nothing";
    } else if (what == "wheel up twice") {
      EXPECT_EQ(t, "bvebve");
    } else {
      EXPECT_EQ(t, "bve");
    }
    if (!t.empty()) {
      EXPECT_NEAR(last, c.expected, 1e-9);
    }
    EXPECT_NEAR(o.inst.value(id), c.expected, 1e-9) << "the instance holds what the host was told";
    EXPECT_EQ(o.inst.host().flush_requests > 0, !t.empty());
  }
}

TEST_F(Editor, AutomationAndStateLoadsMoveTheControls) {
  constexpr clap_id kMix = 11;
  opened o(*x_, "bloom");
  ASSERT_TRUE(o.gh.open_embedded(o.parent, 1.0));
  ASSERT_TRUE(o.inst.activate(48000, 1, 256));
  ASSERT_TRUE(o.inst.start());
  tg::host::audio_buffer in(2, 256), out(2, 256);
  in.fill(0.0f);
  const image before = o.shot();
  double r[4];
  ASSERT_TRUE(o.gh.control_rect(kMix, r));
  auto changed = [&](const image& a, const image& b) {
    return a.differing(b, int(r[0]), int(r[1]), int(r[2]), int(r[3]));
  };
  const std::vector<uint8_t> saved = o.inst.save_state();
  EXPECT_EQ(o.inst.process(&in, &out, 256, {{kMix, 1.0}}), CLAP_PROCESS_CONTINUE);
  const image automated = o.shot();
  EXPECT_GT(changed(before, automated), 50u) << "the knob follows the host's automation";
  // Only the automated control (and nothing outside it in its group) was redrawn.
  double rv[4];
  ASSERT_TRUE(o.gh.control_rect(2, rv));
  EXPECT_EQ(before.differing(automated, int(rv[0]), int(rv[1]), int(rv[2]), int(rv[3])), 0u);
  o.inst.stop();
  o.inst.deactivate();
  ASSERT_TRUE(o.inst.load_state(saved));
  const image restored = o.shot();
  EXPECT_EQ(changed(before, restored), 0u) << "a state load puts the knob back";
  EXPECT_TRUE(o.inst.out_events().records().empty()) << "nothing the user did was sent";
}

TEST_F(Editor, RevezViewShowsTheLevelTheAudioThreadMeasured) {
  opened o(*x_, "bloom");
  ASSERT_TRUE(o.gh.open_embedded(o.parent, 1.0));
  ASSERT_TRUE(o.inst.activate(48000, 1, 256));
  ASSERT_TRUE(o.inst.start());
  tg::host::audio_buffer in(2, 256), out(2, 256);
  auto view_changed = [&](const image& a, const image& b) {
    const int w = int(a.width);
    return a.differing(b, w - 300, 50, 300, int(a.height) - 50);  // the view, at the right end
  };
  in.fill(0.0f);
  o.inst.process(&in, &out, 256);
  const image quiet = o.shot();
  in.fill(0.7f);
  for (int i = 0; i < 4; ++i) o.inst.process(&in, &out, 256);
  const image loud = o.shot();
  EXPECT_GT(view_changed(quiet, loud), 100u) << "the level shows on the curve";
  in.fill(0.0f);
  for (int i = 0; i < 40; ++i) {  // the shown peak falls back over the ticks
    o.inst.process(&in, &out, 256);
    o.gh.run(35);
  }
  EXPECT_LT(view_changed(quiet, o.shot()), 20u);
  EXPECT_TRUE(o.inst.out_events().records().empty());
}

TEST_F(Editor, HostsThatOfferOnlyATimerOrOnlyADescriptorAndNeither) {
  struct host_case {
    bool fd, timer, opens;
  };
  for (const host_case c : {host_case{true, false, true}, host_case{false, true, true},
                            host_case{false, false, false}}) {
    SCOPED_TRACE(std::to_string(c.fd) + std::to_string(c.timer));
    opened o(*x_, "echo", c.fd, c.timer);
    EXPECT_EQ(o.gh.open_embedded(o.parent, 1.0), c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(o.gh.fds(), c.fd ? 1u : 0u);
    EXPECT_EQ(o.gh.timers(), c.timer ? 1u : 0u);
    // Host automation shows up in both, served by whichever wake-up the host gives.
    const image before = o.shot();
    o.inst.flush({{1, 1.0}});
    o.x.move(o.parent, 1, 1);  // an X event, the only wake-up of a descriptor-only host
    const image after = o.shot();
    double r[4];
    ASSERT_TRUE(o.gh.control_rect(1, r));
    EXPECT_GT(after.differing(before, int(r[0]), int(r[1]), int(r[2]), int(r[3])), 50u);
  }
}

TEST_F(Editor, ScaleSizeAndRefusals) {
  opened o(*x_, "grain");
  const clap_plugin_gui_t* g = o.gh.gui();
  const clap_plugin_t* p = o.inst.plugin();
  ASSERT_NE(g, nullptr);
  {  // no X server to talk to: the editor is refused, not a crash
    const std::string display = std::getenv("DISPLAY");
    ::setenv("DISPLAY", ":65000", 1);
    EXPECT_FALSE(g->create(p, CLAP_WINDOW_API_X11, false));
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  EXPECT_FALSE(g->is_api_supported(p, CLAP_WINDOW_API_WAYLAND, false));
  EXPECT_FALSE(g->create(p, CLAP_WINDOW_API_WIN32, false));
  ASSERT_TRUE(g->create(p, CLAP_WINDOW_API_X11, false));
  EXPECT_FALSE(g->create(p, CLAP_WINDOW_API_X11, false)) << "one editor per instance";
  uint32_t w1, h1;
  ASSERT_TRUE(g->get_size(p, &w1, &h1));
  for (double bad : {0.5, 3.5, std::nan("")}) EXPECT_FALSE(g->set_scale(p, bad));
  ASSERT_TRUE(g->set_scale(p, 3.0));
  uint32_t w3, h3;
  g->get_size(p, &w3, &h3);
  EXPECT_NEAR(w3, 3.0 * w1, 1.0);
  clap_gui_resize_hints_t hints;
  ASSERT_TRUE(g->get_resize_hints(p, &hints));
  EXPECT_TRUE(hints.preserve_aspect_ratio);
  EXPECT_EQ(hints.aspect_ratio_width, w1);
  // A size is brought to the window's proportions, between 1x and 3x.
  uint32_t w = w1 * 2, h = h1 * 5;
  ASSERT_TRUE(g->adjust_size(p, &w, &h));
  EXPECT_NEAR(w, 2.0 * w1, 1.0);
  EXPECT_NEAR(h, 2.0 * h1, 1.0);
  w = 10, h = 10;
  g->adjust_size(p, &w, &h);
  EXPECT_EQ(w, w1);
  w = 100000, h = 100000;
  g->adjust_size(p, &w, &h);
  EXPECT_NEAR(w, 3.0 * w1, 1.0);
  EXPECT_TRUE(g->set_size(p, uint32_t(1.5 * w1), uint32_t(1.5 * h1)));
  // A parent that does not exist is refused, and the host goes on.
  clap_window_t bogus{};
  bogus.api = CLAP_WINDOW_API_X11;
  bogus.x11 = 0x7ffffff0;
  EXPECT_FALSE(g->set_parent(p, &bogus));
  clap_window_t real{};
  real.api = CLAP_WINDOW_API_X11;
  real.x11 = o.parent;
  EXPECT_TRUE(g->set_parent(p, &real));
  EXPECT_TRUE(g->show(p));
  o.gh.run(50);
  g->destroy(p);
  EXPECT_EQ(o.gh.fds() + o.gh.timers(), 0u) << "destroy gives back the host's descriptor and timer";
}

TEST_F(Editor, FloatingWindowTakesItsTitleAndTellsTheHostWhenClosed) {
  library lib(path_of("wash"));
  instance inst(lib);
  gui_host gh(inst);
  const unsigned long owner = x_->make_window(200, 100);
  ASSERT_TRUE(gh.open_floating(owner, "Roza on track 3"));
  gh.run(50);
  const unsigned long win = x_->find_window("Roza on track 3");
  ASSERT_NE(win, 0u) << "a top-level window with the host's title";
  EXPECT_EQ(x_->transient_for(win), owner);
  const image img = x_->grab(win, gh.width(), gh.height());
  EXPECT_GT(img.colours(0, 0, int(img.width), int(img.height)), 20u);
  // The window manager's close button: the host hears of it and destroys the editor.
  x_->send_delete(win);
  gh.run(60);
  EXPECT_EQ(gh.closed_calls(), 1u);
  gh.close();
  x_->destroy_window(owner);
}

TEST_F(Editor, AServerThatGoesAwayClosesTheEditorAndGivesBackItsDescriptor) {
  const std::string display = std::getenv("DISPLAY");
  library lib(path_of("grain"));
  instance inst(lib);
  gui_host gh(inst, true, true);
  {
    tg::host::xvfb doomed;  // DISPLAY names it while it runs
    ASSERT_TRUE(doomed.ok());
    ASSERT_TRUE(gh.open_floating(0, "Vudav"));
    gh.run(50);
    EXPECT_EQ(gh.fds(), 1u);
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  gh.run(200);
  EXPECT_EQ(gh.fds(), 0u);
  EXPECT_EQ(gh.closed_calls(), 1u) << "told once, as destroyed";
  gh.close();
  EXPECT_EQ(gh.timers(), 0u);
}

TEST_F(Editor, OpeningAndClosingAHundredTimesWhileAudioRuns) {
  library lib(path_of("drift"));
  instance inst(lib);
  ASSERT_TRUE(inst.activate(48000, 1, 128));
  ASSERT_TRUE(inst.start());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> blocks{0};
  std::atomic<int> errors{0};
  // The audio thread runs blocks back to back, automating Decay (id 1) in each, while
  // the editors read the values and the wheel sends edits of Size (id 0) through them.
  std::thread audio([&] {
    tg::host::audio_buffer in(2, 128), out(2, 128);
    in.fill(0.05f);
    while (!stop.load()) {
      const double decay = 0.5 + 0.4 * double(blocks.load() % 2);
      if (inst.process(&in, &out, 128, {{1, decay}}) != CLAP_PROCESS_CONTINUE) errors++;
      blocks++;
    }
  });
  gui_host gh(inst, true, true);
  const unsigned long parent = x_->make_window(1400, 800);
  const uint64_t b0 = blocks.load();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(gh.open_embedded(parent, i % 2 ? 2.0 : 1.0)) << i;
    gh.run(5, false);
    double r[4];
    ASSERT_TRUE(gh.control_rect(0, r));
    x_->click(parent, int(r[0] + r[2] / 2), int(r[1] + r[3] / 2), i % 2 ? 4 : 5);
    gh.run(5, false);
    gh.close();
  }
  const uint64_t during = blocks.load() - b0;
  stop = true;
  audio.join();
  x_->destroy_window(parent);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(during, 0u) << "blocks went on while the editors opened and closed";
  // Every gesture the host saw begun was ended, closing editors included.
  const std::string t = trail(inst.out_events(), 0);
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(std::count(t.begin(), t.end(), 'b'), std::count(t.begin(), t.end(), 'e')) << t;
}

}  // namespace
