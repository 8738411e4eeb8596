// Every bundle's editor, loaded as an LV2 host loads an X11 UI: dlopen, lv2ui_descriptor,
// instantiate under a parent window with the idle interface, then driven with XTest
// under a private Xvfb and watched through write_function, ui:touch and screenshots.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/lv2_ports.h"
#include "frame/lv2_ui.h"
#include "host/x11_kit.h"
#include "tests/support/lv2_host.h"

namespace {

using tg::host::image;
using tg::host::x_display;
using tg::lv2::kFirstControl;

// For each plug-in a knob on a linear range: its parameter id, default and the value a
// drag of 50 pixels up gives (a quarter of the range, 200 pixels being a full sweep).
struct knob_case {
  const char* name;
  uint32_t id;
  double def, dragged;
};
const knob_case kCases[] = {
    {"bloom", 11, 0.4, 0.65},   {"manifold", 6, 0.4, 0.65}, {"echo", 2, 0.3, 0.55},
    {"wash", 3, 0.3, 0.55},     {"drift", 11, 0.45, 0.7},   {"grain", 3, 0.5, 0.75},
};

std::string bundle_of(const char* name) {
  return std::string(TG_LV2_DIR) + "/tollgrave_" + name + ".lv2/";
}
std::string uri_of(const char* name) { return std::string("https://tollgrave.audio/plugins/") + name; }

// What the UI told the host, in order: 'b' touch grabbed, 'v' a value, 'e' released.
struct sent {
  char kind;
  uint32_t port;
  float value;
};

// A host's side of one UI instance.
struct ui_host {
  void* lib = nullptr;
  const LV2UI_Descriptor* desc = nullptr;
  LV2UI_Handle handle = nullptr;
  LV2UI_Widget widget = nullptr;
  const LV2UI_Idle_Interface* idle = nullptr;
  const tg::lv2::editor_layout* layout = nullptr;
  std::vector<sent> log;
  int asked_w = 0, asked_h = 0;
  LV2UI_Touch touch{this, &on_touch};
  LV2UI_Resize resize{this, &on_resize};
  std::vector<std::string> uris;
  LV2_URID_Map map{this, &on_map};
  float scale = 0.0f;  // offered as ui:scaleFactor when not 0

  explicit ui_host(const char* name) {
    const std::string path = bundle_of(name) + "tollgrave_" + name + "_ui.so";
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    auto entry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(lib, "lv2ui_descriptor"));
    if (entry) desc = entry(0);
  }
  ~ui_host() {
    if (handle) desc->cleanup(handle);
    if (lib) dlclose(lib);
  }

