// The roster routes GET, POST, PATCH and DELETE /v1/student against the real binary and database.
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/api_fixture.h"
#include "support/people.h"

namespace rollbook::test {
namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::UnorderedElementsAre;

// The callers of the permission check besides the teacher and the administrator: the assistants of Seed(),
// and a student who assists no class.
constexpr std::int64_t kAssistantHere = kTao;       // assists class 10
// Uma assists a class that exists, so a refusal for class 10 shows that the permission check
// compares classes and does not merely ask whether the caller assists somewhere.
constexpr std::int64_t kAssistantElsewhere = kUma;  // assists class 20 only
constexpr std::int64_t kPlainStudent = kCat;
// The two values below are not user ids but markers that TokenOf turns into an empty or a forged
// header. They must stay distinct from the id of any seeded person.
constexpr std::int64_t kNoToken = 0;
constexpr std::int64_t kBadToken = -1;

// The elements of a JSON array, each as compact JSON in the order written; also checks that the body is that
// compact text, so key order and spacing are what the service wrote.
std::vector<std::string> ArrayElements(const std::string& body) {
  // The text is rebuilt from the parsed elements and compared with the original. For example, the
  // body [1, 2] yields the elements 1 and 2, but joined becomes 1,2 without the space, so the
  // check at the end fails.
  std::vector<std::string> out;
  std::string joined;
  // Both parse and as_array throw when the body is not a JSON array. The service answers null for
  // a class with nobody to list, so such a body must be compared directly and not passed here.
  const boost::json::value array = boost::json::parse(body);
  for (const boost::json::value& v : array.as_array()) {
    out.push_back(boost::json::serialize(v));
    // A serialized element is never empty text, so joined is empty only before the first element,
    // and commas land strictly between elements.
    joined += (joined.empty() ? "" : ",") + out.back();
  }
  // This expectation is not fatal: the elements are still returned, and the caller's own matcher
  // reports its differences as well.
  EXPECT_EQ(body, "[" + joined + "]");
  return out;
}

// Fixture for the roster routes. Each test starts with the rows of Seed(), sends requests over
// HTTP, and then reads class_student directly through db_, so a change is judged by what is stored
// and not only by the answer.
class Student : public ApiTest {
 protected:
  void SetUp() override {
    // The base class goes first because Seed() already needs the database connection.
    ApiTest::SetUp();
    Seed();
  }

  // Class 10: members Ann and Bob, and the staff member, who has no student record. Class 20: Ann again.
  // Class 30: only the staff member. Cat is a student of no class.
  void Seed() {
    // OVERRIDING SYSTEM VALUE lets the rows carry fixed ids in identity columns, and the tests
    // rely on those numbers: row 1000 is Ann in class 10, section 100, group 110, and row 2000 is
    // Ann again in class 20. Rows that are referred to are inserted before the rows naming them.
    // Since the ids are fixed, seeding a second time needs a db_.Reset() first, or the keys
    // collide.
    db_.Exec(PeopleSql({kTeacher, kAdmin, kTao, kUma, kAnn, kBob, kStaff, kCat}) + R"sql(
      INSERT INTO class (id, course_id, name, semester, year, creator_user_id) OVERRIDING SYSTEM VALUE VALUES
        (10, 261, 'Ten', 1, 2024, 1), (20, 262, 'Twenty', 1, 2024, 1), (30, 263, 'Thirty', 1, 2024, 1);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES
        (100, 10, 1), (101, 10, 2), (200, 20, 1), (300, 30, 1);
      INSERT INTO "group" (id, class_id, group_name) OVERRIDING SYSTEM VALUE VALUES
        (110, 10, 'A'), (111, 10, 'B'), (210, 20, 'A');
      INSERT INTO class_assistant (class_id, user_id) VALUES (10, 3), (20, 8);
      INSERT INTO class_student (id, class_id, user_id, section_id, group_id) OVERRIDING SYSTEM VALUE VALUES
        (1000, 10, 5, 100, 110), (1001, 10, 6, 101, NULL), (1002, 10, 7, 100, NULL),
        (2000, 20, 5, 200, 210), (3000, 30, 7, 300, NULL);
    )sql");
  }

