// JSON Web Tokens (RFC 7519) in the compact serialization of JSON Web Signature (RFC 7515), HS256 only.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/jwt/claims.h"

namespace rollbook::jwt {

// base64url(header) "." base64url(payload) "." base64url(HMAC-SHA256 under `key` of the first two), unpadded.
// The JSON texts are signed as given.
Result<std::string> Sign(std::string_view header_json, std::string_view payload_json, std::string_view key);

// Reads the payload object into the caller's claims record (see claims.h); a member of the wrong type fails.
using PayloadReader = std::function<Status(const boost::json::object& payload)>;

// Verifies an HS256 token under `key` at `now` (whole seconds since 1970). The checks run in this order, and
// the first that fails is the error:
//  1. exactly two "." cut the token into header, payload and signature;
//  2. the header is unpadded base64url of a JSON object;
//  3. so is the payload, and `read_payload` accepts it;
//  4. the header's "alg" member is a string;
//  5. it is "HS256": the other algorithms of RFC 7518 and "none" fail with "unexpected signing method", and
//     unknown names fail too;
//  6. the signature is unpadded base64url of the HMAC-SHA256 under `key` of "header.payload" as received,
//     compared in constant time;
//  7. `registered`, which `read_payload` has filled, passes CheckTimes at `now`.
Status Verify(std::string_view token, std::string_view key, std::int64_t now,
              const PayloadReader& read_payload, const RegisteredClaims& registered);

}  // namespace rollbook::jwt
