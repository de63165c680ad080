#include "versions/v1/models/utils/jwt_claim_token.h"

#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <string>

#include "platform/json/json_writer.h"
#include "platform/jwt/jwt.h"
#include "platform/text/text_map.h"
#include "versions/v1/models/utils/utils_model.h"

namespace rollbook::v1 {
namespace {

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
      if (auto read = ReadMember(*index, member.value(), claims); !read) return read;
    } else if (auto read = jwt::ReadRegisteredClaim(member.key(), member.value(), claims.Registered); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return {};
}

// At most this many tokens are remembered per thread; when full, all are forgotten and it fills again.
constexpr std::size_t kRememberedTokens = 4096;

// The claims of the tokens that this thread verified lately under `key`, by the whole token. Each event loop
// has its own, so no lock is taken; a token verified under another key empties it first (the service has one
// key: only tests use several).
struct VerifiedTokens {
  std::string key;
  text::TextMap<JWTCustomClaims> claims;
};

VerifiedTokens& verifiedTokens(std::string_view key) {
  thread_local VerifiedTokens tokens;
  if (tokens.key != key) {
    tokens.claims.clear();
    tokens.key = key;
  }
  return tokens;
}

}  // namespace

Result<JWTCustomClaims> VerifyAccessToken(std::string_view token, std::string_view key, std::int64_t now) {
  VerifiedTokens& remembered = verifiedTokens(key);
  if (auto known = remembered.claims.find(token); known != remembered.claims.end()) {
    if (auto times = jwt::CheckTimes(known->second.Registered, now); !times)
      return std::unexpected(std::move(times.error()));
    return known->second;
  }
  JWTCustomClaims claims;
  auto read = [&claims](const boost::json::object& payload) { return ReadClaims(payload, claims); };
  if (auto verified = jwt::Verify(token, key, now, read, claims.Registered); !verified)
    return std::unexpected(std::move(verified.error()));
  if (remembered.claims.size() >= kRememberedTokens) remembered.claims.clear();
  remembered.claims.emplace(std::string(token), claims);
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

Result<JWTCustomClaims> UtilsModel::GetJWTClaims(std::string_view token) const {
  // Only "Bearer " with something after it is a prefix; "Bearer " alone stays as it is and then fails.
  static constexpr std::string_view kBearer = "Bearer ";
  if (token.size() > kBearer.size() && token.starts_with(kBearer)) token.remove_prefix(kBearer.size());
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return VerifyAccessToken(token, JWT_KEY, now.time_since_epoch().count());
}

}  // namespace rollbook::v1
