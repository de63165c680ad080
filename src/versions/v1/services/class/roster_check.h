// The check of a roster file: every problem of the file at once, each with its line, without writing
// anything. The file is read by the importer's own reader (RosterReader, observed), so the check and the
// import never disagree about the record that fails first; what the database knows (stored names, a class's
// members) is read first and handed in, so the report itself is a pure function of the file and those facts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "versions/v1/models/class/class_model.h"
#include "versions/v1/models/mail/mail_domains.h"
#include "versions/v1/services/class/roster_file.h"

namespace rollbook::v1 {

// Problems kept of each list; a larger file's further problems are only counted.
inline constexpr std::size_t kMaxRosterProblems = 1000;

// One problem: the physical line of the file (0 for the file as a whole), the required column it concerns
// (empty for a whole record or the file) and what it is.
struct RosterProblem {
  std::size_t line = 0;
  std::string_view column;
  std::string message;

  bool operator==(const RosterProblem&) const = default;
};

// A list of problems, capped at kMaxRosterProblems; `more` counts those left off.
struct RosterProblems {
  std::vector<RosterProblem> items;
  std::int64_t more = 0;

  void Add(std::size_t line, std::string_view column, std::string message);
};

// What the import or reconciliation would write, up to its first failure (nothing when the file is refused
// whole); moves, removals and unchanged only for a comparison with a class.
struct RosterCheckCounts {
  std::int64_t rows = 0;  // well-formed records after the header
  std::int64_t new_users = 0;
  std::int64_t enrolments = 0;
  std::optional<std::int64_t> moves, removals, unchanged;
};

// Errors first as the import meets them (malformed records in file order, then the file as a whole, then the
// rows that would fail, in file order), so the first error is the one the import would answer; warnings in
// file order, the file as a whole last.
struct RosterReport {
  RosterProblems errors, warnings;
  RosterCheckCounts counts;
};

// Watches a RosterReader: the malformed records, blank lines, the header's line and each data record's line,
// and the group cells whose blanks the rules keep or drop silently.
class RosterScan final : public RosterObserver {
 public:
  explicit RosterScan(RosterRules rules) : rules_(rules) {}

  void Record(const csv::Record& cells, std::size_t line) override;
  void Fault(std::size_t line, std::string_view text) override;
  void BlankLine(std::size_t line) override;

  RosterRules Rules() const { return rules_; }
  const RosterProblems& Faults() const { return faults_; }
  const RosterProblems& Blanks() const { return blanks_; }
  std::size_t HeaderLine() const { return header_line_; }
  // The line of each data record, in the order of the file's rows.
  const std::vector<std::size_t>& RowLines() const { return row_lines_; }
  // Group cells with blanks around a name, by line.
  const RosterProblems& GroupBlanks() const { return group_blanks_; }

 private:
  const RosterRules rules_;
  RosterProblems faults_, blanks_, group_blanks_;
  std::size_t header_line_ = 0;
  std::optional<RosterPositions> at_;
  std::vector<std::size_t> row_lines_;
};

// What the database tells the check: the stored name of each existing user by address, and with a class, its
// members as a reconciliation loads them.
struct RosterFacts {
  std::unordered_map<std::string, std::string> names;
  std::optional<std::vector<ClassStudentEntry>> members;
};

// The addresses of the rows' students that the database can be asked about (valid UTF-8), each once.
std::vector<std::string> RosterAddresses(const RosterFile& file, const MailDomains& domains);

// The report of a file read whole under the scan's rules: kCreate checks it as a new class's import, kEdit
// as the reconciliation with `facts.members`.
RosterReport CheckRoster(const RosterScan& scan, const RosterFile& file, const RosterFacts& facts,
                         const MailDomains& domains);

}  // namespace rollbook::v1
