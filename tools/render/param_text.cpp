#include "tools/render/param_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tg::render {

namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool iequals(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// A shown or typed text split into its leading number and the unit after it.
struct shown {
  bool has_number = false;
  double number = 0;
  int decimals = 0;
  std::string unit;  // trimmed, lower case
};

shown split(const std::string& text) {
  shown s;
  std::string t = trim(text);
  const char* begin = t.c_str();
  char* end = nullptr;
  double v = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(v)) {
    s.unit = lower(t);
    return s;
  }
  s.has_number = true;
  s.number = v;
  const char* dot = std::find(begin, static_cast<const char*>(end), '.');
  if (dot != end) {
    const char* d = dot + 1;
    while (d < end && std::isdigit(static_cast<unsigned char>(*d))) ++d;
    s.decimals = int(d - dot - 1);
  }
  s.unit = lower(trim(end));
  return s;
}

// The typed number agrees with the shown one to the precision the plug-in shows.
bool same_number(const shown& typed, const shown& display) {
  double tol = 0.5 * std::pow(10.0, -display.decimals) + 1e-9 * std::fabs(typed.number);
  return std::fabs(typed.number - display.number) <= tol;
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

std::string range_text(const clap_plugin_t* plugin, const clap_plugin_params_t* params,
                       const clap_param_info_t& info) {
  std::string raw = number(info.min_value) + " to " + number(info.max_value);
  std::string lo = value_text(plugin, params, info.id, info.min_value);
  std::string hi = value_text(plugin, params, info.id, info.max_value);
  if (lo != number(info.min_value) || hi != number(info.max_value))
    raw += " (shown as " + lo + " to " + hi + ")";
  return raw;
}

bool in_range(const clap_param_info_t& info, double v) {
  return std::isfinite(v) && v >= info.min_value && v <= info.max_value;
}

// The value whose shown text carries `typed`'s unit and number. The shown number is a
// rounded, piecewise monotonic function of the value, so a coarse scan finds the step
// where the number is crossed and bisections find the stretch of values that show it.
// From that stretch the plug-in's own reading is taken when it lies in it ("1000 Hz"
// where 1000 itself is shown as "1.00 kHz"), else a bound of the range the stretch
// touches ("90 %" at the top of a 0..0.9 range), else its middle: "40 %" is 0.4, not
// the 0.395 where "40 %" begins.
enum class search_result { found, no_such_unit, outside };

search_result search_shown(const clap_plugin_t* plugin, const clap_plugin_params_t* params,
                           const clap_param_info_t& info, const shown& typed,
                           std::optional<double> own, double* out) {
  constexpr int kSteps = 4096;
  constexpr int kHalvings = 60;
  const double lo_v = info.min_value, hi_v = info.max_value;
  auto grid = [&](int j) { return j >= kSteps ? hi_v : lo_v + (hi_v - lo_v) * double(j) / kSteps; };
  auto at = [&](double v) { return split(value_text(plugin, params, info.id, v)); };
  auto has_unit = [&](const shown& s) { return s.has_number && s.unit == typed.unit; };
  // Bisects [a, b] where pred(a) != pred(b) down to the boundary; returns the side
  // where pred holds.
  auto boundary = [&](double a, double b, auto pred) {
    const bool pa = pred(a);
    for (int k = 0; k < kHalvings; ++k) {
      double m = 0.5 * (a + b);
      if (m <= a || m >= b) break;
      if (pred(m) == pa) a = m; else b = m;
    }
    return pa ? a : b;
  };

  bool unit_seen = false;
  for (int i = 1; i <= kSteps; ++i) {
    double a = grid(i - 1), b = grid(i);
    shown sa = at(a), sb = at(b);
    if (!has_unit(sa) && !has_unit(sb)) continue;
    unit_seen = true;
    auto unit_at = [&](double x) { return has_unit(at(x)); };
    if (!has_unit(sa)) a = boundary(a, b, unit_at), sa = at(a);
    if (!has_unit(sb)) b = boundary(a, b, unit_at), sb = at(b);
    const bool rising = sb.number >= sa.number;
    if (typed.number < std::min(sa.number, sb.number) || typed.number > std::max(sa.number, sb.number))
      continue;
    auto reached = [&](double x) {
      shown s = at(x);
      return has_unit(s) && (rising ? s.number >= typed.number : s.number <= typed.number);
    };
    auto beyond = [&](double x) {
      shown s = at(x);
      return !has_unit(s) || (rising ? s.number > typed.number : s.number < typed.number);
    };
    const double first = reached(a) ? a : boundary(a, b, reached);
    // The stretch may run over many scan steps: walk to the first step past it.
    double end = first, past = first;
    bool bounded = false;
    for (int j = i; j <= kSteps; ++j) {
      double vj = grid(j);
      if (vj < first) continue;
      if (beyond(vj)) {
        past = vj;
        bounded = true;
        break;
      }
      end = vj;
    }
    if (bounded && end < past) {
      auto not_beyond = [&](double x) { return !beyond(x); };
      end = not_beyond(end) ? boundary(end, past, not_beyond) : end;
    }
    const double eps = 1e-9 * std::max(1.0, std::fabs(end));
    if (own && *own >= first - eps && *own <= end + eps) *out = std::clamp(*own, lo_v, hi_v);
    else if (first <= lo_v) *out = lo_v;
    else if (end >= hi_v) *out = hi_v;
    else *out = 0.5 * (first + end);
    return search_result::found;
  }
  if (!unit_seen) return search_result::no_such_unit;
  // A number typed finer than the display, just past the value shown at a bound of the
  // range, means that bound ("22050 Hz" where 22050 is shown as "22.1 kHz").
  for (double bound : {lo_v, hi_v}) {
    shown s = at(bound);
    if (has_unit(s) && same_number(typed, s)) {
      *out = bound;
      return search_result::found;
    }
  }
  return search_result::outside;
}

}  // namespace

