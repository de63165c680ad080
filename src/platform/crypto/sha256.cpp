#include "platform/crypto/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace rollbook::crypto {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out;
  unsigned int size = 0;
  // Fails only when OpenSSL cannot allocate or has no SHA-256 at all: a broken installation, not an input.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != out.size())
    throw std::runtime_error("OpenSSL has no working SHA-256");
  return out;
}

std::string Sha256Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kSha256Size);
  for (unsigned char byte : Sha256(data)) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

}  // namespace rollbook::crypto
