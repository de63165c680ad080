// The claims record of an access token, and the two ends of its life: issued at sign-in, verified on every
// request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/jwt/claims.h"

namespace rollbook::v1 {

// The payload of an access token. Members are matched to fields by name (equal first, else ignoring case);
// unknown members are ignored; a member of the wrong type makes the token invalid.
struct JWTCustomClaims {
  std::string FirstName;             // "firstname": first word of the user's name
  std::string LastName;              // "lastname": last word of a name of two words or more
  std::string Email;                 // "email"
  std::int64_t UserID = 0;           // "user_id": "user".id
  std::string Profile;               // "profile": picture URL
  std::string Role;                  // "role": "student", "teacher" or empty as issued
  jwt::RegisteredClaims Registered;  // iss, sub, aud, exp, nbf, iat, jti
};

// Verifies `token` (without a "Bearer " prefix) as an HS256 access token under `key` at `now`, in whole
// seconds since 1970. GetJWTClaims is this with the "Bearer " rule and the current time. A client sends the
// same token with every request, so the tokens verified lately on this thread are remembered with their key
// and claims: the same token under the same key is then only checked against the time rules at `now`, which
// gives what verifying it again would, at a fraction of the cost (decoding, two JSON documents, an HMAC).
Result<JWTCustomClaims> VerifyAccessToken(std::string_view token, std::string_view key, std::int64_t now);

// Signs the token that sign-in hands out: header {"alg":"HS256","typ":"JWT"}, payload members in ascending
// byte order of their names: email, exp (when set), firstname, lastname, profile, role, user_id. The other
// registered claims are never set on issued tokens and are not written.
Result<std::string> SignAccessToken(const JWTCustomClaims& claims, std::string_view key);

}  // namespace rollbook::v1
