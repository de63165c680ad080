/*
 * Turns a signed token into a claims record and a claims record into a signed token. Verification
 * first looks in this thread's remembered tokens; on a miss, jwt::Verify is given a callback that
 * walks the payload and puts each member into a named field or the registered claims. Signing
 * writes the six named members, plus exp when it is set.
 */
#include "versions/v1/models/token/access_token.h"

#include <boost/json/object.hpp>

#include <array>
#include <string>

#include "platform/json/json_writer.h"
#include "platform/jwt/jwt.h"
#include "versions/v1/models/token/verified_tokens.h"

namespace rollbook::v1 {
namespace {

// The positions are the case numbers of ReadMember, so the two must change together: index 3 is
// user_id, the one member read as an integer, and index 5 falls to the default, role.
constexpr std::array<std::string_view, 6> kMembers = {"firstname", "lastname", "email",
                                                      "user_id",   "profile",  "role"};

Status ReadMember(std::size_t index, const boost::json::value& value, JWTCustomClaims& claims) {
  const std::string_view name = kMembers[index];
  switch (index) {
    case 0:
      return jwt::ReadText(value, name, claims.FirstName);
    case 1:
      return jwt::ReadText(value, name, claims.LastName);
    case 2:
      return jwt::ReadText(value, name, claims.Email);
    case 3:
      return jwt::ReadInt64(value, name, claims.UserID);
    case 4:
      return jwt::ReadText(value, name, claims.Profile);
    default:
      return jwt::ReadText(value, name, claims.Role);
  }
}

// No name of kMembers equals a registered claim's name even ignoring case, so matching the two sets one after
// the other gives what matching them as one set would.
Status ReadClaims(const boost::json::object& payload, JWTCustomClaims& claims) {
  for (const auto& member : payload) {
    if (const auto index = jwt::MatchClaimName(kMembers, member.key())) {
      // The first bad member ends the walk with the claims partly filled; VerifyAccessToken then
      // returns the error and drops them.
      if (auto read = ReadMember(*index, member.value(), claims); !read) return read;
    } else if (auto read = jwt::ReadRegisteredClaim(member.key(), member.value(), claims.Registered); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return {};
}

}  // namespace

Result<JWTCustomClaims> VerifyAccessToken(std::string_view token, std::string_view key, std::int64_t now) {
  VerifiedTokens& remembered = VerifiedTokens::OfThisThread(key);
  if (const JWTCustomClaims* known = remembered.Find(token)) {
    // Time moves on after a token is remembered, so a hit can still be refused here; its entry
    // stays in the map.
    if (auto times = jwt::CheckTimes(known->Registered, now); !times)
      return std::unexpected(std::move(times.error()));
    return *known;
  }
  JWTCustomClaims claims;
  auto read = [&claims](const boost::json::object& payload) { return ReadClaims(payload, claims); };
  if (auto verified = jwt::Verify(token, key, now, read, claims.Registered); !verified)
    return std::unexpected(std::move(verified.error()));
  // Reached only when verification succeeded, so a refused token is never remembered and goes
  // through jwt::Verify again next time.
  remembered.Remember(token, claims);
  return claims;
}

Result<std::string> SignAccessToken(const JWTCustomClaims& claims, std::string_view key) {
  static constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
  json::JsonWriter payload;
  payload.BeginObject().Key("email").String(claims.Email);
  if (claims.Registered.exp) payload.Key("exp").Int(*claims.Registered.exp);
  payload.Key("firstname").String(claims.FirstName);
  payload.Key("lastname").String(claims.LastName);
  payload.Key("profile").String(claims.Profile);
  payload.Key("role").String(claims.Role);
  payload.Key("user_id").Int(claims.UserID);
  payload.EndObject();
  return jwt::Sign(kHeader, payload.Take(), key);
}

}  // namespace rollbook::v1
