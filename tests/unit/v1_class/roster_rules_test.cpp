// The roster file's rules for creating and for editing a class, the picture names, and the reconciliation
// plan, without a database.
#include "versions/v1/services/class/roster_file.h"

#include <cstdint>
#include <limits>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "versions/v1/services/class/picture.h"
#include "versions/v1/services/class/roster_plan.h"

namespace rollbook::v1 {
namespace {

// The two ends of the 64-bit range are what editing yields for a section number too large or too
// small to hold, where creation yields 0.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Parses a roster text that the test expects to be accepted. The checks are EXPECT because an
// ASSERT can't be used in a function that returns a value; refused rows therefore come back as an
// empty vector, and a caller that indexes the result should check its size first.
std::vector<RosterRow> rowsOf(std::string_view csv, RosterRules rules) {
  auto records = csv::ReadAll(csv);
  EXPECT_TRUE(records);
  auto rows = RosterRows(*records, rules);
  EXPECT_TRUE(rows) << rows.error();
  return rows ? *rows : std::vector<RosterRow>{};
}

TEST(RosterRows, ColumnsInAnyOrderRightmostDuplicateAndFirstMissingNamed) {
  // ID appears twice, and the cell of the later column, "second", is the one kept. Extra is no
  // roster column and is ignored.
  auto rows =
      rowsOf("Group,Extra,ID,Section,Name (English),ID\ng,x,first,3,Ann,second\n", RosterRules::kCreate);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].student_id, "second");
  EXPECT_EQ(rows[0].name, "Ann");
  EXPECT_EQ(rows[0].section, "3");
  EXPECT_EQ(rows[0].group, "g");

  struct Case {
    std::string_view header;
    RosterRules rules;
    std::string_view missing;  // empty: accepted
  };
  // When several columns are missing, the one named follows the order ID, Name (English), Section,
  // Group: "Section,Group" lacks two and reports ID. Creation compares titles exactly, so case, an
  // outer space or a byte-order mark makes a column unknown; RosterRows doesn't strip the mark,
  // which is RosterReader's work. Editing trims around a title but not within it, so
  // "Name(English)" still fails.
  for (const Case& c : {Case{"id,Name (English),Section,Group", RosterRules::kCreate, "ID"},
                        Case{"\xEF\xBB\xBFID,Name (English),Section,Group", RosterRules::kCreate, "ID"},
                        Case{"Section,Group", RosterRules::kCreate, "ID"},
                        Case{"ID,Name (English),Section", RosterRules::kCreate, "Group"},
                        Case{" ID,Name (English),Section,Group", RosterRules::kCreate, "ID"},
                        Case{" ID ,\tName (English) , Section,Group ", RosterRules::kEdit, ""},
                        Case{"ID,Name(English),Section,Group", RosterRules::kEdit, "Name (English)"}}) {
    SCOPED_TRACE(c.header);
    std::vector<csv::Record> records = *csv::ReadAll(std::string(c.header) + "\n");
    auto result = RosterRows(records, c.rules);
    if (c.missing.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.missing);
    }
  }
}

// The difference reaches the group: " - " kept by creation counts as a group name for GroupName,
// while the "-" that editing leaves means no group.
TEST(RosterRows, CreationKeepsCellsAsReadEditingTrimsThem) {
  const std::string_view csv = "ID,Name (English),Section,Group\n 64 , Ann , 2 , - \n";
  auto created = rowsOf(csv, RosterRules::kCreate);
  auto edited = rowsOf(csv, RosterRules::kEdit);
  EXPECT_EQ(created[0].student_id, " 64 ");
  EXPECT_EQ(created[0].group, " - ");
  EXPECT_EQ(edited[0].student_id, "64");
  EXPECT_EQ(edited[0].name, "Ann");
  EXPECT_EQ(edited[0].section, "2");
  EXPECT_EQ(edited[0].group, "-");
}

TEST(SectionNumber, CreationReadsALeadingNumberEditingTheWholeCell) {
  struct Case {
    std::string_view cell;
    std::int64_t create, edit;
  };
  // Creation stops at the first character that doesn't fit, so "3A" gives 3 and "4 2" gives 4;
  // editing wants nothing but white space around the number and gives 0 for both. Text without a
  // number gives 0 under either rule. Out of range, creation falls back to 0 and editing clamps to
  // the nearest end.
  for (const Case& c :
       {Case{"3", 3, 3}, Case{"3A", 3, 0}, Case{"", 0, 0}, Case{"A3", 0, 0}, Case{"-1", -1, -1},
        Case{"+7", 7, 7}, Case{"02", 2, 2}, Case{" \t5x", 5, 0}, Case{"+", 0, 0}, Case{"-", 0, 0},
        Case{"99999999999999999999", 0, kMax}, Case{"-99999999999999999999", 0, kMin},
        Case{"9223372036854775807", kMax, kMax}, Case{" 4 ", 4, 4}, Case{"4 2", 4, 0}}) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(CreateSectionNumber(c.cell), c.create);
    EXPECT_EQ(EditSectionNumber(c.cell), c.edit);
  }
  EXPECT_EQ(GroupName(""), std::nullopt);
  EXPECT_EQ(GroupName("-"), std::nullopt);
  EXPECT_EQ(GroupName(" - "), std::optional<std::string_view>(" - "));
}

