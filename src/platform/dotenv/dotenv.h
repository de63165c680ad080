// The `.env` settings file: statements of the form `[export] NAME=value` (or `NAME: value`), one per line,
// with single-quoted literal values, double-quoted values with escapes, and `$NAME` / `${NAME}` substitution
// of values that earlier statements of the same file gave.
//
// Choices where the syntax leaves room:
// - Only the closing quote, white space and a `#` comment may follow a quoted value on its line.
// - A value's white space never crosses a line end: `A=` followed by a line end is an empty value.
// - In double quotes a backslash always pairs with the next character, so `"C:\\"` is `C:\` and is closed.
// - `\$` gives a literal `$` in unquoted and double-quoted values; other backslashes of unquoted values stay.
// - `export` counts as a prefix only when blanks and a name follow it, so `export=1` and `export = 1` set
// `export`.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace rollbook::dotenv {

// Parses the whole text; gives the statements' name/value pairs in file order (a later duplicate is kept
// after the earlier; substitution sees only earlier statements of the same text). Any syntax error fails the
// whole text; the error names the line but never quotes a value.
Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view text);

// Reads the file whole, parses it, then sets (setenv) every variable that is not already present in the
// process environment (the environment always wins; of a name given twice in the file the last counts). A
// file that is missing, unreadable or fails to parse sets nothing and gives an error. Not thread-safe: call
// it at start-up.
Status Load(const std::string& path);

}  // namespace rollbook::dotenv
