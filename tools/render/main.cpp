// tollgrave-render: renders audio files through a CLAP audio effect, lists a plug-in,
// and renders a built-in phrase through every plug-in of a folder.
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/host_kit.h"
#include "tools/render/audio_file.h"
#include "tools/render/listing.h"
#include "tools/render/param_text.h"
#include "tools/render/phrase.h"
#include "tools/render/presets.h"
#include "tools/render/progress.h"
#include "tools/render/render.h"

#ifndef TG_DEFAULT_CLAP_DIR
// The fallback when the build defines no folder. It is a relative path, so it is looked up from
// the current directory; --plugins overrides it.
#define TG_DEFAULT_CLAP_DIR "build/clap"
#endif

namespace fs = std::filesystem;
using namespace tg::render;

namespace {

// 1 means the work failed, 2 that the command line was wrong; scripts can tell the two apart.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr double kDemoMaxTailSeconds = 8.0;

// The defaults quoted here are repeated by hand from `options` and the demo code, so a change to
// one has to be made in the other.
const char kUsage[] =
    "usage:\n"
    "  tollgrave-render PLUGIN.clap IN OUT [options]      render one file\n"
    "  tollgrave-render PLUGIN.clap IN... --out-dir DIR [options]\n"
    "                                                     render several files in parallel\n"
    "  tollgrave-render --list PLUGIN.clap                show the plug-in, its parameters,\n"
    "                                                     presets and latency\n"
    "  tollgrave-render --demo OUTDIR [--plugins DIR]     render a built-in phrase through\n"
    "                                                     every plug-in of DIR and each of\n"
    "                                                     its presets\n"
    "\n"
    "IN is WAV, FLAC, AIFF or Ogg, mono or stereo. OUT keeps its sample rate and channels;\n"
    "its format comes from OUT's extension (.wav, .flac, .aiff/.aif, .ogg/.oga), or is the\n"
    "input's when OUT has no extension.\n"
    "\n"
    "options:\n"
    "  --set NAME=TEXT     set a parameter by name or id, as typed into a host's field:\n"
    "                      \"Mix=40 %\", \"Voicing=Tape\", \"Cutoff=2.5 kHz\", \"2=800\"; a plain\n"
    "                      number is the parameter's own value (repeatable)\n"
    "  --block N           frames per process call (default 512)\n"
    "  --tail              after the input, render the tail the plug-in reports (an\n"
    "                      infinite one for 10 s; at most 60 s; it ends early after\n"
    "                      0.5 s below -120 dBFS)\n"
    "  --tail-seconds S    render exactly S seconds after the input\n"
    "  --state FILE        load a state blob before the preset and the --set values\n"
    "  --preset NAME       load one of the plug-in's presets (see --list) after --state\n"
    "                      and before the --set values\n"
    "  --bits 16|24|32f    the output's sample format (default: the input's PCM format;\n"
    "                      32-bit float from a float or Ogg input, 24-bit in FLAC)\n"
    "  --save-state FILE   save the state once the --set values are in\n"
    "  --out-dir DIR       write each IN as DIR/<its file name>\n"
    "  --jobs N            renders at a time with --out-dir (default: the number of cores)\n"
    "  --id PLUGIN_ID      which plug-in of a file holding several\n"
    "  --plugins DIR       the folder of .clap files for --demo (default: the build's)\n"
    "  -h, --help          this text\n";

// The optional fields tell "not given" from "given", even when the given text is empty. Options
// that exclude each other are not sorted out here but in main and the cmd_ functions.
struct options {
  bool help = false, list = false;
  std::optional<std::string> demo_dir, out_dir, plugins_dir, state_file, save_state_file, preset;
  sample_bits bits = sample_bits::input;
  std::string plugin_id;
  std::vector<std::string> positional, sets;
  uint32_t block = 512;
  bool tail = false;
  std::optional<double> tail_seconds;
  // hardware_concurrency may return 0 when the number is unknown, and at least one job has to run.
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
};

// Never returns, so callers need no return after it. It is called only while arguments are parsed
// or checked, before a plug-in is loaded or a file written.
[[noreturn]] void usage_error(const std::string& msg) {
  std::fprintf(stderr, "tollgrave-render: %s\nTry 'tollgrave-render --help'.\n", msg.c_str());
  std::exit(kExitUsage);
}

// Hands back the exit code so that a caller can write `return fail(...)`, or keep it in rc and go
// on to the next job.
int fail(const std::string& msg) {
  std::fprintf(stderr, "tollgrave-render: error: %s\n", msg.c_str());
  return kExitFailed;
}

// Accepts only a whole decimal number in [lo, hi]. strtoull wraps negative input, so
// "-18446744073709551615" would come out as 1; hence the test for a leading '-'. *end catches
// trailing text as in "12x", and errno, cleared beforehand, catches overflow. An empty string
// leaves *end at the terminator and needs its own test.
uint64_t parse_count(const std::string& opt, const std::string& v, uint64_t lo, uint64_t hi) {
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || *end || errno || v[0] == '-' || n < lo || n > hi)
    usage_error(opt + " wants a whole number from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", not \"" + v + "\"");
  return n;
}

