// The render tool driven as a user drives it: as a separate process, on files made
// here, through the fixture plug-in (not ours) and, once it is built, through Vudav.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_kit.h"
#include "host/preset_crawl.h"

namespace fs = std::filesystem;

namespace {

// The paths come from the build. The fixtures are taken as present, while the plug-in behind
// kGrain may not be built, so the tests that use it ask have_grain() first.
const std::string kTool = TG_RENDER_TOOL;
const std::string kFixtures = TG_FIXTURE_DIR;
const std::string kGain = kFixtures + "/fixture_gain.clap";
const std::string kMono = kFixtures + "/fixture_mono.clap";
const std::string kSynth = kFixtures + "/fixture_synth.clap";
const std::string kGrain = std::string(TG_CLAP_DIR) + "/tollgrave_grain.clap";

// What one run of the tool left behind: its exit code and the full text of both output streams.
struct run_result {
  int code = -1;
  std::string out, err;
};

// Makes one shell word of any text. A single quote closes the quoted part, adds an escaped quote
// and opens it again, so it's becomes 'it'\''s'. Settings such as "Cutoff=2.5 kHz" would otherwise
// be split at the space.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Returns the bytes of a file unchanged. A file that cannot be opened gives an empty string, so
// two missing files would compare equal; the byte comparisons below therefore come after checks of
// the exit codes.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Samples are held as ch[channel][frame], with all channels of one length, so frames() needs to
// ask only the first. format is libsndfile's combined container and sample format.
struct audio {
  int rate = 0, format = 0;
  std::vector<std::vector<float>> ch;
  size_t frames() const { return ch.empty() ? 0 : ch[0].size(); }
};

class RenderTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal. Each test gets a new folder and can reuse file names such as
    // out.wav.
    char tmpl[] = "/tmp/tg_render_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Builds one shell command with every argument quoted and sends both streams to files in the
  // test's folder, which are read back afterwards. Standard input is empty, so the tool cannot
  // wait for a terminal. Each run overwrites the streams of the run before.
  run_result run(const std::vector<std::string>& args) const {
    std::string cmd = quote(kTool);
    for (const auto& a : args) cmd += " " + quote(a);
    const std::string o = path(".stdout"), e = path(".stderr");
    cmd += " >" + quote(o) + " 2>" + quote(e) + " </dev/null";
    int status = std::system(cmd.c_str());
    run_result r;
    // Only a normal exit carries an exit code. Anything else becomes 128, which no test here
    // expects, so it cannot pass for the error codes 1 and 2.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    r.out = slurp(o);
    r.err = slurp(e);
    return r;
  }

  // A phrase with something in every band: a decaying 220 Hz tone, a 3 kHz tone and noise.
  static audio signal(int channels, int rate, size_t frames) {
    audio a;
    a.rate = rate;
    a.ch.assign(size_t(channels), std::vector<float>(frames));
    // A fixed seed gives the same noise in every call. The state moves on once per channel and
    // frame, so the channels get different noise.
    uint32_t s = 12345;
    for (size_t i = 0; i < frames; ++i) {
      double t = double(i) / rate;
      for (int c = 0; c < channels; ++c) {
        s = s * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^24 give 0 up to just below 1, and the shift centres that
        // on zero. Scaled by 0.1 below, the noise stays within 0.05.
        double n = double(s >> 8) / double(1u << 24) - 0.5;
        // The decaying tone is 220 Hz in the first channel and 440 Hz in the second, so swapped
        // channels would show. The parts sum to at most 0.55, which leaves fixed-point inputs
        // unclipped.
        a.ch[size_t(c)][i] = float(0.4 * std::sin(2 * M_PI * 220 * (c + 1) * t) * std::exp(-t) +
                                   0.1 * std::sin(2 * M_PI * 3000 * t) + 0.1 * n);
      }
    }
    return a;
  }

  // Stores the channels interleaved in the given format. A failed open ends only this helper, and
  // the test that called it runs on with a recorded failure.
  static void write(const std::string& p, const audio& a, int format) {
    SF_INFO info{};
    info.samplerate = a.rate;
    info.channels = int(a.ch.size());
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Frame i of channel c goes to i * channels + c: in stereo, frame 3 of the second channel is
    // element 7.
    std::vector<float> il(a.frames() * a.ch.size());
    for (size_t i = 0; i < a.frames(); ++i)
      for (size_t c = 0; c < a.ch.size(); ++c) il[i * a.ch.size() + c] = a.ch[c][i];
    // The writef call counts frames, not single samples, so the length is not multiplied by the
    // channels.
    EXPECT_EQ(sf_writef_float(f, il.data(), sf_count_t(a.frames())), sf_count_t(a.frames()));
    sf_close(f);
  }

