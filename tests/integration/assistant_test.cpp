// The teaching-assistant routes GET, POST and DELETE /v1/TA against the real binary and database.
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

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::UnorderedElementsAre;

// Callers are named by user id, so one number picks both the token that TokenOf builds and the
// rows that Seed gives that person. These two differ in the class they assist, which separates
// assisting some class from assisting the class that a request names.
constexpr std::int64_t kAssistantHere = kTao;       // assists class 10
constexpr std::int64_t kAssistantElsewhere = kUma;  // assists class 20 only
// This and kBadToken are no user ids. Seeded people must not use 0 or -1, since TokenOf takes
// these values as orders for an empty or a malformed token.
constexpr std::int64_t kNoToken = 0;
constexpr std::int64_t kBadToken = -1;

// The people as a listing shows them.
constexpr const char* kTaoInfo = R"({"user_id":3,"name":"Tao Ng","email":"tao@students.uni.example"})";
// Lee is seeded as leader and carries is_leader, while Tao and Uma are seeded with false and their
// objects have no such member. The comparison is by text, so the order of the members counts too.
constexpr const char* kLeeInfo =
    R"({"user_id":11,"name":"Lee Ko","email":"lee@students.uni.example","is_leader":true})";
constexpr const char* kUmaInfo = R"({"user_id":8,"name":"Uma Li","email":"uma@students.uni.example"})";
constexpr const char* kDanInfo = R"({"user_id":10,"name":"Dan Wu","email":"dan@students.uni.example"})";
constexpr const char* kInstructor = R"({"user_id":1,"name":"Tea Cher","email":"teacher@uni.example"})";

// The two lists of a listing answer, each element as compact JSON; empty for null. Checks that the body is
// the compact object with `assistants` before `instructors`.
struct Listing {
  // Kept as text so that a matcher compares a whole person at once. An empty array and null look
  // the same here, so a test that cares which one was sent must compare the raw body.
  std::vector<std::string> assistants, instructors;
};

std::vector<std::string> elements(const boost::json::value& list) {
  std::vector<std::string> out;
  if (list.is_null()) return out;
  for (const boost::json::value& v : list.as_array()) out.push_back(boost::json::serialize(v));
  return out;
}

// The checks on the body do not stop the test, but a body that is no JSON object, or that lacks
// one of the two members, ends it with an exception.
Listing ParseListing(const std::string& body) {
  boost::json::value value = boost::json::parse(body);
  const boost::json::object& object = value.as_object();
  EXPECT_EQ(object.size(), 2u);
  // Boost.JSON serializes without white space and keeps members in the order it read them, so a
  // body with a space after a comma would not come back equal.
  EXPECT_EQ(body, boost::json::serialize(value));
  // Iteration follows the order of the text. With two members in the object, knowing the first one
  // settles the place of the other.
  EXPECT_EQ(object.begin()->key(), "assistants");
  return {elements(object.at("assistants")), elements(object.at("instructors"))};
}

class Assistant : public ApiTest {
 protected:
  // Seed comes after the base set-up because it only inserts, and with set ids. The class ids are
  // the target of a foreign key and so unique: running Seed again over its own rows fails, and
  // they must be removed first.
  void SetUp() override {
    ApiTest::SetUp();
    Seed();
  }

  // Class 10 (by the teacher): assistants Tao and Lee, the leader, both also recorded by address. Class 20
  // (by the administrator, who is no teacher): assistant Uma. Class 30 (by the teacher): no assistants. Dan
  // assists no class.
  void Seed() {
    // The people go in ahead of the classes that name them by id. The ids are written out because
    // the expected JSON and the request paths repeat them: 1 is the teacher, 2 the administrator,
    // 3 Tao, 8 Uma and 11 Lee. OVERRIDING SYSTEM VALUE lets the insert choose ids that the
    // database would otherwise generate.
    db_.Exec(PeopleSql({kTeacher, kAdmin, kTao, kUma, kLee, kDan}) + R"sql(
      INSERT INTO class (id, course_id, name, semester, year, creator_user_id) OVERRIDING SYSTEM VALUE VALUES
        (10, 261, 'Ten', 1, 2024, 1), (20, 262, 'Twenty', 1, 2024, 2), (30, 263, 'Thirty', 1, 2024, 1);
      INSERT INTO class_assistant (class_id, user_id, is_leader) VALUES (10, 3, false), (10, 11, true), (20, 8, false);
      INSERT INTO assistant (class_id, email) VALUES
        (10, 'tao@students.uni.example'), (10, 'lee@students.uni.example'), (20, 'uma@students.uni.example');
    )sql");
  }

