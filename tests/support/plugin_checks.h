// Checks that every plug-in's tests make the same way: its descriptor, and its
// parameter table with defaults and default texts, row by row as the tables read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "host/host_kit.h"

namespace tg::test {

// The built library of plug-in `name`, loaded once per test program.
tg::host::library& shared_library(const char* name);

void expect_descriptor(const tg::host::library& lib, const char* id, const char* name,
                       const char* description, std::initializer_list<const char*> features);

struct param_row {
  const char* name;
  double min, max, def;
  uint32_t flags;
  const char* text = nullptr;  // the text of the default value, when given
};

// A fresh instance reports exactly these rows, in id order, holds the defaults and
// shows the default texts.
void expect_param_table(const tg::host::library& lib, std::initializer_list<param_row> rows);

// Each parameter's texts at 21 points across its range read back (text to value) to a
// value that shows the same text.
void expect_texts_read_back(const tg::host::instance& in);

// With the given settings: a mono input may feed two outputs (equal ones, for a plug-in
// that treats the channels alike) and a stereo input a mono output, and processing in
// place gives what processing out of place gives.
void expect_layouts(const tg::host::library& lib,
                    const std::vector<tg::host::param_event>& settings = {},
                    bool mono_in_gives_equal_outputs = true);

}  // namespace tg::test
