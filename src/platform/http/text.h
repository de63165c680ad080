// Small text helpers of the HTTP layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rollbook::http {

// Decodes "%XX" escapes (a request path, a query key or value); nullopt when a "%" is not followed by two
// hexadecimal digits. "+" stays "+", so that a query's "class_id=+7" reads as the number it shows.
std::optional<std::string> PercentDecode(std::string_view raw);

}  // namespace rollbook::http