  RowSet Assistants() {
    return db_.Rows(
        "SELECT 'recorded', class_id::text, email FROM assistant UNION ALL "
        "SELECT 'assists', class_id::text, user_id::text || ' ' || is_leader::text FROM class_assistant "
        "ORDER BY 1, 2, 3");
  }

  // The two special values must be handled first, because 0 and -1 are also below kAdmin and would
  // otherwise get a token with the role teacher. Ids 1 and 2 get that role, and the other people
  // used here get student.
  static std::string TokenOf(std::int64_t caller) {
    if (caller == kNoToken) return "";
    if (caller == kBadToken) return "Bearer not.a.token";
    return TokenFor(caller, caller <= kAdmin ? "teacher" : "student");
  }
};

// One request with the answer it must get. The answer is a matcher, so that a case can ask for an
// exact body or, where the database words the error, for a part of it.
struct Case {
  std::string name;
  std::int64_t caller;
  std::string method;
  std::string path;
  std::string body;
  long status;
  Matcher<const std::string&> answer;
};

TEST_F(Assistant, EveryRouteLetsTeachersAdminsAndTheClassAssistantsActAndNobodyElse) {
  // The calls aim at class 10 and suit its seeded rows: Dan is not yet recorded, so the POST adds
  // something, and Lee is, so the DELETE removes something. A change made for a caller who should
  // be refused therefore shows in Assistants().
  const RouteCall calls[] = {
      {"GET", "/v1/TA?class_id=10", ""},
      {"POST", "/v1/TA", R"({"class_id":10,"email":"dan@students.uni.example"})"},
      {"DELETE", "/v1/TA", R"({"class_id":10,"email":"lee@students.uni.example"})"},
  };
  // The string after the id runs against the outcome: the teacher has "student" and is allowed,
  // Dan has "admin" and is refused. A route that went by that string would fail here.
  const Caller callers[] = {{"teacher", kTeacher, "student", true},
                            {"admin", kAdmin, "", true},
                            {"assistant of the class", kAssistantHere, "student", true},
                            {"assistant of another class", kAssistantElsewhere, "teacher", false},
                            {"student", kDan, "admin", false}};
  ExpectOnlyAllowedCallersAct(
      calls, callers, [this] { Seed(); }, [this] { return Assistants(); });
}

TEST_F(Assistant, ListsAssistantsWithTheLeaderMarkAndTheCreatorIfATeacher) {
  HttpResponse r = Call("GET", "/v1/TA?class_id=10", TokenOf(kAssistantHere));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  Listing ten = ParseListing(r.body);
  // The order of the assistants is left open, so the test does not depend on how the rows come
  // back.
  EXPECT_THAT(ten.assistants, UnorderedElementsAre(kTaoInfo, kLeeInfo));
  EXPECT_THAT(ten.instructors, ElementsAre(kInstructor));

  r = Call("GET", "/v1/TA?class_id=20", TokenOf(kTeacher));
  EXPECT_EQ(r.status, 200);
  Listing twenty = ParseListing(r.body);
  EXPECT_THAT(twenty.assistants, ElementsAre(kUmaInfo));
  EXPECT_THAT(twenty.instructors, IsEmpty()) << "the administrator who created it is no teacher";

  // Compared as raw text because ParseListing cannot tell null from []: a class without assistants
  // must answer null. The class that does not exist, 999 below, gets 200 with two nulls and not an
  // error.
  r = Call("GET", "/v1/TA?class_id=30", TokenOf(kAdmin));
  EXPECT_EQ(r.body, std::string(R"({"assistants":null,"instructors":[)") + kInstructor + "]}");
  r = Call("GET", "/v1/TA?class_id=999", TokenOf(kTeacher));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"assistants":null,"instructors":null})");
}

