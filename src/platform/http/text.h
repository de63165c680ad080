// Small text helpers of the HTTP layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rollbook::http {

// ASCII case-insensitive equality, as HTTP header names compare.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Percent-decodes a request path; nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> DecodePath(std::string_view raw);

}  // namespace rollbook::http
