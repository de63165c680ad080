// Roster files against the real binary and database: the limits on a file's size, rows and cells (small ones
// set through the environment), which refuse the whole request with 413 and write nothing, and a leading
// UTF-8 byte-order mark, which is skipped.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/class_fixture.h"

namespace rollbook::test {
namespace {

using ::testing::HasSubstr;

constexpr const char* kHeader = "ID,Name (English),Section,Group\n";
constexpr const char* kBom = "\xEF\xBB\xBF";
constexpr std::uint64_t kMaxBytes = 300, kMaxRows = 3, kMaxCell = 80;

// `n` records after the header, one student each, from 6500001 on.
std::string rosterOf(int n, const std::string& name = "Student") {
  std::string csv = kHeader;
  for (int i = 1; i <= n; ++i) csv += std::to_string(6500000 + i) + "," + name + ",1,A\n";
  return csv;
}

// A class fixture whose service reads rosters under small limits. Class 7 has Ann as its one member.
class RosterLimits : public ClassApiTest {
 protected:
  static void SetUpTestSuite() {
    StartService({{"ROSTER_MAX_BYTES", std::to_string(kMaxBytes)},
                  {"ROSTER_MAX_ROWS", std::to_string(kMaxRows)},
                  {"ROSTER_MAX_CELL", std::to_string(kMaxCell)}});
  }
  void SetUp() override {
    ClassApiTest::SetUp();
    db_.Exec(R"sql(
      INSERT INTO class (id, course_id, name, semester, year, picture_id, creator_user_id) OVERRIDING SYSTEM VALUE
        VALUES (7, 261, 'Seven', 1, 2024, NULL, 1);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES (71, 7, 1);
      INSERT INTO class_student (id, class_id, user_id, section_id, group_id) OVERRIDING SYSTEM VALUE
        VALUES (500, 7, 5, 71, NULL);
    )sql");
  }
  static std::vector<FormPart> CreateForm(const std::string& csv) {
    std::vector<FormPart> parts = Fields({{"course_id", "300"}, {"name", "New"}, {"semester", "2025/1"}});
    parts.push_back(File("image", "cover.png", "PNG"));
    parts.push_back(File("students", "roster.csv", csv));
    return parts;
  }
  static std::vector<FormPart> EditForm(const std::string& csv, bool preview = false) {
    std::vector<FormPart> parts = Fields({{"class_id", "7"}, {"name", "Renamed"}});
    if (preview) parts.push_back({"preview", "true", std::nullopt});
    parts.push_back(File("image", "cover.png", "PNG"));
    parts.push_back(File("students", "roster.csv", csv));
    return parts;
  }
  // Class 7's members: address, section number, group name ("" for none).
  RowSet Members() {
    return db_.Rows(R"sql(
      SELECT u.email, s.section_number, coalesce(g.group_name, '') FROM class_student cs
        JOIN "user" u ON u.id = cs.user_id JOIN section s ON s.id = cs.section_id
        LEFT JOIN "group" g ON g.id = cs.group_id WHERE cs.class_id = 7 ORDER BY u.email COLLATE "C")sql");
  }
};

// Each limit, passed by one, refuses the create, the edit and the edit's preview alike with 413 and a text
// naming the limit; not a row of the class, its picture, its roster, users or students is written, and no
// picture file. A file exactly at each limit goes through.
TEST_F(RosterLimits, AFileOverALimitIsRefusedWholeWith413) {
  const std::string long_name(kMaxCell + 1, 'n');
  // Three rows of long names, then empty lines (skipped, but bytes of the file) up to the size limit.
  std::string at_size = rosterOf(kMaxRows, std::string((kMaxBytes - rosterOf(kMaxRows, "").size()) / 3, 'n'));
  at_size.append(kMaxBytes - at_size.size(), '\n');
  struct Case {
    std::string name, csv, error;
  };
  const Case cases[] = {
      {"a byte over the size limit", at_size + "\n", "roster file is larger than 300 bytes"},
      {"a row over the row limit", rosterOf(kMaxRows + 1), "roster file has more than 3 rows"},
      {"a byte over the cell limit", rosterOf(2, long_name),
       "roster file has a cell longer than 80 bytes (line 2)"},
      {"a row over the limit after a byte-order mark", kBom + rosterOf(kMaxRows + 1),
       "roster file has more than 3 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowSet before = Tables();
    for (const auto& [route, parts] :
         {std::pair{"create", CreateForm(c.csv)}, std::pair{"edit", EditForm(c.csv)},
          std::pair{"preview", EditForm(c.csv, true)}}) {
      SCOPED_TRACE(route);
      HttpResponse r =
          SendClassForm(route == std::string("create") ? "POST" : "PATCH", TokenFor(kTeacher), parts);
      EXPECT_EQ(r.status, 413);
      EXPECT_EQ(ErrorOf(r.body), c.error);
      EXPECT_EQ(Tables(), before);
      EXPECT_THAT(PictureFiles(), ::testing::IsEmpty());
    }
  }
  // At each limit: the size, the rows and a cell.
  ASSERT_EQ(at_size.size(), kMaxBytes);
  for (const std::string& csv : {at_size, rosterOf(kMaxRows), rosterOf(1, std::string(kMaxCell, 'n'))}) {
    SCOPED_TRACE(csv.size());
    HttpResponse r = SendClassForm("POST", TokenFor(kTeacher), CreateForm(csv));
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

// A spreadsheet's byte-order mark before the header is no part of the "ID" column's name, on create and edit.
TEST_F(RosterLimits, ARosterWithAByteOrderMarkImports) {
  const std::string csv = kBom + std::string(kHeader) + "6500002,Two,2,B\n6500001,One,1,\n";
  HttpResponse created = SendClassForm("POST", TokenFor(kTeacher), CreateForm(csv));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(db_.Rows(R"sql(
      SELECT u.email, s.section_number, coalesce(g.group_name, '') FROM class_student cs
        JOIN "user" u ON u.id = cs.user_id JOIN section s ON s.id = cs.section_id
        LEFT JOIN "group" g ON g.id = cs.group_id WHERE cs.class_id <> 7 ORDER BY u.email COLLATE "C")sql"),
            (RowSet{{"6500001@students.uni.example", "1", ""}, {"6500002@students.uni.example", "2", "B"}}));

  HttpResponse edited = SendClassForm("PATCH", TokenFor(kTeacher), EditForm(csv));
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(Members(),
            (RowSet{{"6500001@students.uni.example", "1", ""}, {"6500002@students.uni.example", "2", "B"}}));
}

TEST(RosterSettings, ABadValueEndsStartUpNamingTheSetting) {
  for (const char* name : {"ROSTER_MAX_BYTES", "ROSTER_MAX_ROWS", "ROSTER_MAX_CELL"}) {
    for (const char* value : {"0", "-1", "64MiB"}) {
      SCOPED_TRACE(std::string(name) + "=" + value);
      ServiceOptions options = DefaultOptions();
      options.env[name] = value;
      options.wait_until_listening = false;
      Service service(options);
      EXPECT_EQ(service.Wait(), 1);
      EXPECT_THAT(service.Stderr(), HasSubstr(name));
    }
  }
}

// Under the default limits, a 10 MiB name cell is refused before anything is written: no user carries it.
class RosterDefaults : public ClassApiTest {};

TEST_F(RosterDefaults, ATenMebibyteNameIsRefused) {
  const std::string csv = std::string(kHeader) + "6500001," + std::string(10 << 20, 'n') + ",1,\n";
  std::vector<FormPart> parts = Fields({{"course_id", "300"}, {"name", "New"}, {"semester", "2025/1"}});
  parts.push_back(File("students", "roster.csv", csv));
  const RowSet before = Tables();
  HttpResponse r = SendClassForm("POST", TokenFor(kTeacher), parts);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(ErrorOf(r.body), "roster file has a cell longer than 1024 bytes (line 2)");
  EXPECT_EQ(Tables(), before);
}

}  // namespace
}  // namespace rollbook::test