  // Snapshot of the whole membership table, for comparing before and after a request. The ORDER BY
  // is essential: without it PostgreSQL may return the same rows in another order, especially
  // after an update, and equal rosters would look different.
  RowSet Memberships() {
    return db_.Rows(
        "SELECT id, class_id, user_id, section_id, group_id, withdrawn FROM class_student ORDER BY id");
  }
  // The Authentication header of a caller: none for kNoToken, a forged one for kBadToken.
  static std::string TokenOf(std::int64_t caller) {
    // The markers must be handled before the comparison with kAdmin below, because they are lower
    // than the seeded ids and would otherwise receive a valid teacher token.
    if (caller == kNoToken) return "";
    if (caller == kBadToken) return "Bearer not.a.token";
    // The role in the token follows from the id alone: ids up to kAdmin get teacher, all higher
    // ones, assistants included, get student.
    return TokenFor(caller, caller <= kAdmin ? "teacher" : "student");
  }
  // section_id, group_id, withdrawn of one membership row.
  RowSet Membership(std::int64_t id) {
    // A missing row gives an empty RowSet, which differs from any one-row expectation, so a row
    // deleted by mistake is noticed too.
    return db_.Rows("SELECT section_id, group_id, withdrawn FROM class_student WHERE id = " +
                    std::to_string(id));
  }
};

// A request, who sends it and what must come back; a refusal or failure must leave the roster as it was.
struct Case {
  std::string name;
  // A user id or one of the two markers; TokenOf makes the header from it.
  std::int64_t caller;
  std::string method;
  std::string path;
  std::string body;
  long status;
  // Usually Eq on the whole body. HasSubstr serves where the answer carries a longer database
  // message of which only a part matters here.
  Matcher<const std::string&> answer;
};

// Runs each route as each kind of caller. The assistants and the plain student differ only in what
// class_assistant holds about them, so the expected outcomes rest on the class named in the
// request.
TEST_F(Student, EveryRouteLetsTeachersAdminsAndTheClassAssistantsActAndNobodyElse) {
  // Each call would visibly succeed for an allowed caller: the POST adds Cat, who is in no class,
  // the PATCH withdraws Bob through membership row 1001, and the DELETE removes Bob through user
  // id 6. Note that PATCH names the row in class_student as student_id, while DELETE names the
  // user.
  const RouteCall calls[] = {
      {"GET", "/v1/student?class_id=10", ""},
      {"POST", "/v1/student", R"({"class_id":10,"email":"cat@students.uni.example","section_id":100})"},
      {"PATCH", "/v1/student", R"({"class_id":10,"student_id":1001,"withdrawn":"true"})"},
      {"DELETE", "/v1/student", R"({"class_id":10,"user_id":6})"},
  };
  // The third value is deliberately at odds with the outcome: the teacher is paired with student
  // and still allowed, the plain student with admin and still refused. Access therefore cannot
  // come from that text.
  const Caller callers[] = {{"teacher", kTeacher, "student", true},
                            {"admin", kAdmin, "", true},
                            {"assistant of the class", kAssistantHere, "student", true},
                            {"assistant of another class", kAssistantElsewhere, "teacher", false},
                            {"student", kPlainStudent, "admin", false}};
  // The lambdas capture the fixture so that the shared helper can seed and read this roster
  // without knowing its tables.
  ExpectOnlyAllowedCallersAct(
      calls, callers, [this] { Seed(); }, [this] { return Memberships(); });
}

TEST_F(Student, ListsTheMembersThatHaveAStudentRecord) {
  // Bob is withdrawn first, to show that a withdrawn member stays in the list and is merely
  // flagged.
  db_.Exec("UPDATE class_student SET withdrawn = true WHERE id = 1001");
  // Double quotes need no escaping inside an SQL string literal but do in JSON, so the stored name
  // and the expected text below differ by the backslashes.
  db_.Exec(R"(UPDATE "user" SET name = 'Bob "B" Roe' WHERE id = )" +
           std::to_string(kBob));  // quotes, escaped
  HttpResponse r = Call("GET", "/v1/student?class_id=10", TokenFor(kTeacher));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // The order of members is left open, while the text of each one, with its key order, must match
  // exactly. Class 10 has three membership rows but two elements are expected, since the staff
  // member of row 1002 has no student record. Ann's second membership, in class 20, must not make
  // her appear twice.
  EXPECT_THAT(
      ArrayElements(r.body),
      UnorderedElementsAre(
          R"({"user_id":5,"name":"Ann Lee","email":"ann@students.uni.example","picture":"https://pic.example/5","student_id":"6400005","withdrawn":false,"max_score":0})",
          R"({"user_id":6,"name":"Bob \"B\" Roe","email":"bob@students.uni.example","picture":"","student_id":"6400006","withdrawn":true,"max_score":0})"));
}

TEST_F(Student, ListingFailuresAndEmptyRosters) {
  // The cases also fix the order of checks: a missing token wins over a bad class_id, and a bad
  // class_id wins over missing permission. The number must fill the whole parameter, so 7x and 1.5
  // are refused, and 9223372036854775808 is one more than a signed 64-bit integer holds. %2B
  // decodes to a plus sign, so the last case asks for class 30, whose sole member is not listed.
  const Case cases[] = {
      {"no token, bad input", kNoToken, "GET", "/v1/student?class_id=abc", "", 401, Eq(kUnauthorized)},
      {"bad token", kBadToken, "GET", "/v1/student?class_id=10", "", 401, Eq(kUnauthorized)},
      {"no class_id", kTeacher, "GET", "/v1/student", "", 400, Eq(R"({"error":"Invalid class_id"})")},
      {"empty class_id", kTeacher, "GET", "/v1/student?class_id=", "", 400,
       Eq(R"({"error":"Invalid class_id"})")},
      {"7x", kTeacher, "GET", "/v1/student?class_id=7x", "", 400, Eq(R"({"error":"Invalid class_id"})")},
      {"fraction", kTeacher, "GET", "/v1/student?class_id=1.5", "", 400,
       Eq(R"({"error":"Invalid class_id"})")},
      {"past 64 bits", kTeacher, "GET", "/v1/student?class_id=9223372036854775808", "", 400,
       Eq(R"({"error":"Invalid class_id"})")},
      {"input before permission", kAssistantElsewhere, "GET", "/v1/student?class_id=x", "", 400,
       Eq(R"({"error":"Invalid class_id"})")},
      {"other class", kAssistantElsewhere, "GET", "/v1/student?class_id=10", "", 401, Eq(kNoPermission)},
      {"only a member without a student record", kTeacher, "GET", "/v1/student?class_id=30", "", 200,
       Eq("null")},
      {"no such class", kTeacher, "GET", "/v1/student?class_id=999", "", 200, Eq("null")},
      {"explicit plus sign", kTeacher, "GET", "/v1/student?class_id=%2B30", "", 200, Eq("null")},
  };
  for (const Case& c : cases) {
    // The name is attached to every failure in this iteration, which tells the table's rows apart.
    SCOPED_TRACE(c.name);
    HttpResponse r = Call(c.method, c.path, TokenOf(c.caller), c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, c.answer);
  }
}

// Refusals and failures of the three changing routes; none of them may change a row.
TEST_F(Student, ChangesThatFailLeaveTheRosterAlone) {
  // A fragment spliced into the POST bodies. Cat belongs to no class, so a request that slipped
  // through would add a row and show up in the comparison with the snapshot.
  const std::string cat = R"("email":"cat@students.uni.example")";
  // POST, PATCH and DELETE each word their answer to an unusable body differently, so the texts
  // are kept apart and a route answering with another's text fails.
  const auto invalidInput = Eq(R"({"error":"Invalid input"})");
  const auto invalidRequest = Eq(R"({"error":"Invalid request"})");
  const auto invalidBody = Eq(R"({"error":"Invalid request body"})");
  // One answer covers several causes: an unknown address, an address in other letter case, an
  // existing membership, an absent section and a group that does not exist.
  const auto insertFailed = Eq(R"({"error":"Failed to insert student"})");
  // When section and group both belong to other classes, the section is the one reported, for POST
  // and PATCH alike.
  const auto otherSection = Eq(R"({"error":"Section belongs to another class"})");
  const auto otherGroup = Eq(R"({"error":"Group belongs to another class"})");
  // Some cases pin limits that are easy to shift. PATCH refuses class_id 0 but lets -5 through
  // validation, so an assistant then fails on permission and a teacher gets 200 with no row
  // matched; DELETE refuses -1 outright. Empty strings in a PATCH count as no change. In the cases
  // marked "with others", one bad value comes with valid ones, and the valid ones must not be
  // stored either.
  const Case cases[] = {
      // POST
      {"POST no token, bad body", kBadToken, "POST", "/v1/student", "{", 401, Eq(kUnauthorized)},
      {"POST empty body", kTeacher, "POST", "/v1/student", "", 400, invalidInput},
      {"POST malformed", kTeacher, "POST", "/v1/student", "{\"class_id\":10,", 400, invalidInput},
      {"POST array", kTeacher, "POST", "/v1/student", "[1]", 400, invalidInput},
      {"POST email as number", kTeacher, "POST", "/v1/student",
       R"({"class_id":10,"email":5,"section_id":100})", 400, invalidInput},
      {"POST class_id as text", kTeacher, "POST", "/v1/student",
       R"({"class_id":"10",)" + cat + R"(,"section_id":100})", 400, invalidInput},
      {"POST group_id as text", kTeacher, "POST", "/v1/student",
       R"({"class_id":10,)" + cat + R"(,"section_id":100,"group_id":"110"})", 400, invalidInput},
      {"POST other class", kAssistantElsewhere, "POST", "/v1/student",
       R"({"class_id":10,)" + cat + R"(,"section_id":100})", 401, Eq(kNoPermission)},
      {"POST unknown address", kTeacher, "POST", "/v1/student",
       R"({"class_id":10,"email":"nobody@students.uni.example","section_id":100})", 500, insertFailed},
      {"POST address in other case", kTeacher, "POST", "/v1/student",
       R"({"class_id":10,"email":"Cat@students.uni.example","section_id":100})", 500, insertFailed},
      {"POST already a member", kTeacher, "POST", "/v1/student",
       R"({"class_id":10,"email":"ann@students.uni.example","section_id":100})", 500, insertFailed},
      {"POST no section", kTeacher, "POST", "/v1/student", R"({"class_id":10,)" + cat + "}", 500,
       insertFailed},
      {"POST no such group", kTeacher, "POST", "/v1/student",
       R"({"class_id":10,)" + cat + R"(,"section_id":100,"group_id":999})", 500, insertFailed},
      // A section or group of another class is refused by the database whoever writes; the answer says which.
      {"POST section of another class", kTeacher, "POST", "/v1/student",
       R"({"class_id":10,)" + cat + R"(,"section_id":200})", 400, otherSection},
      {"POST group of another class", kAssistantHere, "POST", "/v1/student",
       R"({"class_id":10,)" + cat + R"(,"section_id":100,"group_id":210})", 400, otherGroup},
      {"POST both of another class", kTeacher, "POST", "/v1/student",
       R"({"class_id":10,)" + cat + R"(,"section_id":300,"group_id":210})", 400, otherSection},
      {"POST section of the class, group of another", kAssistantElsewhere, "POST", "/v1/student",
       R"({"class_id":20,)" + cat + R"(,"section_id":200,"group_id":110})", 400, otherGroup},
      // PATCH
      {"PATCH no token, bad body", kBadToken, "PATCH", "/v1/student", "nonsense", 401, Eq(kUnauthorized)},
      {"PATCH empty body", kTeacher, "PATCH", "/v1/student", "", 400, invalidRequest},
      {"PATCH empty object", kTeacher, "PATCH", "/v1/student", "{}", 400, invalidRequest},
      {"PATCH no student_id", kTeacher, "PATCH", "/v1/student", R"({"class_id":10,"withdrawn":"true"})", 400,
       invalidRequest},
      {"PATCH class_id 0", kTeacher, "PATCH", "/v1/student",
       R"({"class_id":0,"student_id":1000,"withdrawn":"true"})", 400, invalidRequest},
      {"PATCH withdrawn as boolean", kTeacher, "PATCH", "/v1/student",
       R"({"class_id":10,"student_id":1000,"withdrawn":true})", 400, invalidRequest},
      {"PATCH section as number", kTeacher, "PATCH", "/v1/student",
       R"({"class_id":10,"student_id":1000,"section":3})", 400, invalidRequest},
      {"PATCH no changes", kTeacher, "PATCH", "/v1/student", R"({"class_id":10,"student_id":1000})", 400,
       Eq(R"({"error":"No updates provided"})")},
      {"PATCH only empty changes", kAdmin, "PATCH", "/v1/student",
       R"({"class_id":10,"student_id":1000,"section":"","group":"","withdrawn":""})", 400,
       Eq(R"({"error":"No updates provided"})")},
      {"PATCH no changes, other class", kAssistantElsewhere, "PATCH", "/v1/student",
       R"({"class_id":10,"student_id":1000})", 401, Eq(kNoPermission)},
      {"PATCH negative class passes validation", kAssistantHere, "PATCH", "/v1/student",
       R"({"class_id":-5,"student_id":1000,"section":"101"})", 401, Eq(kNoPermission)},
      {"PATCH section not a number, with others", kTeacher, "PATCH", "/v1/student",
       R"({"class_id":10,"student_id":1000,"section":"abc","group":"111","withdrawn":"true"})", 500,
       Eq(R"({"error":"invalid input syntax for type bigint: \"abc\""})")},
      {"PATCH no such section", kTeacher, "PATCH", "/v1/student",
       R"({"class_id":10,"student_id":1000,"section":"999"})", 500, HasSubstr("foreign key constraint")},
      {"PATCH section of another class", kTeacher, "PATCH", "/v1/student",
       R"({"class_id":10,"student_id":1000,"section":"200"})", 400, otherSection},
      {"PATCH group of another class, with others", kAssistantHere, "PATCH", "/v1/student",
       R"({"class_id":10,"student_id":1001,"section":"100","group":"210","withdrawn":"true"})", 400,
       otherGroup},
      {"PATCH section and group of another class", kAdmin, "PATCH", "/v1/student",
       R"({"class_id":10,"student_id":1002,"section":"300","group":"210"})", 400, otherSection},
      {"PATCH row of another class", kTeacher, "PATCH", "/v1/student",
       R"({"class_id":10,"student_id":2000,"section":"101","withdrawn":"true"})", 200, Eq("{}")},
      {"PATCH negative class", kTeacher, "PATCH", "/v1/student",
       R"({"class_id":-5,"student_id":1000,"withdrawn":"true"})", 200, Eq("{}")},
      {"PATCH no such row", kTeacher, "PATCH", "/v1/student",
       R"({"class_id":10,"student_id":4242,"withdrawn":"true"})", 200, Eq("{}")},
      // DELETE
      {"DELETE no token, bad body", kBadToken, "DELETE", "/v1/student", "[", 401, Eq(kUnauthorized)},
      {"DELETE empty body", kTeacher, "DELETE", "/v1/student", "", 400, invalidBody},
      {"DELETE empty object", kTeacher, "DELETE", "/v1/student", "{}", 400, invalidBody},
      {"DELETE user_id 0", kTeacher, "DELETE", "/v1/student", R"({"class_id":10,"user_id":0})", 400,
       invalidBody},
      {"DELETE user_id -1", kTeacher, "DELETE", "/v1/student", R"({"class_id":10,"user_id":-1})", 400,
       invalidBody},
      {"DELETE class_id -1", kTeacher, "DELETE", "/v1/student", R"({"class_id":-1,"user_id":5})", 400,
       invalidBody},
      {"DELETE class_id as text", kTeacher, "DELETE", "/v1/student", R"({"class_id":"10","user_id":5})", 400,
       invalidBody},
      {"DELETE other class", kAssistantElsewhere, "DELETE", "/v1/student", R"({"class_id":10,"user_id":5})",
       401, Eq(kNoPermission)},
      {"DELETE not a member", kTeacher, "DELETE", "/v1/student", R"({"class_id":10,"user_id":4})", 200,
       Eq("{}")},
  };
  // Taken once for all cases, which run on the same roster without reseeding. After an unwanted
  // change the later comparisons fail as well, so the first failing case is the one to look at.
  RowSet before = Memberships();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Call(c.method, c.path, TokenOf(c.caller), c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, c.answer);
    // Checked after 200 answers too, because a PATCH or DELETE that matches no row reports success
    // with an empty object.
    EXPECT_EQ(Memberships(), before);
  }
}

