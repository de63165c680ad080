// The token check of every protected route: the Authentication header's token verified under the service's
// key.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "versions/v1/models/token/access_token.h"

namespace rollbook::v1 {

class TokenModel {
 public:
  explicit TokenModel(std::string jwt_key) : JWT_KEY(std::move(jwt_key)) {}

  // Verifies the text of the Authentication header ("Bearer " prefix optional) as an HS256 access token.
  Result<JWTCustomClaims> GetJWTClaims(std::string_view token) const;

  const std::string JWT_KEY;
};

}  // namespace rollbook::v1