std::string value_text(const clap_plugin_t* plugin, const clap_plugin_params_t* params,
                       clap_id id, double value) {
  char buf[CLAP_NAME_SIZE] = {};
  if (params && params->value_to_text &&
      params->value_to_text(plugin, id, value, buf, sizeof buf)) {
    buf[sizeof buf - 1] = 0;
    return buf;
  }
  return number(value);
}

std::optional<clap_param_info_t> find_param(const clap_plugin_t* plugin,
                                            const clap_plugin_params_t* params,
                                            const std::string& name, std::string* error) {
  std::vector<clap_param_info_t> all;
  uint32_t n = params ? params->count(plugin) : 0;
  for (uint32_t i = 0; i < n; ++i) {
    clap_param_info_t info{};
    if (params->get_info(plugin, i, &info)) {
      info.name[CLAP_NAME_SIZE - 1] = 0;
      all.push_back(info);
    }
  }
  for (const auto& p : all)
    if (name == p.name) return p;
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    unsigned long long id = std::strtoull(name.c_str(), nullptr, 10);
    for (const auto& p : all)
      if (p.id == id) return p;
  }
  const clap_param_info_t* match = nullptr;
  int matches = 0;
  for (const auto& p : all)
    if (iequals(name, p.name)) {
      match = &p;
      ++matches;
    }
  if (matches == 1) return *match;
  std::string names;
  for (const auto& p : all) names += std::string(names.empty() ? "" : ", ") + "\"" + p.name + "\"";
  *error = "unknown parameter \"" + name + "\"" +
           (all.empty() ? std::string("; the plug-in has no parameters")
                        : "; the parameters are " + names);
  return std::nullopt;
}

