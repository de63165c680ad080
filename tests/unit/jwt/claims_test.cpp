/*
 * Checks how claim names are matched, how claims are read from parsed JSON, and how their times
 * are compared with a given second. ReadAll passes the members of an object one by one to
 * ReadRegisteredClaim, which fills a single record. CheckTimes gets a record filled by hand, so
 * its rules are tested apart from parsing. Error texts are compared whole, so a reworded message
 * needs a change here too.
 */
#include "platform/jwt/claims.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <initializer_list>
#include <optional>
#include <string>

namespace rollbook::jwt {
namespace {

TEST(MatchClaimName, PrefersTheEqualNameElseIgnoresCase) {
  // The result is an index into this array, so the numbers in the table below depend on its order:
  // "sUb" gives 2 because "sub" stands third.
  constexpr std::array<std::string_view, 4> kNames = {"email", "user_id", "sub", "kid"};
  struct Case {
    std::string member;
    std::optional<std::size_t> want;
  };
  // Folding works on characters, not bytes: the long s takes two bytes in UTF-8 and the Kelvin
  // sign three, yet both match a one-byte letter. Names of different byte lengths can therefore be
  // equal. Empty braces mean no match.
  for (const auto& c : std::initializer_list<Case>{
           {"email", 0},
           {"EMAIL", 0},
           {"User_Id", 1},
           {"sUb", 2},
           {"\xC5\xBFub", 2},      // long s folds to s
           {"\xE2\x84\xAAID", 3},  // Kelvin sign folds to k
           {"em\xC4\xB1l", {}},    // dotless i does not fold to i
           {"userid", {}},
           {"user_id ", {}},
           {"su", {}},
           {"subb", {}},
           {"", {}},
       }) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(MatchClaimName(kNames, c.member), c.want);
  }
}

// Reads every member of `json` as a registered claim; members that are none stay unread.
Result<RegisteredClaims> ReadAll(std::string_view json) {
  RegisteredClaims out;
  const boost::json::value parsed = boost::json::parse(json);
  for (const auto& member : parsed.as_object()) {
    // Members come in the order of the text and share one record, so in {"exp":5,"Exp":null} the
    // null is read second and leaves the 5 in place. The first refused member ends the loop.
    auto read = ReadRegisteredClaim(member.key(), member.value(), out);
    if (!read) return std::unexpected(read.error());
  }
  return out;
}

TEST(ReadRegisteredClaim, ReadsTimesAsWholeSeconds) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> exp;
  };
  // A fraction is rounded down, not towards zero: -1.5 gives -2, where cutting the fraction off
  // would give -1.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"exp":1700000000})", 1700000000},
           {R"({"exp":1700000000.999})", 1700000000},
           {R"({"exp":1e3})", 1000},
           {R"({"exp":-1.5})", -2},  // the second in which the instant lies
           {R"({"EXP":5})", 5},
           {R"({"exp":null})", std::nullopt},
           {R"({"exp":5,"Exp":null})", 5},
           {R"({})", std::nullopt},
       }) {
    SCOPED_TRACE(c.json);
    auto claims = ReadAll(c.json);
    ASSERT_TRUE(claims.has_value()) << claims.error().text;
    EXPECT_EQ(claims->exp, c.exp);
  }
}

TEST(ReadRegisteredClaim, ReadsEveryClaimAndAudienceForms) {
  auto claims = ReadAll(R"({"iss":"i","sub":"s","aud":"a","exp":1,"nbf":2,"iat":3,"jti":"j","other":{}})");
  ASSERT_TRUE(claims.has_value()) << claims.error().text;
  EXPECT_EQ(claims->iss, "i");
  EXPECT_EQ(claims->sub, "s");
  // A lone string is read as a list of one, so both forms of the claim end up in the same vector.
  EXPECT_EQ(claims->aud, std::vector<std::string>{"a"});
  EXPECT_EQ(claims->exp, 1);
  EXPECT_EQ(claims->nbf, 2);
  EXPECT_EQ(claims->iat, 3);
  EXPECT_EQ(claims->jti, "j");
  EXPECT_EQ(ReadAll(R"({"aud":["a","b"]})")->aud, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadAll(R"({"aud":[]})")->aud, std::vector<std::string>{});
}

