// The access tokens that an event loop's thread verified lately, with their claims: a client sends the same
// token with every request, so a token seen before is only checked against the time rules again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/text_map.h"
#include "versions/v1/models/token/access_token.h"

namespace rollbook::v1 {

// Each thread has its own, so no lock is taken. At most kCapacity tokens are remembered; when full, all are
// forgotten and it fills again.
class VerifiedTokens {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // This thread's tokens verified under `key`. A token verified under another key empties it first (the
  // service has one key: only tests use several).
  static VerifiedTokens& OfThisThread(std::string_view key);

  // The claims of `token` as verified before; null when it was not.
  const JWTCustomClaims* Find(std::string_view token) const;
  void Remember(std::string_view token, const JWTCustomClaims& claims);

 private:
  std::string key_;
  text::TextMap<JWTCustomClaims> claims_;
};

}  // namespace rollbook::v1
