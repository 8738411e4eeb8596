// What the editor knows of a plug-in: its parameter table, its value texts, its groups
// and its small view. Nothing here is CLAP's: a frame of any format fills it in.
#pragma once

#include <cstdint>

typedef struct _cairo cairo_t;

namespace tg::ui {

struct param_model {
  const char* name;
  double min_value;
  double max_value;
  double default_value;
  bool stepped;
  const char* const* choices;  // names of a stepped choice, or null
  int n_choices;
};

struct group_model {
  const char* title;
  const uint32_t* ids;
  uint32_t n_ids;
  uint32_t columns;  // knob columns; choices and number fields take whole rows
};

// Levels the audio thread measured, as linear peaks.
struct meter {
  float in_peak = 0.0f;
  float out_peak = 0.0f;
};

using format_fn = void (*)(uint32_t id, double value, char* buf, uint32_t cap);
using parse_fn = bool (*)(uint32_t id, const char* text, double* out);
// Draws the view into the box (0, 0, w, h) of a context already scaled to 1x units.
using view_fn = void (*)(cairo_t* cr, double w, double h, const double* values, const meter& m);

struct model {
  const char* vendor;
  const char* name;
  const param_model* params;
  uint32_t n_params;
  const group_model* groups;
  uint32_t n_groups;
  format_fn format;
  parse_fn parse;
  const char* view_title;
  view_fn view;      // may be null
  bool view_meter;   // the view shows the measured levels, so it follows them
};

// What the editor asks of the frame, and tells it: the values the host sees, and one
// gesture (begin, values, end) per edit.
struct link {
  virtual ~link() = default;
  virtual double value(uint32_t id) = 0;
  // False while a change the editor sent has not reached the values yet, so that the
  // control does not jump back to the old value in between.
  virtual bool settled(uint32_t id) = 0;
  virtual void begin(uint32_t id) = 0;
  virtual void change(uint32_t id, double value) = 0;
  virtual void end(uint32_t id) = 0;
  // The latest levels; false when nothing new arrived since the last call.
  virtual bool read_meter(meter& out) = 0;
  // The user closed a floating window.
  virtual void closed() = 0;
};

}  // namespace tg::ui
