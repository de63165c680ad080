/*
 * Turns text into a signed 64-bit integer in two passes: a check of the characters by hand, then
 * std::from_chars for value and range.
 */
#include "platform/json/query_int.h"

#include <algorithm>
#include <charconv>

namespace rollbook::json {

std::optional<std::int64_t> ParseQueryInt(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  // Stops "+-5", which would otherwise lose its "+" below and parse as -5.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);  // from_chars takes a "-" but not a "+"
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace rollbook::json