TEST_F(Assistant, RefusalsAndFailuresChangeNothing) {
  const auto invalidClassID = Eq(R"({"error":"Invalid class_id"})");
  const auto missingClassID = Eq(R"({"error":"Missing class_id"})");
  const auto invalidRequest = Eq(R"({"error":"Invalid request"})");
  // Requests with two faults pin the order of the checks. No token with class_id=abc gives 401, so
  // the token comes first; Uma with an empty class_id gets 400, so input comes before permission.
  // Class -1 passes validation, is refused to Tao for want of permission, and for the teacher
  // reaches the foreign key and gives 500. The three cases with status 200 belong here because
  // they too must leave the rows alone.
  std::vector<Case> cases = {
      {"GET no token, bad input", kNoToken, "GET", "/v1/TA?class_id=abc", "", 401, Eq(kUnauthorized)},
      {"GET bad token", kBadToken, "GET", "/v1/TA?class_id=10", "", 401, Eq(kUnauthorized)},
      {"GET no class_id", kTeacher, "GET", "/v1/TA", "", 400, missingClassID},
      {"GET empty class_id", kTeacher, "GET", "/v1/TA?class_id=", "", 400, missingClassID},
      {"GET abc", kTeacher, "GET", "/v1/TA?class_id=abc", "", 400, invalidClassID},
      {"GET fraction", kTeacher, "GET", "/v1/TA?class_id=1.5", "", 400, invalidClassID},
      {"GET input before permission", kAssistantElsewhere, "GET", "/v1/TA?class_id=", "", 400,
       missingClassID},
      {"GET other class", kAssistantElsewhere, "GET", "/v1/TA?class_id=10", "", 401, Eq(kNoPermission)},
      {"POST negative class passes validation", kAssistantHere, "POST", "/v1/TA",
       R"({"class_id":-1,"email":"dan@students.uni.example"})", 401, Eq(kNoPermission)},
      {"POST no such class", kTeacher, "POST", "/v1/TA",
       R"({"class_id":-1,"email":"dan@students.uni.example"})", 500,
       HasSubstr(R"(violates foreign key constraint \"assistant_class_id_fkey\")")},
      {"DELETE never recorded", kTeacher, "DELETE", "/v1/TA",
       R"({"class_id":10,"email":"dan@students.uni.example"})", 200, Eq("{}")},
      {"DELETE address in other case", kTeacher, "DELETE", "/v1/TA",
       R"({"class_id":10,"email":"Lee@students.uni.example"})", 200, Eq("{}")},
      {"POST recorded again", kTeacher, "POST", "/v1/TA",
       R"({"class_id":10,"email":"lee@students.uni.example"})", 200, Eq("{}")},
  };
  // Both changing routes read the same body with the same rules.
  for (std::string method : {"POST", "DELETE"}) {
    const std::string m = method + " ";
    // An absent member is refused just like its empty value: no class_id like 0, no email like "".
    // The broken body sent without a token still gets 401, as the token is checked before the body
    // is judged.
    std::vector<Case> shared = {
        {m + "no token, bad body", kNoToken, method, "/v1/TA", "{", 401, Eq(kUnauthorized)},
        {m + "bad token", kBadToken, method, "/v1/TA",
         R"({"class_id":10,"email":"dan@students.uni.example"})", 401, Eq(kUnauthorized)},
        {m + "empty body", kTeacher, method, "/v1/TA", "", 400, invalidRequest},
        {m + "malformed", kTeacher, method, "/v1/TA", R"({"class_id":10,"email":)", 400, invalidRequest},
        {m + "class_id 0", kTeacher, method, "/v1/TA", R"({"class_id":0,"email":"dan@students.uni.example"})",
         400, invalidRequest},
        {m + "no class_id", kTeacher, method, "/v1/TA", R"({"email":"dan@students.uni.example"})", 400,
         invalidRequest},
        {m + "empty email", kTeacher, method, "/v1/TA", R"({"class_id":10,"email":""})", 400, invalidRequest},
        {m + "no email", kTeacher, method, "/v1/TA", R"({"class_id":10})", 400, invalidRequest},
        {m + "email as number", kTeacher, method, "/v1/TA", R"({"class_id":10,"email":5})", 400,
         invalidRequest},
        {m + "class_id with fraction", kTeacher, method, "/v1/TA", R"({"class_id":10.5,"email":"x@y"})", 400,
         invalidRequest},
        {m + "other class", kAssistantElsewhere, method, "/v1/TA",
         R"({"class_id":10,"email":"lee@students.uni.example"})", 401, Eq(kNoPermission)},
    };
    cases.insert(cases.end(), shared.begin(), shared.end());
  }
  // Taken once, since no case may change the rows. After a case that did, the later ones would
  // fail as well, so the first failure in the output is the one to look at.
  RowSet before = Assistants();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Call(c.method, c.path, TokenOf(c.caller), c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, c.answer);
    EXPECT_EQ(Assistants(), before);
  }
}

