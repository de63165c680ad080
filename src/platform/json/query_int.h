// Integers read from query parameters and form fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rollbook::json {

// A base-10 signed 64-bit integer: an optional "+" or "-", then one or more ASCII digits, and nothing else
// (no white space, no empty text). Empty when the text has another form or the number does not fit.
std::optional<std::int64_t> ParseQueryInt(std::string_view text);

}  // namespace rollbook::json
