/*
 * Fills a string from OpenSSL's random generator, or gives an error.
 */
#include "platform/crypto/random.h"

#include <openssl/rand.h>

#include <climits>

#include "platform/crypto/openssl_handles.h"

namespace rollbook::crypto {

Result<std::string> RandomBytes(std::size_t n) {
  // RAND_bytes takes an int, so a larger count would not survive the cast.
  if (n > INT_MAX) return Fail("random: request too large");
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(detail::Bytes(out), static_cast<int>(n)) != 1)
    return std::unexpected(detail::OpensslError("random"));
  return out;
}

}  // namespace rollbook::crypto
