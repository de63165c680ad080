// The roster file: CSV with the columns "ID", "Name (English)", "Section" and "Group" in any order. Creating
// a class and editing one read it with different rules, each kept here: creation uses every cell as read,
// editing trims header and cells; their section numbers read differently.
#pragma once

#include <array>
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

// The bounds of one roster file, read once at start (ROSTER_MAX_BYTES, ROSTER_MAX_ROWS, ROSTER_MAX_CELL).
// They keep what one upload costs in memory and time in proportion to a real class.
struct RosterLimits {
  std::uint64_t max_bytes = 64 * 1024 * 1024;
  std::uint64_t max_rows = 200'000;  // records after the header
  std::uint64_t max_cell = 1024;     // bytes of one cell, as read
};

// What a roster file holds.
struct RosterFile {
  bool empty = true;                        // not one record, not even a header
  std::optional<std::string_view> missing;  // the first required column that the header lacks
  std::vector<RosterRow> rows;              // the records after the header; none when a column is missing
};

// Reads a roster file fed in pieces of any size: a leading UTF-8 byte-order mark is skipped, each record
// becomes its row as soon as it is complete (other columns dropped), and the first CSV fault (internal, the
// reader's text naming the line) or limit passed (too large, the text naming the limit) ends the reading.
// The header's cells name column positions left to right, so of two equal names the rightmost counts.
class RosterReader {
 public:
  RosterReader(RosterRules rules, const RosterLimits& limits);

  // Refuses a file of `bytes` bytes over the size limit before any of it is read.
  Status Expect(std::uint64_t bytes) const;
  Status Feed(std::string_view bytes);
  // Ends the file; the rows are moved out.
  Result<RosterFile> Finish();

 private:
  Status feedCsv(std::string_view bytes);
  Status inRosterTerms(Status read) const;
  Status takeRecords();

  const RosterRules rules_;
  const RosterLimits limits_;
  csv::Reader csv_;
  std::string start_;  // the first bytes, held while they may still be a byte-order mark
  bool started_ = false;
  std::uint64_t bytes_ = 0;
  std::uint64_t data_records_ = 0;
  std::vector<csv::Record> records_;                         // completed by the last piece, not yet taken
  std::array<std::size_t, std::size(kRosterColumns)> at_{};  // the required columns' positions
  RosterFile file_;
};

// The rows of records already read (the first being the header), or the name of the first required column
// that the header lacks; the rules of RosterReader, without its limits and byte-order mark.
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
