/*
 * Shared gtest checks that drive a CLAP library through the host kit and compare what it reports
 * or plays with what the calling test passes in. The descriptor check reads the library alone, the
 * table and layout checks open instances of their own, and the text check queries the instance it
 * is given. A failed ASSERT leaves only the helper it stands in, so the calling test goes on after
 * it.
 */
#include "tests/support/plugin_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace tg::test {

tg::host::library& shared_library(const char* name) {
  static std::map<std::string, std::unique_ptr<tg::host::library>> loaded;
  // The first use of a name makes an empty slot, which the next line fills. Entries are not
  // erased, so the returned reference stays good.
  auto& slot = loaded[name];
  if (!slot) slot = std::make_unique<tg::host::library>(tg::host::plugin_path(TG_CLAP_DIR, name));
  return *slot;
}

void expect_descriptor(const tg::host::library& lib, const char* id, const char* name,
                       const char* description, std::initializer_list<const char*> features) {
  const clap_plugin_descriptor_t* d = lib.descriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->id, id);
  EXPECT_STREQ(d->name, name);
  EXPECT_STREQ(d->description, description);
  size_t i = 0;
  for (const char* f : features) {
    // The plug-in's list ends in a null pointer, so a short list must stop here before the index
    // passes its end.
    ASSERT_NE(d->features[i], nullptr) << "feature " << i << " missing";
    EXPECT_STREQ(d->features[i], f);
    ++i;
  }
  EXPECT_EQ(d->features[i], nullptr) << "more features than listed";
}

void expect_param_table(const tg::host::library& lib, std::initializer_list<param_row> rows) {
  tg::host::instance in(lib);
  ASSERT_EQ(in.param_count(), rows.size());
  uint32_t i = 0;
  for (const param_row& r : rows) {
    const clap_param_info_t info = in.param_info(i);
    // Ids must equal positions, as the calls below pass the same i as an id.
    EXPECT_EQ(info.id, i);
    EXPECT_STREQ(info.name, r.name);
    EXPECT_STREQ(info.module, "");
    EXPECT_EQ(info.min_value, r.min) << r.name;
    EXPECT_EQ(info.max_value, r.max) << r.name;
    EXPECT_EQ(info.default_value, r.def) << r.name;
    EXPECT_EQ(info.flags, r.flags) << r.name;
    EXPECT_EQ(in.value(i), r.def) << r.name;
    if (r.text) {
      EXPECT_EQ(in.text(i, in.value(i)), r.text) << r.name;
    }
    ++i;
  }
}

void expect_texts_read_back(const tg::host::instance& in) {
  for (uint32_t i = 0; i < in.param_count(); ++i) {
    const clap_param_info_t info = in.param_info(i);
    for (int k = 0; k <= 20; ++k) {
      const double v = info.min_value + (info.max_value - info.min_value) * k / 20.0;
      const std::string shown = in.text(info.id, v);
      double back = -1;
      ASSERT_TRUE(in.text_to_value(info.id, shown, &back)) << info.name << ": " << shown;
      // Texts are compared, not values, because a rounded text cannot give back the exact value.
      EXPECT_EQ(in.text(info.id, back), shown) << info.name;
    }
  }
}

void expect_layouts(const tg::host::library& lib,
                    const std::vector<tg::host::param_event>& settings,
                    bool mono_in_gives_equal_outputs) {
  using tg::host::audio_buffer;
  tg::host::instance in(lib);
  ASSERT_TRUE(in.activate(44100, 1, 300));
  in.start();
  in.flush(settings);
  audio_buffer mono(1, 300), stereo(2, 300), out2(2, 300), out1(1, 300);
  for (uint32_t i = 0; i < 300; ++i)
    mono.channel(0)[i] = stereo.channel(0)[i] = stereo.channel(1)[i] = std::sin(i * 0.3f);
  EXPECT_EQ(in.process(&mono, &out2, 300), CLAP_PROCESS_CONTINUE);
  if (mono_in_gives_equal_outputs) {
    EXPECT_EQ(out2.vec(0), out2.vec(1));
  }
  EXPECT_EQ(in.process(&stereo, &out1, 300), CLAP_PROCESS_CONTINUE);

  // Two fresh instances with the same history, since the first has already processed two blocks.
  tg::host::instance a(lib), b(lib);
  for (tg::host::instance* x : {&a, &b}) {
    ASSERT_TRUE(x->activate(44100, 1, 300));
    x->start();
    x->flush(settings);
  }
  audio_buffer place(2, 300), copy(2, 300);
  // The copy must be made before the in-place run overwrites the stereo input.
  for (uint32_t c = 0; c < 2; ++c) copy.vec(c) = stereo.vec(c);
  place.alias(stereo);  // output pointers are the input's
  EXPECT_EQ(a.process(&stereo, &place, 300), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(b.process(&copy, &out2, 300), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(stereo.vec(0), out2.vec(0));
  EXPECT_EQ(stereo.vec(1), out2.vec(1));
}

}  // namespace tg::test