TEST_F(Student, AddStoresTheSectionAndTheGroupOrNone) {
  struct AddCase {
    std::string body;
    // NULL reads as empty text, and PostgreSQL writes booleans as t and f.
    RowSet stored;  // section_id, group_id, withdrawn
  };
  // An absent group_id and an explicit null both store NULL. The third body shows that keys match
  // in any letter case and that the unknown key x is ignored.
  const AddCase cases[] = {
      {R"({"class_id":10,"email":"cat@students.uni.example","section_id":101})", {{"101", "", "f"}}},
      {R"({"class_id":10,"email":"cat@students.uni.example","section_id":101,"group_id":null})",
       {{"101", "", "f"}}},
      {R"({"CLASS_ID":10,"Email":"cat@students.uni.example","section_id":101,"group_id":111,"x":[{}]})",
       {{"101", "111", "f"}}},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.body);
    // Cat can join class 10 just once, so without emptying and reseeding the second case would be
    // refused as an existing membership.
    db_.Reset();
    Seed();
    HttpResponse r = Call("POST", "/v1/student", TokenFor(kAssistantHere), c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
    // The new row gets its id from the database, so it is looked up by class and by Cat's user id,
    // 4.
    EXPECT_EQ(db_.Rows("SELECT section_id, group_id, withdrawn FROM class_student WHERE class_id = 10 AND "
                       "user_id = 4"),
              c.stored);
  }
}

