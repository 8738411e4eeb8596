// The Turtle generator refuses a bank an LV2 host could not load as written: a key that
// cannot stand in a URI, or a stepped value the single-precision control port would turn
// into another setting.
#include <gtest/gtest.h>

#include <string>

#include "tools/lv2ttl/ttl_writer.h"

namespace {

using tg::frame::kAutomatable;
using tg::frame::kSteppedAutomatable;
using tg::frame::param_def;
using tg::frame::preset;

template <const preset<2> (&Bank)[1]>
struct banked {
  static constexpr const char* id = "audio.tollgrave.banked";
  static constexpr param_def params[] = {{"Level", 0.0, 1.0, 0.5, kAutomatable},
                                         {"Seed", 1.0, 1e9, 1.0, kSteppedAutomatable}};
  static constexpr const auto& presets = Bank;
};

constexpr preset<2> good[] = {{"warm-2", "Warm", "fine", {}, {0.1, 16777216}}};
constexpr preset<2> spaced_key[] = {{"warm 2", "Warm", "a space", {}, {0.1, 1}}};
constexpr preset<2> upper_key[] = {{"Warm", "Warm", "upper case", {}, {0.1, 1}}};
constexpr preset<2> empty_key[] = {{"", "Warm", "no key", {}, {0.1, 1}}};
constexpr preset<2> inexact_step[] = {{"seed", "Seed", "2^24 + 1", {}, {0.1, 16777217}}};

TEST(Lv2Turtle, BanksAnLv2HostCannotLoadAsWrittenAreRefused) {
  EXPECT_EQ(tg::lv2::bank_fault<banked<good>>(), nullptr);
  // A continuous value needs no exact float: the engine takes it in single precision anyway.
  EXPECT_NE(tg::lv2::bank_fault<banked<spaced_key>>(), nullptr);
  EXPECT_NE(tg::lv2::bank_fault<banked<upper_key>>(), nullptr);
  EXPECT_NE(tg::lv2::bank_fault<banked<empty_key>>(), nullptr);
  EXPECT_NE(tg::lv2::bank_fault<banked<inexact_step>>(), nullptr);
}

TEST(Lv2Turtle, TextsStayOneTurtleString) {
  EXPECT_EQ(tg::lv2::quoted("a \"b\" \\ c\nd"), "\"a \\\"b\\\" \\\\ c\\nd\"");
}

}  // namespace