TEST(Picture, ExtensionRuleAndVersion4Names) {
  struct Case {
    std::string_view name, extension;
    bool accepted;
  };
  for (const Case& c :
       {Case{"photo.jpg", ".jpg", true}, Case{"photo.jpeg", ".jpeg", true}, Case{"a.gif", ".gif", true},
        Case{"archive.tar.png", ".png", true}, Case{".png", ".png", true}, Case{"photo.JPG", ".JPG", false},
        Case{"photo", "", false}, Case{"dir.png/photo", "", false}, Case{"dir.png\\photo", "", false},
        Case{"x.webp", ".webp", false}, Case{"x.", ".", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PictureExtension(c.name), c.extension);
    EXPECT_EQ(IsPictureExtension(PictureExtension(c.name)), c.accepted);
  }
  // The fixed 4 is the version digit, and [89ab] holds the variant bits; upper-case digits would
  // not match.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto uuid = generateUUID();
    ASSERT_TRUE(uuid);
    EXPECT_TRUE(std::regex_match(*uuid, v4)) << *uuid;
    seen.insert(*uuid);
  }
  // The set drops repeats, so 100 entries mean that all 100 names differ.
  EXPECT_EQ(seen.size(), 100u);
}

// Builds one loaded membership; fields not passed here keep their defaults. A student_id of
// nullopt stands for a membership without a student row, which is not the same as an empty ID.
ClassStudentEntry entry(std::int64_t csid, std::string section, std::string group,
                        std::optional<std::string> student_id) {
  ClassStudentEntry e;
  e.csid = csid;
  e.Section = std::move(section);
  e.Group = std::move(group);
  e.student_id = std::move(student_id);
  return e;
}

TEST(PlanReconcile, MatchesByStudentIdComparesWithTheLoadedRosterAndRemovesTheRest) {
  const std::vector<ClassStudentEntry> current = {
      entry(10, "1", "A", "s1"),         // listed unchanged
      entry(11, "2", "", "s2"),          // moved to section 02 and given a group
      entry(12, "1", "", std::nullopt),  // no student row: never matched
      entry(13, "1", "B", "s4"),         // not listed
      entry(14, "1", "", "s5"),          // listed twice
      entry(15, "3", "", "s5"),          // second membership of s5: the first loaded is matched
  };
  // Sections are compared as text, so "02" differs from "2". Both s5 rows match membership 14 and
  // are compared with it as loaded ("1", no group): the first differs in section only, the second
  // in group only, whatever the first would have changed. The empty ID doesn't match the
  // membership without a student, and "S1" doesn't match "s1".
  const std::vector<RosterRow> rows = {
      {"s1", "Ann", "1", "A"}, {"s2", "Bob", "02", "G"}, {"", "Nobody", "1", ""},  {"S1", "Case", "1", "A"},
      {"s5", "Eve", "2", ""},  {"s5", "Eve", "1", "C"},  {"new", "New", "1", "-"},
  };
  RosterPlan plan = PlanReconcile(current, rows);
  struct Want {
    std::optional<std::int64_t> csid;
    bool section, group;
  };
  const Want want[] = {{10, false, false},           {11, true, true},  {std::nullopt, false, false},
                       {std::nullopt, false, false}, {14, true, false}, {14, false, true},
                       {std::nullopt, false, false}};
  ASSERT_EQ(plan.rows.size(), std::size(want));
  for (std::size_t i = 0; i < plan.rows.size(); ++i) {
    SCOPED_TRACE(i);
    // The plan holds one entry for each roster row, in file order, including rows that match
    // nobody; those have no csid and both flags false.
    EXPECT_EQ(plan.rows[i].row, i);
    EXPECT_EQ(plan.rows[i].csid, want[i].csid);
    EXPECT_EQ(plan.rows[i].section_differs, want[i].section);
    EXPECT_EQ(plan.rows[i].group_differs, want[i].group);
  }
  // Whatever no row matched is removed, in loaded order. 15 is among them although s5 is listed
  // twice, because the second row matches 14 again. An empty roster removes everybody.
  EXPECT_EQ(plan.removals, (std::vector<std::int64_t>{12, 13, 15}));
  EXPECT_EQ(PlanReconcile(current, {}).removals, (std::vector<std::int64_t>{10, 11, 12, 13, 14, 15}));
}

}  // namespace
}  // namespace rollbook::v1
