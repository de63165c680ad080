/*
 * Turns roster CSV into rows, either from a stream of pieces or from records already parsed. Feed
 * settles the byte-order mark, feedCsv passes the text on in bounded pieces, and takeRecords
 * drains the completed records: the header fixes the column positions, later records become rows.
 * Finish flushes what is still held and gives the rows away, so it comes last and once. RosterRows
 * shares the column lookup and row building with that path.
 */
#include "versions/v1/services/class/roster_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace rollbook::v1 {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

using Positions = RosterPositions;

}  // namespace

std::expected<Positions, std::string_view> RosterColumnPositions(const csv::Record& header,
                                                                 RosterRules rules) {
  const bool trim = rules == RosterRules::kEdit;
  std::unordered_map<std::string_view, std::size_t> positions;
  for (std::size_t i = 0; i < header.size(); ++i) {
    std::string_view cell = header[i];
    // Assignment lets a later equal name replace an earlier one: for the header ID,Section,ID the
    // position of ID ends as 2.
    positions[trim ? TrimSpace(cell) : cell] = i;
  }
  Positions at{};
  for (std::size_t c = 0; c < at.size(); ++c) {
    auto found = positions.find(kRosterColumns[c]);
    if (found == positions.end()) return std::unexpected(kRosterColumns[c]);
    at[c] = found->second;
  }
  return at;
}