// Goes through the arguments once, from left to right. A repeated option overwrites the earlier
// value, except --set, whose texts pile up in order. Errors leave through usage_error, so a
// returned `options` is well formed by itself.
options parse(int argc, char** argv) {
  options o;
  bool only_positional = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A lone "-" and an empty argument count as file names, as does everything after "--", which
    // lets a file name begin with a dash.
    if (only_positional || a.empty() || a[0] != '-' || a == "-") {
      o.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      only_positional = true;
      continue;
    }
    std::string name = a, value;
    bool has_value = false;
    // Only long options split, and only at the first '=', so "--set=Mix=40 %" becomes the name
    // "--set" and the value "Mix=40 %".
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    // Takes the text after '=' or else the next argument, whatever it looks like, and moves i past
    // it. Each option must therefore call it no more than once.
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) usage_error(name + " needs a value");
      return argv[++i];
    };
    auto flag = [&]() {
      if (has_value) usage_error(name + " takes no value");
    };
    if (name == "-h" || name == "--help") { flag(); o.help = true; }
    else if (name == "--list") { flag(); o.list = true; }
    else if (name == "--tail") { flag(); o.tail = true; }
    else if (name == "--demo") o.demo_dir = take();
    else if (name == "--out-dir") o.out_dir = take();
    else if (name == "--plugins") o.plugins_dir = take();
    else if (name == "--state") o.state_file = take();
    else if (name == "--save-state") o.save_state_file = take();
    else if (name == "--id") o.plugin_id = take();
    else if (name == "--set") o.sets.push_back(take());
    else if (name == "--preset") o.preset = take();
    else if (name == "--bits") {
      const std::string v = take();
      if (!parse_bits(v, &o.bits)) usage_error("--bits wants 16, 24 or 32f, not \"" + v + "\"");
    }
    else if (name == "--block") o.block = uint32_t(parse_count(name, take(), 1, 1u << 20));
    else if (name == "--jobs") o.jobs = unsigned(parse_count(name, take(), 1, 1024));
    else if (name == "--tail-seconds") {
      std::string v = take();
      char* end = nullptr;
      // strtod also reads "inf" and "nan"; a NaN would pass both range comparisons, so isfinite
      // has to refuse it.
      double s = std::strtod(v.c_str(), &end);
      if (v.empty() || *end || !std::isfinite(s) || s < 0 || s > 3600)
        usage_error("--tail-seconds wants seconds from 0 to 3600, not \"" + v + "\"");
      // A fixed length also turns the tail on, so --tail-seconds works without --tail.
      o.tail_seconds = s;
      o.tail = true;
    } else {
      usage_error("unknown option " + name);
    }
  }
  return o;
}

// stat follows symbolic links, so a link to a regular file counts as a file and a folder does not.
bool is_file(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns null with *error set on failure. The path is examined first so that a missing file or a
// folder gets a plain message instead of the loader's.
std::unique_ptr<tg::host::library> load_library(const std::string& path, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": no such file";
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a plug-in file";
    return nullptr;
  }
  try {
    return std::make_unique<tg::host::library>(path);
  } catch (const std::exception& e) {
    *error = std::string(e.what());
    // Adds the plain reason unless the exception's text already has it, so the phrase does not
    // appear twice.
    if (error->find("not a CLAP plug-in") == std::string::npos)
      *error += " (not a CLAP plug-in)";
    return nullptr;
  }
}

