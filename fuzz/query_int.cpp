// The query integer rule against a plain reading of its own definition.
#include "platform/json/query_int.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "pieces.h"

namespace {

// An optional sign, then one or more ASCII digits, and nothing else, within 64 signed bits.
std::optional<std::int64_t> expected(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > (__int128{1} << 64)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int64_t>::min() || value > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  FUZZ_CHECK(rollbook::json::ParseQueryInt(text) == expected(text));
  return 0;
}