// Every combination of changes, each a statement of its own, sets exactly its columns of the one row.
TEST_F(Student, PatchSetsTheGivenColumnsOfTheRowInTheClass) {
  // The changes are a JSON fragment without braces, appended to the fixed class_id and student_id
  // of the request.
  struct PatchCase {
    std::string changes;
    RowSet stored;  // of row 1000, which starts as section 100, group 110, enrolled
  };
  // Three optional columns give seven non-empty combinations, all listed. The columns not named
  // must keep their starting values: changing just the section turns 100, 110, f into 101, 110, f.
  const PatchCase cases[] = {
      {R"("section":"101")", {{"101", "110", "f"}}},
      {R"("group":"111")", {{"100", "111", "f"}}},
      {R"("section":"101","group":"111")", {{"101", "111", "f"}}},
      {R"("withdrawn":"true")", {{"100", "110", "t"}}},
      {R"("withdrawn":"TRUE","section":"101")", {{"101", "110", "t"}}},
      {R"("group":"111","withdrawn":"True")", {{"100", "111", "t"}}},
      {R"("section":"101","group":"111","withdrawn":"tRuE")", {{"101", "111", "t"}}},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.changes);
    // Every expectation starts from section 100 and group 110. Without the reset, the second case
    // would still find section 101 from the first.
    db_.Reset();
    Seed();
    // All columns of all other rows are kept, so an update whose condition is too wide is caught
    // even in a column the test does not name.
    RowSet others = db_.Rows("SELECT * FROM class_student WHERE id <> 1000 ORDER BY id");
    HttpResponse r = Call("PATCH", "/v1/student", TokenFor(kAdmin),
                          R"({"class_id":10,"student_id":1000,)" + c.changes + "}");
    // The body is printed on failure because it carries the service's error text.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(Membership(1000), c.stored);
    EXPECT_EQ(db_.Rows("SELECT * FROM class_student WHERE id <> 1000 ORDER BY id"), others);
  }
}

