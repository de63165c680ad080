#include "versions/v1/services/class/roster_check.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "versions/v1/services/class/roster_plan.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kID = kRosterColumns[0], kName = kRosterColumns[1], kSection = kRosterColumns[2],
                           kGroup = kRosterColumns[3];

// The texts the import (kCreate) and the reconciliation (kEdit) fail with, as ClassService answers them.
constexpr std::string_view kReadPrefix = "failed to read CSV content: ";
constexpr std::string_view kDuplicateKey =
    R"(duplicate key value violates unique constraint "class_student_class_id_user_id_key")";

std::string emptyMessage(RosterRules rules) {
  return rules == RosterRules::kCreate ? "CSV is empty" : "empty csv";
}

std::string missingMessage(RosterRules rules, std::string_view column) {
  return rules == RosterRules::kCreate ? fmt::format("CSV missing required column: {}", column)
                                       : fmt::format("csv not correct format: missing {}", column);
}

// The import names the statement that failed; the reconciliation answers the database's text alone.
std::string stepMessage(RosterRules rules, std::string_view step, std::string_view text) {
  return rules == RosterRules::kCreate ? fmt::format("insert {}: {}", step, text) : std::string(text);
}

// The length of the UTF-8 sequence at `at`, or 0 when it is not one the database takes: a NUL is refused
// too (text parameters cannot carry it, and the server's text cannot hold it).
std::size_t utf8Length(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(at);
  if (c == 0) return 0;
  if (c < 0x80) return 1;
  std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || at + n > s.size()) return 0;
  for (std::size_t i = at + 1; i < at + n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  unsigned char d = byte(at + 1);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
      (c == 0xF4 && d > 0x8F))
    return 0;
  return n;
}

// The database's refusal of text that is not UTF-8, naming the bytes of the first bad character as the
// server does (as many as its first byte announces, as far as the text goes); none for valid text.
std::optional<std::string> utf8Refusal(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = utf8Length(s, i)) {
      i += n;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    std::string bytes;
    for (std::size_t k = i; k < std::min(s.size(), i + n); ++k)
      bytes += fmt::format("{}0x{:02x}", k == i ? "" : " ", static_cast<unsigned char>(s[k]));
    return fmt::format(R"(invalid byte sequence for encoding "UTF8": {})", bytes);
  }
  return std::nullopt;
}

bool plainNumber(std::string_view cell) {
  return !cell.empty() && cell.size() <= 18 &&
         std::all_of(cell.begin(), cell.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void RosterProblems::Add(std::size_t line, std::string_view column, std::string message) {
  if (items.size() >= kMaxRosterProblems) {
    ++more;
    return;
  }
  items.push_back(RosterProblem{line, column, std::move(message)});
}

void RosterScan::Record(const csv::Record& cells, std::size_t line) {
  if (header_line_ == 0) {
    header_line_ = line;
    if (auto at = RosterColumnPositions(cells, rules_)) at_ = *at;
    return;
  }
  if (!at_) return;
  row_lines_.push_back(line);
  std::string_view group = cells[(*at_)[3]];
  std::string_view name = TrimSpace(group);
  if (name.size() == group.size() || name.empty()) return;
  group_blanks_.Add(line, kGroup,
                    rules_ == RosterRules::kCreate
                        ? fmt::format(R"(group "{}" has blanks around it, which are kept in its name)", group)
                        : fmt::format(R"(group "{}" has blanks around it, which are dropped)", group));
}

void RosterScan::Fault(std::size_t line, std::string_view text) {
  faults_.Add(line, {}, std::string(kReadPrefix) + std::string(text));
}

void RosterScan::BlankLine(std::size_t line) {
  blanks_.Add(line, {}, "blank line, skipped");
}

std::vector<std::string> RosterAddresses(const RosterFile& file, const MailDomains& domains) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const RosterRow& row : file.rows) {
    std::string email = domains.StudentEmail(row.student_id);
    if (utf8Refusal(email) || !seen.insert(email).second) continue;
    out.push_back(std::move(email));
  }
  return out;
}

}  // namespace rollbook::v1