bool read_bytes(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  if (!is_file(path)) {
    *error = path + ": no such file";
    return false;
  }
  std::ifstream f(path, std::ios::binary);
  // istreambuf_iterator passes every byte through raw; a formatted istream_iterator would skip
  // bytes that look like white space.
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (f.bad()) {
    *error = path + ": cannot read";
    return false;
  }
  return true;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Closing flushes what is still buffered, so a full disk may show only here; the stream is
  // tested after this, not before.
  f.close();
  if (!f) {
    *error = path + ": cannot write";
    return false;
  }
  return true;
}

// Everything about the plug-in that can be checked once, on this thread, before any
// render starts: the effect, its ports, the state blob and every --set text.
bool prepare(const tg::host::library& lib, const options& o, render_setup* setup,
             std::string* error) {
  // From here on each failing step returns at once with *error set, and the values gathered in
  // *setup are then not for use.
  const clap_plugin_descriptor_t* desc = pick_effect(lib, o.plugin_id, error);
  if (!desc) return false;
  setup->plugin_id = desc->id;
  setup->block = o.block;
  setup->tail = o.tail;
  setup->tail_seconds = o.tail_seconds;
  std::unique_ptr<tg::host::instance> inst;
  try {
    inst = std::make_unique<tg::host::instance>(lib, desc->id);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  if (!check_ports(*inst, error)) return false;
  const std::string name = desc->name ? desc->name : desc->id;
  // State, then preset, then --set values: each may override what the one before it set, and the
  // order is the one the help text promises. Each is tried on this instance and kept in *setup for
  // the renders.
  if (o.state_file) {
    std::vector<uint8_t> blob;
    if (!read_bytes(*o.state_file, &blob, error)) return false;
    if (!inst->state()) {
      *error = name + " has no state extension, so it cannot load " + *o.state_file;
      return false;
    }
    if (!inst->load_state(blob)) {
      *error = name + " refused the state in " + *o.state_file;
      return false;
    }
    // Kept only once the instance has accepted it, so a refused blob ends the run here and not in
    // every job.
    setup->state = std::move(blob);
  }
  if (o.preset) {
    auto p = find_preset(lib, desc->id, *o.preset, error);
    if (!p) {
      *error = name + ": " + *error;
      return false;
    }
    if (!tg::host::load_preset(*inst, *p)) {
      *error = name + " refused to load its preset \"" + p->name + "\"";
      return false;
    }
    std::printf("preset: %s\n", p->name.c_str());
    // Moved last, because the messages above still read p->name.
    setup->preset = std::move(*p);
  }
  const clap_plugin_params_t* params = inst->params();
  std::vector<tg::host::param_event> events;
  for (const std::string& s : o.sets) {
    // Splits at the first '=', so the text may contain more of them. "=5" is refused for its empty
    // name, while "Mix=" passes an empty text on to the conversion.
    size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "--set wants NAME=TEXT, not \"" + s + "\"";
      return false;
    }
    std::string pname = s.substr(0, eq), text = s.substr(eq + 1);
    auto info = find_param(inst->plugin(), params, pname, error);
    if (!info) return false;
    if (info->flags & CLAP_PARAM_IS_READONLY) {
      *error = std::string(info->name) + " is read-only";
      return false;
    }
    auto v = text_to_param_value(inst->plugin(), params, *info, text, error);
    if (!v) return false;
    // Stored twice: `settings` goes to the renders, `events` to the instance here.
    setup->settings.push_back({info->id, *v});
    events.push_back({info->id, *v});
    std::printf("%s = %s (%.10g)\n", info->name, value_text(inst->plugin(), params, info->id, *v).c_str(), *v);
  }
  // Sent together after the loop, so one bad --set applies none of them. It has to come before
  // save_state below, or the saved blob would lack these values.
  if (!events.empty()) inst->flush(events);
  if (o.save_state_file) {
    if (!inst->state()) {
      *error = name + " has no state extension, so there is no state to save";
      return false;
    }
    std::vector<uint8_t> blob;
    try {
      blob = inst->save_state();
    } catch (const std::exception& e) {
      *error = name + ": " + e.what();
      return false;
    }
    // The state file is written before any render starts, so it remains even when a render later
    // fails.
    if (!write_bytes(*o.save_state_file, blob, error)) return false;
  }
  return true;
}

