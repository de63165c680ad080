// The roster file: CSV with the columns "ID", "Name (English)", "Section" and "Group" in any order. Creating
// a class and editing one read it with different rules, each kept here: creation uses every cell as read,
// editing trims header and cells; their section numbers read differently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/csv/csv_reader.h"
#include "platform/error/error.h"

namespace rollbook::v1 {

// The four cells of a roster record that the service uses.
struct RosterRow {
  std::string student_id;
  std::string name;
  std::string section;
  std::string group;
};

enum class RosterRules {
  kCreate,  // cells as read
  kEdit,    // header and cells trimmed of white space
};

// The required columns, in the order they are looked for.
inline constexpr std::string_view kRosterColumns[] = {"ID", "Name (English)", "Section", "Group"};

// The rows of the records after the header, or the name of the first required column that the header lacks.
// The header's cells name column positions left to right, so of two equal names the rightmost counts.
std::expected<std::vector<RosterRow>, std::string_view> RosterRows(std::vector<csv::Record>& records,
                                                                   RosterRules rules);

// Creation: leading spaces and tabs skipped, an optional sign, then a run of digits; the rest of the cell is
// ignored. No digits, or a number beyond 64 bits, reads as 0.
std::int64_t CreateSectionNumber(std::string_view cell);
// Editing: the whole (trimmed) cell as a signed decimal; beyond 64 bits it gives the nearest end of the
// range; anything else reads as 0.
std::int64_t EditSectionNumber(std::string_view cell);

// The group a cell names: none for an empty cell or exactly "-".
std::optional<std::string_view> GroupName(std::string_view cell);

// `text` without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace rollbook::v1
