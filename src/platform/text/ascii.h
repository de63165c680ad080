// ASCII letter case, as protocols compare names (HTTP header names, media types, JSON keys matched loosely).
// Bytes outside A-Z and a-z are compared as they are.
#pragma once

#include <algorithm>
#include <string_view>

namespace rollbook::text {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace rollbook::text
