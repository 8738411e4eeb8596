// The table-driven layout: groups left to right, the view at the right end.
#include "ui/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tg::ui {

using namespace metrics;

// The pointer leads into the controls vector, so it holds only while that vector is unchanged.
const control_layout* layout::find(uint32_t id) const {
  for (const auto& c : controls)
    if (c.id == id) return &c;
  return nullptr;
}

// Tests the whole area, so a click on the name or value text counts too. Right and bottom edges
// are exclusive, so neighbouring cells never both match.
const control_layout* layout::hit(double x, double y) const {
  for (const auto& c : controls)
    if (c.area.contains(x, y)) return &c;
  return nullptr;
}

// Adding 0.5 before the floor absorbs rounding error in the bounds: 0 to 3 gives floor(3.5) + 1 =
// 4.
int segment_count(const param_model& p) {
  if (p.choices) return p.n_choices;
  return int(std::floor(p.max_value - p.min_value + 0.5)) + 1;
}

control_kind kind_of(const param_model& p) {
  if (!p.stepped) return control_kind::knob;
  if (p.choices) return control_kind::choice;
  const double span = p.max_value - p.min_value;
  // A span of 9 still gives ten segments; stepped spans above 9 and up to 1000 fall through to a
  // knob.
  if (span <= 9.0) return control_kind::choice;
  if (span > 1000.0) return control_kind::number;
  return control_kind::knob;
}

void segment_label(const param_model& p, int segment, char* buf, uint32_t cap) {
  if (p.choices && segment >= 0 && segment < p.n_choices)
    std::snprintf(buf, cap, "%s", p.choices[segment]);
  else
    std::snprintf(buf, cap, "%d", int(std::lround(p.min_value)) + segment);
}

// The test for a positive minimum comes first, keeping the division and the later logarithms
// defined.
static bool is_log(const param_model& p) {
  return !p.stepped && p.min_value > 0.0 && p.max_value / p.min_value >= 20.0;
}

double to_norm(const param_model& p, double v) {
  v = std::clamp(v, p.min_value, p.max_value);
  // With equal bounds the divisions below would be by zero.
  if (p.max_value <= p.min_value) return 0.0;
  if (is_log(p)) return std::log(v / p.min_value) / std::log(p.max_value / p.min_value);
  return (v - p.min_value) / (p.max_value - p.min_value);
}

double from_norm(const param_model& p, double n) {
  n = std::clamp(n, 0.0, 1.0);
  // Inverse of to_norm: on an unstepped 20 to 20000 range, 0.5 gives 20 * sqrt(1000), about 632.
  double v = is_log(p) ? p.min_value * std::exp(n * std::log(p.max_value / p.min_value))
                       : p.min_value + n * (p.max_value - p.min_value);
  if (p.stepped) v = std::round(v);
  return std::clamp(v, p.min_value, p.max_value);
}

// Estimates the widest segment from byte counts, without a font: "Off" needs 3 * 6.6 + 10 = 29.8.
static double label_width(const param_model& p) {
  double w = 0;
  char buf[64];
  for (int i = 0; i < segment_count(p); ++i) {
    segment_label(p, i, buf, sizeof buf);
    w = std::max(w, double(std::strlen(buf)) * kCharW + 10.0);
  }
  return w;
}

layout make_layout(const model& m) {
  layout L;
  L.header = {0, 0, 0, kHeader};
  double x = kMargin;
  const double top = kHeader + kMargin;
  double body_h = kMinBodyH;
  for (uint32_t g = 0; g < m.n_groups; ++g) {
    const group_model& gm = m.groups[g];
    const uint32_t cols = std::max<uint32_t>(1, gm.columns);
    const double gw = cols * kCellW;
    double y = top + kGroupTitle;
    uint32_t col = 0;
    for (uint32_t k = 0; k < gm.n_ids; ++k) {
      const uint32_t id = gm.ids[k];
      if (id >= m.n_params) continue;
      const param_model& p = m.params[id];
      control_layout c{};
      c.id = id;
      c.kind = kind_of(p);
      if (c.kind == control_kind::knob) {
        const double cx = x + col * kCellW;
        c.area = {cx, y, kCellW, kKnobRowH};
        c.body = {cx + (kCellW - kKnob) / 2, y + 20, kKnob, kKnob};
        c.value = {cx + 2, y + 20 + kKnob + 8, kCellW - 4, 18};
        // Wrapping here leaves col at 0 after a full row, so the step after the loop adds height
        // only for a partly filled one.
        if (++col == cols) {
          col = 0;
          y += kKnobRowH;
        }
      } else {
        if (col != 0) {  // a whole row starts below any knobs begun in this one
          col = 0;
          y += kKnobRowH;
        }
        if (c.kind == control_kind::choice) {
          c.n_segments = segment_count(p);
          // In a one-column group, 74 / 29.8 gives 2 per row; the lower limit keeps one segment
          // even when its label is too wide.
          c.per_row = std::clamp(int((gw - 8) / label_width(p)), 1, c.n_segments);
          // Rounds up: 5 segments at 2 per row take 3 rows.
          const int rows = (c.n_segments + c.per_row - 1) / c.per_row;
          const double h = kChoiceLabelH + rows * kChoiceRowH + 8;
          c.area = {x, y, gw, h};
          c.body = {x + 4, y + kChoiceLabelH, gw - 8, rows * kChoiceRowH};
          c.value = c.body;
          y += h;
        } else {
          c.area = {x, y, gw, kNumberH};
          c.body = {x + 4, y + kChoiceLabelH, std::min(gw - 8, 2 * kCellW - 8), 26};
          c.value = c.body;
          y += kNumberH;
        }
      }
      L.controls.push_back(c);
    }
    if (col != 0) y += kKnobRowH;
    L.groups.push_back({{x - 4, top, gw + 8, y - top + 4}, gm.title});
    body_h = std::max(body_h, y - top + 4);
    // The extra 8 covers the 4 units each frame extends on either side, leaving kGap between
    // frames.
    x += gw + kGap + 8;
  }
  // Needs its own pass, since the tallest group is known only once all are placed.
  for (auto& g : L.groups) g.area.h = body_h;
  L.view = {x, top, kViewW, body_h};
  L.width = x + kViewW + kMargin;
  L.height = top + body_h + kMargin;
  L.header.w = L.width;
  return L;
}

}  // namespace tg::ui
