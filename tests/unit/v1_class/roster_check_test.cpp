// The roster check's report of small files: every problem with its line and column, the counts of what the
// import or reconciliation would write, and a first error that is always the one the importer answers.
#include "versions/v1/services/class/roster_check.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace rollbook::v1 {
namespace {

constexpr std::string_view kHeader = "ID,Name (English),Section,Group\n";
// Student addresses in these cases are the ID followed by @ and the second domain.
const MailDomains kDomains{"uni.example", "students.uni.example"};
constexpr std::string_view kDuplicate =
    R"(duplicate key value violates unique constraint "class_student_class_id_user_id_key")";

using Problems = std::vector<RosterProblem>;

// Both readings of one text, kept side by side so that the report's first error can be held
// against the error an ordinary read stops with.
struct Checked {
  RosterReport report;
  Result<RosterFile> unobserved;  // the same file read as the import reads it
};

// Reads the text twice under the same rules and limits. With the scan attached, malformed records
// go to the scan and the read is expected to succeed; the plain reader fails on the first one. The
// report is then built from the scan, the rows that were read and the facts about stored data.
Checked check(std::string_view text, RosterRules rules, const RosterFacts& facts) {
  RosterScan scan(rules);
  RosterReader observed(rules, RosterLimits{});
  // The scan has to be attached before the text is fed, or it would miss the records already read.
  observed.Observe(scan);
  EXPECT_TRUE(observed.Feed(text));
  auto file = observed.Finish();
  EXPECT_TRUE(file);
  RosterReader plain(rules, RosterLimits{});
  Status fed = plain.Feed(text);
  // The plain read may fail while feeding or at the end, so Finish is called only after a
  // successful Feed, and either error ends up in the same result.
  Result<RosterFile> unobserved = fed ? plain.Finish() : std::unexpected(fed.error());
  return {CheckRoster(scan, *file, facts, kDomains), std::move(unobserved)};
}

// Builds a stored class member. The section is given as text and also as a number, so it must
// start with digits or std::stoll throws. It is copied, not moved, because the last initializer
// still reads it.
ClassStudentEntry member(std::int64_t csid, std::string student_id, std::string section, std::string group) {
  return ClassStudentEntry{csid, section,  std::move(group),   std::move(student_id),
                           csid, "Member", std::stoll(section)};
}

// One roster file with its rules, the stored data it meets and the full report expected. In
// `counts`, moves, removals and unchanged are written {} for kCreate and as numbers for kEdit.
struct Case {
  std::string_view name;
  std::string text;
  RosterRules rules;
  RosterFacts facts;
  Problems errors, warnings;
  RosterCheckCounts counts;
};

std::vector<Case> cases() {
  const std::string h(kHeader);
  const RosterFacts none;
  // One stored user under the address that ID 5 maps to, and no list of class members.
  RosterFacts stored{{{"5@students.uni.example", "Stored Name"}}, std::nullopt};
  // The class that the kEdit cases start from: 100 in section 1 without a group, 200 in section 1
  // with group A, 300 in section 2 without a group.
  RosterFacts three{{},
                    std::vector<ClassStudentEntry>{member(1, "100", "1", ""), member(2, "200", "1", "A"),
                                                   member(3, "300", "2", "")}};
  return {
      {"three malformed records, each on its line; nothing written",
       h + "1,One,1,G\n2,B\"x,1,G\n3,C,1\n4,\"D\"x,1,G\n5,Five,2,H\n",
       RosterRules::kCreate,
       none,
       {{3, {}, "failed to read CSV content: line 3: quote in an unquoted field"},
        {4, {}, "failed to read CSV content: line 4: 3 fields, but the first record has 4"},
        {5, {}, "failed to read CSV content: line 5: text after a closing quote"}},
       {},
       {2, 0, 0, {}, {}, {}}},
      {"silent faults: blank line, empty ID, section A3, blanks around a group, an ID twice",
       "ID,Name (English),Section,Group\r\n\r\n,Nobody,A3,\" G \"\r\n7,Seven,2,G\r\n7,Again,3,G\r\n",
       RosterRules::kCreate,
       none,
       {{5, "ID", "insert class_student: " + std::string(kDuplicate)}},
       {{2, {}, "blank line, skipped"},
        {3, "Group", R"(group " G " has blanks around it, which are kept in its name)"},
        {3, "ID", R"(empty ID: the student's address is "@students.uni.example")"},
        {3, "Section", R"(section "A3" is not a plain number; it reads as 0)"}},
       {3, 2, 2, {}, {}, {}}},
      {"a quoted cell over two lines: later rows keep their physical lines",
       h + "1,\"Multi\nLine\",1,\n2,Two,x,\n3,Three,0,\n",
       RosterRules::kCreate,
       none,
       {},
       {{4, "Section", R"(section "x" is not a plain number; it reads as 0)"},
        {5, "Section", "section reads as 0"}},
       {3, 3, 3, {}, {}, {}}},
      {"a stored user's name differs: the stored one is kept, no new user",
       h + "5,Other Name,1,\n6,Six,1,\n",
       RosterRules::kCreate,
       stored,
       {},
       {{2, "Name (English)",
         R"(5@students.uni.example is stored with the name "Stored Name", which is kept)"}},
       {2, 1, 2, {}, {}, {}}},
      {"a member listed twice: which row sets what; most of the class removed",
       h + "100,Hundred,2,\n100,Hundred,1,B\n",
       RosterRules::kEdit,
       three,
       {},
       {{3, "ID", R"(ID "100" is listed on lines 2, 3: the section of line 2 and the group of line 3 stay)"},
        {0, {}, "the file removes 2 of the class's 3 members"}},
       {2, 0, 0, 2, 2, 0}},
      {"a header alone empties the class",
       h,
       RosterRules::kEdit,
       three,
       {},
       {{0, {}, "the file removes 3 of the class's 3 members"}},
       {0, 0, 0, 0, 3, 0}},
      {"a new student listed twice in an edit: the reconciliation fails at the second, removes nobody",
       h + "9,Nine,1,\n200,Two,1,A\n300,Three,2,\n9,Nine,1,\n",
       RosterRules::kEdit,
       three,
       {{5, "ID", std::string(kDuplicate)}},
       {},
       {4, 1, 1, 0, 0, 2}},
      {"an empty file", "", RosterRules::kCreate, none, {{0, {}, "CSV is empty"}}, {}, {0, 0, 0, {}, {}, {}}},
      {"a missing column, in the edit's words",
       "\nID,Name,Section,Group\n1,One,1,\n",
       RosterRules::kEdit,
       three,
       {{2, "Name (English)", "csv not correct format: missing Name (English)"}},
       {{1, {}, "blank line, skipped"}},
       {0, 0, 0, 0, 0, 0}},
      {"a malformed record comes before the header's missing column, as in the import",
       "ID,Name,Section,Group\n1,\"a\"b,1,\n",
       RosterRules::kCreate,
       none,
       {{2, {}, "failed to read CSV content: line 2: text after a closing quote"},
        {1, "Name (English)", "CSV missing required column: Name (English)"}},
       {},
       {0, 0, 0, {}, {}, {}}},
      {"a name the database refuses, and the rows before it still counted",
       h + "1,One,1,\n8,Bad\xff,1,\n9,Nine,1,\n",
       RosterRules::kCreate,
       none,
       {{3, "Name (English)", R"(insert user: invalid byte sequence for encoding "UTF8": 0xff)"}},
       {},
       {3, 1, 1, {}, {}, {}}},
      {"a NUL byte, which the database refuses as it refuses bytes that are not UTF-8",
       h + "1,One,1,\n" + std::string("8,B\0d,1,\n", 9) + "9,Nine,1,\n",
       RosterRules::kCreate,
       none,
       {{3, "Name (English)", R"(insert user: invalid byte sequence for encoding "UTF8": 0x00)"}},
       {},
       {3, 1, 1, {}, {}, {}}},
  };
}

// Flattens a list to text, one problem to a line with its line number, column and message, so one
// comparison covers content, order and length, and a mismatch prints both lists whole. A problem
// without a column shows as [].
std::string describe(const Problems& problems) {
  std::string out;
  for (const RosterProblem& p : problems)
    out += std::to_string(p.line) + " [" + std::string(p.column) + "] " + p.message + "\n";
  return out;
}

TEST(RosterCheck, ReportsEveryProblemWithItsLine) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Checked got = check(c.text, c.rules, c.facts);
    EXPECT_EQ(describe(got.report.errors.items), describe(c.errors));
    EXPECT_EQ(describe(got.report.warnings.items), describe(c.warnings));
    const RosterCheckCounts& n = got.report.counts;
    EXPECT_EQ(n.rows, c.counts.rows);
    EXPECT_EQ(n.new_users, c.counts.new_users);
    EXPECT_EQ(n.enrolments, c.counts.enrolments);
    EXPECT_EQ(n.moves, c.counts.moves);
    EXPECT_EQ(n.removals, c.counts.removals);
    EXPECT_EQ(n.unchanged, c.counts.unchanged);
    // The importer stops at the first malformed record: its text is the check's first error.
    if (!got.unobserved) {
      // Stops the test here if there is no error, since the next check reads the first item.
      ASSERT_FALSE(got.report.errors.items.empty());
      EXPECT_EQ(got.report.errors.items[0].message,
                "failed to read CSV content: " + got.unobserved.error().text);
    }
  }
}