// Amplitude to decibels: 1.0 gives 0 and 0.5 about -6.02. Zero has no logarithm and gives minus
// infinity.
double db(double v) { return v > 0 ? 20.0 * std::log10(v) : -INFINITY; }

std::string level_text(double v) {
  char buf[32];
  if (v <= 1e-10) return "-inf dBFS";
  std::snprintf(buf, sizeof buf, "%.1f dBFS", db(v));
  return buf;
}

struct levels {
  double peak = 0, rms = 0;
};

// Pools the samples of all channels: {1, -1} beside a silent {0, 0} has a peak of 1 and an RMS of
// sqrt(2/4), about 0.707. The sum is a double so that long files do not lose small squares. With
// no samples both levels are 0.
levels measure(const std::vector<std::vector<float>>& ch) {
  levels l;
  double sum = 0;
  size_t n = 0;
  for (const auto& c : ch) {
    for (float v : c) {
      l.peak = std::max(l.peak, double(std::fabs(v)));
      sum += double(v) * double(v);
    }
    n += c.size();
  }
  l.rms = n ? std::sqrt(sum / double(n)) : 0;
  return l;
}

// Seconds of audio per second of work: 60 s rendered in 0.5 s is "120x real time". A zero on
// either side gives "n/a" and avoids the division.
std::string speed_text(double audio_seconds, double wall_seconds) {
  char buf[48];
  if (wall_seconds <= 0 || audio_seconds <= 0) return "real time factor n/a";
  std::snprintf(buf, sizeof buf, "%.0fx real time", audio_seconds / wall_seconds);
  return buf;
}

// One input and its output. The worker fills in `ok` and `message`, which is the report when ok is
// true and the error otherwise; they are printed after all jobs have run.
struct job {
  std::string in, out;
  bool ok = false;
  std::string message;
};

