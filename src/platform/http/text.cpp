/*
 * Turns percent-escaped text into raw bytes in one left-to-right pass, giving up at the first bad
 * escape.
 */
#include "platform/http/text.h"

namespace rollbook::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // "%4" stops here, since 0 + 2 >= 2.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]);
    int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Decoded output is not scanned again, so "%2541" gives "%41", not "A".
    i += 2;
  }
  return out;
}

}  // namespace rollbook::http
