// Base64 (RFC 4648) in the three forms the service meets, each decoded strictly: a text has exactly one
// spelling.
//
// - URL-safe alphabet ("-" and "_") with "=" padding: the wrapped key and the sealed credential of a sign-in.
// - URL-safe alphabet without padding ("raw"): the three segments of an access token; a "=" is refused.
// - Standard alphabet ("+" and "/") with padding: the body of a PEM block (after its line breaks are
// removed).
//
// Strict means: only the alphabet's 64 characters (no white space, no line breaks), padding exactly where the
// length calls for it and nowhere else, and the unused low bits of the last character zero. Errors name the
// offending byte position of the input, e.g. "base64: invalid character at byte 7".
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace rollbook::crypto {

std::string Base64UrlEncode(std::string_view bytes);
Result<std::string> Base64UrlDecode(std::string_view text);

std::string Base64UrlRawEncode(std::string_view bytes);
Result<std::string> Base64UrlRawDecode(std::string_view text);

std::string Base64StdEncode(std::string_view bytes);
Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace rollbook::crypto