// Recording an address that a user has makes them an assistant at once (listed, and with an assistant's
// rights); withdrawing it takes both away again.
TEST_F(Assistant, RecordingAndWithdrawingAnAddressGivesAndTakesTheRights) {
  const std::string dan = R"({"class_id":10,"email":"dan@students.uni.example"})";
  // Shows that Dan starts without the right, so that the 200 further down can only come from the
  // POST.
  EXPECT_EQ(Call("GET", "/v1/TA?class_id=10", TokenOf(kDan)).status, 401);

  // The second round records the same address again. It must answer like the first and, as the
  // count below shows, add no second row.
  for (int i = 0; i < 2; ++i) {
    HttpResponse r = Call("POST", "/v1/TA", TokenOf(kTeacher), dan);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
  }
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM assistant WHERE email = 'dan@students.uni.example'"), "1");
  // The token carries the same user and role as the one refused above, so the right must come from
  // the recorded rows and not from the token.
  HttpResponse r = Call("GET", "/v1/TA?class_id=10", TokenOf(kDan));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(ParseListing(r.body).assistants, UnorderedElementsAre(kTaoInfo, kLeeInfo, kDanInfo));

  // Tao withdraws what the teacher recorded: an assistant of the class may do this too.
  r = Call("DELETE", "/v1/TA", TokenOf(kAssistantHere), dan);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(Call("GET", "/v1/TA?class_id=10", TokenOf(kDan)).status, 401);
  // The teacher asks, since Dan no longer may. Tao and Lee must still be there, which shows that
  // the DELETE took away one address and not the whole class.
  EXPECT_THAT(ParseListing(Call("GET", "/v1/TA?class_id=10", TokenOf(kTeacher)).body).assistants,
              UnorderedElementsAre(kTaoInfo, kLeeInfo));
}

TEST_F(Assistant, AnAddressWithoutAUserIsRecordedButNotListed) {
  // Class 30 starts with no recorded address, so the single row found below is the new one. The
  // capitals in the address must be stored as sent.
  HttpResponse r =
      Call("POST", "/v1/TA", TokenOf(kTeacher), R"({"class_id":30,"email":"New.Person@uni.example"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(db_.Rows("SELECT email FROM assistant WHERE class_id = 30"),
            (RowSet{{"New.Person@uni.example"}}));
  EXPECT_EQ(Call("GET", "/v1/TA?class_id=30", TokenOf(kTeacher)).body,
            std::string(R"({"assistants":null,"instructors":[)") + kInstructor + "]}");
}

}  // namespace
}  // namespace rollbook::test
