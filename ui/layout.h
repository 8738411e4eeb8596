// Where every control, group and the view sit, in 1x units, worked out from the model
// alone so that a host-side test can hold a screenshot against it.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/model.h"

namespace tg::ui {

struct rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool contains(double px, double py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

enum class control_kind : uint8_t { knob, choice, number };

struct control_layout {
  uint32_t id;
  control_kind kind;
  rect area;     // the whole control: name, body and value text
  rect body;     // the knob, the row of segments or the number box
  rect value;    // the value text under a knob or in a number box
  int n_segments = 0;
  int per_row = 0;  // segments per row of a choice
};

struct group_layout {
  rect area;
  const char* title;
};

struct layout {
  double width = 0, height = 0;
  rect header;
  rect view;
  std::vector<group_layout> groups;
  std::vector<control_layout> controls;  // by parameter id; a parameter in no group is absent
  const control_layout* find(uint32_t id) const;
  const control_layout* hit(double x, double y) const;
};

control_kind kind_of(const param_model& p);
int segment_count(const param_model& p);
// The text a segment shows: the choice name, or the step's integer.
void segment_label(const param_model& p, int segment, char* buf, uint32_t cap);
// Position of a value along a knob's travel, 0 to 1: logarithmic for ranges of positive
// values spanning 20 times or more, linear otherwise.
double to_norm(const param_model& p, double v);
double from_norm(const param_model& p, double n);

layout make_layout(const model& m);

// Dimensions in 1x units.
namespace metrics {
inline constexpr double kMargin = 12, kGap = 10, kHeader = 46;
inline constexpr double kCellW = 82, kKnobRowH = 100, kKnob = 48;
inline constexpr double kGroupTitle = 24, kChoiceRowH = 30, kChoiceLabelH = 18, kNumberH = 50;
inline constexpr double kViewW = 280, kMinBodyH = 210;
inline constexpr double kCharW = 6.6;  // a rough width of a character at the label size
}  // namespace metrics

}  // namespace tg::ui
