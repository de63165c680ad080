// Header values of the form `type; name=value; ...`, as Content-Type and Content-Disposition carry them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rollbook::form {

// A character of an HTTP token (RFC 9110): header and parameter names.
bool IsTokenChar(char c);

struct ParameterizedValue {
  std::string_view type;  // the text before the first ";", without surrounding blanks
  // Names as received; values with quotes and backslash escapes removed.
  std::vector<std::pair<std::string_view, std::string>> params;

  // The first parameter of that name (case-insensitive); nullptr when there is none.
  const std::string* Param(std::string_view name) const;
};

// Parameter names are tokens; values are quoted strings with backslash escapes, or unquoted text up to a
// blank or ";" (read leniently, since some senders leave characters such as "/" or "=" of a boundary
// unquoted). Blanks around ";" and "=" are allowed. nullopt when the parameters do not follow that shape.
std::optional<ParameterizedValue> ParseParameterized(std::string_view value);

}  // namespace rollbook::form
