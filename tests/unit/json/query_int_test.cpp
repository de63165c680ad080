/*
 * Runs texts through ParseQueryInt and compares each result with a table that holds accepted and
 * refused input side by side: an optional sign and decimal digits give a number, and a refusal is
 * nullopt, which stays distinct from a parsed 0.
 */
#include "platform/json/query_int.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace rollbook::json {
namespace {

TEST(QueryInt, AcceptsOnlySignedBase10In64Bits) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  // Only the value counts for the range, not the length: a long run of zeros before
  // 9223372036854775807 still gives kMax, while 9223372036854775808 is refused rather than
  // clamped. The negative side reaches one further, to kMin.
  for (auto [in, want] : std::initializer_list<Case>{
           {"0", 0},
           {"42", 42},
           {"+7", 7},
           {"-7", -7},
           {"-0", 0},
           {"007", 7},
           {"9223372036854775807", kMax},
           {"+9223372036854775807", kMax},
           {"-9223372036854775808", kMin},
           {"00000000000000000000009223372036854775807", kMax},
           {"9223372036854775808", std::nullopt},
           {"-9223372036854775809", std::nullopt},
           {"99999999999999999999999", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"-", std::nullopt},
           {"+-1", std::nullopt},
           {"-+1", std::nullopt},
           {"--1", std::nullopt},
           {"++1", std::nullopt},
           {" 4", std::nullopt},
           {"4 ", std::nullopt},
           {"4\n", std::nullopt},
           {"1e3", std::nullopt},
           {"1.0", std::nullopt},
           {"0x10", std::nullopt},
           {"1_000", std::nullopt},
           {"12a", std::nullopt},
           {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not a digit here
       }) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ParseQueryInt(in), want);
  }
}

}  // namespace
}  // namespace rollbook::json
