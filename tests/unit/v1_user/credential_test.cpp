/*
 * Pins down, with tables of inputs and expected results, how a credential text is taken apart and
 * judged. SplitCredential cuts it into email, name, picture and time stamp; ReadCredentialTime
 * turns a stamp of that form into seconds since 1970 in UTC; CredentialIsFresh compares such
 * seconds with a given present time. NameParts cuts a full name into its words. The tests share no
 * state and can run in any order.
 */
#include "versions/v1/services/user/credential.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace rollbook::v1 {
namespace {

TEST(SplitCredential, CutsAtTheFirstThreeUnderscoresOnly) {
  struct Case {
    std::string_view text;
    // nullopt means refused for having fewer than three underscores. Four empty parts are a
    // different, accepted outcome, as "___" shows.
    std::optional<std::vector<std::string_view>> want;
  };
  using V = std::vector<std::string_view>;
  for (const Case& c : std::initializer_list<Case>{
           {"a@uni.example_Ann Lee_https://p/x.png_2024-01-02 03:04:05",
            V{"a@uni.example", "Ann Lee", "https://p/x.png", "2024-01-02 03:04:05"}},
           {"a_b_c_d_e", V{"a", "b", "c", "d_e"}},  // the rest goes to the time stamp
           {"___", V{"", "", "", ""}},
           {"a_b__", V{"a", "b", "", ""}},
           {"a_b_c", std::nullopt},
           {"", std::nullopt},
           {"no separators", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    auto got = SplitCredential(c.text);
    // Makes sure that both sides hold a value or neither does, so the comparison below may
    // dereference both.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // The extra parentheses keep the macro from taking the commas inside the braces as separators
    // of its arguments.
    EXPECT_EQ((V{got->email, got->name, got->picture, got->datetime}), *c.want);
  }
}

TEST(ReadCredentialTime, AcceptsOnlyRealUtcDatesInTheExactForm) {
  struct Case {
    std::string_view text;
    // Refusal needs a state of its own, since no number is free to signal it: -1 is a real time,
    // one second before 1970.
    std::optional<std::int64_t> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1970-01-01 00:00:00", 0},
           {"2024-02-29 23:59:59", 1709251199},  // leap day
           {"2000-02-29 00:00:00", 951782400},   // divisible by 400: a leap year
           {"9999-12-31 23:59:59", 253402300799},
           {"1969-12-31 23:59:59", -1},
           {"2023-02-29 00:00:00", std::nullopt},
           {"2100-02-29 00:00:00", std::nullopt},  // divisible by 100 only: not a leap year
           {"2023-02-30 12:00:00", std::nullopt},
           {"2023-04-31 12:00:00", std::nullopt},
           {"2023-00-10 12:00:00", std::nullopt},
           {"2023-13-01 12:00:00", std::nullopt},
           {"2023-01-00 12:00:00", std::nullopt},
           {"2023-01-01 24:00:00", std::nullopt},
           {"2023-01-01 23:60:00", std::nullopt},
           {"2023-01-01 23:59:60", std::nullopt},  // no leap seconds
           {"2023-1-01 12:00:00", std::nullopt},
           {"2023-01-01 2:00:00", std::nullopt},
           {"2023-01-01T12:00:00", std::nullopt},
           {"2023-01-01 12:00:00Z", std::nullopt},
           {"2023-01-01 12:00:00.5", std::nullopt},
           {"2023-01-01 12:00:00 ", std::nullopt},
           {" 2023-01-01 12:00:00", std::nullopt},
           {"2023/01/01 12:00:00", std::nullopt},
           {"+023-01-01 12:00:00", std::nullopt},
           {"2023-01-01 12:00", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadCredentialTime(c.text), c.want);
  }
}

TEST(CredentialIsFresh, AcceptsUpTo300SecondsEitherWay) {
  // The present is an argument, so any fixed value serves and no clock is read. The window
  // includes its ends: 300 seconds early or late passes, 301 does not.
  const std::int64_t now = 1700000000;
  for (std::int64_t offset : {-300, -1, 0, 1, 300}) {
    SCOPED_TRACE(offset);
    EXPECT_TRUE(CredentialIsFresh(now + offset, now));
  }
  for (std::int64_t offset : {-301, 301, -3600, 3600}) {
    SCOPED_TRACE(offset);
    EXPECT_FALSE(CredentialIsFresh(now + offset, now));
  }
}

TEST(NameParts, CutsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view name;
    V want;
  };
  // A run of white space makes one cut, and white space at either end adds no empty part, so a
  // blank name yields an empty list. The no-break and ideographic spaces take several bytes in
  // UTF-8, so looking at single bytes for ASCII spaces would miss them.
  for (const Case& c : std::initializer_list<Case>{
           {"Test User", V{"Test", "User"}},
           {"Ann Marie Smith", V{"Ann", "Marie", "Smith"}},
           {"Cher", V{"Cher"}},
           {"", V{}},
           {" \t\n ", V{}},
           {"  Jo \t\r\n Lee  ", V{"Jo", "Lee"}},
           {"Jo\u00a0Lee", V{"Jo", "Lee"}},                  // no-break space
           {"Jo\u3000Lee\u2003Kim", V{"Jo", "Lee", "Kim"}},  // ideographic and em space
           {"Zoë Ünal", V{"Zoë", "Ünal"}},
           {"Jo\u200bLee", V{"Jo\u200bLee"}},  // a zero-width space is not white space
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameParts(c.name), c.want);
  }
}

}  // namespace
}  // namespace rollbook::v1
