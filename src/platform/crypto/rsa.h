// RSA keys and RSAES-OAEP (RFC 8017) with SHA-256, as the sign-in hand-off uses them to wrap an AES key.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace rollbook::crypto {

// The one text of every RSA decryption failure, whatever went wrong, so that an answer tells a client nothing
// about why its ciphertext was refused.
inline constexpr std::string_view kRsaDecryptionError = "rsa: decryption error";

// The public half of a key pair: enough to encrypt to its owner.
class RsaPublicKey {
 public:
  explicit RsaPublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// An RSA key pair. Copies share one EVP_PKEY, which is only read once loaded, so any number of threads may
// use a key at the same time. A default-made key is an empty slot to load into: it decrypts nothing.
class RsaPrivateKey {
 public:
  RsaPrivateKey() = default;
  explicit RsaPrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }
  RsaPublicKey PublicKey() const { return RsaPublicKey(key_); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// Reads the first PEM block of `pem_text` (text before it is fine, its label is not looked at) as a PKCS#1
// RSAPrivateKey in DER. No block: "failed to parse PEM block containing the private key". Any other encoding
// (a PKCS#8 key, for one), trailing bytes after the key or a key whose numbers do not fit together fail with
// a text naming the fault.
Result<RsaPrivateKey> LoadPkcs1PrivateKeyPem(std::string_view pem_text);

// OAEP with SHA-256 as the hash and in MGF1, empty label. Every failure gives kRsaDecryptionError.
Result<std::string> RsaOaepSha256Decrypt(const RsaPrivateKey& key, std::string_view ciphertext);
Result<std::string> RsaOaepSha256Encrypt(const RsaPublicKey& key, std::string_view plaintext);

}  // namespace rollbook::crypto