namespace {

RosterRow rowOf(csv::Record& record, const Positions& at, RosterRules rules) {
  // Creation moves the cells out, so a record is spent once its row is made; editing copies the
  // trimmed part.
  auto cell = [trim = rules == RosterRules::kEdit, &record](std::size_t i) {
    return trim ? std::string(TrimSpace(record[i])) : std::move(record[i]);
  };
  return RosterRow{cell(at[0]), cell(at[1]), cell(at[2]), cell(at[3])};
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Pieces are read at most this much at a time, so a limit of rows is found within one piece of passing it.
constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

// The cell limit is 64-bit, so it is clamped where std::size_t is narrower; a plain cast could
// wrap a large limit to a small one.
RosterReader::RosterReader(RosterRules rules, const RosterLimits& limits)
    : rules_(rules),
      limits_(limits),
      csv_(static_cast<std::size_t>(std::min<std::uint64_t>(limits.max_cell, SIZE_MAX))) {}

void RosterReader::Observe(RosterObserver& observer) {
  // Set before the CSV reader learns of this object, because the Fault and BlankLine overrides use
  // observer_ without a null check.
  observer_ = &observer;
  csv_.KeepGoing(*this);
}

Status RosterReader::Expect(std::uint64_t bytes) const {
  if (bytes > limits_.max_bytes)
    return Fail(fmt::format("roster file is larger than {} bytes", limits_.max_bytes), ErrorKind::kTooLarge);
  return {};
}

// The first three bytes are held until they show whether they are a byte-order mark, which is dropped, or
// the start of the text.
Status RosterReader::Feed(std::string_view bytes) {
  // The total includes a byte-order mark, and the piece that passes the limit is refused before
  // any of it is parsed.
  bytes_ += bytes.size();
  if (Status size = Expect(bytes_); !size) return size;
  if (!started_) {
    // While started_ is false, start_ holds fewer than three bytes, so the subtraction cannot
    // wrap. Pieces of EF and then BB BF 49 take one byte, then two; the mark is dropped and only
    // 49 is parsed.
    std::size_t take = std::min(bytes.size(), kByteOrderMark.size() - start_.size());
    start_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (start_.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(start_)) return {};
    started_ = true;
    if (start_ != kByteOrderMark) {
      if (Status st = feedCsv(start_); !st) return st;
    }
  }
  return feedCsv(bytes);
}

// The records that a piece completed come before a fault in it, so a limit of rows that they pass is
// reported first.
Status RosterReader::feedCsv(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    Status read = csv_.Feed(bytes.substr(at, kPiece), records_);
    if (Status taken = takeRecords(); !taken) return taken;
    if (!read) return inRosterTerms(std::move(read));
  }
  return {};
}

Result<RosterFile> RosterReader::Finish() {
  // A file that ends while its bytes could still begin the mark, such as a lone EF, has them in
  // start_ here; they are text after all and are parsed now.
  if (!started_) {
    started_ = true;
    if (start_ != kByteOrderMark) {
      if (Status st = feedCsv(start_); !st) return std::unexpected(std::move(st.error()));
    }
  }
  Status read = csv_.Finish(records_);
  if (Status taken = takeRecords(); !taken) return std::unexpected(std::move(taken.error()));
  if (!read) return std::unexpected(std::move(inRosterTerms(std::move(read)).error()));
  return std::move(file_);
}

// A cell past its limit is reported in the roster's terms; other faults keep the CSV reader's text.
Status RosterReader::inRosterTerms(Status read) const {
  if (read || read.error().kind != ErrorKind::kTooLarge) return read;
  return Fail(
      fmt::format("roster file has a cell longer than {} bytes (line {})", limits_.max_cell, csv_.Line()),
      ErrorKind::kTooLarge);
}

// The first record is the header; the others become rows unless the header lacks a column, in which case
// they are only counted and checked.
Status RosterReader::takeRecords() {
  for (std::size_t i = 0; i < records_.size(); ++i) {
    csv::Record& record = records_[i];
    // Shown before rowOf, which may move the cells out of the record.
    if (observer_ != nullptr) observer_->Record(record, lines_[i]);
    // file_.empty doubles as the sign that the header is still to come.
    if (file_.empty) {
      file_.empty = false;
      auto positions = RosterColumnPositions(record, rules_);
      if (positions)
        at_ = *positions;
      else
        file_.missing = positions.error();
      continue;
    }
    // Counted before the comparison: with max_rows at 2, the third data record fails.
    if (++data_records_ > limits_.max_rows) {
      records_.clear();
      lines_.clear();
      return Fail(fmt::format("roster file has more than {} rows", limits_.max_rows), ErrorKind::kTooLarge);
    }
    if (!file_.missing) file_.rows.push_back(rowOf(record, at_, rules_));
  }
  // Emptied together, since lines_[i] belongs to records_[i].
  records_.clear();
  lines_.clear();
  return {};
}

std::expected<std::vector<RosterRow>, std::string_view> RosterRows(std::vector<csv::Record>& records,
                                                                   RosterRules rules) {
  // The vector must hold at least the header: front() and the size() - 1 below rely on it.
  auto at = RosterColumnPositions(records.front(), rules);
  if (!at) return std::unexpected(at.error());
  std::vector<RosterRow> rows;
  rows.reserve(records.size() - 1);
  for (std::size_t r = 1; r < records.size(); ++r) rows.push_back(rowOf(records[r], *at, rules));
  return rows;
}

std::int64_t CreateSectionNumber(std::string_view cell) {
  std::size_t i = 0;
  while (i < cell.size() && (cell[i] == ' ' || cell[i] == '\t')) ++i;
  std::size_t start = i;
  if (i < cell.size() && (cell[i] == '+' || cell[i] == '-')) ++i;
  std::size_t digits = i;
  while (i < cell.size() && isDigit(cell[i])) ++i;
  // Past this check cell[start] exists. For " +12b", start is 1, digits 2 and i 4, so "12" is
  // parsed and the "b" ignored.
  if (i == digits) return 0;
  // from_chars takes a "-" but not a "+".
  if (cell[start] == '+') ++start;
  std::int64_t value = 0;
  auto [end, err] = std::from_chars(cell.data() + start, cell.data() + i, value);
  return err == std::errc() ? value : 0;
}

std::int64_t EditSectionNumber(std::string_view cell) {
  cell = TrimSpace(cell);
  bool negative = !cell.empty() && cell.front() == '-';
  std::string_view digits = cell;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  // One stray character makes the whole cell 0, so "12b" gives 0 here but 12 in
  // CreateSectionNumber. It also means that from_chars can fail below only by range.
  for (char c : digits) {
    if (!isDigit(c)) return 0;
  }
  std::int64_t value = 0;
  std::string_view text = negative ? cell : digits;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return value;
}

// The comparison is exact, so an untrimmed " -" names a group. The result is a view into the
// cell's text and must not outlive it.
std::optional<std::string_view> GroupName(std::string_view cell) {
  if (cell.empty() || cell == "-") return std::nullopt;
  return cell;
}

}  // namespace rollbook::v1
