// PATCH /v1/class against the real binary and database: the handler's checks, the field update and its query
// trace line, the picture replacement and the roster reconciliation.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "small_file_system.h"
#include "support/class_fixture.h"

namespace rollbook::test {
namespace {

using namespace std::string_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

// Ends in a line break, so a case appends its rows directly. Sent on its own it is a valid roster
// that lists nobody, which removes every member; several tests send it so because a roster step
// that ran when it should not have would then show in the tables.
constexpr const char* kHeader = "ID,Name (English),Section,Group\n";
constexpr const char* kOldPicture = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";  // class 8's picture, a .png
constexpr const char* kOldContent = "the old picture, longer than any new one";

// Each test starts from the seeded classes, sends one or more requests through Edit or
// SendClassForm, then reads the outcome back from the database, the picture directory and the
// server's standard output. Tests that loop over changing cases call db_.Reset() and Seed() at the
// top of the loop, so that one case does not start from another's result.
class ClassEdit : public ClassApiTest {
 protected:
  // The base SetUp has to come first: the rows added here name users 1, 3 and 5 to 8 by id.
  void SetUp() override {
    ClassApiTest::SetUp();
    SeedClasses();
  }

  // Class 7 (no picture): sections 1 and 2, groups A and B; members Ann (section 1, group A), Bob (section 2,
  // no group) and the staff member without a student row (section 1, no group); Tao assists it. Class 8
  // (picture 50): Ann in its section 1; sections 0 and 3 and groups with the names that files for class 7
  // use, which class 7 must not borrow; Uma assists it.
  void SeedClasses() {
    // Rows go in after the rows they refer to: picture, class, section and group, then
    // memberships. The fixed ids let tests name a row directly, and they stay below 1000 because
    // Roster and the user queries treat ids from 1000 up as created by an edit. The path literal
    // opens in the first string and closes in the second, around kOldPicture.
    db_.Exec(std::string(R"sql(
      INSERT INTO picture (id, path) OVERRIDING SYSTEM VALUE VALUES (50, ')sql") +
             kOldPicture + R"sql(.png');
      INSERT INTO class (id, course_id, name, semester, year, picture_id, creator_user_id) OVERRIDING SYSTEM VALUE
        VALUES (7, 261, 'Seven', 1, 2024, NULL, 1), (8, 262, 'Eight', 2, 2024, 50, 1);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES (71, 7, 1), (72, 7, 2),
        (81, 8, 1), (83, 8, 3), (84, 8, 0);
      INSERT INTO "group" (id, class_id, group_name) OVERRIDING SYSTEM VALUE VALUES (75, 7, 'A'), (76, 7, 'B'),
        (85, 8, 'A'), (86, 8, 'New'), (87, 8, 'C'), (88, 8, 'G');
      INSERT INTO class_assistant (class_id, user_id) VALUES (7, 3), (8, 8);
      INSERT INTO class_student (id, class_id, user_id, section_id, group_id) OVERRIDING SYSTEM VALUE VALUES
        (500, 7, 5, 71, 75), (501, 7, 6, 72, NULL), (502, 7, 7, 71, NULL), (510, 8, 5, 81, NULL);
    )sql");
    // The file name must equal the path stored for picture 50 above, or replacing class 8's
    // picture would start without an old file.
    WritePicture(std::string(kOldPicture) + ".png", kOldContent);
  }
  // Refills the tables after db_.Reset(), users before the classes that refer to them. It writes
  // no picture file, so tests that change pictures rebuild the directory themselves.
  void Seed() {
    SeedUsers();
    SeedClasses();
  }

  // The token's role claim is "student" whoever the user is, so an edit that succeeds through this
  // helper owes its permission to what the database says about the user and not to the claim.
  static HttpResponse Edit(const std::vector<FormPart>& parts, std::int64_t user = kTeacher) {
    return SendClassForm("PATCH", TokenFor(user, "student"), parts);
  }
  // course_id, name, semester, year, picture_id of a class.
  RowSet ClassRow(std::int64_t id) {
    // Values come back as text, and a NULL picture_id reads as an empty string, which is why the
    // expected rows of class 7 end in "".
    return db_.Rows("SELECT course_id, name, semester, year, picture_id FROM class WHERE id = " +
                    std::to_string(id));
  }
  // The memberships of class 7: the seeded row's id or "new", address, section number, group name ("" for
  // none), withdrawn; by address in byte order. Also checks that every section and group is the class's own.
  RowSet Roster() {
    // Counts memberships whose section or group belongs to another class. For a member without a
    // group the left join gives a NULL class_id, the comparison is then not true, and the row is
    // not counted.
    EXPECT_EQ(db_.Scalar(R"sql(
      SELECT count(*) FROM class_student cs JOIN section s ON s.id = cs.section_id
        LEFT JOIN "group" g ON g.id = cs.group_id
       WHERE s.class_id <> cs.class_id OR g.class_id <> cs.class_id)sql"),
              "0");
    // Keeping the id of seeded rows tells an updated membership from one deleted and inserted
    // again: Ann must stay "500" after a move, while a re-created row would read "new". The "C"
    // collation fixes the order whatever the database's locale is: digits, then "@", then
    // lower-case letters.
    return db_.Rows(R"sql(
      SELECT CASE WHEN cs.id < 1000 THEN cs.id::text ELSE 'new' END, u.email, s.section_number,
             coalesce(g.group_name, ''), cs.withdrawn
        FROM class_student cs JOIN "user" u ON u.id = cs.user_id JOIN section s ON s.id = cs.section_id
        LEFT JOIN "group" g ON g.id = cs.group_id
       WHERE cs.class_id = 7 ORDER BY u.email COLLATE "C")sql");
  }
  RowSet Sections() { return db_.Rows("SELECT section_number FROM section WHERE class_id = 7 ORDER BY 1"); }
  RowSet Groups() {
    return db_.Rows(R"(SELECT group_name FROM "group" WHERE class_id = 7 ORDER BY group_name COLLATE "C")");
  }
  // Everything an edit may change, files included.
  std::pair<RowSet, std::map<std::string, std::string>> State() { return {Tables(), PictureFiles()}; }
};

// The roster of class 7 as seeded.
const RowSet kSeededRoster = {{"500", "ann@students.uni.example", "1", "A", "f"},
                              {"501", "bob@students.uni.example", "2", "", "f"},
                              {"502", "staff@uni.example", "1", "", "f"}};

// Checks a query trace line against the columns and values it must set, in any order of the clauses, with the
// parameters numbered from 1 in the order of the clauses and the class's id last.
void ExpectTrace(const std::string& line, const std::map<std::string, std::string>& want,
                 const std::string& class_id) {
  // The match objects point into the strings they were matched against, so the parts are copied
  // out below. A failed ASSERT leaves only this function; the calling test goes on.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(R"(Executing query: UPDATE class SET (.+) WHERE id = \$(\d+) with args: \[(.*)\])")))
      << line;
  const std::string clauses = m[1], where = m[2], args = m[3];
  std::vector<std::string> columns;
  std::string expected_args;
  std::size_t start = 0;
  // Splitting at ", " works because the SET part holds column names and placeholders but no
  // values. For "semester = $1, year = $2" the first find gives 13, so the clause is the first 13
  // characters and start moves on to 15; the second find gives npos, and the loop ends after that
  // last clause with k at 2.
  for (std::size_t k = 1;; ++k) {
    std::size_t end = clauses.find(", ", start);
    std::string clause = clauses.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::smatch c;
    ASSERT_TRUE(std::regex_match(clause, c, std::regex(R"((\w+) = \$(\d+))"))) << line;
    EXPECT_EQ(c[2].str(), std::to_string(k)) << line;
    columns.push_back(c[1]);
    // Guards the lookup that follows: at() would throw for a column that the caller did not
    // expect.
    ASSERT_TRUE(want.contains(c[1])) << line;
    // Collects the values in the order in which the statement names its columns, since that order
    // is left open. With semester 2 and year 2025 for class 7 this leads to "2 2025 7", or to
    // "2025 2 7" if the year comes first.
    expected_args += want.at(c[1]) + " ";
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(columns.size(), want.size()) << line;
  // The class's id takes the placeholder after the last column, so two columns make it $3.
  EXPECT_EQ(where, std::to_string(columns.size() + 1)) << line;
  EXPECT_EQ(args, expected_args + class_id) << line;
}

// A request and its answer; a refused request changes nothing, files included, and prints no query.
struct Refusal {
  std::string name;
  std::string token;
  std::vector<FormPart> parts;
  long status;
  std::string body;
};

TEST_F(ClassEdit, ChecksTokenClassIdPermissionThenFieldsAndChangesNothingWhenRefused) {
  const std::string teacher = TokenFor(kTeacher, "student");
  // Builds a request with the class id first and the other fields in the order given. The fields
  // added here carry no file name, which makes them plain values and not uploads.
  auto form = [](std::optional<std::string> class_id,
                 std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<FormPart> parts = Fields({{"class_id", class_id}});
    for (const auto& [name, value] : more) parts.push_back({name, value, std::nullopt});
    return parts;
  };
  const std::string required = R"({"error":"class_id is required"})";
  const std::string invalid = R"({"error":"Invalid class_id"})";
  const std::string course = R"({"error":"Invalid course_id"})";
  const std::string format = R"({"error":"Invalid semester format, expected YYYY/N"})";
  const std::string year = R"({"error":"Invalid year"})";
  const std::string semester = R"({"error":"Invalid semester"})";
  FormPart png{"image", "new picture", "new.png"};
  // Cases with two faults pin the order of the checks: a missing token wins over a missing
  // class_id, and a missing permission (401 as well) wins over a bad course_id.
  // 9223372036854775808 is one more than the largest signed 64-bit number. "2024/10" fails on its
  // shape, while "20x4/1" and "2024/x" have the right shape and fail when the year or the semester
  // is read as a number.
  const Refusal cases[] = {
      {"no token, no class_id", "", {}, 401, kUnauthorized},
      {"forged token", "Bearer a.b.c", form("7", {{"name", "X"}}), 401, kUnauthorized},
      {"no class_id", teacher, form(std::nullopt, {{"name", "X"}}), 400, required},
      {"empty class_id", teacher, form(""), 400, required},
      {"class_id x", teacher, form("x"), 400, invalid},
      {"class_id with a blank", teacher, form(" 7"), 400, invalid},
      {"class_id 7.0", teacher, form("7.0"), 400, invalid},
      {"class_id past 64 bits", teacher, form("9223372036854775808"), 400, invalid},
      {"plain student whose token says teacher", TokenFor(kCat, "teacher"), form("7", {{"name", "X"}}), 401,
       kNoPermission},
      {"user who is no student, token says admin", TokenFor(kStaff, "admin"), form("7", {{"name", "X"}}), 401,
       kNoPermission},
      {"assistant of another class", TokenFor(kUma, "teacher"), form("7", {{"course_id", "1"}}), 401,
       kNoPermission},
      {"permission before fields", TokenFor(kCat, "teacher"), form("7", {{"course_id", "x"}}), 401,
       kNoPermission},
      {"course_id x", teacher, form("7", {{"course_id", "x"}}), 400, course},
      {"course_id with a blank", teacher, form("7", {{"course_id", "1 "}}), 400, course},
      {"semester 2024/10", teacher, form("7", {{"semester", "2024/10"}}), 400, format},
      {"semester 2024", teacher, form("7", {{"semester", "2024"}}), 400, format},
      {"semester 20x4/1", teacher, form("7", {{"semester", "20x4/1"}}), 400, year},
      {"semester 2024/x", teacher, form("7", {{"semester", "2024/x"}}), 400, semester},
      {"semester 2024/+", teacher, form("7", {{"semester", "2024/+"}}), 400, semester},
      {"valid fields, then a bad one", teacher,
       form("7", {{"course_id", "5"}, {"name", "N"}, {"semester", "x"}}), 400, format},
  };
  // Bad input beside a picture and a roster: nothing is written before every test of the request passed.
  std::vector<FormPart> with_files = form("8", {{"course_id", "5"}, {"semester", "2024/y"}});
  // Class 8 has both a picture and a member, so a replacement or a roster step that ran ahead of
  // the semester check would change the state compared below.
  with_files.push_back(png);
  with_files.push_back({"students", kHeader, "roster.csv"});
  // Taken once for the whole list, which works because no request may change anything. A
  // difference at the end therefore says that some case wrote, but not which one.
  const auto before = State();
  const std::size_t mark = StdoutMark();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = SendClassForm("PATCH", c.token, c.parts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
  HttpResponse r = SendClassForm("PATCH", teacher, with_files);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, semester);
  EXPECT_EQ(State(), before);
  EXPECT_THAT(TraceLinesSince(mark), IsEmpty());
}

TEST_F(ClassEdit, OnlyTheClassIdChangesNothingAndPrintsNoQuery) {
  // Empty fields count as not given, so the second form asks for no change. The third names a
  // class that does not exist and still gets 200, because without a field to set no statement runs
  // that could miss it.
  const std::vector<FormPart> forms[] = {
      Fields({{"class_id", "7"}}),
      Fields({{"class_id", "7"}, {"course_id", ""}, {"name", ""}, {"semester", ""}}),
      Fields({{"class_id", "999"}}),
  };
  const auto before = State();
  const std::size_t mark = StdoutMark();
  for (const auto& parts : forms) {
    HttpResponse r = Edit(parts);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
  }
  // The same as a URL-encoded form, and fields in the query string only, which are not read.
  HttpResponse r =
      Send("PATCH", Url("/v1/class?course_id=1&name=Q"), "class_id=7",
           {"Authentication: " + TokenFor(kTeacher), "Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  // A class_id in the query string does not count either: the body has only a name, so the request
  // is refused as one without a class_id.
  r = SendForm("PATCH", Url("/v1/class?class_id=7"), Fields({{"name", "Q"}}),
               {"Authentication: " + TokenFor(kTeacher)});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"class_id is required"})");
  EXPECT_EQ(State(), before);
  EXPECT_THAT(TraceLinesSince(mark), IsEmpty());
}

TEST_F(ClassEdit, UpdatesTheGivenFieldsInOneTracedStatement) {
  struct Update {
    std::string name;
    std::vector<FormPart> parts;
    std::map<std::string, std::string> set;  // column: value as traced
    RowSet row;                              // of class 7 afterwards
  };
  // The trace shows numbers as they were parsed, not as they were sent: "-0042" becomes -42 and
  // "+7" becomes 7. "+202/0" passes the shape test since "+202" is four characters long, and gives
  // year 202 and semester 0. The name that looks like SQL must arrive as a plain value; spliced
  // into the statement it could have set the year to 0. Of repeated fields the first counts, so
  // class 7 gets "First" and class 8 stays as it was.
  const Update cases[] = {
      {"course_id",
       Fields({{"class_id", "7"}, {"course_id", "101"}}),
       {{"course_id", "101"}},
       {{"101", "Seven", "1", "2024", ""}}},
      {"name",
       Fields({{"class_id", "7"}, {"name", "New name"}, {"course_id", ""}}),
       {{"name", "New name"}},
       {{"261", "New name", "1", "2024", ""}}},
      {"semester and year together",
       Fields({{"class_id", "7"}, {"semester", "2025/2"}}),
       {{"semester", "2"}, {"year", "2025"}},
       {{"261", "Seven", "2", "2025", ""}}},
      {"all, signs and zeros",
       Fields({{"class_id", "+7"}, {"course_id", "-0042"}, {"name", "<b>&"}, {"semester", "+202/0"}}),
       {{"course_id", "-42"}, {"name", "<b>&"}, {"semester", "0"}, {"year", "202"}},
       {{"-42", "<b>&", "0", "202", ""}}},
      {"text that looks like SQL",
       Fields({{"class_id", "7"}, {"name", "x', year = 0 -- $2"}}),
       {{"name", "x', year = 0 -- $2"}},
       {{"261", "x', year = 0 -- $2", "1", "2024", ""}}},
      {"first of repeated fields",
       Fields({{"class_id", "7"}, {"name", "First"}, {"class_id", "8"}, {"name", "Second"}}),
       {{"name", "First"}},
       {{"261", "First", "1", "2024", ""}}},
  };
  for (const Update& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Reset();
    Seed();
    // Read after reseeding and compared with whole rows later, so that an update reaching beyond
    // class 7 is noticed.
    const RowSet others = db_.Rows("SELECT * FROM class WHERE id <> 7");
    const std::size_t mark = StdoutMark();
    HttpResponse r = Edit(c.parts, kAdmin);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(ClassRow(7), c.row);
    EXPECT_EQ(db_.Rows("SELECT * FROM class WHERE id <> 7"), others);
    std::vector<std::string> lines = TraceLinesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    ExpectTrace(lines[0], c.set, "7");
    // With a single column there is only one possible order, so the line can be compared as a
    // whole; the other cases leave the order of the columns to ExpectTrace.
    if (c.set.size() == 1 && c.set.contains("course_id")) {
      EXPECT_EQ(lines[0],
                "Executing query: UPDATE class SET course_id = $1 WHERE id = $2 with args: [101 7]");
    }
  }
}

// An UPDATE that matches no row is still a success, so the answer is 200 and the statement is
// traced like any other. Sending a picture for the same class fails instead, as
// APictureFailureComesBeforeTheFields shows.
TEST_F(ClassEdit, AClassThatDoesNotExistIsNoFailure) {
  const auto before = State();
  const std::size_t mark = StdoutMark();
  HttpResponse r = Edit(Fields({{"class_id", "999"}, {"name", "Ghost"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(State(), before);
  EXPECT_THAT(
      TraceLinesSince(mark),
      ElementsAre("Executing query: UPDATE class SET name = $1 WHERE id = $2 with args: [Ghost 999]"));
}

// Teachers and administrators may edit every class, students only the classes they assist; the role claim
// plays no part.
TEST_F(ClassEdit, OnlyTeachersAdminsAndTheClassAssistantsMayEdit) {
  // The body changes course_id from the seeded 261 to 999, so ClassRow(7), handed over below as
  // the state to read, tells whether a call took effect.
  const RouteCall calls[] = {{"PATCH", "/v1/class", "class_id=7&course_id=999"}};
  // The claims are set against the expected result: callers who may edit carry "student" or an
  // empty role, and those who may not carry "teacher" or "admin". A handler that trusted the claim
  // would get these cases wrong.
  const Caller callers[] = {{"teacher", kTeacher, "student", true},
                            {"admin", kAdmin, "", true},
                            {"assistant of the class", kTao, "student", true},
                            {"assistant of another class", kUma, "teacher", false},
                            {"student", kCat, "admin", false},
                            {"user who is no student", kStaff, "teacher", false}};
  ExpectOnlyAllowedCallersAct(
      calls, callers, [this] { Seed(); }, [this] { return ClassRow(7); });
}

TEST_F(ClassEdit, ReplacesThePictureKeepingItsIdentifier) {
  using Files = std::map<std::string, std::string>;
  const std::string u = kOldPicture;
  // The line break with two dashes resembles the start of a multipart boundary, and the s suffix
  // keeps the zero byte, at which a plain C string would end. The 0xff bytes are not valid UTF-8,
  // so treating the upload as text would damage it. The filler alone is 1,126,400 bytes, more than
  // 1 MiB.
  const std::string upload = "new\r\n--\0bytes"s + std::string(1100 * 1024, '\xff');  // past the memory part
  struct Replacement {
    std::string name;
    std::string stored;      // picture 50's path before
    Files files;             // the picture directory before, besides another class's picture
    std::string filename;    // of the upload
    std::string path_after;  // picture 50's path afterwards, and the file that holds the upload
  };
  // The new path is the old file name without directory and extension, plus the last extension of
  // the upload: "a.b.png" gives .png, ".jpeg" is an extension as a whole, "legacy" becomes
  // "legacy.png", and "old/" is dropped from the path. An old file that is already gone is no
  // error.
  const Replacement cases[] = {
      {"same extension", u + ".png", {{u + ".png", kOldContent}}, "new.png", u + ".png"},
      {"same last extension", u + ".png", {{u + ".png", kOldContent}}, "a.b.png", u + ".png"},
      {"other extension", u + ".png", {{u + ".png", kOldContent}}, "new.jpg", u + ".jpg"},
      {"a name that is an extension", u + ".png", {{u + ".png", kOldContent}}, ".jpeg", u + ".jpeg"},
      {"old file already gone", u + ".png", {}, "new.gif", u + ".gif"},
      {"stored without an extension", "legacy", {{"legacy", kOldContent}}, "new.png", "legacy.png"},
      {"stored with a directory", "old/" + u + ".png", {{u + ".png", kOldContent}}, "new.jpg", u + ".jpg"},
  };
  for (const Replacement& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Reset();
    Seed();
    // Runs after Seed, which stores the .png path again for each case.
    db_.Exec("UPDATE picture SET path = '" + c.stored + "' WHERE id = 50");
    // The directory is made anew because Seed does not touch it; a file left from the previous
    // case would upset the count of two below.
    std::filesystem::remove_all(PicturesDir());
    std::filesystem::create_directory(PicturesDir());
    for (const auto& [name, content] : c.files) WritePicture(name, content);
    // This file has no picture row. It is there to show that the clean-up removes picture 50's old
    // file and nothing else from the directory.
    WritePicture("unrelated.png", "another class's picture");
    HttpResponse r = Edit({{"class_id", "8", {}}, {"image", upload, c.filename}, {"name", "Renamed", {}}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
    const Files files = PictureFiles();
    // Two files are the upload and the unrelated one. With a new extension this also means that
    // the old file is gone, and in every case that no temporary file is left behind.
    EXPECT_EQ(files.size(), 2u);
    EXPECT_TRUE(files.contains(c.path_after) && files.at(c.path_after) == upload);
    EXPECT_EQ(files.at("unrelated.png"), "another class's picture");
    // The row is updated in place under id 50, so class 8's picture_id stays valid without being
    // changed.
    EXPECT_EQ(db_.Rows("SELECT id, path FROM picture"), (RowSet{{"50", c.path_after}}));
    EXPECT_EQ(ClassRow(8), (RowSet{{"262", "Renamed", "2", "2024", "50"}}));
    // The mode is checked only where the upload gets a name that the test had not written itself
    // beforehand.
    if (!c.files.contains(c.path_after)) {
      EXPECT_EQ(PictureMode(c.path_after), kPictureMode);
    }
  }
}

TEST_F(ClassEdit, APictureFailureComesBeforeTheFields) {
  struct Failure {
    std::string name;
    std::string class_id, filename;
    // A matcher and not a string, because the database error continues with text that the test
    // does not fix, while the messages about extensions are compared in full.
    Matcher<const std::string&> error;
  };
  // Extensions are compared with their case, so .PNG is refused although .png is accepted. A
  // picture needs an existing class row to load the path from, so class 999 is an error here
  // although a plain field update accepts it.
  const Failure cases[] = {
      {"upper-case extension", "8", "new.PNG", Eq("unsupported file extension: .PNG")},
      {"no extension", "8", "new", Eq("unsupported file extension: ")},
      {"class that does not exist", "999", "new.png", StartsWith("failed to load picture path from DB: ")},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = State();
    const std::size_t mark = StdoutMark();
    // The course_id and the header-only roster are both valid and would both leave a mark; the
    // unchanged state and the missing trace line show that neither step was reached.
    HttpResponse r = Edit({{"class_id", c.class_id, {}},
                           {"course_id", "300", {}},
                           {"image", "new picture", c.filename},
                           {"students", kHeader, "roster.csv"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(ErrorOf(r.body), c.error);
    EXPECT_EQ(State(), before);
    EXPECT_THAT(TraceLinesSince(mark), IsEmpty());
  }
}

// A class created without a picture gets one by edit: a new file under a fresh random name, a new picture row
// and the class row pointing at it. Another class's picture is left alone.
TEST_F(ClassEdit, AClassWithoutAPictureGetsOne) {
  const std::string upload = "png bytes\r\n--"s + std::string(1100 * 1024, 'p');  // past the memory part
  // Holds just the row of picture 50, the only one seeded, which is why it can be compared later
  // with a query for that id alone.
  const auto others = db_.Rows("SELECT * FROM picture ORDER BY id");
  HttpResponse r =
      Edit({{"class_id", "7", {}}, {"image", upload, "cover.png"}, {"name", "With picture", {}}}, kTao);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{}");
  RowSet row = db_.Rows(R"sql(
      SELECT p.path, c.name FROM class c JOIN picture p ON p.id = c.picture_id WHERE c.id = 7)sql");
  // The query joins through picture_id, so it gives no row if the class was not pointed at a
  // picture; stopping here protects the access to row[0].
  ASSERT_EQ(row.size(), 1u);
  const std::string name = row[0][0];
  // The pattern is that of a random (version 4) UUID: the third group starts with 4, and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png")))
      << name;
  EXPECT_EQ(row[0][1], "With picture");
  EXPECT_EQ(db_.Rows("SELECT * FROM picture WHERE id = 50"), others);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM picture"), "2");
  const std::map<std::string, std::string> files = PictureFiles();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.contains(name) && files.at(name) == upload);
  EXPECT_EQ(files.at(std::string(kOldPicture) + ".png"), kOldContent);
  EXPECT_EQ(PictureMode(name), kPictureMode);

  // A second edit replaces that picture as any other, under the same identifier.
  r = Edit({{"class_id", "7", {}}, {"image", "gif bytes", "again.gif"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // Cuts the four characters of ".png" and keeps the 36-character identifier, which the second
  // upload must reuse.
  const std::string gif = name.substr(0, name.size() - 4) + ".gif";
  EXPECT_EQ(db_.Rows("SELECT p.path FROM class c JOIN picture p ON p.id = c.picture_id WHERE c.id = 7"),
            (RowSet{{gif}}));
  EXPECT_EQ(PictureFiles().size(), 2u);
  EXPECT_EQ(PictureFiles()[gif], "gif bytes");
}

// The class row cannot take its first picture (a check that this test adds refuses it): the new picture row
// and file go again, and nothing after the picture is applied.
TEST_F(ClassEdit, AClassRowThatRefusesItsFirstPictureKeepsNone) {
  // The destructor drops the constraint on every way out of the test, so it does not stay on the
  // table for later ones. IF EXISTS covers the case that adding it failed.
  struct DropCheck {
    TestDb& db;
    ~DropCheck() { db.Exec("ALTER TABLE class DROP CONSTRAINT IF EXISTS seven_without_picture"); }
  } drop{db_};
  // The seeded rows satisfy the check, as adding it requires: class 8 passes by its id and class 7
  // by its NULL picture. Setting any picture on class 7 then breaks it, after the picture row has
  // been inserted.
  db_.Exec("ALTER TABLE class ADD CONSTRAINT seven_without_picture CHECK (id <> 7 OR picture_id IS NULL)");
  const auto before = State();
  HttpResponse r =
      Edit({{"class_id", "7", {}}, {"image", "png bytes", "cover.png"}, {"name", "Not applied", {}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(ErrorOf(r.body), StartsWith("failed to set the class's picture: "));
  EXPECT_THAT(ErrorOf(r.body), HasSubstr("seven_without_picture"));
  EXPECT_EQ(State(), before);
}

// A picture directory that runs out of space halfway through an upload: the picture that was there stays
// whole with its row, a class without a picture stays without one, no partial or temporary file is left, and
// nothing after the picture (fields, roster) is applied.
TEST_F(ClassEdit, AFullDiskLeavesTheOldPictureWhole) {
  struct Full {
    std::string name, class_id, filename;
  };
  const Full cases[] = {
      {"same extension", "8", "new.png"},
      {"other extension", "8", "new.jpg"},
      {"class without a picture", "7", "new.gif"},
  };
  // 1300 * 1024 is 1,331,200 bytes, against the 1,048,576 that the 1m file system below can hold.
  const std::string upload = std::string(1300 * 1024, 'n');  // more than the file system holds
  for (const Full& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Reset();
    Seed();
    std::filesystem::remove_all(PicturesDir());
    std::filesystem::create_directory(PicturesDir());
    // Declared inside the loop, so the object is destroyed before the next case removes the
    // directory. The old picture is written only after mounting, because a mount hides whatever
    // the directory held before.
    SmallFileSystem disk(PicturesDir(), "1m");
    if (!disk.Mounted())
      GTEST_SKIP() << "cannot mount a small tmpfs for the picture directory: " << disk.Error();
    WritePicture(std::string(kOldPicture) + ".png", kOldContent);
    const auto before = State();
    HttpResponse r = Edit({{"class_id", c.class_id, {}},
                           {"image", upload, c.filename},
                           {"name", "Not applied", {}},
                           {"students", kHeader, "roster.csv"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(ErrorOf(r.body), StartsWith("failed to save file: "));
    EXPECT_THAT(ErrorOf(r.body), HasSubstr("No space left on device"));
    EXPECT_EQ(State(), before);
  }
}

// The query trace line escapes what it prints: a class name that holds line breaks and a forged request log
// line stays within its own trace line, while the database stores the name as sent.
TEST_F(ClassEdit, ATraceLineCannotBeForged) {
  const std::string forged =
      "[rollbook] 2026/01/01 - 00:00:00 | 200 |       1.2ms |       10.0.0.1 | GET     \"/v1/x\"";
  // Tries a line feed, a carriage return, the terminal sequence that erases a line, and a final
  // backslash. The expected trace shows each control character as a backslash escape and doubles
  // the real backslash, so the printed text can still be told from an escape.
  const std::string name = "Evil\n" + forged + "\r\n" + forged + "\x1b[2K\\";
  const std::size_t mark = StdoutMark();
  HttpResponse r = Edit(Fields({{"class_id", "7"}, {"name", name}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ClassRow(7), (RowSet{{"261", name, "1", "2024", ""}}));
  EXPECT_THAT(TraceLinesSince(mark),
              ElementsAre("Executing query: UPDATE class SET name = $1 WHERE id = $2 with args: [Evil\\n" +
                          forged + "\\r\\n" + forged + "\\x1b[2K\\\\ 7]"));
  // Goes through the raw output and not only the trace lines, because a forged line that broke out
  // would be a separate line of its own. No line may start with the forged prefix or hold a
  // carriage return, the server's other output included.
  const std::string out = service_->Stdout().substr(mark);
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    EXPECT_FALSE(line.starts_with("[rollbook] 2026/01/01")) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

TEST_F(ClassEdit, ReconcilesTheRosterWithTheFile) {
  struct Reconcile {
    std::string name, csv;
    // A seeded id means that the membership was kept and changed, "new" that it was inserted. Cat
    // is already a user and shows up as "new" because she was not a member of class 7.
    RowSet roster;  // of class 7 afterwards
    // Sections and groups that the file names are created when missing, but those left without
    // members stay: the header-only file still leaves 1, 2, A and B. A section cell that is not
    // wholly a number counts as 0, so "3A" and an empty cell give 0, while "02" gives 2, "+1"
    // gives 1, and numbers out of range end at the nearest 64-bit limit.
    std::vector<std::string> sections, groups;
  };
  // Ann listed twice shows that rows are compared with the roster loaded at the start. She is
  // seeded in section 1, group A. The row "2,A" moves her to section 2; the row "1,B" then finds
  // section 1 equal to the loaded value and leaves the section alone, but sets group B, so she
  // ends in 2 and B. In the last case "06400005" does not match "6400005", so Ann is removed and a
  // new student is enrolled.
  const Reconcile cases[] = {
      {"moves, enrolments and removals",
       std::string(kHeader) + "6400005,Ann Renamed,2,B\n"
                              "6400006,Bob,2,A\n"
                              "cat,Cat From File,3,\n"
                              "6500001,New Student,3,C\n",
       {{"new", "6500001@students.uni.example", "3", "C", "f"},
        {"500", "ann@students.uni.example", "2", "B", "f"},
        {"501", "bob@students.uni.example", "2", "A", "f"},
        {"new", "cat@students.uni.example", "3", "", "f"}},
       {"1", "2", "3"},
       {"A", "B", "C"}},
      {"header only removes everyone", kHeader, {}, {"1", "2"}, {"A", "B"}},
      {"blanks around header and cells",
       "  ID ,Name (English) , Section,\tGroup \n"
       " 6400005 , Ann , 1 , A \n"
       "6400006,Bob, 2 ,\n",
       {{"500", "ann@students.uni.example", "1", "A", "f"},
        {"501", "bob@students.uni.example", "2", "", "f"}},
       {"1", "2"},
       {"A", "B"}},
      {"rightmost of two ID columns after trimming",
       "ID ,Name (English),Section,Group, ID\n"
       "x,Ann,1,A,6400005\n"
       "y,Bob,2,,6400006\n",
       {{"500", "ann@students.uni.example", "1", "A", "f"},
        {"501", "bob@students.uni.example", "2", "", "f"}},
       {"1", "2"},
       {"A", "B"}},
      {"section cells read whole",
       std::string(kHeader) + "6400005,Ann,3A,A\n"
                              "6400006,Bob,02,\n"
                              "6500001,Big,99999999999999999999,\n"
                              "6500002,Small,-99999999999999999999,\n"
                              "6500003,Empty,,\n"
                              "6500004,Plus,+1,\n",
       {{"new", "6500001@students.uni.example", "9223372036854775807", "", "f"},
        {"new", "6500002@students.uni.example", "-9223372036854775808", "", "f"},
        {"new", "6500003@students.uni.example", "0", "", "f"},
        {"new", "6500004@students.uni.example", "1", "", "f"},
        {"500", "ann@students.uni.example", "0", "A", "f"},
        {"501", "bob@students.uni.example", "2", "", "f"}},
       {"-9223372036854775808", "0", "1", "2", "9223372036854775807"},
       {"A", "B"}},
      {"groups cleared and named",
       std::string(kHeader) + "6400005,Ann,1,-\n"
                              "6400006,Bob,2,New\n",
       {{"500", "ann@students.uni.example", "1", "", "f"},
        {"501", "bob@students.uni.example", "2", "New", "f"}},
       {"1", "2"},
       {"A", "B", "New"}},
      {"a member listed twice is compared with the roster as loaded",
       std::string(kHeader) + "6400005,Ann,2,A\n"
                              "6400005,Ann,1,B\n"
                              "6400006,Bob,2,\n",
       {{"500", "ann@students.uni.example", "2", "B", "f"},
        {"501", "bob@students.uni.example", "2", "", "f"}},
       {"1", "2"},
       {"A", "B"}},
      {"ids match byte for byte and an empty id never",
       std::string(kHeader) + "06400005,Zero Ann,1,A\n"
                              ",Nobody,1,\n"
                              "6400006,Bob,2,\n",
       {{"new", "06400005@students.uni.example", "1", "A", "f"},
        {"new", "@students.uni.example", "1", "", "f"},
        {"501", "bob@students.uni.example", "2", "", "f"}},
       {"1", "2"},
       {"A", "B"}},
  };
  for (const Reconcile& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset is at the top of the loop, so the data of the last case is still there for the
    // check of new users after the loop. That check depends on the id-matching case staying last.
    db_.Reset();
    Seed();
    // The limit of 1000 leaves out the users that the file creates, so the seeded ones can be
    // compared whole.
    const RowSet users = db_.Rows("SELECT * FROM \"user\" WHERE id < 1000 ORDER BY id");
    const RowSet students = db_.Rows("SELECT * FROM student WHERE user_id < 1000 ORDER BY user_id");
    const RowSet other_class = db_.Rows("SELECT * FROM class_student WHERE class_id <> 7");
    HttpResponse r = Edit({{"class_id", "7", {}}, {"students", c.csv, "roster.csv"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(Roster(), c.roster);
    RowSet sections, groups;
    for (const std::string& s : c.sections) sections.push_back({s});
    for (const std::string& g : c.groups) groups.push_back({g});
    EXPECT_EQ(Sections(), sections);
    EXPECT_EQ(Groups(), groups);
    // Names in the file change nobody; removals delete memberships only.
    EXPECT_EQ(db_.Rows("SELECT * FROM \"user\" WHERE id < 1000 ORDER BY id"), users);
    EXPECT_EQ(db_.Rows("SELECT * FROM student WHERE user_id < 1000 ORDER BY user_id"), students);
    EXPECT_EQ(db_.Rows("SELECT * FROM class_student WHERE class_id <> 7"), other_class);
  }
  // The new students of the last case are users with the file's name and a student row.
  EXPECT_EQ(db_.Rows(R"(SELECT u.email, u.name, u.picture, s.student_id FROM "user" u JOIN student s
                         ON s.user_id = u.id WHERE u.id >= 1000 ORDER BY u.email COLLATE "C")"),
            (RowSet{{"06400005@students.uni.example", "Zero Ann", "", "06400005"},
                    {"@students.uni.example", "Nobody", "", ""}}));
}

TEST_F(ClassEdit, RosterFailuresComeAfterTheFieldUpdate) {
  struct Failure {
    std::string name, csv;
    Matcher<const std::string&> error;
  };
  // Header names are matched with their case and tested in order, so a file without both Name
  // (English) and Group reports the name. In the two cases with a malformed row, the file is read
  // to its end before any row is applied: Ann's valid move to section 2 ahead of the short row
  // must not show in the roster.
  const Failure cases[] = {
      {"empty file", "", Eq("empty csv")},
      {"empty lines only", "\n\r\n", Eq("empty csv")},
      {"no Group", "ID,Name (English),Section\n6400005,Ann,2\n", Eq("csv not correct format: missing Group")},
      {"names tested in order", "ID,Section\n", Eq("csv not correct format: missing Name (English)")},
      {"no ID", "Name (English),Section,Group\n", Eq("csv not correct format: missing ID")},
      {"id in lower case", "id,Name (English),Section,Group\n", Eq("csv not correct format: missing ID")},
      {"a field fewer", std::string(kHeader) + "6400005,Ann,2,B\n6400006,Bob\n",
       StartsWith("failed to read CSV content: ")},
      {"quote in an unquoted field", std::string(kHeader) + "6400005,A\"nn,2,B\n",
       StartsWith("failed to read CSV content: ")},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Reset();
    Seed();
    HttpResponse r =
        Edit({{"class_id", "7", {}}, {"course_id", "555", {}}, {"students", c.csv, "roster.csv"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(ErrorOf(r.body), c.error);
    // The new course_id stays although the request fails, so a 500 from the roster step does not
    // mean that nothing was changed.
    EXPECT_EQ(ClassRow(7), (RowSet{{"555", "Seven", "1", "2024", ""}}));
    EXPECT_EQ(Roster(), kSeededRoster);
    EXPECT_EQ(Sections(), (RowSet{{"1"}, {"2"}}));
    // Nine is the number of seeded users; none may be added by a file that is refused.
    EXPECT_EQ(db_.Scalar("SELECT count(*) FROM \"user\""), "9");
  }
}

// The second enrolment of a new student breaks the membership key: the rows before it stay applied and nobody
// is removed, since removals come after every row.
TEST_F(ClassEdit, AFailingRowKeepsEarlierRowsAndRemovesNobody) {
  // The second row for 6500001 is taken as a new student again, because the roster loaded at the
  // start does not hold that id, and its insert then breaks the unique key. Staff is not in the
  // file and would have been removed had the removals been reached; 6500002 comes after the
  // failure and must not become a user.
  HttpResponse r = Edit({{"class_id", "7", {}},
                         {"students",
                          std::string(kHeader) + "6400005,Ann,2,B\n"
                                                 "6500001,New,3,\n"
                                                 "6500001,New Again,3,\n"
                                                 "6500002,Never,4,\n",
                          "roster.csv"}},
                        kTao);
  EXPECT_EQ(r.status, 500);
  const std::string error = ErrorOf(r.body);
  EXPECT_THAT(error, HasSubstr("class_student_class_id_user_id_key"));
  EXPECT_THAT(error, Not(StartsWith("insert ")));
  EXPECT_EQ(Roster(), (RowSet{{"new", "6500001@students.uni.example", "3", "", "f"},
                              {"500", "ann@students.uni.example", "2", "B", "f"},
                              {"501", "bob@students.uni.example", "2", "", "f"},
                              {"502", "staff@uni.example", "1", "", "f"}}));
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM \"user\" WHERE email LIKE '6500002%'"), "0");
}

// Picture, fields and roster in one request, by an assistant of the class.
TEST_F(ClassEdit, PictureFieldsAndRosterTogether) {
  // User 3 is Tao, whom the seed makes an assistant of class 7 only; without this row the edit of
  // class 8 would be refused.
  db_.Exec("INSERT INTO class_assistant (class_id, user_id) VALUES (8, 3)");
  const std::size_t mark = StdoutMark();
  HttpResponse r = Edit({{"class_id", "8", {}},
                         {"semester", "2026/1", {}},
                         {"image", "jpeg bytes", "cover.jpg"},
                         {"students", std::string(kHeader) + "bob,Bob,1,G\n", "roster.csv"}},
                        kTao);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ClassRow(8), (RowSet{{"262", "Eight", "1", "2026", "50"}}));
  EXPECT_EQ(PictureFiles(),
            (std::map<std::string, std::string>{{std::string(kOldPicture) + ".jpg", "jpeg bytes"}}));
  // Bob is found by the id "bob" and enrolled as the existing user 6, using the section 1 and
  // group G that class 8 already has. Ann is not in the file, so her membership 510 goes and a
  // single row remains.
  EXPECT_EQ(db_.Rows(R"(SELECT cs.user_id, s.section_number, g.group_name FROM class_student cs
                         JOIN section s ON s.id = cs.section_id JOIN "group" g ON g.id = cs.group_id
                        WHERE cs.class_id = 8)"),
            (RowSet{{"6", "1", "G"}}));
  EXPECT_EQ(Roster(), kSeededRoster);
  std::vector<std::string> lines = TraceLinesSince(mark);
  // Only the field update prints a query line; the picture and roster statements of the same
  // request add none.
  ASSERT_EQ(lines.size(), 1u);
  ExpectTrace(lines[0], {{"semester", "1"}, {"year", "2026"}}, "8");
}

// The update statement fails (on a check that this test adds to the table): the picture replaced before it
// stays replaced, and the roster is left alone.
TEST_F(ClassEdit, AFailedUpdateKeepsTheReplacedPictureAndSkipsTheRoster) {
  struct DropCheck {
    TestDb& db;
    ~DropCheck() { db.Exec("ALTER TABLE class DROP CONSTRAINT IF EXISTS course_not_13"); }
  } drop{db_};
  // The check must hold for the seeded courses 261 and 262 when it is added, and it refuses just
  // the value that the request sends.
  db_.Exec("ALTER TABLE class ADD CONSTRAINT course_not_13 CHECK (course_id <> 13)");
  // Reads the memberships of both classes. The header-only roster sent below would remove Ann from
  // class 8 if the roster step still ran.
  const RowSet memberships = db_.Rows("SELECT * FROM class_student ORDER BY id");
  HttpResponse r = Edit({{"class_id", "8", {}},
                         {"course_id", "13", {}},
                         {"image", "jpeg", "new.jpg"},
                         {"students", kHeader, "r.csv"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(ErrorOf(r.body), StartsWith("failed to edit class: "));
  EXPECT_THAT(ErrorOf(r.body), HasSubstr("course_not_13"));
  // The class row keeps all its values, as the failed statement sets nothing, and its picture_id
  // still leads to row 50, whose path now ends in .jpg. The picture step is therefore not undone
  // by a later failure.
  EXPECT_EQ(ClassRow(8), (RowSet{{"262", "Eight", "2", "2024", "50"}}));
  EXPECT_EQ(db_.Rows("SELECT path FROM picture"), (RowSet{{std::string(kOldPicture) + ".jpg"}}));
  EXPECT_EQ(PictureFiles(),
            (std::map<std::string, std::string>{{std::string(kOldPicture) + ".jpg", "jpeg"}}));
  EXPECT_EQ(db_.Rows("SELECT * FROM class_student ORDER BY id"), memberships);
}

// Edits that run at once print one whole trace line each, never mixed into another line.
TEST_F(ClassEdit, ConcurrentEditsPrintWholeTraceLines) {
  constexpr int kEdits = 24;
  const std::string token = TokenFor(kTeacher);
  const std::size_t mark = StdoutMark();
  // Sized before the threads start, so each thread writes an element of its own and the vector
  // does not move while they run; no lock is needed.
  std::vector<long> statuses(kEdits);
  std::vector<std::thread> threads;
  for (int i = 0; i < kEdits; ++i) {
    // i is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and has to outlive the threads, which the join below ensures; only after it may
    // the statuses be read.
    threads.emplace_back([&, i] {
      statuses[i] =
          SendClassForm("PATCH", token, Fields({{"class_id", "7"}, {"name", "Name" + std::to_string(i)}}))
              .status;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(statuses, Each(200));
  const std::vector<std::string> lines = TraceLinesSince(mark);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kEdits));
  std::set<std::string> names;
  for (const std::string& line : lines) {
    std::smatch m;
    // Takes the name from the end of the line, since the order in which the edits print is open;
    // ExpectTrace then checks the whole line against that name.
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\[(Name\d+) 7\]$)"))) << line;
    ExpectTrace(line, {{"name", m[1]}}, "7");
    names.insert(m[1]);
  }
  // 24 different names in 24 lines mean that each edit printed its own line, with none lost and
  // none printed twice.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kEdits));
  const std::string out = service_->Stdout().substr(mark);
  std::size_t mentions = 0;
  // Counts the phrase anywhere in the raw output, even in the middle of a line. A trace that ran
  // into another line would make this count differ from the number of lines found above.
  for (std::size_t at = out.find("Executing query"); at != std::string::npos;
       at = out.find("Executing query", at + 1))
    ++mentions;
  EXPECT_EQ(mentions, lines.size()) << out;
}

}  // namespace
}  // namespace rollbook::test
