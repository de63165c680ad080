// AES-GCM with the standard 12-byte nonce and 16-byte tag, no additional data, in the layout of the sign-in
// credential: nonce, then ciphertext, then tag.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace rollbook::crypto {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// AES takes 16, 24 or 32 key bytes; any other size fails with a text naming it.
Status CheckAesKeySize(std::size_t size);

// Opens nonce || ciphertext || tag. Fails on a bad key size (CheckAesKeySize's text), on input shorter than
// the nonce, and with "message authentication failed" on a wrong key, altered bytes or a missing tag.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed);

// Seals `plaintext` under `nonce` (kGcmNonceSize bytes) into nonce || ciphertext || tag.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext);

}  // namespace rollbook::crypto
