/*
 * Loads RSA private keys and runs OAEP in both directions. Loading goes from PEM text to DER
 * bytes, refuses PKCS#8, decodes, and checks the key pair before wrapping it in a shared handle.
 * Encryption and decryption share one routine that takes the OpenSSL calls as parameters, and
 * differ in how much of a failure they tell.
 */
#include "platform/crypto/rsa.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/crypto/openssl_handles.h"
#include "platform/crypto/pem.h"

namespace rollbook::crypto {
namespace {

using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, CFree<OSSL_DECODER_CTX_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, CFree<PKCS8_PRIV_KEY_INFO_free>>;

bool IsPkcs8(std::string_view der) {
  const unsigned char* p = detail::Bytes(der);
  Pkcs8Ptr info{d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()))};
  // Failing to parse is the expected outcome for a PKCS#1 key, so its errors must not stay queued
  // for a later OpensslError to report.
  ERR_clear_error();
  return info != nullptr;
}

// PKCS#1 only. OpenSSL's decoder, asked for RSA's "type-specific" structure (RSAPrivateKey), would also
// unwrap a PKCS#8 PrivateKeyInfo into one, so that form is recognised and refused first.
Result<RsaPrivateKey> ParsePkcs1PrivateKeyDer(std::string_view der) {
  if (IsPkcs8(der)) return Fail("private key is in PKCS#8 form, not PKCS#1 (RSAPrivateKey)");
  EVP_PKEY* raw = nullptr;
  DecoderCtxPtr decoder{
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr)};
  if (!decoder) return std::unexpected(detail::OpensslError("private key: decoder"));
  const unsigned char* p = detail::Bytes(der);
  // The decoder lowers this count as it consumes input; whatever remains is trailing data.
  std::size_t left = der.size();
  const bool decoded = OSSL_DECODER_from_data(decoder.get(), &p, &left) == 1;
  // The decoder writes the key through &raw, so ownership can be taken only after it has run, and
  // before the first return that follows.
  detail::PkeyPtr key{raw};
  ERR_clear_error();
  if (!decoded || !key) return Fail("private key is not a PKCS#1 RSAPrivateKey in DER");
  if (left != 0) return Fail("private key has trailing data after its PKCS#1 structure");
  detail::PkeyCtxPtr check{EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr)};
  if (!check) return std::unexpected(detail::OpensslError("private key: check"));
  if (EVP_PKEY_pairwise_check(check.get()) != 1) {
    ERR_clear_error();
    return Fail("private key is not a consistent RSA key pair");
  }
  // The deleter is passed along because a shared_ptr would otherwise use delete on an object that
  // OpenSSL allocated.
  return RsaPrivateKey(std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free));
}

using InitFn = int (*)(EVP_PKEY_CTX*);
using CryptFn = int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t);

// `init` and `crypt` must belong to the same direction, both encrypt or both decrypt.
Result<std::string> OaepSha256(EVP_PKEY* key, std::string_view in, InitFn init, CryptFn crypt) {
  detail::PkeyCtxPtr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)};
  // `init` comes first, because the padding and hash settings apply to an operation already begun.
  if (!ctx || init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
    return std::unexpected(detail::OpensslError("rsa-oaep: setup"));
  std::size_t size = 0;
  // A null output buffer asks only for the largest possible size, which for a 2048-bit key is 256
  // bytes.
  if (crypt(ctx.get(), nullptr, &size, detail::Bytes(in), in.size()) <= 0)
    return std::unexpected(detail::OpensslError("rsa-oaep: size"));
  std::string out(size, '\0');
  if (crypt(ctx.get(), detail::Bytes(out), &size, detail::Bytes(in), in.size()) <= 0)
    return std::unexpected(detail::OpensslError("rsa-oaep"));
  // The second call sets the real length: decrypting a wrapped 32-byte key shrinks the 256-byte
  // buffer to 32, while a ciphertext keeps the full size.
  out.resize(size);
  return out;
}

}  // namespace

Result<RsaPrivateKey> LoadPkcs1PrivateKeyPem(std::string_view pem_text) {
  auto der = DecodeFirstPemBlock(pem_text);
  if (!der) return Fail("failed to parse PEM block containing the private key");
  return ParsePkcs1PrivateKeyDer(*der);
}

Result<std::string> RsaOaepSha256Decrypt(const RsaPrivateKey& key, std::string_view ciphertext) {
  auto plain = OaepSha256(key.get(), ciphertext, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
  // The detailed error is replaced here, after OpensslError has already emptied the queue.
  if (!plain) return Fail(std::string(kRsaDecryptionError));
  return plain;
}

Result<std::string> RsaOaepSha256Encrypt(const RsaPublicKey& key, std::string_view plaintext) {
  return OaepSha256(key.get(), plaintext, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}

}  // namespace rollbook::crypto