TEST(ReadRegisteredClaim, RefusesValuesOfTheWrongType) {
  struct Case {
    std::string json, error;
  };
  // A number can still be refused for its size: 1e300 and 18446744073709551615 both exceed the
  // largest signed 64-bit value. The message uses the registered spelling, so a member written
  // "JTI" is reported as "jti".
  for (const auto& c : std::initializer_list<Case>{
           {R"({"exp":"1700000000"})", R"(claim "exp": want a number of seconds)"},
           {R"({"nbf":{}})", R"(claim "nbf": want a number of seconds)"},
           {R"({"iat":true})", R"(claim "iat": want a number of seconds)"},
           {R"({"exp":1e300})", R"(claim "exp": want a time within 64-bit seconds)"},
           {R"({"exp":18446744073709551615})", R"(claim "exp": want a time within 64-bit seconds)"},
           {R"({"aud":5})", R"(claim "aud": want a string or an array of strings)"},
           {R"({"aud":["a",1]})", R"(claim "aud": want a string or an array of strings)"},
           {R"({"iss":5})", R"(claim "iss": want a string)"},
           {R"({"JTI":[]})", R"(claim "jti": want a string)"},
       }) {
    SCOPED_TRACE(c.json);
    auto claims = ReadAll(c.json);
    ASSERT_FALSE(claims.has_value());
    EXPECT_EQ(claims.error().text, c.error);
  }
}

TEST(ReadInt64, TakesOnlyIntegersWithin64Bits) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> want;  // nothing: refused
  };
  // The form of the number counts, not only its value: 7.0 and 1e2 are whole, but Boost.JSON
  // parses a fraction or an exponent as a double, and these are refused.
  for (const auto& c : std::initializer_list<Case>{{"7", 7},
                                                   {"-9223372036854775808", INT64_MIN},
                                                   {"null", 0},
                                                   {"7.0", {}},
                                                   {"7.5", {}},
                                                   {"1e2", {}},
                                                   {"9223372036854775808", {}},
                                                   {"\"7\"", {}},
                                                   {"true", {}}}) {
    SCOPED_TRACE(c.json);
    std::int64_t out = 0;
    auto read = ReadInt64(boost::json::parse(c.json), "user_id", out);
    EXPECT_EQ(read.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(out, *c.want);
    }
  }
}

TEST(CheckTimes, AppliesTheRulesWithoutLeeway) {
  constexpr std::int64_t kNow = 1000;
  struct Case {
    std::optional<std::int64_t> exp, nbf, iat;
    std::string error;  // empty: accepted
  };
  // With now at 1000, exp must lie ahead (1001 passes, 1000 has expired), whereas nbf and iat may
  // equal now. The last row breaks all three rules and shows that exp is reported first.
  for (const auto& c : std::initializer_list<Case>{
           {{}, {}, {}, ""},
           {1001, {}, {}, ""},
           {1000, {}, {}, "token expired"},
           {999, {}, {}, "token expired"},
           {{}, 1000, 1000, ""},
           {{}, 1001, {}, "token not valid yet"},
           {{}, {}, 1001, "token issued in the future"},
           {1000, 1001, 1001, "token expired"},
       }) {
    RegisteredClaims claims;
    claims.exp = c.exp;
    claims.nbf = c.nbf;
    claims.iat = c.iat;
    auto st = CheckTimes(claims, kNow);
    SCOPED_TRACE(c.error);
    EXPECT_EQ(st.has_value(), c.error.empty());
    if (!st) {
      EXPECT_EQ(st.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace rollbook::jwt
