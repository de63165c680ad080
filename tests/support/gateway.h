// The sign-in gateway's side of the hand-off, made independently of the service's own crypto code: an AES key
// wrapped with RSA-OAEP (SHA-256, empty label) under the test key, and a credential sealed with AES-GCM as
// nonce || ciphertext || tag, both in padded URL-safe Base64.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace rollbook::test {

// RSA-OAEP with SHA-256 for the hash and MGF1, empty label, under TestKey(). Any bytes may be wrapped.
std::string WrapKey(std::string_view aes_key);
// AES-GCM under a 16-, 24- or 32-byte key with a random 12-byte nonce: nonce || ciphertext || 16-byte tag.
std::string SealGcm(std::string_view aes_key, std::string_view plaintext);
// Padded URL-safe Base64 (RFC 4648, section 5).
std::string Base64Url(std::string_view bytes);
std::string RandomBytes(std::size_t n);

// "email_name_picture_YYYY-MM-DD HH:MM:SS" with the time stamp in UTC.
std::string CredentialText(std::string_view email, std::string_view name, std::string_view picture,
                           std::chrono::system_clock::time_point at);

// The two members of a hand-off, as the service receives them.
struct Handoff {
  std::string key;
  std::string credential;
  std::string Body() const;  // {"key":...,"credential":...}
};

// A hand-off of `text` under a fresh AES-256 key.
Handoff Seal(std::string_view text);
// A hand-off of a credential made now.
Handoff SignIn(std::string_view email, std::string_view name, std::string_view picture);

}  // namespace rollbook::test
