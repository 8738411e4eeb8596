// Reading a parameter setting typed by a user ("Mix=40 %", "Voicing=Tape", "2=800")
// the way a host's parameter field does: through the plug-in's own texts.
#pragma once

#include <optional>
#include <string>

#include "frame/clap_abi.h"

namespace tg::render {

struct param_setting {
  clap_id id;
  double value;
};

// Finds the parameter by exact name, by decimal id, or by a name that matches but for
// letter case (when only one does). Returns nullopt with a message in *error.
std::optional<clap_param_info_t> find_param(const clap_plugin_t* plugin,
                                            const clap_plugin_params_t* params,
                                            const std::string& name, std::string* error);

// Turns TEXT into a value of the parameter. In this order: the name of a step of a
// stepped parameter; the plug-in's own text_to_value when the plug-in shows the result
// the way it was typed (or when the text is a plain number); otherwise the value whose
// shown text has the typed unit and number ("40 %" for a 0..1 parameter shown in
// percent, "2.5 kHz" for one in Hz). A value outside the range is an error that names
// the range.
std::optional<double> text_to_param_value(const clap_plugin_t* plugin,
                                          const clap_plugin_params_t* params,
                                          const clap_param_info_t& info, const std::string& text,
                                          std::string* error);

// The plug-in's own text for a value, or the number when it has none.
std::string value_text(const clap_plugin_t* plugin, const clap_plugin_params_t* params,
                       clap_id id, double value);

}  // namespace tg::render
