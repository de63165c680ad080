#include "platform/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "platform/crypto/openssl_handles.h"

namespace rollbook::crypto {
namespace {

using MacPtr = std::unique_ptr<EVP_MAC, CFree<EVP_MAC_free>>;

detail::MacCtxPtr NewHmacSha256Context() {
  MacPtr mac{EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr)};
  if (!mac) return nullptr;
  detail::MacCtxPtr ctx{EVP_MAC_CTX_new(mac.get())};  // holds its own reference to `mac`
  char digest_name[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  return ctx;
}

// One context per thread, re-keyed for each message: making a context per message would look the digest up by
// name under a process-wide lock each time, which costs as much as the hashing of a token. A context is used
// by one call at a time, as nothing in between can run on the same thread.
EVP_MAC_CTX* ThreadContext() {
  thread_local detail::MacCtxPtr ctx;
  if (!ctx) ctx = NewHmacSha256Context();
  return ctx.get();
}

}  // namespace

Result<Sha256Digest> HmacSha256(std::string_view key, std::string_view data) {
  EVP_MAC_CTX* ctx = ThreadContext();
  if (ctx == nullptr) return std::unexpected(detail::OpensslError("hmac: new context"));
  // A null key pointer would mean "keep the previous key", so the empty key is passed as a valid pointer.
  static constexpr unsigned char kNoKey = 0;
  const unsigned char* key_bytes = key.empty() ? &kNoKey : detail::Bytes(key);
  if (EVP_MAC_init(ctx, key_bytes, key.size(), nullptr) != 1)
    return std::unexpected(detail::OpensslError("hmac: init"));
  if (EVP_MAC_update(ctx, detail::Bytes(data), data.size()) != 1)
    return std::unexpected(detail::OpensslError("hmac: update"));
  Sha256Digest out;
  std::size_t out_size = 0;
  if (EVP_MAC_final(ctx, out.data(), &out_size, out.size()) != 1 || out_size != out.size())
    return std::unexpected(detail::OpensslError("hmac: final"));
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rollbook::crypto
