// UTF-8 well-formedness, shared by every writer and reader of text that must be well-formed: the JSON writer
// (which escapes bad bytes), the JSON reader (which replaces them) and the request log (which escapes them).
#pragma once

#include <cstddef>
#include <string_view>

namespace rollbook::text {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at s[i], or 0 when s[i] starts none: a stray
// continuation byte, an overlong form, an encoded surrogate (ED A0..BF), a code point above U+10FFFF, or a
// sequence cut short. A caller that treats a 0 as one bad byte and goes on with s[i + 1] replaces exactly
// like a decoder that turns each bad byte into U+FFFD.
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto at = [s](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto continues = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) { return b >= lo && b <= hi; };
  const unsigned lead = at(i);
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;  // a continuation byte, or the lead of an overlong two-byte form
  if (lead < 0xE0) return continues(at(i + 1)) ? 2 : 0;
  if (lead < 0xF0) {
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;  // below: overlong
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;  // above: a surrogate
    return continues(at(i + 1), lo, hi) && continues(at(i + 2)) ? 3 : 0;
  }
  if (lead < 0xF5) {
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;  // below: overlong
    const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;  // above: beyond U+10FFFF
    return continues(at(i + 1), lo, hi) && continues(at(i + 2)) && continues(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace rollbook::text
