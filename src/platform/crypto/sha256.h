// SHA-256 of a text, as bytes or as lower-case hex.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/hmac.h"

namespace rollbook::crypto {

Sha256Digest Sha256(std::string_view data);

// 64 lower-case hex digits, as `sha256sum` writes them.
std::string Sha256Hex(std::string_view data);

}  // namespace rollbook::crypto
