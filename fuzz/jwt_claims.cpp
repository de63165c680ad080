// The token check of every protected route. An input without a line feed is the Authentication header's
// text as received; one with a line feed is "header JSON \n payload JSON", signed under the service's key
// first, so that the claim and time rules behind the signature check are reached too. A token that passes
// must survive being issued again with the same claims.
#include "versions/v1/models/token/access_token.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "pieces.h"
#include "platform/jwt/jwt.h"
#include "versions/v1/models/token/token_model.h"

namespace {

using namespace rollbook;

constexpr std::string_view kKey = "fuzz-signing-key";
constexpr std::int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

const v1::TokenModel& model() {
  static const v1::TokenModel utils{std::string(kKey)};
  return utils;
}

void checkReissue(const v1::JWTCustomClaims& claims) {
  v1::JWTCustomClaims issued = claims;
  issued.Registered = {};
  issued.Registered.exp = claims.Registered.exp;
  auto token = v1::SignAccessToken(issued, kKey);
  FUZZ_CHECK(token.has_value());
  auto again = v1::VerifyAccessToken(*token, kKey, kNow);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->FirstName == claims.FirstName && again->LastName == claims.LastName);
  FUZZ_CHECK(again->Email == claims.Email && again->UserID == claims.UserID);
  FUZZ_CHECK(again->Profile == claims.Profile && again->Role == claims.Role);
  FUZZ_CHECK(again->Registered.exp == claims.Registered.exp);
}

void check(std::string_view token) {
  (void)model().GetJWTClaims(token);
  (void)model().GetJWTClaims(std::string("Bearer ") + std::string(token));
  auto claims = v1::VerifyAccessToken(token, kKey, kNow);
  if (claims) checkReissue(*claims);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t cut = input.find('\n');
  if (cut == std::string_view::npos) {
    check(input);
    return 0;
  }
  auto token = jwt::Sign(input.substr(0, cut), input.substr(cut + 1), kKey);
  if (token) check(*token);
  return 0;
}