namespace rollbook::v1 {
namespace {

// The rows of a file that has its columns, walked in file order as the import or reconciliation applies them:
// what each would do, until the first that would fail, and what each would do silently.
class RowWalk {
 public:
  RowWalk(const RosterScan& scan, const RosterFile& file, const RosterFacts& facts,
          const MailDomains& domains, RosterReport& report)
      : scan_(scan), file_(file), facts_(facts), domains_(domains), report_(report) {
    if (facts.members) plan_ = PlanReconcile(*facts.members, file.rows);
  }

  void Run(bool refused, std::vector<RosterProblem>& warnings) {
    failed_ = refused;
    for (std::size_t i = 0; i < file_.rows.size(); ++i) row(i, warnings);
    winners(warnings);
    if (!plan_) return;
    RosterCheckCounts& counts = report_.counts;
    counts.moves = moves_;
    counts.unchanged = unchanged_;
    counts.removals = failed_ ? 0 : static_cast<std::int64_t>(plan_->removals.size());
    const std::size_t members = facts_.members->size();
    if (*counts.removals > 0 && static_cast<std::size_t>(*counts.removals) * 2 > members)
      warnings.push_back(
          {0, {}, fmt::format("the file removes {} of the class's {} members", *counts.removals, members)});
  }

 private:
  const PlannedRow* planned(std::size_t i) const { return plan_ ? &plan_->rows[i] : nullptr; }

  void row(std::size_t i, std::vector<RosterProblem>& warnings) {
    const RosterRow& r = file_.rows[i];
    const std::size_t line = scan_.RowLines()[i];
    const PlannedRow* p = planned(i);
    const bool enrols = p == nullptr || !p->csid;
    const std::string email = domains_.StudentEmail(r.student_id);
    if (r.student_id.empty())
      warnings.push_back({line, kID, fmt::format(R"(empty ID: the student's address is "{}")", email)});
    sectionWarning(r.section, line, warnings);
    // Import and reconciliation alike keep a stored user's name, enrolled anew or already a member.
    if (auto stored = facts_.names.find(email); stored != facts_.names.end() && stored->second != r.name)
      warnings.push_back(
          {line, kName,
           fmt::format(R"({} is stored with the name "{}", which is kept)", email, stored->second)});
    auto [first, fresh] = first_.try_emplace(r.student_id, i);
    if (!fresh && !enrols) {
      std::vector<std::size_t>& rows = listed_[*p->csid];
      if (rows.empty()) rows.push_back(first->second);
      rows.push_back(i);
    }
    // A student enrolled twice breaks the membership key at the second listing.
    std::optional<RosterProblem> error =
        fresh || !enrols
            ? refusal(r, p, email, line)
            : RosterProblem{line, kID, stepMessage(scan_.Rules(), "class_student", kDuplicateKey)};
    if (error) {
      report_.errors.Add(error->line, error->column, std::move(error->message));
      failed_ = true;
      return;
    }
    if (!failed_) count(enrols, p, email);
  }

  // The first cell that the database would refuse, in the order the statements send them.
  std::optional<RosterProblem> refusal(const RosterRow& r, const PlannedRow* p, std::string_view email,
                                       std::size_t line) const {
    const RosterRules rules = scan_.Rules();
    const bool enrols = p == nullptr || !p->csid;
    if (enrols) {
      if (auto bad = utf8Refusal(email)) return RosterProblem{line, kID, stepMessage(rules, "user", *bad)};
      if (auto bad = utf8Refusal(r.name)) return RosterProblem{line, kName, stepMessage(rules, "user", *bad)};
    }
    const bool sends_group = enrols || p->group_differs;
    if (auto group = GroupName(r.group); sends_group && group) {
      if (auto bad = utf8Refusal(*group))
        return RosterProblem{line, kGroup, stepMessage(rules, "group", *bad)};
    }
    return std::nullopt;
  }