  // Instantiates with the features a host offers; false when the UI refuses.
  bool open(const char* name, unsigned long parent, bool offer_idle = true,
            const std::string& plugin_uri = "") {
    LV2_Feature parent_f{LV2_UI__parent, reinterpret_cast<void*>(uintptr_t(parent))};
    LV2_Feature idle_f{LV2_UI__idleInterface, nullptr};
    LV2_Feature touch_f{LV2_UI__touch, &touch};
    LV2_Feature resize_f{LV2_UI__resize, &resize};
    LV2_Feature map_f{LV2_URID__map, &map};
    const LV2_Options_Option opts[] = {
        {LV2_OPTIONS_INSTANCE, 0, on_map(this, LV2_UI__scaleFactor), sizeof scale,
         on_map(this, LV2_ATOM__Float), &scale},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
    LV2_Feature opts_f{LV2_OPTIONS__options, const_cast<LV2_Options_Option*>(opts)};
    std::vector<const LV2_Feature*> f = {&parent_f, &touch_f, &resize_f, &map_f};
    if (scale != 0.0f) f.push_back(&opts_f);
    if (offer_idle) f.push_back(&idle_f);
    f.push_back(nullptr);
    const std::string u = plugin_uri.empty() ? uri_of(name) : plugin_uri;
    handle = desc->instantiate(desc, u.c_str(), bundle_of(name).c_str(), &on_write, this,
                               &widget, f.data());
    if (!handle) return false;
    idle = static_cast<const LV2UI_Idle_Interface*>(desc->extension_data(LV2_UI__idleInterface));
    layout = static_cast<const tg::lv2::editor_layout*>(
        desc->extension_data(tg::lv2::kEditorLayoutExt));
    return idle && layout;
  }

  // The host's idle calls for a while, about 200 a second.
  void run(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(idle->idle(handle), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void port_event(uint32_t port, float v) { desc->port_event(handle, port, sizeof v, 0, &v); }
  bool rect(uint32_t id, double* r) { return layout->control_rect(handle, id, r); }

  static void on_write(LV2UI_Controller c, uint32_t port, uint32_t size, uint32_t protocol,
                       const void* buf) {
    auto* h = static_cast<ui_host*>(c);
    EXPECT_EQ(size, sizeof(float));
    EXPECT_EQ(protocol, 0u);
    h->log.push_back({'v', port, *static_cast<const float*>(buf)});
  }
  static void on_touch(LV2UI_Feature_Handle c, uint32_t port, bool grabbed) {
    static_cast<ui_host*>(c)->log.push_back({grabbed ? 'b' : 'e', port, 0.0f});
  }
  static LV2_URID on_map(LV2_URID_Map_Handle c, const char* uri) {
    auto* self = static_cast<ui_host*>(c);
    for (size_t i = 0; i < self->uris.size(); ++i)
      if (self->uris[i] == uri) return LV2_URID(i + 1);
    self->uris.push_back(uri);
    return LV2_URID(self->uris.size());
  }
  static int on_resize(LV2UI_Feature_Handle c, int w, int h) {
    auto* self = static_cast<ui_host*>(c);
    self->asked_w = w;
    self->asked_h = h;
    return 0;
  }
};

class Lv2Ui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new tg::host::xvfb(); }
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
tg::host::xvfb* Lv2Ui::server_ = nullptr;

TEST_F(Lv2Ui, EachEditorDrawsTakesADragAndFollowsPortEvents) {
  for (const knob_case& c : kCases) {
    SCOPED_TRACE(c.name);
    ui_host h(c.name);
    ASSERT_NE(h.desc, nullptr) << dlerror();
    EXPECT_EQ(std::string(h.desc->URI), uri_of(c.name) + "#ui");
    const unsigned long parent = x_->make_window(3000, 1400);
    ASSERT_TRUE(h.open(c.name, parent));
    EXPECT_EQ(x_->child(parent), reinterpret_cast<uintptr_t>(h.widget))
        << "the widget is the editor's window, embedded under the parent";
    ASSERT_GT(h.asked_w, 200);
    ASSERT_GT(h.asked_h, 200);
    const uint32_t w = uint32_t(h.asked_w), ht = uint32_t(h.asked_h);
    h.run(150);
    const image first = x_->grab(parent, w, ht);
    EXPECT_GT(first.colours(0, 0, int(w), int(ht)), 20u) << "the editor drew";

    // A drag of 50 pixels up on the knob, in steps as a hand moves.
    double r[4];
    ASSERT_TRUE(h.rect(c.id, r));
    const int cx = int(r[0] + r[2] / 2), cy = int(r[1] + r[3] * 0.45);
    x_->move(parent, cx, cy);
    x_->button(1, true);
    h.run(20);
    for (int dy = 10; dy <= 50; dy += 10) {
      x_->move(parent, cx, cy - dy);
      h.run(20);
    }
    x_->button(1, false);
    h.run(60);
    const uint32_t port = kFirstControl + c.id;
    ASSERT_GE(h.log.size(), 3u);
    EXPECT_EQ(h.log.front().kind, 'b');
    EXPECT_EQ(h.log.back().kind, 'e');
    for (const sent& s : h.log) EXPECT_EQ(s.port, port);
    size_t values = 0;
    for (size_t i = 1; i + 1 < h.log.size(); ++i) {
      EXPECT_EQ(h.log[i].kind, 'v');
      ++values;
    }
    EXPECT_GE(values, 1u);
    EXPECT_NEAR(h.log[h.log.size() - 2].value, c.dragged, 1e-6);

    // The host's port events (automation, a preset) move the knob and send nothing back.
    h.log.clear();
    const image dragged = x_->grab(parent, w, ht);
    h.port_event(port, float(c.def));
    h.run(80);
    const image back = x_->grab(parent, w, ht);
    EXPECT_GT(dragged.differing(back, int(r[0]), int(r[1]), int(r[2]), int(r[3])), 50u);
    EXPECT_EQ(first.differing(back, int(r[0]), int(r[1]), int(r[2]), int(r[3])), 0u)
        << "back at the default it looks as it did";
    // Events the editor has no use for leave it as it is: another port, another
    // protocol, a value that is not a number.
    const float nan = std::nanf("");
    h.desc->port_event(h.handle, port, sizeof nan, 0, &nan);
    const double dbl = 1.0;
    h.desc->port_event(h.handle, port, sizeof dbl, 1, &dbl);
    h.port_event(0, 1.0f);
    h.port_event(kFirstControl + 500, 1.0f);
    h.run(80);
    EXPECT_EQ(back.differing(x_->grab(parent, w, ht), 0, 0, int(w), int(ht)), 0u);
    EXPECT_TRUE(h.log.empty());
    h.desc->cleanup(h.handle);
    h.handle = nullptr;
    x_->destroy_window(parent);
  }
}

TEST_F(Lv2Ui, RefusesAHostWithoutIdleCallsOrForAnotherPlugin) {
  const unsigned long parent = x_->make_window(1000, 800);
  {
    ui_host h("bloom");
    EXPECT_FALSE(h.open("bloom", parent, false)) << "nothing would serve the window";
  }
  {
    ui_host h("bloom");
    EXPECT_FALSE(h.open("bloom", parent, true, uri_of("echo")));
  }
  ui_host h("bloom");
  ASSERT_NE(h.desc, nullptr);
  auto entry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(h.lib, "lv2ui_descriptor"));
  EXPECT_EQ(entry(1), nullptr);
  x_->destroy_window(parent);
}

// A host's ui:scaleFactor sizes the window, within the editor's 1x to 3x.
TEST_F(Lv2Ui, HostScaleFactorSizesTheWindow) {
  const unsigned long parent = x_->make_window(3000, 1400);
  int w1 = 0, h1 = 0;
  {
    ui_host h("echo");
    ASSERT_TRUE(h.open("echo", parent));
    w1 = h.asked_w;
    h1 = h.asked_h;
  }
  const struct {
    float offered;
    double expected;
  } cases[] = {{2.0f, 2.0}, {1.5f, 1.5}, {5.0f, 3.0}, {0.5f, 1.0}, {std::nanf(""), 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    ui_host h("echo");
    h.scale = c.offered;
    ASSERT_TRUE(h.open("echo", parent));
    EXPECT_NEAR(h.asked_w, w1 * c.expected, 1.0);
    EXPECT_NEAR(h.asked_h, h1 * c.expected, 1.0);
  }
  x_->destroy_window(parent);
}

// A lost X connection tells the host, through idle, that the window is gone.
TEST_F(Lv2Ui, AServerThatGoesAwayEndsTheIdleCalls) {
  const std::string display = std::getenv("DISPLAY");
  ui_host h("grain");
  {
    tg::host::xvfb doomed;  // DISPLAY names it while it runs
    ASSERT_TRUE(doomed.ok());
    x_display xd;
    ASSERT_TRUE(xd.ok());
    ASSERT_TRUE(h.open("grain", xd.make_window(1000, 800)));
    EXPECT_EQ(h.idle->idle(h.handle), 0);
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  int closed = 0;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = h.idle->idle(h.handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(closed, 0);
}

// An LV2 host finds the editor through the bundle's Turtle: one X11 UI per plug-in, its
// binary in the bundle.
TEST(Lv2UiData, EveryPluginNamesItsX11Ui) {
  ::setenv("LV2_PATH", TG_LV2_DIR, 1);
  tg::test::lv2_world w;
  const LilvNode* x11 = w.uri(LV2_UI__X11UI);
  for (const knob_case& c : kCases) {
    SCOPED_TRACE(c.name);
    const LilvPlugin* p = w.plugin(uri_of(c.name));
    ASSERT_NE(p, nullptr);
    LilvUIs* uis = lilv_plugin_get_uis(p);
    ASSERT_EQ(lilv_uis_size(uis), 1u);
    const LilvUI* ui = lilv_uis_get(uis, lilv_uis_begin(uis));
    EXPECT_EQ(std::string(lilv_node_as_uri(lilv_ui_get_uri(ui))), uri_of(c.name) + "#ui");
    EXPECT_TRUE(lilv_ui_is_a(ui, x11));
    char* bin = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_binary_uri(ui)), nullptr);
    EXPECT_EQ(std::string(bin), bundle_of(c.name) + "tollgrave_" + c.name + "_ui.so");
    lilv_free(bin);
    lilv_uis_free(uis);
  }
}

}  // namespace
