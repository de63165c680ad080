// Text from outside (paths, names, database messages) on a log line: control characters, backslashes and
// bytes that are not UTF-8 are escaped, so no outside text can end a line or start a forged one.
#pragma once

#include <string>
#include <string_view>

namespace rollbook::text {

// Appends `text` with backslash, control characters (as \n, \t, ... or \xNN) and invalid UTF-8 bytes (\xNN)
// escaped; a well-formed multi-byte character stays as it is.
void AppendEscaped(std::string& out, std::string_view text);

// The same between double quotes, with the quote escaped too.
void AppendQuoted(std::string& out, std::string_view text);

// AppendEscaped into a new string.
std::string Escaped(std::string_view text);

}  // namespace rollbook::text
