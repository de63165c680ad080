/*
 * Turns the oldest entry of the calling thread's OpenSSL error queue into an Error, then empties
 * the queue so later failures start fresh.
 */
#include "platform/crypto/openssl_handles.h"

#include <openssl/err.h>

#include <string>

namespace rollbook::crypto::detail {

Error OpensslError(std::string_view what) {
  std::string text{what};
  const unsigned long code = ERR_get_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  text += ": ";
  text += reason != nullptr ? reason : "failed";
  ERR_clear_error();
  return Fail(std::move(text)).error();
}

}  // namespace rollbook::crypto::detail
