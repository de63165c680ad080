#include "versions/v1/models/token/token_model.h"

#include <chrono>

namespace rollbook::v1 {

Result<JWTCustomClaims> TokenModel::GetJWTClaims(std::string_view token) const {
  // Only "Bearer " with something after it is a prefix; "Bearer " alone stays as it is and then fails.
  static constexpr std::string_view kBearer = "Bearer ";
  if (token.size() > kBearer.size() && token.starts_with(kBearer)) token.remove_prefix(kBearer.size());
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return VerifyAccessToken(token, JWT_KEY, now.time_since_epoch().count());
}

}  // namespace rollbook::v1