TEST(RosterCheck, KeepsAThousandProblemsOfEachKindAndCountsTheRest) {
  std::string text(kHeader);
  // Each turn adds a malformed record and a blank line, so 1500 errors and 1500 warnings arise.
  // With 1000 of each kept, 500 of each are left for `more`.
  for (int i = 0; i < 1500; ++i) text += "1,\"x\"y,1,\n\n";
  Checked got = check(text, RosterRules::kCreate, {});
  EXPECT_EQ(got.report.errors.items.size(), kMaxRosterProblems);
  EXPECT_EQ(got.report.errors.more, 500);
  EXPECT_EQ(got.report.warnings.items.size(), kMaxRosterProblems);
  EXPECT_EQ(got.report.warnings.more, 500);
  EXPECT_EQ(got.report.errors.items.back().line, 2u * 999 + 2);
}

TEST(RosterCheck, AddressesAreAskedOnceAndOnlyWhenTheDatabaseTakesThem) {
  RosterFile file;
  // Four rows give two addresses: the repeated "1" is asked for once, "\xff" is not valid UTF-8
  // and is left out, and an empty ID still makes an address, the bare domain part.
  file.rows = {{"1", "", "", ""}, {"1", "", "", ""}, {"\xff", "", "", ""}, {"", "", "", ""}};
  EXPECT_EQ(RosterAddresses(file, kDomains),
            (std::vector<std::string>{"1@students.uni.example", "@students.uni.example"}));
}

}  // namespace
}  // namespace rollbook::v1
