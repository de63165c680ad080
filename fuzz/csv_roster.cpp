// The CSV reader fed in pieces (four piece lengths, then the text: see pieces.h), which must read what it
// reads from the whole text; then the roster rules of class creation and editing on the records, with the
// section numbers checked against a plain reading of their rules. The roster reader of uploads, with small
// row and cell limits, must read the same fed in pieces as fed whole, and, where it passes no limit and the
// text has no byte-order mark, the rows of the whole text's records.
#include "platform/csv/csv_reader.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "pieces.h"
#include "versions/v1/services/class/roster_check.h"
#include "versions/v1/services/class/roster_file.h"

namespace {

using namespace rollbook;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// An optional sign and a run of digits as a number, or nothing when it does not fit 64 bits.
std::optional<std::int64_t> number(std::string_view sign_and_digits, bool& overflow) {
  bool negative = false;
  if (!sign_and_digits.empty() && (sign_and_digits[0] == '+' || sign_and_digits[0] == '-')) {
    negative = sign_and_digits[0] == '-';
    sign_and_digits.remove_prefix(1);
  }
  __int128 value = 0;
  overflow = false;
  for (char c : sign_and_digits) {
    value = value * 10 + (c - '0');
    if (value > (__int128{1} << 64)) {
      overflow = true;
      break;
    }
  }
  if (negative) value = -value;
  if (overflow || value < kMin || value > kMax) {
    overflow = true;
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

std::int64_t createSection(std::string_view cell) {
  std::size_t i = 0;
  while (i < cell.size() && (cell[i] == ' ' || cell[i] == '\t')) ++i;
  const std::size_t start = i;
  if (i < cell.size() && (cell[i] == '+' || cell[i] == '-')) ++i;
  const std::size_t first_digit = i;
  while (i < cell.size() && digit(cell[i])) ++i;
  if (i == first_digit) return 0;
  bool overflow = false;
  return number(cell.substr(start, i - start), overflow).value_or(0);
}

std::int64_t editSection(std::string_view cell) {
  cell = v1::TrimSpace(cell);
  std::string_view digits = cell;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (!digit(c)) return 0;
  }
  bool overflow = false;
  if (auto value = number(cell, overflow)) return *value;
  return cell[0] == '-' ? kMin : kMax;
}

void checkRows(std::vector<csv::Record> records, v1::RosterRules rules) {
  const std::size_t count = records.size();
  auto rows = v1::RosterRows(records, rules);
  if (!rows) return;
  FUZZ_CHECK(rows->size() == count - 1);
  for (const v1::RosterRow& row : *rows) {
    FUZZ_CHECK(v1::CreateSectionNumber(row.section) == createSection(row.section));
    FUZZ_CHECK(v1::EditSectionNumber(row.section) == editSection(row.section));
    auto group = v1::GroupName(row.group);
    FUZZ_CHECK(group.has_value() == !(row.group.empty() || row.group == "-"));
    if (rules == v1::RosterRules::kEdit) FUZZ_CHECK(v1::TrimSpace(row.student_id) == row.student_id);
  }
}

// Row and cell limits that fuzz inputs pass; the size limit is left above any input, since a size passed part
// way is found at a different point in pieces than whole.
constexpr v1::RosterLimits kSmallLimits{1u << 24, 16, 48};

Result<v1::RosterFile> readRoster(const fuzz::Framed& frame, v1::RosterRules rules, bool in_pieces,
                                  v1::RosterScan* scan = nullptr) {
  v1::RosterReader reader(rules, kSmallLimits);
  if (scan != nullptr) reader.Observe(*scan);
  Status fed;
  if (in_pieces) {
    fuzz::ForEachPiece(frame, [&](std::string_view piece, std::size_t) {
      fed = reader.Feed(piece);
      return fed.has_value();
    });
  } else {
    fed = reader.Feed(frame.data);
  }
  if (!fed) return std::unexpected(std::move(fed.error()));
  return reader.Finish();
}

bool sameRows(const std::vector<v1::RosterRow>& a, const std::vector<v1::RosterRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].student_id != b[i].student_id || a[i].name != b[i].name || a[i].section != b[i].section ||
        a[i].group != b[i].group)
      return false;
  }
  return true;
}

