#include "versions/v1/services/class/roster_file.h"

#include <array>
#include <charconv>
#include <limits>
#include <unordered_map>

namespace rollbook::v1 {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::expected<std::vector<RosterRow>, std::string_view> RosterRows(std::vector<csv::Record>& records,
                                                                   RosterRules rules) {
  const bool trim = rules == RosterRules::kEdit;
  std::unordered_map<std::string_view, std::size_t> positions;
  for (std::size_t i = 0; i < records.front().size(); ++i) {
    std::string_view cell = records.front()[i];
    positions[trim ? TrimSpace(cell) : cell] = i;
  }
  std::array<std::size_t, std::size(kRosterColumns)> at{};
  for (std::size_t c = 0; c < at.size(); ++c) {
    auto found = positions.find(kRosterColumns[c]);
    if (found == positions.end()) return std::unexpected(kRosterColumns[c]);
    at[c] = found->second;
  }
  auto cell = [trim](csv::Record& record, std::size_t i) {
    return trim ? std::string(TrimSpace(record[i])) : std::move(record[i]);
  };
  std::vector<RosterRow> rows;
  rows.reserve(records.size() - 1);
  for (std::size_t r = 1; r < records.size(); ++r) {
    csv::Record& record = records[r];
    rows.push_back(
        RosterRow{cell(record, at[0]), cell(record, at[1]), cell(record, at[2]), cell(record, at[3])});
  }
  return rows;
}

std::int64_t CreateSectionNumber(std::string_view cell) {
  std::size_t i = 0;
  while (i < cell.size() && (cell[i] == ' ' || cell[i] == '\t')) ++i;
  std::size_t start = i;
  if (i < cell.size() && (cell[i] == '+' || cell[i] == '-')) ++i;
  std::size_t digits = i;
  while (i < cell.size() && isDigit(cell[i])) ++i;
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

std::optional<std::string_view> GroupName(std::string_view cell) {
  if (cell.empty() || cell == "-") return std::nullopt;
  return cell;
}

}  // namespace rollbook::v1