  void sectionWarning(std::string_view cell, std::size_t line, std::vector<RosterProblem>& warnings) const {
    const std::int64_t n =
        scan_.Rules() == RosterRules::kCreate ? CreateSectionNumber(cell) : EditSectionNumber(cell);
    if (!plainNumber(cell))
      warnings.push_back(
          {line, kSection, fmt::format(R"(section "{}" is not a plain number; it reads as {})", cell, n)});
    else if (n == 0)
      warnings.push_back({line, kSection, "section reads as 0"});
  }

  void count(bool enrols, const PlannedRow* p, const std::string& email) {
    if (enrols) {
      ++report_.counts.enrolments;
      if (!facts_.names.contains(email) && made_.insert(email).second) ++report_.counts.new_users;
    } else if (p->section_differs || p->group_differs) {
      ++moves_;
    } else {
      ++unchanged_;
    }
  }

  // A member listed more than once: every row is applied in order, so of those that differ from the
  // membership as loaded, the last sets the section (or the group).
  void winners(std::vector<RosterProblem>& warnings) const {
    for (const auto& [csid, rows] : listed_) {
      std::string section = "as stored", group = "as stored", lines;
      for (std::size_t i : rows) {
        const std::size_t line = scan_.RowLines()[i];
        lines += fmt::format("{}{}", lines.empty() ? "" : ", ", line);
        if (plan_->rows[i].section_differs) section = fmt::format("of line {}", line);
        if (plan_->rows[i].group_differs) group = fmt::format("of line {}", line);
      }
      const RosterRow& r = file_.rows[rows.back()];
      warnings.push_back(
          {scan_.RowLines()[rows.back()], kID,
           fmt::format(R"(ID "{}" is listed on lines {}: the section {} and the group {} stay)", r.student_id,
                       lines, section, group)});
    }
  }

  const RosterScan& scan_;
  const RosterFile& file_;
  const RosterFacts& facts_;
  const MailDomains& domains_;
  RosterReport& report_;
  std::optional<RosterPlan> plan_;
  bool failed_ = false;
  std::int64_t moves_ = 0, unchanged_ = 0;
  std::unordered_map<std::string_view, std::size_t> first_;  // row of each ID's first listing
  std::map<std::int64_t, std::vector<std::size_t>> listed_;  // rows of members listed more than once
  std::unordered_set<std::string> made_;                     // addresses of users the run would make
};

void addAll(RosterProblems& to, const RosterProblems& from) {
  for (const RosterProblem& p : from.items) to.Add(p.line, p.column, p.message);
  to.more += from.more;
}

}  // namespace

RosterReport CheckRoster(const RosterScan& scan, const RosterFile& file, const RosterFacts& facts,
                         const MailDomains& domains) {
  RosterReport report;
  addAll(report.errors, scan.Faults());
  if (file.empty)
    report.errors.Add(0, {}, emptyMessage(scan.Rules()));
  else if (file.missing)
    report.errors.Add(scan.HeaderLine(), *file.missing, missingMessage(scan.Rules(), *file.missing));
  const bool refused = !report.errors.items.empty();
  report.counts.rows = static_cast<std::int64_t>(file.rows.size());
  std::vector<RosterProblem> warnings;
  for (const RosterProblems* list : {&scan.Blanks(), &scan.GroupBlanks()}) {
    warnings.insert(warnings.end(), list->items.begin(), list->items.end());
    report.warnings.more += list->more;
  }
  RowWalk(scan, file, facts, domains, report).Run(refused, warnings);
  std::stable_sort(warnings.begin(), warnings.end(), [](const RosterProblem& a, const RosterProblem& b) {
    return (a.line == 0 ? SIZE_MAX : a.line) < (b.line == 0 ? SIZE_MAX : b.line);
  });
  for (RosterProblem& w : warnings) report.warnings.Add(w.line, w.column, std::move(w.message));
  return report;
}

}  // namespace rollbook::v1
