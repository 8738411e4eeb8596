// The editor's model of a binding: its parameter table, its text rules and its view, as
// ui/model.h describes them. Both formats' editors are laid out from this one model.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

#include "frame/binding.h"
#include "frame/param_text.h"
#include "ui/model.h"

namespace tg::frame {

// Satisfied as soon as B has a nested type named view; its tables are not checked here, so a gap
// in them shows up only when ui_model<B> is used.
template <class B>
concept has_view = requires { typename B::view; };

template <class B>
struct ui_model {
  static constexpr uint32_t n_params = uint32_t(std::size(B::params));

  // Built on the first call; later calls return the same object.
  static const ui::model& get() {
    using V = typename B::view;
    static const ui::model m = {kVendor,    B::name,          param_models.data(),
                                n_params,   V::groups,        uint32_t(std::size(V::groups)),
                                &format,    &parse,           V::title,
                                &V::draw,   V::uses_meter};
    return m;
  }

 private:
  static void format(uint32_t id, double v, char* buf, uint32_t cap) {
    // The id is used directly as an index and is not checked, so it must be below n_params.
    value_to_text(B::texts[id], v, buf, cap);
  }
  static bool parse(uint32_t id, const char* t, double* out) {
    return text_to_value(B::texts[id], t, out);
  }
  static constexpr ui::param_model param(uint32_t i) {
    // Row i of params and row i of texts must describe the same parameter.
    const auto& r = B::params[i];
    const auto& t = B::texts[i];
    const bool choice = t.kind == text_rule::arg::choice;
    return {r.name,         r.min_value, r.max_value, r.default_value, (r.flags & CLAP_PARAM_IS_STEPPED) != 0,
            choice ? t.choices : nullptr, choice ? t.n_choices : 0};
  }
  template <size_t... I>
  static constexpr std::array<ui::param_model, n_params> params(std::index_sequence<I...>) {
    // With three parameters this expands to param(0), param(1), param(2).
    return {param(uint32_t(I))...};
  }
  // Computed at compile time with static storage, so the pointer get() hands out stays valid.
  static constexpr std::array<ui::param_model, n_params> param_models =
      params(std::make_index_sequence<n_params>());
};

}  // namespace tg::frame