// Checks from cheap to costly: the argument count, clashing outputs, output formats, then the
// plug-in and its settings. Only then does it render. A job that fails does not stop the others,
// but makes the exit code 1.
int cmd_render(const options& o) {
  if (o.positional.empty()) usage_error("no plug-in given");
  const std::string plugin = o.positional[0];
  std::vector<job> jobs;
  // Only the file name of each input is kept: "takes/a.wav" with --out-dir out is written to
  // "out/a.wav".
  if (o.out_dir) {
    if (o.positional.size() < 2) usage_error("no input file given");
    for (size_t i = 1; i < o.positional.size(); ++i)
      jobs.push_back({o.positional[i], (fs::path(*o.out_dir) / fs::path(o.positional[i]).filename()).string()});
  } else {
    if (o.positional.size() < 3) usage_error("give PLUGIN.clap IN OUT (or several IN with --out-dir DIR)");
    if (o.positional.size() > 3) usage_error("several input files need --out-dir DIR");
    jobs.push_back({o.positional[1], o.positional[2]});
  }
  // "x/a.wav" and "y/a.wav" both map to DIR/a.wav, and parallel jobs would overwrite each other.
  // Each pair is compared once, as path text.
  for (size_t i = 0; i < jobs.size(); ++i)
    for (size_t k = 0; k < i; ++k)
      if (jobs[i].out == jobs[k].out)
        return fail(jobs[k].in + " and " + jobs[i].in + " would both be written to " + jobs[i].out);

  std::string error;
  // The output formats the names ask for are known before anything is loaded or read.
  for (const job& j : jobs) {
    // The value is not used here; the call is made for its check. The full format is worked out
    // per job, once the input has been read.
    int major = 0;
    if (!output_major_for(j.out, o.bits, &major, &error)) return fail(error);
  }
  auto lib = load_library(plugin, &error);
  if (!lib) return fail(error);
  render_setup setup;
  if (!prepare(*lib, o, &setup, &error)) return fail(error);
  // Created only after prepare succeeds, so a wrong option leaves no empty folder behind. A folder
  // that already exists is no error.
  if (o.out_dir) {
    std::error_code ec;
    fs::create_directories(*o.out_dir, ec);
    if (ec) return fail(*o.out_dir + ": cannot create the folder (" + ec.message() + ")");
  }

  progress_counter progress;
  // The jobs share the library and `setup`, which must stay unchanged while they run. Each writes
  // only to its own jobs[i], so the results need no lock, as long as the vector is not resized
  // meanwhile.
  run_parallel(jobs.size(), o.jobs, progress, [&](size_t i) {
    job& j = jobs[i];
    // Stands until a later step replaces it, so a body cut short still has something to report,
    // with `ok` left false.
    j.message = j.in + ": the render did not finish";
    std::string err;
    audio_data in;
    // Compares the files, not the path texts, so another spelling of the input's path is caught
    // too. It has to come before write_audio, which would replace the input.
    if (same_file(j.in, j.out)) {
      j.message = j.out + ": is the input file; write the render somewhere else";
      return;
    }
    if (!read_audio(j.in, &in, &err)) {
      j.message = err;
      return;
    }
    audio_data out;
    // Needs the input's format, channels and rate, so it follows the read; it precedes the render
    // so that an impossible format costs no rendering time.
    if (!output_format(j.out, in.format, o.bits, int(in.channels.size()), int(in.sample_rate),
                       &out.format, &err)) {
      j.message = err;
      return;
    }
    render_result r;
    if (!render_signal(*lib, setup, in.channels, in.sample_rate, &progress, &r, &err)) {
      j.message = j.in + ": " + err;
      return;
    }
    out.sample_rate = in.sample_rate;
    // Takes only the samples out of r; its tail_frames and seconds are still read for the report
    // below.
    out.channels = std::move(r.out);
    uint64_t clipped = 0;
    if (!write_audio(j.out, out, &clipped, &err)) {
      j.message = err;
      return;
    }
    // Measures the float samples, which write_audio takes as const, so the peak can read above 0
    // dBFS even where the file was clipped.
    const levels lv = measure(out.channels);
    // Length of the output, not the input: 72000 frames at 48000 Hz are 1.500 s.
    const double secs = double(out.frames()) / in.sample_rate;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s -> %s: %s, %zu ch, %.0f Hz, %.3f s (tail %.3f s), peak %s, RMS %s, %s",
                  j.in.c_str(), j.out.c_str(), format_name(out.format).c_str(), out.channels.size(),
                  in.sample_rate, secs, double(r.tail_frames) / in.sample_rate,
                  level_text(lv.peak).c_str(), level_text(lv.rms).c_str(),
                  speed_text(secs, r.seconds).c_str());
    j.message = buf;
    // Added to the string after the fixed buffer, so long paths that fill the buffer cannot cut
    // the warning off.
    if (clipped)
      j.message += "\n  warning: " + std::to_string(clipped) +
                   " samples were above full scale and clipped in this fixed-point format";
    j.ok = true;
  });

  // Printed in command-line order, whichever job finished first: reports to stdout, errors to
  // stderr.
  int rc = 0;
  for (const job& j : jobs) {
    if (j.ok) {
      std::printf("%s\n", j.message.c_str());
    } else {
      rc = fail(j.message);
    }
  }
  return rc;
}

// Takes a single file and no output; the listing goes to stdout and errors to stderr, so it can be
// piped.
int cmd_list(const options& o) {
  if (o.positional.size() != 1) usage_error("--list wants exactly one PLUGIN.clap");
  std::string error;
  auto lib = load_library(o.positional[0], &error);
  if (!lib) return fail(error);
  if (!print_listing(*lib, stdout, &error)) return fail(error);
  return 0;
}

// "tollgrave_plate.clap" becomes "plate"; 10 is the length of the prefix, and other names keep
// their whole stem.
std::string demo_name(const fs::path& clap) {
  std::string stem = clap.stem().string();
  if (stem.rfind("tollgrave_", 0) == 0) stem = stem.substr(10);
  return stem;
}