// The check reads the file with the importer's reader, observed: where the importer stops at a malformed
// record, the check's first error is that record's, in the import's words; where the importer passes a limit,
// so does the check; where it reads the file, the check has its rows, and only row errors.
void checkChecker(const fuzz::Framed& frame, const Result<v1::RosterFile>& imported, v1::RosterRules rules) {
  v1::RosterScan scan(rules);
  auto checked = readRoster(frame, rules, true, &scan);
  const bool imported_over = !imported && imported.error().kind == ErrorKind::kTooLarge;
  if (!checked) {
    FUZZ_CHECK(checked.error().kind == ErrorKind::kTooLarge);
    if (imported_over || imported) FUZZ_CHECK(!imported && checked.error().text == imported.error().text);
    return;
  }
  FUZZ_CHECK(!imported_over);
  static const v1::MailDomains kDomains{"uni.example", "students.uni.example"};
  v1::RosterFacts facts;
  if (rules == v1::RosterRules::kEdit) facts.members.emplace();
  v1::RosterReport report = v1::CheckRoster(scan, *checked, facts, kDomains);
  const auto& errors = report.errors.items;
  if (!imported) {
    FUZZ_CHECK(!errors.empty() &&
               errors[0].message == "failed to read CSV content: " + imported.error().text);
    return;
  }
  FUZZ_CHECK(checked->empty == imported->empty && checked->missing == imported->missing);
  FUZZ_CHECK(sameRows(checked->rows, imported->rows));
  FUZZ_CHECK(scan.Faults().items.empty());
  if (!checked->missing) FUZZ_CHECK(scan.RowLines().size() == checked->rows.size());
  for (std::size_t i = 1; i < scan.RowLines().size(); ++i)
    FUZZ_CHECK(scan.RowLines()[i - 1] < scan.RowLines()[i]);
  // Row errors come after the header; a file refused whole has its error at the header or the file.
  const bool refused = checked->empty || checked->missing;
  FUZZ_CHECK(refused == (!errors.empty() && errors[0].line <= scan.HeaderLine()));
}

void checkReader(const fuzz::Framed& frame, const Result<std::vector<csv::Record>>& whole_text,
                 v1::RosterRules rules) {
  auto pieces = readRoster(frame, rules, true);
  auto whole = readRoster(frame, rules, false);
  FUZZ_CHECK(pieces.has_value() == whole.has_value());
  checkChecker(frame, pieces, rules);
  if (!pieces) {
    FUZZ_CHECK(pieces.error().text == whole.error().text && pieces.error().kind == whole.error().kind);
    return;
  }
  FUZZ_CHECK(pieces->empty == whole->empty && pieces->missing == whole->missing);
  FUZZ_CHECK(sameRows(pieces->rows, whole->rows));
  if (frame.data.starts_with("\xEF\xBB\xBF") || !whole_text || whole_text->empty()) return;
  std::vector<csv::Record> records = *whole_text;
  auto rows = v1::RosterRows(records, rules);
  FUZZ_CHECK(rows.has_value() == !pieces->missing.has_value());
  if (rows) FUZZ_CHECK(sameRows(*rows, pieces->rows));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const fuzz::Framed frame = fuzz::SplitFrame(bytes, size);
  csv::Reader reader;
  std::vector<csv::Record> records;
  Status status;
  fuzz::ForEachPiece(frame, [&](std::string_view piece, std::size_t) {
    status = reader.Feed(piece, records);
    return status.has_value();
  });
  if (status) status = reader.Finish(records);
  auto whole = csv::ReadAll(frame.data);
  checkReader(frame, whole, v1::RosterRules::kCreate);
  checkReader(frame, whole, v1::RosterRules::kEdit);
  FUZZ_CHECK(status.has_value() == whole.has_value());
  if (!status) {
    FUZZ_CHECK(status.error().text == whole.error().text);
    Status again = reader.Finish(records);
    FUZZ_CHECK(!again && again.error().text == status.error().text);
    return 0;
  }
  FUZZ_CHECK(records == *whole);
  if (records.empty()) return 0;  // the services refuse an empty roster before reading its rows
  for (const csv::Record& record : records) FUZZ_CHECK(record.size() == records.front().size());
  checkRows(records, v1::RosterRules::kCreate);
  checkRows(std::move(records), v1::RosterRules::kEdit);
  return 0;
}