  // Undoes the interleaving of write(). When the file cannot be opened, it records a failure and
  // returns audio without channels; an ASSERT cannot be used here because the function returns a
  // value.
  static audio read(const std::string& p) {
    audio a;
    // libsndfile expects the format field to be zero when it opens a file to read, and it fills in
    // the rest.
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) {
      ADD_FAILURE() << p << ": " << sf_strerror(nullptr);
      return a;
    }
    a.rate = info.samplerate;
    a.format = info.format;
    std::vector<float> il(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, il.data(), info.frames);
    sf_close(f);
    a.ch.assign(size_t(info.channels), std::vector<float>(size_t(info.frames)));
    for (size_t i = 0; i < size_t(info.frames); ++i)
      for (size_t c = 0; c < size_t(info.channels); ++c) a.ch[c][i] = il[i * size_t(info.channels) + c];
    return a;
  }

  // The largest difference over the channels and frames that both have. Surplus frames or channels
  // are ignored and an empty side gives 0, so callers check the sizes separately.
  static double max_diff(const audio& a, const audio& b) {
    double d = 0;
    for (size_t c = 0; c < a.ch.size() && c < b.ch.size(); ++c)
      for (size_t i = 0; i < a.ch[c].size() && i < b.ch[c].size(); ++i)
        d = std::max(d, double(std::fabs(a.ch[c][i] - b.ch[c][i])));
    return d;
  }

  // in.wav: a float WAV, so that sample values pass through the file exactly.
  std::string make_input(int channels = 2, int rate = 48000, size_t frames = 24000,
                         const std::string& name = "in.wav", int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    // The generator restarts with each call, so equal arguments write equal samples.
    std::string p = path(name);
    write(p, signal(channels, rate, frames), format);
    return p;
  }

  std::string dir_;
};

bool have_grain() { return fs::exists(kGrain); }

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in;
// inside a helper the test itself would carry on.
#define NEED_GRAIN() \
  if (!have_grain()) GTEST_SKIP() << kGrain << " is not built"