// Writes the dry phrase, then builds the full list of jobs on this thread before running them in
// parallel. It does not go through prepare, so options that only prepare or cmd_render would
// honour are refused up front.
int cmd_demo(const options& o) {
  if (!o.positional.empty()) usage_error("--demo takes no other files");
  if (!o.sets.empty() || o.state_file || o.save_state_file || o.out_dir || o.preset ||
      o.bits != sample_bits::input)
    usage_error("--demo renders every plug-in with its defaults and its presets into 32-bit float WAV files; "
                "--set, --state, --preset, --save-state, --out-dir and --bits do not apply");
  const std::string dir = o.plugins_dir.value_or(TG_DEFAULT_CLAP_DIR);
  const fs::path out_dir = *o.demo_dir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail(dir + ": no such folder of plug-ins");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".clap" && e.is_regular_file()) files.push_back(e.path());
  // A directory is iterated in no particular order; sorting keeps the report the same from run to
  // run.
  std::sort(files.begin(), files.end());
  fs::create_directories(out_dir, ec);
  if (ec) return fail(out_dir.string() + ": cannot create the folder (" + ec.message() + ")");

  audio_data dry;
  dry.sample_rate = kPhraseRate;
  dry.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  dry.channels = make_phrase();
  std::string error;
  const std::string dry_path = (out_dir / "dry.wav").string();
  // No clip count is asked for, since the format is 32-bit float and only PCM formats clip.
  if (!write_audio(dry_path, dry, nullptr, &error)) return fail(error);
  const levels dl = measure(dry.channels);
  std::printf("%-10s %-24s peak %s, RMS %s -> %s\n", "dry", "(the test phrase)", level_text(dl.peak).c_str(),
              level_text(dl.rms).c_str(), dry_path.c_str());
  if (files.empty()) return fail("no .clap files in " + dir + "; build the plug-ins first");

  // One loaded library per file; one render per plug-in at its defaults and one per
  // preset it declares.
  struct demo_plugin {
    // A null `lib` marks a plug-in that cannot be used, with the reason in `message`.
    fs::path clap;
    std::unique_ptr<tg::host::library> lib;
    std::string id, name, message;
  };
  struct demo_job {
    demo_plugin* plug = nullptr;
    render_setup setup;
    fs::path out;
    std::string label;
    bool ok = false;
    std::string message;
  };
  // Created at its full size and never grown, because each demo_job keeps a pointer to an element.
  std::vector<demo_plugin> plugs(files.size());
  std::vector<demo_job> jobs;
  bool any_preset = false;
  for (size_t i = 0; i < files.size(); ++i) {
    demo_plugin& pl = plugs[i];
    pl.clap = files[i];
    pl.lib = load_library(files[i].string(), &pl.message);
    if (pl.lib) {
      const clap_plugin_descriptor_t* d = pick_effect(*pl.lib, o.plugin_id, &pl.message);
      if (!d) {
        // Dropping the library makes a file with no usable effect look like one that failed to
        // load; pick_effect's message stays as the reason.
        pl.lib.reset();
      } else {
        pl.id = d->id;
        pl.name = d->name ? d->name : d->id;
      }
    }
    demo_job j;
    j.plug = &pl;
    j.setup.plugin_id = pl.id;
    j.setup.block = o.block;
    j.setup.tail = true;
    j.setup.tail_seconds = o.tail_seconds;
    // Enough to hear a long reverb die away without a demo of minute-long files.
    j.setup.max_tail_seconds = kDemoMaxTailSeconds;
    j.out = out_dir / (demo_name(pl.clap) + ".wav");
    j.label = pl.name;
    // Pushed even when the library is missing, so that the failure is reported in its place among
    // the results. It is a copy: j serves as the template for the preset jobs below.
    jobs.push_back(j);
    if (!pl.lib) continue;
    // Preset names become file names: only letters, digits and dashes, so no name a
    // plug-in declares can reach outside the presets folder.
    std::vector<std::string> used;
    for (auto& p : presets_for(*pl.lib, pl.id)) {
      // Different preset names can reduce to the same file name: two that both become "Hall" under
      // "plate" give "plate-Hall" and "plate-Hall-2". `used` starts afresh for each plug-in, whose
      // name leads the file name.
      std::string base = demo_name(pl.clap) + "-" + safe_file_name(p.name), file = base;
      for (int n = 2; std::find(used.begin(), used.end(), file) != used.end(); ++n)
        file = base + "-" + std::to_string(n);
      used.push_back(file);
      demo_job pj = j;
      pj.label = pl.name + ": " + p.name;
      pj.out = out_dir / "presets" / (file + ".wav");
      // Moved only after the label and the file name have been built from p.name.
      pj.setup.preset = std::move(p);
      jobs.push_back(std::move(pj));
      any_preset = true;
    }
  }
  if (any_preset) {
    fs::create_directories(out_dir / "presets", ec);
    if (ec) return fail((out_dir / "presets").string() + ": cannot create the folder (" + ec.message() + ")");
  }
  progress_counter progress;
  // Several jobs may share one library and all read the same dry phrase; each writes only to its
  // own entry.
  run_parallel(jobs.size(), o.jobs, progress, [&](size_t i) {
    demo_job& j = jobs[i];
    if (!j.plug->lib) {
      j.message = j.plug->message;
      return;
    }
    const std::string what = j.plug->clap.string() + (j.setup.preset ? " (" + j.setup.preset->name + ")" : "");
    j.message = what + ": the render did not finish";
    render_result r;
    std::string err;
    if (!render_signal(*j.plug->lib, j.setup, dry.channels, kPhraseRate, &progress, &r, &err)) {
      j.message = what + ": " + err;
      return;
    }
    audio_data out;
    out.sample_rate = kPhraseRate;
    out.format = dry.format;
    out.channels = std::move(r.out);
    const std::string path = j.out.string();
    if (!write_audio(path, out, nullptr, &err)) {
      j.message = err;
      return;
    }
    // The tail heard: how long after the phrase's last sound the output stays above -60 dBFS.
    size_t last = 0;
    // Scans each channel backwards and stops at the first sample of at least 0.001, which is -60
    // dBFS. Nothing before phrase_sound_end is looked at, so the phrase itself does not count.
    // `last` keeps the latest position over all channels.
    for (const auto& c : out.channels)
      for (size_t k = c.size(); k-- > phrase_sound_end();)
        if (std::fabs(c[k]) >= 1e-3f) {
          // One past the loud sample, so that the subtraction below counts that sample too.
          last = std::max(last, k + 1);
          break;
        }
    // When no channel is loud after the phrase, `last` is still 0; the comparison then gives 0.0
    // and keeps the unsigned subtraction from wrapping.
    const double heard = last > phrase_sound_end() ? double(last - phrase_sound_end()) / kPhraseRate : 0.0;
    const levels lv = measure(out.channels);
    char buf[768];
    std::snprintf(buf, sizeof buf, "%-10s %-24s peak %s, RMS %s, tail heard %.2f s, %s -> %s",
                  demo_name(j.plug->clap).c_str(), j.label.c_str(), level_text(lv.peak).c_str(),
                  level_text(lv.rms).c_str(), heard,
                  speed_text(double(out.frames()) / kPhraseRate, r.seconds).c_str(), path.c_str());
    j.message = buf;
    j.ok = true;
  });
  // Results come in the order the jobs were built: each plug-in at its defaults, then its presets.
  int rc = 0;
  for (const auto& j : jobs) {
    if (j.ok) std::printf("%s\n", j.message.c_str());
    else rc = fail(j.message);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Bad options end the program inside parse, so even --help appears only when the whole line can
  // be parsed.
  options o = parse(argc, argv);
  if (o.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A bare call gets the same text as --help, but on stderr and with the usage exit code.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // Tested before either is dispatched, since otherwise --demo would win and --list be dropped in
  // silence.
  if (o.demo_dir && o.list) usage_error("--demo and --list do not go together");
  if (o.demo_dir) return cmd_demo(o);
  if (o.list) return cmd_list(o);
  return cmd_render(o);
}
