// HMAC-SHA256 (RFC 2104) and a comparison that takes the same time wherever two values differ.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/error/error.h"

namespace rollbook::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<unsigned char, kSha256Size>;

// Any key length works, the empty key included.
Result<Sha256Digest> HmacSha256(std::string_view key, std::string_view data);

// Whether `a` and `b` hold the same bytes. The lengths are compared openly (they are not secret where this is
// used); the contents in constant time.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace rollbook::crypto