std::optional<double> text_to_param_value(const clap_plugin_t* plugin,
                                          const clap_plugin_params_t* params,
                                          const clap_param_info_t& info, const std::string& text,
                                          std::string* error) {
  const std::string name = info.name;
  const std::string t = trim(text);
  if (t.empty()) {
    *error = name + ": no value given";
    return std::nullopt;
  }
  auto check = [&](double v) -> std::optional<double> {
    if (in_range(info, v)) return v;
    *error = name + ": " + t + " is out of range; " + name + " goes from " +
             range_text(plugin, params, info);
    return std::nullopt;
  };

  // The name of a step ("Tape", "Multi-band", "12-bit").
  const bool stepped = (info.flags & CLAP_PARAM_IS_STEPPED) != 0;
  const bool few_steps = stepped && std::isfinite(info.min_value) && std::isfinite(info.max_value) &&
                         info.max_value - info.min_value <= 4096;
  if (few_steps) {
    for (double v = std::ceil(info.min_value); v <= info.max_value; v += 1)
      if (iequals(trim(value_text(plugin, params, info.id, v)), t)) return v;
  }

  const shown typed = split(t);
  // The plug-in's own reading, taken when the plug-in shows it back as typed: that
  // accepts every text a plug-in understands and refuses a reading that dropped a unit.
  double own = 0;
  std::optional<double> own_reading;
  if (params && params->text_to_value && params->text_to_value(plugin, info.id, t.c_str(), &own) &&
      std::isfinite(own)) {
    own_reading = own;
    shown back = split(value_text(plugin, params, info.id, own));
    // A bare number typed finer than the plug-in shows its reading ("0.3" read as 0.3 % and
    // shown as "0 %") is not that reading: it is the parameter's own value.
    const bool bare_and_finer = typed.unit.empty() && typed.decimals > back.decimals;
    if (iequals(trim(value_text(plugin, params, info.id, own)), t) ||
        (typed.has_number && back.has_number && same_number(typed, back) && !bare_and_finer &&
         (typed.unit.empty() || typed.unit == back.unit)))
      return check(own);
  }
  if (typed.has_number && typed.unit.empty()) return check(typed.number);

  if (typed.has_number) {
    // The text as typed, then in the neighbouring decimal prefix of its unit, since a
    // plug-in may show one range in Hz and the next in kHz ("0.5 kHz" is "500 Hz").
    std::vector<shown> readings{typed};
    auto alpha = [](const std::string& u) {
      return !u.empty() && std::all_of(u.begin(), u.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    };
    if (alpha(typed.unit)) {
      const std::string rest = typed.unit.substr(1);
      const bool prefixed = typed.unit.size() > 1 && alpha(rest);
      if (prefixed && typed.unit[0] == 'k') readings.push_back({true, typed.number * 1000, 0, rest});
      if (prefixed && typed.unit[0] == 'm') readings.push_back({true, typed.number / 1000, 0, rest});
      readings.push_back({true, typed.number / 1000, 0, "k" + typed.unit});
      readings.push_back({true, typed.number * 1000, 0, "m" + typed.unit});
    }
    bool outside = false;
    for (const shown& r : readings) {
      double v = 0;
      switch (search_shown(plugin, params, info, r, r.unit == typed.unit ? own_reading : std::nullopt, &v)) {
        case search_result::found:
          return v;
        case search_result::outside:
          outside = true;
          break;
        case search_result::no_such_unit:
          break;
      }
    }
    if (outside) return check(std::nan(""));
  }
  std::string steps;
  if (few_steps && info.max_value - info.min_value <= 32)
    for (double v = std::ceil(info.min_value); v <= info.max_value; v += 1)
      steps += std::string(steps.empty() ? "" : ", ") + value_text(plugin, params, info.id, v);
  *error = name + ": cannot read \"" + t + "\"; " +
           (steps.empty() ? "give a number, or a text like \"" +
                                value_text(plugin, params, info.id, info.default_value) + "\""
                          : "the choices are " + steps);
  return std::nullopt;
}

}  // namespace tg::render
