#include "platform/settings/settings.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace rollbook::settings {
namespace {

constexpr const char* kName = "RB_ENV_NUMBER";

struct Case {
  std::optional<std::string_view> text;   // nullopt: unset
  std::optional<std::uint64_t> positive;  // nullopt: refused
  std::optional<std::uint64_t> whole;
};

// A count must be above 0; a delay may be 0 (off). Both refuse anything but plain decimal digits, and fall
// back on 7 here when the variable is unset or empty.
TEST(SettingNumbers, PositiveAndWholeDifferOnlyInZero) {
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, 7, 7},
           {"", 7, 7},
           {"0", std::nullopt, 0},
           {"00", std::nullopt, 0},
           {"1", 1, 1},
           {"30", 30, 30},
           {"18446744073709551615", 18446744073709551615u, 18446744073709551615u},
           {"18446744073709551616", std::nullopt, std::nullopt},
           {"-1", std::nullopt, std::nullopt},
           {"+5", std::nullopt, std::nullopt},
           {" 5", std::nullopt, std::nullopt},
           {"5 ", std::nullopt, std::nullopt},
           {"5s", std::nullopt, std::nullopt},
           {"1.5", std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    if (c.text)
      ASSERT_EQ(setenv(kName, std::string(*c.text).c_str(), 1), 0);
    else
      ASSERT_EQ(unsetenv(kName), 0);
    auto positive = Read(kName, Check::kPositive, "7");
    auto whole = Read(kName, Check::kWhole, "7");
    EXPECT_EQ(positive ? std::optional(positive->number) : std::nullopt, c.positive);
    EXPECT_EQ(whole ? std::optional(whole->number) : std::nullopt, c.whole);
    // A refusal names the variable and quotes what it was given.
    if (!whole) {
      EXPECT_EQ(whole.error().text,
                std::string(kName) + " must be a whole number, not \"" + std::string(*c.text) + "\"");
    }
    if (!positive) {
      EXPECT_EQ(positive.error().text,
                std::string(kName) + " must be a whole number above 0, not \"" + std::string(*c.text) + "\"");
    }
  }
  unsetenv(kName);
}

}  // namespace
}  // namespace rollbook::settings
