/*
 * Keeps one map from token to claims per thread, valid for a single key at a time.
 */
#include "versions/v1/models/token/verified_tokens.h"

namespace rollbook::v1 {

VerifiedTokens& VerifiedTokens::OfThisThread(std::string_view key) {
  thread_local VerifiedTokens tokens;
  if (tokens.key_ != key) {
    tokens.claims_.clear();
    tokens.key_ = key;
  }
  return tokens;
}

const JWTCustomClaims* VerifiedTokens::Find(std::string_view token) const {
  auto known = claims_.find(token);
  return known == claims_.end() ? nullptr : &known->second;
}

void VerifiedTokens::Remember(std::string_view token, const JWTCustomClaims& claims) {
  // Clearing destroys the records that earlier Find calls pointed to, so such a pointer must not
  // be kept across this call.
  if (claims_.size() >= kCapacity) claims_.clear();
  claims_.emplace(std::string(token), claims);
}

}  // namespace rollbook::v1
