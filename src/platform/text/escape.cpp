/*
 * Walks text byte by byte and appends a printable form to a string, keeping what that string
 * already holds. The three public functions share one loop, which tries short escapes first, then
 * hex for other control characters, then whole UTF-8 sequences.
 */
#include "platform/text/escape.h"

#include <iterator>

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace rollbook::text {
namespace {

// The short escape of a character, or nullptr when it has none.
const char* shortEscape(unsigned char c, bool quoted) {
  switch (c) {
    case '"':
      // Without surrounding quotes a double quote ends nothing, so it falls through and is copied
      // as it is.
      return quoted ? "\\\"" : nullptr;
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (const char* escape = shortEscape(c, quoted)) {
      out += escape;
    } else if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (std::size_t n = Utf8SequenceLength(text, i); n > 0) {
      out.append(text.substr(i, n));
      // The loop's own ++i steps over the last byte of the sequence.
      i += n - 1;
    } else {
      // Only this byte is consumed, so a cut-short sequence cannot swallow what follows: byte C3
      // before "(" gives \xc3 and then "(".
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  appendEscaped(out, text, false);
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  appendEscaped(out, text, true);
  out += '"';
}

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

}  // namespace rollbook::text
