/*
 * Seals and opens whole in-memory messages with AES-GCM through OpenSSL's EVP interface. Both
 * directions take a fresh context from NewContext, pass the text through Update and finish with
 * the tag: sealing reads it out after the final step, opening sets it before, so that the final
 * step can compare. No cipher state outlives a call.
 */
#include "platform/crypto/aes_gcm.h"

#include <openssl/err.h>

#include "platform/crypto/openssl_handles.h"

namespace rollbook::crypto {
namespace {

// The one list of accepted key sizes: CheckAesKeySize asks it too, so a size is valid exactly when
// it has a cipher here.
const EVP_CIPHER* CipherFor(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

// A context keyed for one message in the given direction (1 encrypt, 0 decrypt).
Result<detail::CipherCtxPtr> NewContext(std::string_view key, std::string_view nonce, int encrypt) {
  if (auto size = CheckAesKeySize(key.size()); !size) return std::unexpected(std::move(size.error()));
  detail::CipherCtxPtr ctx{EVP_CIPHER_CTX_new()};
  // Two inits, because the nonce length has to be set after the cipher is chosen and before the
  // nonce is read.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), CipherFor(key.size()), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, detail::Bytes(key), detail::Bytes(nonce), encrypt) != 1)
    return std::unexpected(detail::OpensslError("aes-gcm: init"));
  return ctx;
}

// Runs the cipher over `in`, appending to `out`.
Status Update(EVP_CIPHER_CTX* ctx, std::string_view in, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + in.size());
  int written = 0;
  // Empty input skips the call and leaves `written` at 0, so `out` returns to its old size.
  if (!in.empty() && EVP_CipherUpdate(ctx, detail::Bytes(out) + at, &written, detail::Bytes(in),
                                      static_cast<int>(in.size())) != 1)
    return std::unexpected(detail::OpensslError("aes-gcm: update"));
  out.resize(at + static_cast<std::size_t>(written));
  return {};
}

}  // namespace

Status CheckAesKeySize(std::size_t size) {
  if (CipherFor(size) != nullptr) return {};
  return Fail("aes: invalid key size " + std::to_string(size) + " (want 16, 24 or 32 bytes)");
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed) {
  if (sealed.size() < kGcmNonceSize) return Fail("aes-gcm: sealed data shorter than the nonce");
  auto ctx = NewContext(key, sealed.substr(0, kGcmNonceSize), 0);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  const std::string_view body = sealed.substr(kGcmNonceSize);
  // A 33-byte input splits into 12 of nonce, 5 of ciphertext and 16 of tag; at 28 the plaintext is
  // empty.
  if (body.size() < kGcmTagSize) return Fail("message authentication failed");
  std::string tag{body.substr(body.size() - kGcmTagSize)};  // the tag control wants a writable buffer
  std::string plain;
  if (auto st = Update(ctx->get(), body.substr(0, body.size() - kGcmTagSize), plain); !st)
    return std::unexpected(std::move(st.error()));
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    return std::unexpected(detail::OpensslError("aes-gcm: set tag"));
  unsigned char none[kGcmTagSize];  // GCM writes nothing at the end; the buffer is there for the interface
  int final_size = 0;
  // Only this step checks the tag: until it succeeds `plain` holds unverified bytes, so no earlier
  // path returns them.
  if (EVP_DecryptFinal_ex(ctx->get(), none, &final_size) != 1) {
    // Leftovers in this thread's queue could otherwise be given as the reason for a later,
    // unrelated failure.
    ERR_clear_error();
    return Fail("message authentication failed");
  }
  return plain;
}

// The caller must never repeat a nonce under one key: GCM loses its protection then, and nothing
// here notices.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  if (nonce.size() != kGcmNonceSize) return Fail("aes-gcm: nonce must be 12 bytes");
  auto ctx = NewContext(key, nonce, 1);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  std::string out{nonce};
  if (auto st = Update(ctx->get(), plaintext, out); !st) return std::unexpected(std::move(st.error()));
  unsigned char none[kGcmTagSize];  // GCM writes nothing at the end; the buffer is there for the interface
  unsigned char tag[kGcmTagSize];
  int final_size = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), none, &final_size) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1)
    return std::unexpected(detail::OpensslError("aes-gcm: final"));
  out.append(reinterpret_cast<const char*>(tag), sizeof tag);
  return out;
}

}  // namespace rollbook::crypto
