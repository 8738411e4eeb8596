// The frame's mechanism, seen through the built Vudav library exactly as a host sees it,
// plus the pure helpers it is made of.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "frame/frame.h"
#include "frame/param_text.h"
#include "host/host_kit.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/plugin_checks.h"

namespace {

using namespace tg::host;

// Tests the frame shared by the plug-ins on two levels: its pure helpers are called directly with
// edge values, and the rest is driven through the built grain library's entry, factory and
// extensions. Parameter values can arrive by process, by flush or by a state load, and the tests
// check that all three store the same values and lead to the same sound. Many tests compare two
// instances sample by sample, which works because both get the same input in the same order from a
// clean start.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The tests rely on this library's seven parameters, ids 0 to 6, with defaults 12, 26040, 800,
// 0.5, 0, 1 and 1. A value still at its default is how they show that an event or a state was not
// taken.
class Frame : public ::testing::Test {
 protected:
  library* lib = &tg::test::shared_library("grain");
};

// ---- helpers ----

TEST(FrameHelpers, BlockCapacity) {
  // The host's block size is rounded up to a multiple of 8 and is at least 64: 65 becomes 72 and
  // 4097 becomes 4104. Rounding up 0xffffffff would leave the 32-bit range, and the result is then
  // the minimum of 64.
  struct { uint32_t host, engine; } cases[] = {{0, 64},   {1, 64},   {56, 64},   {57, 64},
                                               {64, 64},  {65, 72},  {100, 104}, {4096, 4096},
                                               {4097, 4104}, {0xffffffffu, 64}};
  for (auto c : cases) EXPECT_EQ(tg::frame::block_capacity(c.host), int32_t(c.engine)) << c.host;
}

// The fraction is dropped, and a negative or NaN tail is 0. 3e9 would fit in a uint32_t but is
// held to 2147483647, the value from which CLAP takes a tail as infinite.
TEST(FrameHelpers, TailFromDouble) {
  EXPECT_EQ(tg::frame::tail_from_double(-5.0), 0u);
  EXPECT_EQ(tg::frame::tail_from_double(kNaN), 0u);
  EXPECT_EQ(tg::frame::tail_from_double(1234.99), 1234u);
  EXPECT_EQ(tg::frame::tail_from_double(3e9), 2147483647u);
  EXPECT_EQ(tg::frame::tail_from_double(std::numeric_limits<double>::infinity()), 2147483647u);
}

// The rule is to add 0.5 and cut the fraction: 12.4 becomes 12.9 and then 12, while 12.5 becomes
// 13.0. Values too large for an int32_t stop at its maximum, and NaN gives 0.
TEST(FrameHelpers, SteppedRoundsHalfUpAndSaturates) {
  using tg::frame::stepped;
  EXPECT_EQ(stepped(12.4), 12);
  EXPECT_EQ(stepped(12.5), 13);
  EXPECT_EQ(stepped(1.49), 1);
  EXPECT_EQ(stepped(-0.7), 0);  // -0.2 truncated toward zero
  EXPECT_EQ(stepped(1e300), INT32_MAX);
  EXPECT_EQ(stepped(kNaN), 0);
}

TEST(FrameHelpers, TextRulesReadBackWhatTheyShow) {
  using namespace tg::frame;
  static constexpr const char* names[] = {"Tube", "Tape", "Transformer"};
  // A choice reads a name in either case, or its index. A split rule picks the scale from the
  // unit, so "1.50 kHz" is 1500, and a bare "800" is read on the first scale, in Hz. Text after a
  // number is ignored, as in "12.5xyz", but "nan" and "inf" are refused although the C library's
  // number parsing accepts them.
  struct { text_rule rule; const char* text; bool ok; double value; } cases[] = {
      {percent(), "40 %", true, 0.4},
      {percent(), "40", true, 0.4},
      {percent(), "  105 %  ", true, 1.05},
      {choice(names), "tape", true, 1.0},
      {choice(names), "TRANSFORMER", true, 2.0},
      {choice(names), "1", true, 1.0},
      {choice(names), "Valve", false, 0.0},
      {fmt("%.1f kHz", 1.0, 1000.0), "26.0 kHz", true, 26000.0},
      {split(fmt("%.0f Hz"), 1000.0, "%.2f kHz", 1.0, 1000.0), "1.50 kHz", true, 1500.0},
      {split(fmt("%.0f Hz"), 1000.0, "%.2f kHz", 1.0, 1000.0), "1.50 khz", true, 1500.0},
      {split(fmt("%.0f Hz"), 1000.0, "%.2f kHz", 1.0, 1000.0), "800 Hz", true, 800.0},
      {split(fmt("%.0f Hz"), 1000.0, "%.2f kHz", 1.0, 1000.0), "800", true, 800.0},
      {fmt("%+.1f dB"), "+3.0 dB", true, 3.0},
      {fmt("%+.1f dB"), "-24.0 dB", true, -24.0},
      {rounded("%+d semis"), "+12 semis", true, 12.0},
      {fmt("%.3f"), "12.5xyz", true, 12.5},
      {fmt("%.3f"), "abc", false, 0.0},
      {fmt("%.3f"), "", false, 0.0},
      {fmt("%.3f"), "nan", false, 0.0},
      {fmt("%.3f"), "inf", false, 0.0},
      {unsigned64("%lu"), "314159", true, 314159.0},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that a value left over from the case before cannot pass as this
    // one's result.
    double v = -1;
    EXPECT_EQ(text_to_value(c.rule, c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  double v;
  EXPECT_FALSE(text_to_value(percent(), nullptr, &v));
}

TEST(FrameHelpers, ValueTextsFollowTheirFormats) {
  using namespace tg::frame;
  static constexpr const char* names[] = {"Single-band", "Multi-band"};
  // A choice is held to its first and last names, and NaN takes the first. rounded goes to the
  // nearest whole number, so 15.7 shows 16, while unsigned64 cuts the fraction and stops at 0. A
  // split rule chooses its unit from the value before rounding: 999.6 is below 1000, so it stays
  // in Hz and prints as "1000 Hz".
  struct { text_rule rule; double value; const char* text; } cases[] = {
      {percent(), 0.4, "40 %"},
      {percent(), 1.05, "105 %"},
      {choice(names), -3, "Single-band"},
      {choice(names), 0.49, "Single-band"},
      {choice(names), 7, "Multi-band"},
      {choice(names), kNaN, "Single-band"},
      {rounded("%d-bit"), 15.7, "16-bit"},
      {rounded("%+d semis"), 12, "+12 semis"},
      {unsigned64("%lu"), 314159.9, "314159"},
      {unsigned64("%lu"), -5, "0"},
      {split(fmt("%.0f Hz"), 1000.0, "%.2f kHz", 1.0, 1000.0), 999.6, "1000 Hz"},
      {split(fmt("%.0f Hz"), 1000.0, "%.2f kHz", 1.0, 1000.0), 1000, "1.00 kHz"},
      {split(fmt("%.0f Hz"), 1000.0, "%.2f kHz", 1.0, 1000.0), kNaN, "nan Hz"},
  };
  for (const auto& c : cases) {
    char buf[64];
    value_to_text(c.rule, c.value, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text);
  }
}

// ---- entry and factory ----

TEST_F(Frame, EntryAndFactory) {
  const clap_plugin_entry_t* e = lib->entry();
  EXPECT_EQ(e->clap_version.major, 1u);
  EXPECT_EQ(e->clap_version.minor, 2u);
  EXPECT_EQ(e->clap_version.revision, 8u);
  EXPECT_EQ(e->get_factory(nullptr), nullptr);
  // One character too many and one too few: the id must match over its whole length, not just as a
  // prefix.
  EXPECT_EQ(e->get_factory("clap.plugin-factory!"), nullptr);
  EXPECT_EQ(e->get_factory("clap.plugin-factor"), nullptr);
  const auto* f = static_cast<const clap_plugin_factory_t*>(e->get_factory("clap.plugin-factory"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->get_plugin_count(f), 1u);
  EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
  host_record h;
  EXPECT_EQ(f->create_plugin(f, &h.host, nullptr), nullptr);
  EXPECT_EQ(f->create_plugin(f, &h.host, "audio.tollgrave.Grain"), nullptr);
  EXPECT_EQ(f->create_plugin(f, &h.host, "audio.tollgrave.grain2"), nullptr);
  const clap_plugin_t* p = f->create_plugin(f, &h.host, "audio.tollgrave.grain");
  ASSERT_NE(p, nullptr);
  // Compares pointers, not contents: the instance refers to the same descriptor that the factory
  // hands out.
  EXPECT_EQ(p->desc, f->get_plugin_descriptor(f, 0));
  p->destroy(p);  // destroy without init is allowed
}

TEST_F(Frame, DescriptorCommonFields) {
  const clap_plugin_descriptor_t* d = lib->descriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->vendor, "Vivudaved Ovavo");
  EXPECT_STREQ(d->version, "0.1.0");
  EXPECT_STREQ(d->manual_url, "");
  EXPECT_STREQ(d->support_url, "");
  EXPECT_NE(std::strlen(d->url), 0u);
  int n = 0;
  while (d->features[n]) ++n;
  // Stops the test here if the list is too short, since features[n - 1] would lie before the array
  // when n is 0.
  ASSERT_GE(n, 2);
  EXPECT_STREQ(d->features[0], "audio-effect");
  EXPECT_STREQ(d->features[n - 1], "stereo");
}

TEST_F(Frame, ExtensionsAndAudioPorts) {
  instance in(*lib);
  const clap_plugin_t* p = in.plugin();
  EXPECT_EQ(p->get_extension(p, nullptr), nullptr);
  EXPECT_EQ(p->get_extension(p, "clap.params2"), nullptr);
  EXPECT_NE(in.params(), nullptr);
  EXPECT_NE(in.state(), nullptr);
  const clap_plugin_audio_ports_t* ap = in.audio_ports();
  ASSERT_NE(ap, nullptr);
  EXPECT_EQ(ap->count(p, true), 1u);
  EXPECT_EQ(ap->count(p, false), 1u);
  clap_audio_port_info_t info;
  EXPECT_FALSE(ap->get(p, 1, true, &info));
  EXPECT_FALSE(ap->get(p, 0, true, nullptr));
  for (bool is_input : {true, false}) {
    // Filled with a pattern first, so that a field the call leaves unwritten cannot pass by
    // chance, such as the input's id of 0.
    std::memset(&info, 0xab, sizeof info);
    ASSERT_TRUE(ap->get(p, 0, is_input, &info));
    EXPECT_EQ(info.id, is_input ? 0u : 1u);
    EXPECT_STREQ(info.name, is_input ? "Input" : "Output");
    EXPECT_EQ(info.flags, uint32_t(CLAP_AUDIO_PORT_IS_MAIN));
    EXPECT_EQ(info.channel_count, 2u);
    EXPECT_STREQ(info.port_type, "stereo");
    EXPECT_EQ(info.in_place_pair, CLAP_INVALID_ID);
  }
}

// ---- parameter events ----

TEST_F(Frame, ProcessBeforeActivationFailsAndReadsNoEvent) {
  instance in(*lib);
  audio_buffer a(2, 64), b(2, 64);
  // 5000 is within the range of id 2 and would have been stored if the event had been read.
  EXPECT_EQ(in.process(&a, &b, 64, {{2, 5000.0}}), CLAP_PROCESS_ERROR);
  EXPECT_EQ(in.value(2), 800.0);
}

TEST_F(Frame, EventsAreFilteredClampedAndTheLastOneWins) {
  instance in(*lib);
  ASSERT_TRUE(in.activate(48000, 1, 256));
  in.start();
  audio_buffer a(2, 64), b(2, 64);
  param_event other_space{3, 0.1};
  other_space.space_id = 1;
  param_event other_type{3, 0.2};
  other_type.type = CLAP_EVENT_PARAM_MOD;
  // Id 3 gets one event from another space and one of another type, and stays at 0.5. Ids 7 and
  // 0xffffffff do not exist and are skipped without failing the block. 1e9 is clamped to 20000 and
  // -5 to 0, and of the two events for id 5 the later one stays.
  ASSERT_EQ(in.process(&a, &b, 64,
                       {other_space, other_type, {7, 1.0}, {0xffffffffu, 1.0}, {2, 1e9},
                        {4, -5.0}, {5, 0.25}, {5, 0.75}, {6, kNaN}}),
            CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(in.value(3), 0.5);
  EXPECT_EQ(in.value(2), 20000.0);
  EXPECT_EQ(in.value(4), 0.0);
  EXPECT_EQ(in.value(5), 0.75);
  EXPECT_EQ(in.value(6), 1.0);  // a NaN event keeps the stored value
}

TEST_F(Frame, ZeroFramesStoresAndPushesEventsWithoutAudio) {
  instance in(*lib);
  ASSERT_TRUE(in.activate(48000, 1, 256));
  audio_buffer a(2, 8), b(2, 8);
  // A mark that an audio write would replace, since the input is still silent at this point.
  b.fill(9.0f);
  EXPECT_EQ(in.process(&a, &b, 0, {{5, 0.0}}), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(in.value(5), 0.0);
  EXPECT_EQ(b.channel(0)[0], 9.0f);
  // The push happened: the next block, without events, is all dry.
  for (uint32_t i = 0; i < 8; ++i) a.channel(0)[i] = a.channel(1)[i] = 0.1f * float(i + 1);
  EXPECT_EQ(in.process(&a, &b, 8), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(b.vec(0), a.vec(0));
}

TEST_F(Frame, TheHostRateIsTruncatedForTheEngine) {
  auto render_at = [&](double rate) {
    instance in(*lib);
    EXPECT_TRUE(in.activate(rate, 1, 256));
    in.start();
    audio_buffer a(1, 256), b(1, 256);
    for (uint32_t i = 0; i < 256; ++i) a.channel(0)[i] = 0.5f * std::sin(i * 0.05f);
    in.process(&a, &b, 256);
    return b.vec(0);
  };
  const auto truncated = render_at(44100.9);
  EXPECT_EQ(truncated, render_at(44100.0));
  // Shows that a difference of 1 Hz does change the output, so the equality above really proves
  // the truncation.
  EXPECT_NE(truncated, render_at(44101.0));
}

TEST_F(Frame, MissingBuffersAreAnErrorNotACrash) {
  instance in(*lib);
  ASSERT_TRUE(in.activate(48000, 1, 256));
  audio_buffer a(2, 32), b(2, 32);
  EXPECT_EQ(in.process(nullptr, &b, 32), CLAP_PROCESS_ERROR);
  EXPECT_EQ(in.process(&a, nullptr, 32), CLAP_PROCESS_ERROR);
  clap_process_t p = {};
  p.frames_count = 32;
  p.audio_inputs_count = 1;
  p.audio_outputs_count = 1;
  EXPECT_EQ(in.process_raw(p), CLAP_PROCESS_ERROR);  // counts say 1, pointers are null
  // Copies of the buffer structs, so that one field at a time can be broken and put back without
  // touching a and b. p points at the copies and sees each change.
  clap_audio_buffer_t ib = *a.clap(), ob = *b.clap();
  p.audio_inputs = &ib;
  p.audio_outputs = &ob;
  ib.data32 = nullptr;
  EXPECT_EQ(in.process_raw(p), CLAP_PROCESS_ERROR);
  ib = *a.clap();
  float* null_channels[2] = {nullptr, nullptr};
  ob.data32 = null_channels;
  EXPECT_EQ(in.process_raw(p), CLAP_PROCESS_ERROR);
  ob = *b.clap();
  ob.channel_count = 0;
  EXPECT_EQ(in.process_raw(p), CLAP_PROCESS_ERROR);
  ob = *b.clap();
  // With everything restored the same struct is accepted, so the errors above came from the broken
  // fields, and they left the instance usable.
  EXPECT_EQ(in.process_raw(p), CLAP_PROCESS_CONTINUE);
}

TEST_F(Frame, FlushStoresAndPushesLikeProcess) {
  // The same events through flush and through process leave the same values and,
  // after them, the same sound.
  std::vector<param_event> ev = {{0, 9.2}, {2, 3000.0}, {3, 0.9}, {5, 0.6}};
  instance a(*lib), b(*lib);
  a.flush(ev);  // before activation: stored, reaches the engine at activation
  ASSERT_TRUE(a.activate(48000, 1, 512));
  ASSERT_TRUE(b.activate(48000, 1, 512));
  a.start();
  b.start();
  audio_buffer in(2, 512), oa(2, 512), ob(2, 512);
  for (uint32_t i = 0; i < 512; ++i) in.channel(0)[i] = in.channel(1)[i] = std::sin(i * 0.05f);
  // Both instances run the same number of blocks on the same input throughout. One extra block on
  // either side would change its filter state and break the exact comparisons.
  ASSERT_EQ(a.process(&in, &oa, 512), CLAP_PROCESS_CONTINUE);
  ASSERT_EQ(b.process(&in, &ob, 512, ev), CLAP_PROCESS_CONTINUE);
  for (clap_id id = 0; id < 7; ++id) EXPECT_EQ(a.value(id), b.value(id));
  EXPECT_EQ(oa.vec(0), ob.vec(0));
  // Flush while active: pushed before the next block's audio.
  a.flush({{5, 0.0}});
  b.process(&in, &ob, 512, {{5, 0.0}});
  a.process(&in, &oa, 512);
  EXPECT_EQ(oa.vec(0), ob.vec(0));
  a.flush({});  // an empty list changes nothing
  const clap_plugin_params_t* pe = a.params();
  pe->flush(a.plugin(), nullptr, nullptr);  // nor does a null one
  EXPECT_EQ(a.value(5), 0.0);
}

TEST_F(Frame, ResetKeepsAudioStateAndReactivationClearsIt) {
  instance in(*lib);
  ASSERT_TRUE(in.activate(48000, 1, 256));
  in.start();
  audio_buffer imp(2, 256), silence(2, 256), out(2, 256);
  imp.channel(0)[0] = imp.channel(1)[0] = 1.0f;
  in.process(&imp, &out, 256);
  in.plugin()->reset(in.plugin());
  in.process(&silence, &out, 256);
  // The input of this block is silent, so a first sample other than zero can come only from what
  // the impulse left behind.
  EXPECT_NE(out.channel(0)[0], 0.0f) << "reset must not clear the ladder";
  in.deactivate();
  ASSERT_TRUE(in.activate(48000, 1, 256));
  in.start();
  in.process(&silence, &out, 256);
  for (float v : out.vec(0)) ASSERT_EQ(v, 0.0f);
}

TEST_F(Frame, ProcessAndFlushDoNotAllocate) {
  if (!tg::test::alloc_counting_available()) GTEST_SKIP() << "allocation counting is off here";
  instance in(*lib);
  ASSERT_TRUE(in.activate(48000, 1, 512));
  in.start();
  audio_buffer a(2, 512), b(2, 512);
  event_list ev({{2, 2000.0}, {0, 8.0}});
  clap_process_t p = {};
  p.frames_count = 512;
  p.audio_inputs = a.clap();
  p.audio_outputs = b.clap();
  p.audio_inputs_count = p.audio_outputs_count = 1;
  p.in_events = ev.get();
  const clap_plugin_params_t* pe = in.params();
  // Started after activation and after the buffers and the event list are made, so that only
  // process and flush are counted.
  tg::test::alloc_watch watch;
  for (int i = 0; i < 20; ++i) {
    in.process_raw(p);
    pe->flush(in.plugin(), ev.get(), nullptr);
  }
  EXPECT_EQ(watch.count(), 0u);
}

TEST_F(Frame, LeavesTheHostsFloatingPointModeAlone) {
  instance in(*lib);
  ASSERT_TRUE(in.activate(48000, 1, 256));
  audio_buffer a(2, 256), b(2, 256);
  const unsigned saved = _mm_getcsr();
  // 0x1f80 is the processor's default mode with floating-point exceptions masked, and 0x2000
  // selects rounding down. This differs from the usual mode, so code that set a fixed mode on
  // return, instead of the one it found, would be noticed.
  _mm_setcsr(0x1f80u | 0x2000u);  // round down, no FTZ
  in.process(&a, &b, 256);
  const unsigned after = _mm_getcsr();
  // Put back before the check, so that the rest of the test does not run with rounding down.
  _mm_setcsr(saved);
  // The low six bits are status flags that ordinary arithmetic may raise, so they are left out of
  // the comparison.
  EXPECT_EQ(after & ~0x3fu, (0x1f80u | 0x2000u));
}

// ---- parameters extension ----

TEST_F(Frame, GetInfoAndGetValueGuardTheirArguments) {
  instance in(*lib);
  const clap_plugin_params_t* pe = in.params();
  clap_param_info_t info;
  std::memset(&info, 0xcd, sizeof info);
  ASSERT_TRUE(pe->get_info(in.plugin(), 0, &info));
  EXPECT_EQ(info.id, 0u);
  EXPECT_EQ(info.cookie, nullptr);
  EXPECT_STREQ(info.module, "");
  EXPECT_FALSE(pe->get_info(in.plugin(), 7, &info));
  double v;
  EXPECT_FALSE(pe->get_value(in.plugin(), 7, &v));
  EXPECT_FALSE(pe->get_value(in.plugin(), 0, nullptr));
  char buf[16];
  EXPECT_FALSE(pe->value_to_text(in.plugin(), 7, 1.0, buf, sizeof buf));
  EXPECT_FALSE(pe->text_to_value(in.plugin(), 7, "1", &v));
  EXPECT_FALSE(pe->text_to_value(in.plugin(), 0, nullptr, &v));
  EXPECT_FALSE(pe->text_to_value(in.plugin(), 0, "1", nullptr));
  // Four bytes hold three characters and the terminator, so the text is cut short and the call
  // still succeeds.
  EXPECT_TRUE(pe->value_to_text(in.plugin(), 0, 12.0, buf, 4));
  EXPECT_STREQ(buf, "12-");
}

// ---- state ----

std::vector<uint8_t> blob_of(const std::vector<double>& values, char letter = 'G') {
  // Four letters, of which the third tells the plug-ins' states apart, then a version byte of 1
  // and three reserved bytes. The values follow in id order, as raw doubles in the machine's byte
  // order.
  std::vector<uint8_t> b = {'T', 'G', uint8_t(letter), '1', 1, 0, 0, 0};
  for (double v : values) {
    uint8_t raw[8];
    std::memcpy(raw, &v, 8);
    b.insert(b.end(), raw, raw + 8);
  }
  return b;
}

TEST_F(Frame, StateSavesTheHeaderAndTheValues) {
  instance in(*lib);
  EXPECT_EQ(in.save_state(), blob_of({12, 26040, 800, 0.5, 0, 1, 1}));
  // This stream takes one byte per write, so save must go on after a short write. The state is 8 +
  // 7 * 8 = 64 bytes, hence 64 calls.
  ostream one_byte(1);
  ASSERT_TRUE(in.state()->save(in.plugin(), one_byte.get()));
  EXPECT_EQ(one_byte.bytes(), blob_of({12, 26040, 800, 0.5, 0, 1, 1}));
  EXPECT_EQ(one_byte.calls, 64u);
  ostream failing;
  failing.fail_after = 20;
  EXPECT_FALSE(in.state()->save(in.plugin(), failing.get()));
}

TEST_F(Frame, StateLoadsInPiecesClampsAndAsksForARescan) {
  instance in(*lib);
  const auto blob = blob_of({9, 30000, 50000, 0.25, 3, 0.5, 1.5});
  // Pieces of 3 bytes do not line up with the 8-byte values, so load has to gather them over
  // several reads. 50000 for id 2 is clamped to 20000, not refused.
  ASSERT_TRUE(in.load_state(blob, 3));
  EXPECT_EQ(in.value(0), 9.0);
  EXPECT_EQ(in.value(2), 20000.0);
  EXPECT_EQ(in.value(6), 1.5);
  EXPECT_EQ(in.host().rescans, 1u);
  EXPECT_EQ(in.host().last_rescan_flags, uint32_t(CLAP_PARAM_RESCAN_VALUES));
  auto reserved = blob;
  // Bytes 5 to 7 of the header are not checked on loading, unlike the version in byte 4.
  reserved[5] = reserved[6] = reserved[7] = 0xff;
  EXPECT_TRUE(in.load_state(reserved));
  // Saved, loaded into a fresh instance and saved again: the same bytes.
  instance other(*lib);
  ASSERT_TRUE(other.load_state(in.save_state(), 7));
  EXPECT_EQ(other.save_state(), in.save_state());
}

TEST_F(Frame, RejectedStateChangesNothing) {
  // These values all differ from the defaults, so a partly applied state would show. The 60-byte
  // blob holds six whole values and half of the seventh, and the NaN one has two good values
  // before the bad one; in both cases none may be stored. A NaN event, by contrast, is skipped on
  // its own.
  const auto good = blob_of({9, 30000, 5000, 0.25, 3, 0.5, 1.5});
  std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(good.begin(), good.begin() + 60),
      std::vector<uint8_t>(good.begin(), good.begin() + 7),
      blob_of({9, 30000, 5000, 0.25, 3, 0.5, 1.5}, 'B'),
      blob_of({9, 30000, kNaN, 0.25, 3, 0.5, 1.5}),
  };
  auto wrong_version = good;
  wrong_version[4] = 2;
  bad.push_back(wrong_version);
  auto wrong_magic = good;
  wrong_magic[3] = '2';
  bad.push_back(wrong_magic);
  for (const auto& b : bad) {
    instance in(*lib);
    const auto before = in.save_state();
    EXPECT_FALSE(in.load_state(b)) << b.size();
    EXPECT_EQ(in.save_state(), before);
    EXPECT_EQ(in.host().rescans, 0u);
  }
}

TEST_F(Frame, StateLoadReachesTheEngineAtTheNextBlock) {
  instance a(*lib), b(*lib);
  const auto blob = blob_of({8, 22050, 300, 0.9, 12, 0.8, 0.5});
  ASSERT_TRUE(a.activate(48000, 1, 256));
  a.start();
  ASSERT_TRUE(b.load_state(blob));
  ASSERT_TRUE(b.activate(48000, 1, 256));
  b.start();
  // Neither instance has processed a block yet, so their engines have the same history and the
  // outputs can be compared exactly.
  ASSERT_TRUE(a.load_state(blob));  // while active: pushed by the next process call
  audio_buffer in(2, 256), oa(2, 256), ob(2, 256);
  for (uint32_t i = 0; i < 256; ++i) in.channel(0)[i] = in.channel(1)[i] = 0.5f * std::sin(i * 0.1f);
  a.process(&in, &oa, 256);
  b.process(&in, &ob, 256);
  EXPECT_EQ(oa.vec(0), ob.vec(0));
}

TEST_F(Frame, AHostWithoutTheParamsExtensionIsNotCalled) {
  host_record h;
  // Set before init, so that the plug-in never sees the extension. The load must still succeed and
  // just leave out the rescan request.
  h.offer_params = false;
  const auto* f = lib->factory();
  const clap_plugin_t* p = f->create_plugin(f, &h.host, "audio.tollgrave.grain");
  ASSERT_TRUE(p->init(p));
  const auto* st = static_cast<const clap_plugin_state_t*>(p->get_extension(p, CLAP_EXT_STATE));
  istream is(blob_of({12, 26040, 800, 0.5, 0, 1, 1}));
  EXPECT_TRUE(st->load(p, is.get()));
  EXPECT_EQ(h.rescans, 0u);
  p->destroy(p);
}

}  // namespace
