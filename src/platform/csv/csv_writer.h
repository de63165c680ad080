// Writing comma-separated text that the reader of this folder, and spreadsheets, read back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace rollbook::csv {

// Appends one field: quoted, with its quotes doubled, when it holds a comma, a quote, a CR or an LF; as it is
// otherwise. The caller writes the separators and line ends.
void AppendField(std::string& out, std::string_view field);

}  // namespace rollbook::csv
