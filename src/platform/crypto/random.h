// Bytes from the operating system's cryptographic random source, through OpenSSL.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error/error.h"

namespace rollbook::crypto {

// `n` random bytes; a failing random source is an error, never a short or predictable result.
Result<std::string> RandomBytes(std::size_t n);

}  // namespace rollbook::crypto
