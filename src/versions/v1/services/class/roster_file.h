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

// The positions of the required columns in a record, in the order of kRosterColumns.
using RosterPositions = std::array<std::size_t, std::size(kRosterColumns)>;

// The required columns' positions by the header's cells (the rightmost of two equal names), or the first
// required column that the header lacks.
std::expected<RosterPositions, std::string_view> RosterColumnPositions(const csv::Record& header,
                                                                       RosterRules rules);

// What a check of a roster file sees beside its rows (RosterReader::Observe), as the reader meets it.
class RosterObserver {
 public:
  // The header, then each data record, as read (untrimmed), with the line it began on.
  virtual void Record(const csv::Record& cells, std::size_t line) = 0;
  // A malformed record, with the text the reading would have failed with; it is dropped.
  virtual void Fault(std::size_t line, std::string_view text) = 0;
  virtual void BlankLine(std::size_t line) = 0;

 protected:
  ~RosterObserver() = default;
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
class RosterReader : private csv::Observer {
 public:
  RosterReader(RosterRules rules, const RosterLimits& limits);
  RosterReader(const RosterReader&) = delete;
  RosterReader& operator=(const RosterReader&) = delete;

  // Before the first Feed: every record and fault is told to `observer`, and a malformed record no longer
  // ends the reading (limits still do): the rows are those of the well-formed records. Until the first fault
  // the reading is exactly that of a reader not observed. The observer is borrowed.
  void Observe(RosterObserver& observer);

  // Refuses a file of `bytes` bytes over the size limit before any of it is read.
  Status Expect(std::uint64_t bytes) const;
  Status Feed(std::string_view bytes);
  // Ends the file; the rows are moved out.
  Result<RosterFile> Finish();

 private:
  Status feedCsv(std::string_view bytes);
  Status inRosterTerms(Status read) const;
  Status takeRecords();
  void RecordLine(std::size_t line) override { lines_.push_back(line); }
  void Fault(std::size_t line, std::string_view text) override { observer_->Fault(line, text); }
  void BlankLine(std::size_t line) override { observer_->BlankLine(line); }

  const RosterRules rules_;
  const RosterLimits limits_;
  csv::Reader csv_;
  std::string start_;  // the first bytes, held while they may still be a byte-order mark
  bool started_ = false;
  std::uint64_t bytes_ = 0;
  std::uint64_t data_records_ = 0;
  std::vector<csv::Record> records_;  // completed by the last piece, not yet taken
  std::vector<std::size_t> lines_;    // where each of records_ began, when observed
  RosterPositions at_{};              // the required columns' positions
  RosterObserver* observer_ = nullptr;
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
