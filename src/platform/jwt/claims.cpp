/*
 * Reads claims from parsed JSON values into typed fields and tests the registered times against a
 * given second. ReadRegisteredClaim turns a member name into an index into kRegisteredNames, and
 * ReadRegistered switches on that index to pick the field and its reader. The readers leave the
 * field untouched on JSON null and on a wrong type, so a caller finds either a complete new value
 * or the old one.
 */
#include "platform/jwt/claims.h"

#include <boost/json/value.hpp>

#include <array>
#include <cmath>

#include "platform/text/ascii.h"

namespace rollbook::jwt {
namespace {

// The order is tied to the case numbers in ReadRegistered: a name moved here without its case
// would fill another field.
constexpr std::array<std::string_view, 7> kRegisteredNames = {"iss", "sub", "aud", "exp",
                                                              "nbf", "iat", "jti"};

// `name` is lower-case ASCII.
bool EqualsIgnoringCase(std::string_view member, std::string_view name) {
  // Eats `member` from the front, one letter of `name` at a time. Lengths are not compared up
  // front because they may differ: "iſs" has four bytes and still matches "iss".
  for (char want : name) {
    std::size_t used = 0;  // bytes of `member` that match `want`
    if (!member.empty() && text::AsciiLower(member.front()) == want) {
      used = 1;
    } else if (want == 's' && member.starts_with("\xC5\xBF")) {
      used = 2;
    } else if (want == 'k' && member.starts_with("\xE2\x84\xAA")) {
      used = 3;
    } else {
      return false;
    }
    member.remove_prefix(used);
  }
  // Bytes left over mean a longer name: "expx" against "exp" ends with "x" and fails.
  return member.empty();
}

std::unexpected<Error> WrongType(std::string_view claim, std::string_view want) {
  return Fail("claim \"" + std::string(claim) + "\": want " + std::string(want));
}

Status ReadTime(const boost::json::value& value, std::string_view claim, std::optional<std::int64_t>& out) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::int64:
      out = value.get_int64();
      return {};
    case boost::json::kind::double_: {
      // Floor, not a plain cast, so that times before 1970 round the same way: -1.5 becomes -2,
      // where a cast would give -1.
      const double seconds = std::floor(value.get_double());
      // 2^63 is exact as a double but one past the largest int64, hence the strict upper bound.
      // Casting a double outside this range would be undefined behaviour.
      if (seconds >= -0x1p63 && seconds < 0x1p63) {
        out = static_cast<std::int64_t>(seconds);
        return {};
      }
      return WrongType(claim, "a time within 64-bit seconds");
    }
    case boost::json::kind::uint64:  // only integers beyond the int64 range are read as uint64
      return WrongType(claim, "a time within 64-bit seconds");
    default:
      return WrongType(claim, "a number of seconds");
  }
}

Status ReadAudience(const boost::json::value& value, std::vector<std::string>& out) {
  if (value.is_null()) return {};
  if (value.is_string()) {
    out.assign(1, std::string(value.get_string()));
    return {};
  }
  if (!value.is_array()) return WrongType("aud", "a string or an array of strings");
  // Built aside, so an array with a bad item in the middle leaves `out` as it was.
  std::vector<std::string> list;
  for (const boost::json::value& item : value.get_array()) {
    if (!item.is_string()) return WrongType("aud", "a string or an array of strings");
    list.emplace_back(item.get_string());
  }
  out = std::move(list);
  return {};
}

Status ReadRegistered(std::size_t index, const boost::json::value& value, RegisteredClaims& out) {
  const std::string_view claim = kRegisteredNames[index];
  switch (index) {
    case 0:
      return ReadText(value, claim, out.iss);
    case 1:
      return ReadText(value, claim, out.sub);
    case 2:
      return ReadAudience(value, out.aud);
    case 3:
      return ReadTime(value, claim, out.exp);
    case 4:
      return ReadTime(value, claim, out.nbf);
    case 5:
      return ReadTime(value, claim, out.iat);
    // The index is below 7, so this is 6, "jti".
    default:
      return ReadText(value, claim, out.jti);
  }
}

}  // namespace

std::optional<std::size_t> MatchClaimName(std::span<const std::string_view> names, std::string_view member) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == member) return i;
  }
  // Reached only by unusual spellings: "EXP" equals no name above and is found here at index 3.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (EqualsIgnoringCase(member, names[i])) return i;
  }
  return std::nullopt;
}

Status ReadText(const boost::json::value& value, std::string_view claim, std::string& out) {
  if (value.is_string()) {
    out.assign(value.get_string());
    return {};
  }
  if (value.is_null()) return {};
  return WrongType(claim, "a string");
}

Status ReadInt64(const boost::json::value& value, std::string_view claim, std::int64_t& out) {
  if (value.is_int64()) {
    out = value.get_int64();
    return {};
  }
  if (value.is_null()) return {};
  return WrongType(claim, "an integer within 64 bits");
}

Result<bool> ReadRegisteredClaim(std::string_view member, const boost::json::value& value,
                                 RegisteredClaims& out) {
  const auto index = MatchClaimName(kRegisteredNames, member);
  // An unknown name is a successful false, not an error, so the caller can try the member against
  // its own fields.
  if (!index) return false;
  if (auto read = ReadRegistered(*index, value, out); !read) return std::unexpected(std::move(read.error()));
  return true;
}

Status CheckTimes(const RegisteredClaims& claims, std::int64_t now) {
  // With `exp` 100, second 99 passes and 100 fails; with `iat` or `nbf` 100, 99 fails and 100
  // passes. A token that breaks several rules is reported as expired first.
  if (claims.exp && now >= *claims.exp) return Fail("token expired");
  if (claims.iat && now < *claims.iat) return Fail("token issued in the future");
  if (claims.nbf && now < *claims.nbf) return Fail("token not valid yet");
  return {};
}

}  // namespace rollbook::jwt