// Any text other than true, compared without regard to letter case, means false and is not
// refused. Spaces are not trimmed, so "true " with a trailing space stores false.
TEST_F(Student, WithdrawnIsTrueExactlyForTrueInAnyLetterCase) {
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{{"true", true},
                                                                     {"TRUE", true},
                                                                     {"True", true},
                                                                     {"false", false},
                                                                     {"no", false},
                                                                     {"yes", false},
                                                                     {"1", false},
                                                                     {"true ", false},
                                                                     {"t", false}}) {
    SCOPED_TRACE(text);
    // The column is first set to the opposite of the expected value, so the PATCH has to write it.
    // For "yes" the row starts as true and must end as false; were it already false, a request
    // that did nothing would pass.
    db_.Exec(std::string("UPDATE class_student SET withdrawn = ") + (want ? "false" : "true") +
             " WHERE id = 1000");
    HttpResponse r = Call("PATCH", "/v1/student", TokenFor(kTeacher),
                          R"({"class_id":10,"student_id":1000,"withdrawn":")" + text + R"("})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(db_.Scalar("SELECT withdrawn FROM class_student WHERE id = 1000"), want ? "t" : "f");
  }
}

// Ann is in classes 10 and 20, as rows 1000 and 2000, which makes her the member who shows whether
// the deletion respects the class.
TEST_F(Student, DeleteRemovesTheUserFromThatClassOnly) {
  HttpResponse r = Call("DELETE", "/v1/student", TokenFor(kAssistantHere), R"({"class_id":10,"user_id":5})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  // Row 2000 must survive; a deletion by user id alone would leave nothing here.
  EXPECT_EQ(db_.Rows("SELECT id FROM class_student WHERE user_id = 5 ORDER BY id"), (RowSet{{"2000"}}));
  // Five memberships are seeded, so a count of 4 shows that exactly one row went and no other
  // member of class 10 was removed with Ann.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM class_student"), "4");
}

}  // namespace
}  // namespace rollbook::test
