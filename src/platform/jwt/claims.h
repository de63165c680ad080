// Reading a token's claims (the payload object) into a record, and the time rules of the registered claims.
//
// A record's fields are matched to the payload's members by name: the member whose name equals a field's
// name, else the first whose name equals it when letter case is ignored. Unknown members are ignored. A
// member of a type that does not fit its field fails; a member whose value is JSON null counts as absent.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace rollbook::jwt {

// The registered claims of RFC 7519 (section 4.1), each optional. Times are whole seconds since 1970-01-01
// UTC.
struct RegisteredClaims {
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;  // a single text in JSON reads as a list of one
  std::optional<std::int64_t> exp;
  std::optional<std::int64_t> nbf;
  std::optional<std::int64_t> iat;
  std::string jti;
};

// Index in `names` (lower-case ASCII) of the name that the member name `member` designates: the equal one,
// else the first that equals it without regard to letter case (Unicode simple case folding, which also maps
// "ſ" U+017F to "s" and the Kelvin sign U+212A to "k").
std::optional<std::size_t> MatchClaimName(std::span<const std::string_view> names, std::string_view member);

// Field readers: the value must be a JSON string, respectively an integer that fits 64 bits (no fraction, no
// exponent). `claim` names the field in the error.
Status ReadText(const boost::json::value& value, std::string_view claim, std::string& out);
Status ReadInt64(const boost::json::value& value, std::string_view claim, std::int64_t& out);

// Reads `value` into the registered claim that the member name `member` designates. False when it designates
// none. A time is a JSON number; its fraction is dropped (the whole second in which the instant lies).
Result<bool> ReadRegisteredClaim(std::string_view member, const boost::json::value& value,
                                 RegisteredClaims& out);

// The time rules against `now` (whole seconds), without leeway: refused from the `exp` second on, and before
// the `iat` or the `nbf` second. An absent claim passes.
Status CheckTimes(const RegisteredClaims& claims, std::int64_t now);

}  // namespace rollbook::jwt
