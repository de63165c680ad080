// Owning handles for OpenSSL objects, and the error value made from OpenSSL's error queue.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "platform/error/c_free.h"
#include "platform/error/error.h"

namespace rollbook::crypto::detail {

using PkeyPtr = std::unique_ptr<EVP_PKEY, CFree<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, CFree<EVP_PKEY_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, CFree<EVP_MAC_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CFree<EVP_CIPHER_CTX_free>>;

// "<what>: <reason of the earliest queued OpenSSL error>", and the thread's error queue emptied, so that a
// failure never leaves stale entries behind for the next call on this thread.
Error OpensslError(std::string_view what);

// Byte pointers for OpenSSL's unsigned char interfaces.
inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
inline unsigned char* Bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace rollbook::crypto::detail
