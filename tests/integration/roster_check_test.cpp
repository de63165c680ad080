// POST /v1/class/roster/check against the real binary and database: who may check, the comparison with a
// class's members and the users already stored, the roster limits, and that nothing is written.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/class_fixture.h"

namespace rollbook::test {
namespace {

constexpr const char* kHeader = "ID,Name (English),Section,Group\n";

// Class 7 has Ann (student 6400005, section 1, no group) as its one member; rosters of more than 3 rows are
// refused.
class RosterCheck : public ClassApiTest {
 protected:
  static void SetUpTestSuite() { StartService({{"ROSTER_MAX_ROWS", "3"}}); }
  void SetUp() override {
    ClassApiTest::SetUp();
    db_.Exec(R"sql(
      INSERT INTO class (id, course_id, name, semester, year, picture_id, creator_user_id) OVERRIDING SYSTEM VALUE
        VALUES (7, 261, 'Seven', 1, 2024, NULL, 1);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES (71, 7, 1);
      INSERT INTO class_student (id, class_id, user_id, section_id, group_id) OVERRIDING SYSTEM VALUE
        VALUES (500, 7, 5, 71, NULL);
      INSERT INTO class_assistant (class_id, user_id) VALUES (7, 3);
    )sql");
  }
  HttpResponse Check(std::int64_t who, const std::string& csv, const std::string& class_id = "") {
    std::vector<FormPart> parts;
    if (!class_id.empty()) parts = Fields({{"class_id", class_id}});
    if (!csv.empty()) parts.push_back(File("students", "roster.csv", csv));
    std::vector<std::string> headers;
    const char* role = who == kTeacher ? "teacher" : who == kAdmin ? "admin" : "student";
    if (who != 0) headers.push_back("Authentication: " + TokenFor(who, role));
    return SendForm("POST", Url("/v1/class/roster/check"), parts, headers);
  }
};

constexpr const char* kNoProblems = R"("errors":[],"more_errors":0,"more_warnings":0,"warnings":[]})";

// Without a class: a teacher or administrator; with one: whoever may edit it.
TEST_F(RosterCheck, AsCreatingWithoutAClassAsEditingWithOne) {
  const std::string csv = std::string(kHeader) + "6400005,Ann Lee,1,\n6500001,New,1,\n";
  struct Case {
    std::int64_t who;
    std::string class_id;
    int status;
    std::string body;
  };
  const std::string created =
      R"({"counts":{"rows":2,"new_users":2,"enrolments":2,"moves":null,"removals":null,"unchanged":null},)" +
      std::string(kNoProblems);
  const std::string edited =
      R"({"counts":{"rows":2,"new_users":1,"enrolments":1,"moves":0,"removals":0,"unchanged":1},)" +
      std::string(kNoProblems);
  const Case cases[] = {
      {0, "", 401, R"({"message":"Unauthorized"})"},
      {kTeacher, "", 200, created},
      {kAdmin, "", 200, created},
      {kCat, "", 401, R"({"message":"No permission"})"},
      {kCat, "7", 401, R"({"error":"You dont have permission"})"},
      {kTao, "7", 200, edited},
      {kTeacher, "x", 400, R"({"error":"Invalid class_id"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.who) + " " + c.class_id);
    HttpResponse r = Check(c.who, csv, c.class_id);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  HttpResponse no_file = Check(kTeacher, "", "7");
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(no_file.body, R"({"error":"students file is required"})");
}

// The members and stored users are read, and nothing is written: a move and an enrolment, a class emptied by
// a header alone, and a stored name that an import would keep beside a malformed record.
TEST_F(RosterCheck, ComparesWithTheClassAndTheStoredUsersWritingNothing) {
  const RowSet before = Tables();
  struct Case {
    std::string csv, class_id, body;
  };
  const Case cases[] = {
      {std::string(kHeader) + "6400005,Ann Lee,2,B\n6500001,New,1,\n", "7",
       R"({"counts":{"rows":2,"new_users":1,"enrolments":1,"moves":1,"removals":0,"unchanged":0},)" +
           std::string(kNoProblems)},
      {kHeader, "7",
       R"({"counts":{"rows":0,"new_users":0,"enrolments":0,"moves":0,"removals":1,"unchanged":0},"errors":[],)"
       R"("more_errors":0,"more_warnings":0,"warnings":[{"line":null,"column":null,)"
       R"("message":"the file removes 1 of the class's 1 members"}]})"},
      {std::string(kHeader) + "ann,Someone,1,\n1,\"x\"y,1,\n", "",
       R"({"counts":{"rows":1,"new_users":0,"enrolments":0,"moves":null,"removals":null,"unchanged":null},)"
       R"("errors":[{"line":3,"column":null,"message":"failed to read CSV content: line 3: text after a closing quote"}],)"
       R"j("more_errors":0,"more_warnings":0,"warnings":[{"line":2,"column":"Name (English)",)j"
       R"("message":"ann@students.uni.example is stored with the name \"Ann Lee\", which is kept"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    HttpResponse r = Check(kTeacher, c.csv, c.class_id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(Tables(), before);
  }
}

// An edit's preview asked for the check carries it first: beside the refusal of a malformed file, and before
// the plan of a file with a warning or of a clean one; not asked, its answer is as ever.
TEST_F(RosterCheck, AnEditsPreviewCarriesTheCheckOfItsFile) {
  auto preview = [](const std::string& csv, const char* check = "true") {
    std::vector<FormPart> parts = Fields({{"class_id", "7"}, {"preview", "true"}, {"check", check}});
    parts.push_back(File("students", "roster.csv", csv));
    return SendClassForm("PATCH", TokenFor(kTeacher), parts);
  };
  const RowSet before = Tables();
  HttpResponse bad = preview(std::string(kHeader) + "6400005,Ann Lee,1,\n1,\"x\"y,1,\n");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(
      bad.body,
      R"({"check":{"counts":{"rows":1,"new_users":0,"enrolments":0,"moves":0,"removals":0,"unchanged":0},)"
      R"("errors":[{"line":3,"column":null,"message":"failed to read CSV content: line 3: text after a closing quote"}],)"
      R"("more_errors":0,"more_warnings":0,"warnings":[]},)"
      R"("error":"failed to read CSV content: line 3: text after a closing quote"})");
  HttpResponse warned = preview(std::string(kHeader) + "6400005,Ann Lee,A3,\n");
  EXPECT_EQ(warned.status, 200);
  EXPECT_THAT(
      warned.body,
      ::testing::StartsWith(
          R"({"check":{"counts":{"rows":1,"new_users":0,"enrolments":0,"moves":1,"removals":0,"unchanged":0},)"
          R"("errors":[],"more_errors":0,"more_warnings":0,"warnings":[{"line":2,"column":"Section",)"
          R"("message":"section \"A3\" is not a plain number; it reads as 0"}]},"fields":{)"));
  HttpResponse clean = preview(std::string(kHeader) + "6400005,Ann Lee,1,\n");
  EXPECT_EQ(clean.status, 200);
  EXPECT_THAT(
      clean.body,
      ::testing::StartsWith(
          R"({"check":{"counts":{"rows":1,"new_users":0,"enrolments":0,"moves":0,"removals":0,"unchanged":1},)"
          R"("errors":[],"more_errors":0,"more_warnings":0,"warnings":[]},"fields":{)"));
  HttpResponse unasked = preview(std::string(kHeader) + "6400005,Ann Lee,1,\n1,\"x\"y,1,\n", "false");
  EXPECT_EQ(unasked.status, 500);
  EXPECT_EQ(unasked.body, R"({"error":"failed to read CSV content: line 3: text after a closing quote"})");
  EXPECT_EQ(Tables(), before);
}

// Addresses with quotes, backslashes, commas and braces reach the database as one array of texts, each whole.
TEST_F(RosterCheck, AddressesOfAnyTextAreAskedWhole) {
  db_.Exec(
      R"sql(INSERT INTO "user" (email, name, picture) VALUES ('a"b\c,{d}@students.uni.example', 'Odd', ''))sql");
  HttpResponse r = Check(kTeacher, std::string(kHeader) + "\"a\"\"b\\c,{d}\",Odd,1,\n\"x,y\",New,1,\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"counts":{"rows":2,"new_users":1,"enrolments":2,"moves":null,"removals":null,"unchanged":null},)" +
          std::string(kNoProblems));
}

// The roster limits answer as an import's do.
TEST_F(RosterCheck, AFileOverALimitIsRefusedWith413) {
  std::string csv = kHeader;
  for (int i = 1; i <= 4; ++i) csv += std::to_string(6500000 + i) + ",S,1,\n";
  HttpResponse r = Check(kTeacher, csv);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"roster file has more than 3 rows"})");
}

}  // namespace
}  // namespace rollbook::test