TEST_F(RenderTool, VudavRendersAWavInItsOwnFormat) {
  NEED_GRAIN();
  const std::string in = make_input(2, 44100, 22050, "in24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  // One setting is a number with a unit and the other a choice. The output checked below shows
  // both as the plug-in's text, followed by the plain value in parentheses.
  run_result r = run({kGrain, in, path("out.wav"), "--set", "Cutoff=2.5 kHz", "--set", "Bit Depth=8-bit"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Cutoff = 2.50 kHz (2500)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Bit Depth = 8-bit (8)"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "") << "no progress bar when standard error is not a terminal";
  audio a = read(in), b = read(path("out.wav"));
  EXPECT_EQ(b.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  EXPECT_EQ(b.rate, 44100);
  ASSERT_EQ(b.ch.size(), 2u);
  EXPECT_EQ(b.frames(), a.frames());
  // An output this far from the input shows that the effect really ran and the file was not just
  // copied.
  EXPECT_GT(max_diff(a, b), 0.01);
}

TEST_F(RenderTool, MonoInGivesMonoOut) {
  const std::string in = make_input(1);
  for (const std::string& plugin : {kGain, kGrain}) {
    if (plugin == kGrain && !have_grain()) continue;
    SCOPED_TRACE(plugin);
    // Each plug-in gets a setting that alters the sound, since the difference check below would
    // fail on a unity gain.
    run_result r = run({plugin, in, path("out.wav"), "--set", plugin == kGain ? "Gain=-6 dB" : "Mix=0.5"});
    ASSERT_EQ(r.code, 0) << r.err;
    audio a = read(in), b = read(path("out.wav"));
    ASSERT_EQ(b.ch.size(), 1u);
    EXPECT_EQ(b.frames(), a.frames());
    EXPECT_GT(max_diff(a, b), 0.01);
    if (plugin == kGain) {
      // -6 dB is a factor of 10^(-6/20), about 0.501.
      const float g = float(std::pow(10.0, -6.0 / 20.0));
      // A step of 997 looks at 25 of the 24000 frames, spread over the whole file.
      for (size_t i = 0; i < a.frames(); i += 997) EXPECT_NEAR(b.ch[0][i], g * a.ch[0][i], 1e-6);
    }
  }
}

TEST_F(RenderTool, MonoEffectOnStereoFileRunsOneInstancePerChannel) {
  const std::string in = make_input(2);
  // Inverting only flips the sign, which loses nothing in a float file, so the samples can be
  // compared exactly. Both channels must come out inverted although the effect itself handles one.
  run_result r = run({kMono, in, path("out.wav"), "--set", "Polarity=Inverted"});
  ASSERT_EQ(r.code, 0) << r.err;
  audio a = read(in), b = read(path("out.wav"));
  ASSERT_EQ(b.ch.size(), 2u);
  for (size_t c = 0; c < 2; ++c)
    for (size_t i = 0; i < a.frames(); i += 501) ASSERT_EQ(b.ch[c][i], -a.ch[c][i]);
}

TEST_F(RenderTool, FormatsAreKept) {
  struct fmt { const char* name; int format; };
  const fmt formats[] = {{"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                         {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
                         {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                         {"in16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16}};
  // Input and output share the extension here, so the container and the sample format must both
  // come through unchanged.
  for (const fmt& f : formats) {
    SCOPED_TRACE(f.name);
    const std::string in = make_input(2, 32000, 16000, f.name, f.format);
    const std::string out = path(std::string("out_") + f.name);
    // -20 dB is a factor of 0.1, the ratio expected below. The text has no unit and is read as the
    // parameter's own value.
    run_result r = run({kGain, in, out, "--set", "Gain=-20"});
    ASSERT_EQ(r.code, 0) << r.err;
    audio a = read(in), b = read(out);
    EXPECT_EQ(b.format, f.format);
    EXPECT_EQ(b.rate, 32000);
    EXPECT_EQ(b.ch.size(), 2u);
    EXPECT_EQ(b.frames(), a.frames());
    double peak_in = 0, peak_out = 0;
    for (float v : a.ch[0]) peak_in = std::max(peak_in, double(std::fabs(v)));
    for (float v : b.ch[0]) peak_out = std::max(peak_out, double(std::fabs(v)));
    // Peaks are compared instead of samples because Vorbis does not keep samples exactly. The
    // tolerance allows ratios from 0.09 to 0.11.
    EXPECT_NEAR(peak_out / peak_in, 0.1, 0.01);
  }
}

// A fixed-point file cannot hold more than full scale: the peaks clip, with a warning,
// rather than wrap around into full-scale clicks of the other sign.
TEST_F(RenderTool, FixedPointOutputClipsInsteadOfWrapping) {
  const std::string in = make_input(1, 16000, 8000, "in16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // +24 dB multiplies by about 15.8, so input samples above roughly 0.063 go past full scale.
  run_result r = run({kGain, in, path("loud.wav"), "--set", "Gain=+24 dB"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("were above full scale and clipped"), std::string::npos) << r.out;
  audio a = read(in), b = read(path("loud.wav"));
  size_t clipped = 0;
  for (size_t i = 0; i < a.frames(); ++i) {
    // Samples this close to zero stay far below full scale even after the gain, so they say
    // nothing about wrapping, and an exact zero has no useful sign.
    if (std::fabs(a.ch[0][i]) < 1e-3f) continue;
    ASSERT_EQ(std::signbit(a.ch[0][i]), std::signbit(b.ch[0][i])) << i;
    // The largest positive 16-bit sample reads back as 32767/32768, a little under 1, so the limit
    // has to lie just below full scale.
    if (std::fabs(b.ch[0][i]) > 0.999f) ++clipped;
  }
  EXPECT_GT(clipped, 100u);
}

TEST_F(RenderTool, BlockSizeDoesNotChangeTheOutput) {
  // 20011 is a multiple of neither block size: 200 blocks of 100 leave 11 frames, and 39 blocks of
  // 512 leave 43. The input therefore ends inside a block in both runs.
  const std::string in = make_input(2, 48000, 20011);
  std::vector<std::vector<std::string>> cases = {{kGain, "--set", "Echo=60 %", "--tail"}};
  if (have_grain()) cases.push_back({kGrain, "--set", "Cutoff=1200", "--set", "Resonance=0.8"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    std::vector<std::string> a = c, b = c;
    // The file names must follow the plug-in directly, so they go in at position 1 and push the
    // options of the case behind them.
    a.insert(a.begin() + 1, {in, path("b100.wav"), "--block", "100"});
    b.insert(b.begin() + 1, {in, path("b512.wav"), "--block", "512"});
    ASSERT_EQ(run(a).code, 0);
    ASSERT_EQ(run(b).code, 0);
    audio x = read(path("b100.wav")), y = read(path("b512.wav"));
    // Lengths come first, so that a tail that depends on the block size is reported as such and
    // not as a mismatch of samples.
    ASSERT_EQ(x.frames(), y.frames());
    EXPECT_EQ(x.ch, y.ch);
  }
}

// Three renders per plug-in: one with settings that also saves the state, one that loads the state
// with no settings, and one with neither. The first two must agree, and the third must differ, or
// the agreement would prove nothing about the settings.
TEST_F(RenderTool, SavedStateReproducesTheRender) {
  const std::string in = make_input(2);
  std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {kGain, {"--set", "Gain=+3.5 dB", "--set", "Echo=0.25", "--set", "Polarity=Inverted"}}};
  if (have_grain())
    cases.push_back({kGrain, {"--set", "Drive=+12.0 dB", "--set", "SP Sample Rate=30 kHz", "--set", "Pitch=1.5x"}});
  for (auto& [plugin, sets] : cases) {
    SCOPED_TRACE(plugin);
    std::vector<std::string> first = {plugin, in, path("a.wav"), "--save-state", path("s.bin")};
    first.insert(first.end(), sets.begin(), sets.end());
    ASSERT_EQ(run(first).code, 0);
    run_result r = run({plugin, in, path("b.wav"), "--state", path("s.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(run({plugin, in, path("plain.wav")}).code, 0);
    audio a = read(path("a.wav")), b = read(path("b.wav")), plain = read(path("plain.wav"));
    EXPECT_EQ(a.ch, b.ch);
    // This covers the file header as well as the samples, so nothing in it may change from one run
    // to the next.
    EXPECT_EQ(slurp(path("a.wav")), slurp(path("b.wav"))) << "byte for byte, so cmp can tell";
    EXPECT_NE(a.ch, plain.ch);
  }
}

TEST_F(RenderTool, ParameterTextsAreReadAsAHostFieldReadsThem) {
  const std::string in = make_input(1, 8000, 800);
  // The plug-in, the argument for --set, and the line the tool must print for it: the parameter's
  // name, the plug-in's own text and the plain value.
  struct c { std::string plugin, set, shown; };
  // Besides units and bare numbers, these rows cover a name in the wrong case ("gain"), a
  // parameter given by its id ("0"), and a choice in the wrong case ("inverted").
  std::vector<c> cases = {
      {kGain, "Echo=40 %", "Echo = 40 % (0.4)"},
      {kGain, "Echo=0.3", "Echo = 30 % (0.3)"},
      {kGain, "gain=-6", "Gain = -6.0 dB (-6)"},
      {kGain, "0=+2.5 dB", "Gain = +2.5 dB (2.5)"},
      {kGain, "Polarity=inverted", "Polarity = Inverted (1)"},
  };
  if (have_grain()) {
    cases.push_back({kGrain, "Cutoff=800 Hz", "Cutoff = 800 Hz (800)"});
    cases.push_back({kGrain, "Cutoff=12.5 kHz", "Cutoff = 12.50 kHz (12500)"});
    cases.push_back({kGrain, "SP Sample Rate=26.0 kHz", "SP Sample Rate = 26.0 kHz (26000)"});
    cases.push_back({kGrain, "Drive=+6 dB", "Drive = +6.0 dB (6)"});
    cases.push_back({kGrain, "Bit Depth=10-bit", "Bit Depth = 10-bit (10)"});
  }
  // A plug-in that reads a bare number as a percentage: a whole number is read as the
  // percentage it shows, a finer one is the parameter's own value.
  const std::string bloom = std::string(TG_CLAP_DIR) + "/tollgrave_bloom.clap";
  if (fs::exists(bloom)) {
    cases.push_back({bloom, "Mix=30", "Mix = 30 % (0.3)"});
    cases.push_back({bloom, "Mix=0.3", "Mix = 30 % (0.3)"});
    cases.push_back({bloom, "Mix=0.05", "Mix = 5 % (0.05)"});
  }
  for (const c& k : cases) {
    SCOPED_TRACE(k.set);
    run_result r = run({k.plugin, in, path("out.wav"), "--set", k.set});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(k.shown), std::string::npos) << r.out;
  }
}

TEST_F(RenderTool, TailIsRenderedAndCapped) {
  // At 8 kHz the 4000 frames are half a second, the base for all the lengths counted below.
  const std::string in = make_input(2, 8000, 4000);
  // Echo 90 %: a 10 ms comb reported as 132 cycles, which may end early once quiet.
  run_result r = run({kGain, in, path("echo.wav"), "--set", "Echo=90 %", "--tail"});
  ASSERT_EQ(r.code, 0) << r.err;
  audio e = read(path("echo.wav"));
  // The echo has to sound for more than half a second after the input, so the file must be longer
  // than 8000 frames.
  EXPECT_GT(e.frames(), 4000u + 8000u / 2);
  // A 10 ms cycle is 80 frames, and 132 of them are 10560, so the file may reach 14560 frames at
  // most.
  EXPECT_LE(e.frames(), 4000u + 80u * 132u);
  // Freeze reports an infinite tail: ten seconds are rendered.
  r = run({kGain, in, path("frozen.wav"), "--set", "Freeze=On", "--tail"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The loop keeps sounding, so quiet cannot end the tail early: 4000 frames of input and 80000 of
  // tail.
  EXPECT_EQ(read(path("frozen.wav")).frames(), 4000u + 10u * 8000u);
  // A silent input leaves the frozen loop silent: the tail ends after 0.5 s of quiet.
  write(path("silent.wav"), audio{8000, 0, {std::vector<float>(4000, 0.0f)}}, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  // With blocks of 64, the input ends in the block that starts at frame 3968. Half a second is
  // 4000 frames: 62 quiet blocks give 3968, too few, and 63 give 4032. The file is therefore 8000
  // frames long.
  r = run({kGain, path("silent.wav"), path("quiet.wav"), "--set", "Freeze=On", "--tail", "--block", "64"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Quiet is counted in whole blocks from the one in which the input ends (3968..4032).
  EXPECT_EQ(read(path("quiet.wav")).frames(), 3968u + 63u * 64u);
  // A length in seconds works without --tail and replaces the ten seconds of an infinite tail:
  // 0.25 s are 2000 frames.
  r = run({kGain, in, path("short.wav"), "--set", "Freeze=On", "--tail-seconds", "0.25"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read(path("short.wav")).frames(), 4000u + 2000u);
  // Without --tail the file keeps its length.
  ASSERT_EQ(run({kGain, in, path("none.wav"), "--set", "Echo=90 %"}).code, 0);
  EXPECT_EQ(read(path("none.wav")).frames(), 4000u);
}

TEST_F(RenderTool, NonFiniteOutputIsAnErrorAndNothingIsWritten) {
  const std::string in = make_input(2, 8000, 4000);
  // The fault appears at frame 1000, which is 0.125 s at 8 kHz. The message must give the place
  // both ways.
  run_result r = run({kGain, in, path("out.wav"), "--set", "Fault=NaN"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("not finite (NaN) at 0.125 s (frame 1000"), std::string::npos) << r.err;
  // Neither the output nor its .partial companion may be left behind, so a failed render cannot be
  // taken for a finished one.
  EXPECT_FALSE(fs::exists(path("out.wav")));
  EXPECT_FALSE(fs::exists(path("out.wav.partial")));
}

TEST_F(RenderTool, ErrorsSayWhatIsWrong) {
  const std::string in = make_input(2, 8000, 800);
  { std::ofstream(path("text.clap")) << "not a library\n"; }
  { std::ofstream(path("junk.state")) << "junk state blob, forty-four bytes long ...."; }
  { std::ofstream(path("empty.state")); }
  // The code is 2 when the command line is used wrongly, as with an unknown option or a bad block
  // size, and 1 for files, plug-ins and values that cannot be used. A --set without an equals sign
  // also counts as 1.
  struct c { std::vector<std::string> args; std::string message; int code; };
  const std::vector<c> cases = {
      {{path("nothing.clap"), in, path("o.wav")}, "nothing.clap: no such file", 1},
      {{path("text.clap"), in, path("o.wav")}, "not a CLAP plug-in", 1},
      {{kSynth, in, path("o.wav")}, "has no audio effect", 1},
      {{kGain, path("missing.wav"), path("o.wav")}, "missing.wav: no such file", 1},
      {{kGain, path("text.clap"), path("o.wav")}, "cannot read as audio", 1},
      {{kGain, in, path("o.wav"), "--set", "Volume=3"}, "unknown parameter \"Volume\"", 1},
      {{kGain, in, path("o.wav"), "--set", "Gain=30"}, "Gain goes from -60 to 24 (shown as -60.0 dB to +24.0 dB)", 1},
      {{kGain, in, path("o.wav"), "--set", "Echo=95 %"}, "Echo goes from 0 to 0.9 (shown as 0 % to 90 %)", 1},
      {{kGain, in, path("o.wav"), "--set", "Polarity=Sideways"}, "the choices are Normal, Inverted", 1},
      {{kGain, in, path("o.wav"), "--set", "Gain"}, "--set wants NAME=TEXT", 1},
      {{kGain, in, path("o.wav"), "--state", path("junk.state")}, "refused the state", 1},
      {{kGain, in, path("o.wav"), "--state", path("empty.state")}, "refused the state", 1},
      {{kGain, in, path("o.wav"), "--state", path("none.state")}, "none.state: no such file", 1},
      {{kGain, in, in}, "is the input file", 1},
      {{kGain, in, path("o.wav"), "--block", "0"}, "--block wants a whole number", 2},
      {{kGain, in, path("o.wav"), "--frobnicate"}, "unknown option --frobnicate", 2},
      {{kGain, in, in, in}, "several input files need --out-dir", 2},
      {{"--demo", path("d"), "--preset", "Slapback"}, "--preset, --save-state, --out-dir and --bits do not apply", 2},
      {{"--demo", path("d"), "--bits", "16"}, "--preset, --save-state, --out-dir and --bits do not apply", 2},
  };
  // Every case has to fail before it creates o.wav. They share that name, so a file left by one
  // would also fail the cases after it.
  for (const c& k : cases) {
    SCOPED_TRACE(k.message);
    run_result r = run(k.args);
    EXPECT_EQ(r.code, k.code);
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("o.wav")));
  }
  if (have_grain()) {
    // The limits appear twice in the message, as plain values and as the plug-in's texts, and here
    // the unit changes from Hz to kHz between them.
    run_result r = run({kGrain, in, path("o.wav"), "--set", "Cutoff=30 kHz"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Cutoff goes from 20 to 20000 (shown as 20 Hz to 20.00 kHz)"), std::string::npos) << r.err;
    // The message names the plug-in as its descriptor does, not by its file name.
    r = run({kGrain, in, path("o.wav"), "--state", path("junk.state")});
    EXPECT_NE(r.err.find("Vudav refused the state"), std::string::npos) << r.err;
  }
  // The input survived the attempt to overwrite it.
  EXPECT_EQ(read(in).frames(), 800u);
}

TEST_F(RenderTool, ListShowsDescriptorPortsAndParameters) {
  // The pieces are looked up one by one, so most of the layout may change without breaking the
  // test. The flags are shown as a number and as words: 0x21 is bit 0, stepped, and bit 5,
  // automatable.
  run_result r = run({"--list", kGain});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* s : {"org.example.fixture-gain", "Example Audio", "features: audio-effect, utility, stereo",
                        "input 0 (id 0) \"In\": 2 channels, stereo, main", "Polarity", "0x21 stepped,automatable",
                        "+0.0 dB", "Normal", "state: yes", "latency: 0 samples (the plug-in reports none)",
                        "presets: none"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  if (have_grain()) {
    r = run({"--list", kGrain});
    ASSERT_EQ(r.code, 0) << r.err;
    // The preset line is matched with its padding, so the column widths are part of what is
    // checked here.
    for (const char* s : {"audio.tollgrave.grain", "Vudav", "Bit Depth", "12-bit", "26.0 kHz", "800 Hz",
                          "tail: none reported", "presets (6, for --preset NAME):",
                          "  8-Bit Lo-Fi             Eight bits at the lowest capture rate: crunchy, aliased and "
                          "dark (lo-fi, crunchy, drums)"})
      EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  }
}

TEST_F(RenderTool, BatchRendersEveryFileLikeASingleRender) {
  std::vector<std::string> args = {kGain};
  // Mono and stereo files alternate, with lengths of 3000, 4000, 5000 and 6000 frames, so a result
  // written under the wrong name would not match its single render.
  for (int i = 0; i < 4; ++i) args.push_back(make_input(i % 2 + 1, 16000, 3000 + 1000 * size_t(i), "in" + std::to_string(i) + ".wav"));
  // Three jobs for four files, so files can be rendered side by side and the result must not
  // depend on it.
  args.insert(args.end(), {"--out-dir", path("outs"), "--jobs", "3", "--set", "Echo=50 %", "--tail"});
  run_result r = run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "in" + std::to_string(i) + ".wav";
    // The same file and settings on their own give the reference; single.wav is overwritten in
    // each round.
    ASSERT_EQ(run({kGain, path(name), path("single.wav"), "--set", "Echo=50 %", "--tail"}).code, 0);
    EXPECT_EQ(read(path("outs/" + name)).ch, read(path("single.wav")).ch) << name;
  }
  // Two inputs of one name would overwrite each other.
  fs::create_directories(path("sub"));
  // The folder differs but the file name is the same, and --out-dir keeps only the file name, so
  // both would become outs2/in0.wav.
  make_input(2, 8000, 100, "sub/in0.wav");
  r = run({kGain, path("in0.wav"), path("sub/in0.wav"), "--out-dir", path("outs2")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("would both be written"), std::string::npos) << r.err;
}

TEST_F(RenderTool, DemoWritesTheDryPhraseAndOneFilePerPlugin) {
  fs::create_directories(path("plugins"));
  // A folder of links limits the demo to the plug-ins named here, whatever else the build folder
  // holds.
  fs::create_symlink(kGain, path("plugins/fixture_gain.clap"));
  if (have_grain()) fs::create_symlink(kGrain, path("plugins/tollgrave_grain.clap"));
  run_result r = run({"--demo", path("demo"), "--plugins", path("plugins")});
  ASSERT_EQ(r.code, 0) << r.err;
  audio dry = read(path("demo/dry.wav"));
  EXPECT_EQ(dry.ch.size(), 2u);
  EXPECT_EQ(dry.rate, 48000);
  audio fx = read(path("demo/fixture_gain.wav"));
  // Exact equality works because the fixture changes nothing at its defaults and both files are
  // written by the same tool.
  EXPECT_EQ(fx.ch, dry.ch) << "the fixture at its defaults is a unity gain";
  EXPECT_NE(r.out.find("tail heard"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("real time"), std::string::npos) << r.out;
  // The phrase ends in silence, so that a tail has room.
  for (size_t i = dry.frames() - 48000; i < dry.frames(); i += 100) ASSERT_EQ(dry.ch[0][i], 0.0f);
  if (have_grain()) {
    // The demo drops "tollgrave_" from the file name, while the fixture, which has no such prefix,
    // keeps its full name.
    audio g = read(path("demo/grain.wav"));
    // This plug-in reports no tail, so its file is exactly as long as the phrase.
    EXPECT_EQ(g.frames(), dry.frames());
    EXPECT_NE(g.ch, dry.ch);
    EXPECT_NE(r.out.find("Vudav"), std::string::npos) << r.out;
  }
  // A folder with no plug-ins is an error, and says where it looked.
  fs::create_directories(path("empty"));
  // An existing but empty folder, so the error is about finding no plug-ins and not about a
  // missing path.
  r = run({"--demo", path("demo2"), "--plugins", path("empty")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no .clap files in"), std::string::npos) << r.err;
}

// The demo's default folder is the build's clap folder: every plug-in that is built
// renders the phrase to a finite, changed, stereo file at least as long as the phrase.
TEST_F(RenderTool, DemoRendersEveryBuiltPlugin) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(TG_CLAP_DIR))
    if (e.path().extension() == ".clap") {
      std::string stem = e.path().stem().string();
      // Finding the prefix at position 0 means that the name starts with it. Its ten characters
      // are cut, so tollgrave_grain becomes grain, the name the demo gives the file.
      names.push_back(stem.rfind("tollgrave_", 0) == 0 ? stem.substr(10) : stem);
    }
  if (names.empty()) GTEST_SKIP() << "no plug-ins built";
  // Without --plugins the tool must find the build's folder by itself, the same one that was
  // listed above.
  run_result r = run({"--demo", path("demo")});
  ASSERT_EQ(r.code, 0) << r.err;
  audio dry = read(path("demo/dry.wav"));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    audio a = read(path("demo/" + name + ".wav"));
    ASSERT_EQ(a.ch.size(), 2u);
    EXPECT_GE(a.frames(), dry.frames());
    // A tail can make the file longer than the phrase. Both channels are cut to the phrase's
    // length first, since unequal lengths alone would make the comparison below pass.
    a.ch[0].resize(dry.frames());
    a.ch[1].resize(dry.frames());
    EXPECT_NE(a.ch, dry.ch);
    // The space after the name keeps it from matching the start of a longer name.
    EXPECT_NE(r.out.find(name + " "), std::string::npos) << r.out;
  }
  // Every preset of every plug-in, under a name made only of letters, digits and dashes.
  size_t presets = 0;
  for (const std::string& name : names) {
    // The list holds the short names, and plugin_path turns each one back into the path of its
    // library.
    tg::host::library lib(tg::host::plugin_path(TG_CLAP_DIR, name));
    for (const auto& c : tg::host::crawl_presets(lib)) presets += c.presets.size();
  }
  size_t files = 0;
  // With no presets there may be no folder, and the count then stays at 0, as it should.
  if (fs::exists(path("demo/presets")))
    for (const auto& e : fs::directory_iterator(path("demo/presets"))) {
      const std::string f = e.path().filename().string();
      ++files;
      // Something must stand before ".wav". The check also has to stop the test here, because the
      // size minus 4 would wrap around for a shorter name.
      ASSERT_GT(f.size(), 4u);
      EXPECT_EQ(f.substr(f.size() - 4), ".wav");
      for (char c : f.substr(0, f.size() - 4))
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') << f;
      audio a = read(e.path().string());
      EXPECT_GE(a.frames(), dry.frames()) << f;
    }
  // Two presets that ended up with one file name would overwrite each other and leave fewer files
  // than presets.
  EXPECT_EQ(files, presets);
  EXPECT_NE(r.out.find("Vudav: 8-Bit Lo-Fi"), std::string::npos) << r.out;
}

// A preset loaded by name renders exactly as its values typed in with --set, the way the
// plug-in shows them; each --preset is also taken after --state and before --set.
TEST_F(RenderTool, PresetEqualsItsValuesSetByText) {
  // Full paths are kept here, because each one is both opened in this process and passed to the
  // tool.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(TG_CLAP_DIR))
    if (e.path().extension() == ".clap") names.push_back(e.path().string());
  if (names.empty()) GTEST_SKIP() << "no plug-ins built";
  const std::string in = make_input(2, 48000, 6000);
  int checked = 0;
  for (const std::string& plugin : names) {
    tg::host::library lib(plugin);
    const auto crawl = tg::host::crawl_presets(lib);
    // Exactly one entry per library is required, which also makes the access to crawl[0] below
    // valid.
    ASSERT_EQ(crawl.size(), 1u) << plugin;
    for (const auto& p : crawl[0].presets) {
      SCOPED_TRACE(p.name);
      // This instance renders nothing. It loads the preset only to supply the texts of its values,
      // and both renders are made by the tool.
      tg::host::instance inst(lib);
      ASSERT_TRUE(tg::host::load_preset(inst, p));
      std::vector<std::string> by_set = {plugin, in, path("set.wav")};
      // Every parameter is set, by id, to the text the plug-in shows for it, in the form "0=+2.5
      // dB". The files can match only if those texts lose nothing that can be heard.
      for (uint32_t id = 0; id < inst.param_count(); ++id)
        by_set.insert(by_set.end(), {"--set", std::to_string(id) + "=" + inst.text(id, inst.value(id))});
      run_result a = run({plugin, in, path("preset.wav"), "--preset", p.name});
      ASSERT_EQ(a.code, 0) << a.err;
      EXPECT_NE(a.out.find("preset: " + p.name), std::string::npos) << a.out;
      run_result b = run(by_set);
      ASSERT_EQ(b.code, 0) << b.err;
      // Whole files are compared, so a difference in a single sample is enough to fail.
      EXPECT_EQ(slurp(path("preset.wav")), slurp(path("set.wav")));
      ++checked;
    }
  }
  // A lower bound on the presets compared, so the test cannot pass after checking only a few.
  EXPECT_GE(checked, 36);
}

TEST_F(RenderTool, PresetComesAfterTheStateAndBeforeTheSettings) {
  NEED_GRAIN();
  const std::string in = make_input(2, 48000, 6000);
  // A state with Cutoff 300 Hz: the preset replaces it, and a --set replaces the preset's.
  ASSERT_EQ(run({kGrain, in, path("s.wav"), "--set", "Cutoff=300 Hz", "--save-state", path("low.state")}).code, 0);
  // The state sets Cutoff to 300 Hz and the next run goes without it. Their files can match only
  // if the preset replaces what the state had set. The name is in lower case here, so case must
  // not matter either.
  ASSERT_EQ(run({kGrain, in, path("a.wav"), "--state", path("low.state"), "--preset", "8-bit lo-fi",
                 "--set", "Mix=0.500"}).code, 0);
  ASSERT_EQ(run({kGrain, in, path("b.wav"), "--preset", "8-Bit Lo-Fi", "--set", "Mix=0.500"}).code, 0);
  EXPECT_EQ(slurp(path("a.wav")), slurp(path("b.wav")));
  ASSERT_EQ(run({kGrain, in, path("c.wav"), "--preset", "8-bit-lofi"}).code, 0) << "by load key";
  // This run leaves out the Mix setting. Its difference from the other file shows that --set still
  // acts after the preset.
  EXPECT_NE(slurp(path("c.wav")), slurp(path("b.wav")));

  run_result r = run({kGrain, in, path("o.wav"), "--preset", "Nine-Bit"});
  EXPECT_EQ(r.code, 1);
  // A wrong name is answered with the list of presets, so the message must go on to the first one.
  EXPECT_NE(r.err.find("no preset \"Nine-Bit\"; the presets are \"12-Bit Classic Sampler\""), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(path("o.wav")));
  // The fixture has no presets at all, which needs a message other than the one for a wrong name.
  r = run({kGain, in, path("o.wav"), "--preset", "Any"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("declares no presets"), std::string::npos) << r.err;
}

// The output's format follows its name; the sample format follows --bits, else the input.
TEST_F(RenderTool, OutputFormatFollowsTheOutputName) {
  struct in_file { const char* name; int format; };
  const in_file ins[] = {{"in.oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                         {"in16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                         {"in24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
                         {"inf.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                         {"in16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}};
  for (const in_file& f : ins) make_input(2, 44100, 8000, f.name, f.format);
  // One conversion: the input, the output name, the value for --bits or null to leave the option
  // out, and the format the result must have.
  struct rule { const char* in; const char* out; const char* bits; int format; };
  // Vorbis has no sample size to pass on, so WAV gets float and FLAC, which holds no float, gets
  // 24 bits. An extension in capitals counts like a small one, and a name with no extension keeps
  // the input's format.
  const rule rules[] = {
      {"in.oga", "out.wav", nullptr, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"inf.wav", "out.aif", nullptr, SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
      {"in.oga", "out.flac", nullptr, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {"in16.wav", "out.flac", nullptr, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"in24.aiff", "out.WAV", nullptr, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {"in16.flac", "out.ogg", nullptr, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"in16.wav", "out.oga", nullptr, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"in16.flac", "out", nullptr, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"in16.wav", "out.aiff", "24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
      {"inf.wav", "out.wav", "16", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"in16.wav", "out.wav", "32f", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"in.oga", "out.flac", "16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
  };
  for (const rule& c : rules) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.out + (c.bits ? std::string(" --bits ") + c.bits : ""));
    // Several rules write to the same name, so the old file goes first; otherwise a run that wrote
    // nothing could be judged by the result of an earlier one.
    fs::remove(path(c.out));
    std::vector<std::string> args = {kGain, path(c.in), path(c.out)};
    if (c.bits) args.insert(args.end(), {"--bits", c.bits});
    run_result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    audio a = read(path(c.out));
    // The masks keep the container and the sample format and drop the byte order bits, which the
    // rules do not state.
    EXPECT_EQ(a.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.format);
    EXPECT_EQ(a.rate, 44100);
    EXPECT_EQ(a.ch.size(), 2u);
  }
}

TEST_F(RenderTool, UnwritableOutputFormatIsRefusedBeforeRendering) {
  const std::string in = make_input(1, 48000, 4000, "in16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  struct bad { std::vector<std::string> extra; const char* out; const char* message; int code; };
  // Only the last case has code 2, because 8 is never a valid value for --bits. The others depend
  // on the output's name and give 1.
  const bad cases[] = {
      {{}, "out.xyz", "libsndfile cannot write \".xyz\" files", 1},
      {{"--bits", "32f"}, "out.flac", "FLAC (Free Lossless Audio Codec) cannot hold 32-bit float samples", 1},
      {{"--bits", "16"}, "out.ogg", "--bits does not apply to Ogg Vorbis", 1},
      {{"--bits", "8"}, "out.wav", "--bits wants 16, 24 or 32f, not \"8\"", 2},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = {kGain, in, path(c.out)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    run_result r = run(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // An empty standard output shows that the refusal came before the tool reported any work.
    EXPECT_EQ(r.out, "") << "nothing was rendered";
    EXPECT_FALSE(fs::exists(path(c.out)));
    EXPECT_FALSE(fs::exists(path(std::string(c.out) + ".partial")));
  }
}

TEST_F(RenderTool, HelpAndUsage) {
  run_result r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("--set NAME=TEXT"), std::string::npos);
  // With no arguments the usage goes to standard error with code 2, while help that was asked for
  // goes to standard output with code 0.
  r = run({});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("usage:"), std::string::npos);
}

}  // namespace
