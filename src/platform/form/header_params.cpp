/*
 * Parses a header value by moving one view, `rest`, forward: each helper takes what it recognises
 * from the front, and ParseParameterized checks the separators between. The type and the parameter
 * names stay views into the input, so that text must outlive the result, while values are owned
 * strings because removing escapes can change them.
 */
#include "platform/form/header_params.h"

#include <cstring>

#include "platform/http/text.h"
#include "platform/text/ascii.h"

namespace rollbook::form {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isUnquotedValueChar(char c) {
  // Unsigned, so that bytes from 0x80 up pass instead of comparing as negative where char is
  // signed.
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && c != ';' && c != '"';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

template <class Pred>
std::size_t runLength(std::string_view s, Pred pred) {
  std::size_t n = 0;
  while (n < s.size() && pred(s[n])) ++n;
  return n;
}

// Reads the quoted string that `rest` starts with and moves `rest` past its closing quote.
std::optional<std::string> readQuoted(std::string_view& rest) {
  std::string out;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '"') {
      rest.remove_prefix(i + 1);
      return out;
    }
    // Steps onto the escaped character, so an escaped quote is added as text instead of ending the
    // string; a backslash at the very end leaves it unterminated.
    if (rest[i] == '\\' && ++i == rest.size()) break;
    out += rest[i];
  }
  return std::nullopt;
}

std::optional<std::string> readValue(std::string_view& rest) {
  if (!rest.empty() && rest.front() == '"') return readQuoted(rest);
  std::size_t n = runLength(rest, isUnquotedValueChar);
  // An unquoted value cannot be empty, though a quoted one can: `a=` fails, `a=""` gives empty
  // text.
  if (n == 0) return std::nullopt;
  std::string out{rest.substr(0, n)};
  rest.remove_prefix(n);
  return out;
}

}  // namespace

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL, so '\0' is ruled out first.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

const std::string* ParameterizedValue::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (text::EqualsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

std::optional<ParameterizedValue> ParseParameterized(std::string_view value) {
  ParameterizedValue out;
  std::size_t semicolon = value.find(';');
  out.type = trim(value.substr(0, semicolon));
  // Keeps the semicolon, so every round of the loop starts at one; `a=1 b=2` after the type fails
  // at `b`.
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : value.substr(semicolon);
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) return out;
    if (rest.front() != ';') return std::nullopt;
    rest = trimLeft(rest.substr(1));
    if (rest.empty() || rest.front() == ';') continue;  // empty parameters are harmless
    std::size_t n = runLength(rest, IsTokenChar);
    if (n == 0) return std::nullopt;
    std::string_view name = rest.substr(0, n);
    rest = trimLeft(rest.substr(n));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = trimLeft(rest.substr(1));
    auto param = readValue(rest);
    if (!param) return std::nullopt;
    out.params.emplace_back(name, std::move(*param));
  }
}

}  // namespace rollbook::form
