// The history of a class, GET /v1/class/history, against the real binary and database: what each write route
// records and with whose name, an import and a reconciliation as one operation each, changes made outside the
// service, concurrent writers, requests that change nothing, paging (by operations, and by changes with a
// cursor inside a large operation) and who may read it.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/class_fixture.h"
#include "support/gateway.h"

namespace rollbook::test {
namespace {

class ClassHistory : public ClassApiTest {
 protected:
  // Class 7 by the teacher with Tao as its assistant (recorded by address too), sections 1 and 2 and groups A
  // and B; Ann in section 1, group A, and Bob in section 2 without a group. Class 8 has Ann in its own
  // section. Seeded by one outside transaction, which is then dropped from the history so each test starts
  // with none.
  void SeedClasses() {
    db_.Exec(R"sql(
      INSERT INTO class (id, course_id, name, semester, year, picture_id, creator_user_id) OVERRIDING SYSTEM VALUE
        VALUES (7, 261, 'Seven', 1, 2024, NULL, 1), (8, 262, 'Eight', 2, 2024, NULL, 1);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES (71, 7, 1), (72, 7, 2), (81, 8, 1);
      INSERT INTO "group" (id, class_id, group_name) OVERRIDING SYSTEM VALUE VALUES (75, 7, 'A'), (76, 7, 'B');
      INSERT INTO assistant (class_id, email) VALUES (7, 'tao@students.uni.example');
      INSERT INTO class_student (id, class_id, user_id, section_id, group_id, withdrawn) OVERRIDING SYSTEM VALUE
        VALUES (500, 7, 5, 71, 75, false), (501, 7, 6, 72, NULL, false), (510, 8, 5, 81, NULL, false);
      DELETE FROM history;
      DELETE FROM operation;
    )sql");
  }

  // The page's JSON with every "at" value replaced by "T", after checking that each is a UTC time stamp.
  static std::string WithoutTimes(const std::string& body) {
    static const std::regex at(R"re("at":"([^"]*)")re");
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    for (auto m = std::sregex_iterator(body.begin(), body.end(), at); m != std::sregex_iterator(); ++m)
      EXPECT_TRUE(std::regex_match((*m)[1].str(), stamp)) << (*m)[1];
    return std::regex_replace(body, at, R"("at":"T")");
  }

  HttpResponse Page(const std::string& query, std::int64_t caller = kTeacher) {
    return Call("GET", "/v1/class/history?" + query, TokenFor(caller));
  }
  // The class's newest page, which must be answered 200.
  std::string History(std::int64_t class_id, const std::string& more = "") {
    HttpResponse r = Page("class_id=" + std::to_string(class_id) + more);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    return WithoutTimes(r.body);
  }

  std::string Count(const std::string& table) { return db_.Scalar("SELECT count(*) FROM " + table); }
};

// The JSON of a membership as the history shows it.
std::string Member(std::int64_t id, std::int64_t user, const std::string& student_id, const std::string& name,
                   std::int64_t section_id, std::int64_t section, const std::string& group_id,
                   const std::string& group, bool withdrawn = false) {
  return R"({"id":)" + std::to_string(id) + R"(,"user_id":)" + std::to_string(user) + R"(,"student_id":")" +
         student_id + R"(","name":")" + name + R"(","section_id":)" + std::to_string(section_id) +
         R"(,"section_number":)" + std::to_string(section) + R"(,"group_id":)" + group_id +
         R"(,"group_name":)" + group + R"(,"withdrawn":)" + (withdrawn ? "true" : "false") + "}";
}

constexpr const char* kTeacherActor = R"({"id":1,"email":"teacher@uni.example","name":"Tea Cher"})";

TEST_F(ClassHistory, AnImportIsOneOperationWithTheClassAndEveryMember) {
  const std::string roster =
      "ID,Name (English),Section,Group\n6400005,Ann Lee,1,A\n6400077,New Person,2,\n6400006,Bob Roe,2,A\n";
  HttpResponse r = SendClassForm("POST", TokenFor(kTeacher),
                                 {{"course_id", "300", std::nullopt},
                                  {"name", "Imported", std::nullopt},
                                  {"semester", "2025/2", std::nullopt},
                                  File("students", "r.csv", roster)});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string cls = db_.Scalar("SELECT id FROM class");
  const std::string s1 = db_.Scalar("SELECT id FROM section WHERE section_number = 1");
  const std::string s2 = db_.Scalar("SELECT id FROM section WHERE section_number = 2");
  const std::string ga = db_.Scalar(R"(SELECT id FROM "group")");
  // The roster's addresses come from the student ids, so each row is a user of its own.
  auto cs = db_.Rows("SELECT id, user_id FROM class_student ORDER BY id");
  ASSERT_EQ(cs.size(), 3u);
  const std::string op = db_.Scalar("SELECT id FROM operation");
  EXPECT_EQ(
      History(std::stoll(cls)),
      R"([{"id":)" + op + R"(,"at":"T","actor":)" + kTeacherActor +
          R"(,"route":"POST /v1/class","undoes":null,"changes":[)"
          R"({"entity":"class","change":"insert","before":null,"after":{"course_id":300,"name":"Imported","year":2025,"semester":2,"picture":null}},)"
          R"({"entity":"class_student","change":"insert","before":null,"after":)" +
          Member(std::stoll(cs[0][0]), std::stoll(cs[0][1]), "6400005", "Ann Lee", std::stoll(s1), 1, ga,
                 R"("A")") +
          R"(},{"entity":"class_student","change":"insert","before":null,"after":)" +
          Member(std::stoll(cs[1][0]), std::stoll(cs[1][1]), "6400077", "New Person", std::stoll(s2), 2,
                 "null", "null") +
          R"(},{"entity":"class_student","change":"insert","before":null,"after":)" +
          Member(std::stoll(cs[2][0]), std::stoll(cs[2][1]), "6400006", "Bob Roe", std::stoll(s2), 2, ga,
                 R"("A")") +
          "}]}]");
  EXPECT_EQ(Count("operation"), "1");
  EXPECT_EQ(Count("history"), "4");
}

TEST_F(ClassHistory, AReconciliationShowsMovesRemovalsAndAdditionsWithBeforeAndAfter) {
  SeedClasses();
  // Ann moves to section 2 and group B, Bob is removed, a newcomer is added (a new user, whose address the
  // student id gives); the class is renamed in the same request.
  const std::string roster = "ID,Name (English),Section,Group\n6400005,Ann Lee,2,B\n6400044,Di New,1,A\n";
  HttpResponse r = SendClassForm("PATCH", TokenFor(kTao, "student"),
                                 {{"class_id", "7", std::nullopt},
                                  {"name", "Seven B", std::nullopt},
                                  File("students", "r.csv", roster)});
  ASSERT_EQ(r.status, 200) << r.body;
  auto added = db_.Rows("SELECT id, user_id FROM class_student WHERE id NOT IN (500, 501, 510)");
  ASSERT_EQ(added.size(), 1u);
  const std::string op = db_.Scalar("SELECT id FROM operation");
  EXPECT_EQ(
      History(7),
      R"([{"id":)" + op +
          R"(,"at":"T","actor":{"id":3,"email":"tao@students.uni.example","name":"Tao Ng"},"route":"PATCH /v1/class","undoes":null,"changes":[)"
          R"({"entity":"class","change":"update","before":{"course_id":261,"name":"Seven","year":2024,"semester":1,"picture":null},"after":{"course_id":261,"name":"Seven B","year":2024,"semester":1,"picture":null}},)"
          R"({"entity":"class_student","change":"update","before":)" +
          Member(500, kAnn, "6400005", "Ann Lee", 71, 1, "75", R"("A")") + R"(,"after":)" +
          Member(500, kAnn, "6400005", "Ann Lee", 72, 2, "75", R"("A")") +
          R"(},{"entity":"class_student","change":"update","before":)" +
          Member(500, kAnn, "6400005", "Ann Lee", 72, 2, "75", R"("A")") + R"(,"after":)" +
          Member(500, kAnn, "6400005", "Ann Lee", 72, 2, "76", R"("B")") +
          R"(},{"entity":"class_student","change":"insert","before":null,"after":)" +
          Member(std::stoll(added[0][0]), std::stoll(added[0][1]), "6400044", "Di New", 71, 1, "75",
                 R"("A")") +
          R"(},{"entity":"class_student","change":"delete","before":)" +
          Member(501, kBob, "6400006", "Bob Roe", 72, 2, "null", "null") + R"(,"after":null}]}])");
  EXPECT_EQ(History(8), "[]");
}

// Each write route records its changes under the caller and its own route text; the assistant's address and
// the user it makes an assistant (or no longer one) are both recorded, in that order.
TEST_F(ClassHistory, EveryWriteRouteRecordsItsCallerAndRoute) {
  struct Case {
    std::string name, method, path, body;
    std::int64_t caller;
    std::string route;
    std::vector<std::string> changes;  // entity and change of each, in order
  };
  const std::vector<Case> cases = {
      {"add a member",
       "POST",
       "/v1/student",
       R"({"class_id":7,"email":"cat@students.uni.example","section_id":72,"group_id":76})",
       kTeacher,
       "POST /v1/student",
       {"class_student insert"}},
      {"move and withdraw a member",
       "PATCH",
       "/v1/student",
       R"({"class_id":7,"student_id":500,"section":"72","withdrawn":"true"})",
       kTao,
       "PATCH /v1/student",
       {"class_student update"}},
      {"remove a member",
       "DELETE",
       "/v1/student",
       R"({"class_id":7,"user_id":6})",
       kAdmin,
       "DELETE /v1/student",
       {"class_student delete"}},
      {"record an assistant",
       "POST",
       "/v1/TA",
       R"({"class_id":7,"email":"bob@students.uni.example"})",
       kTeacher,
       "POST /v1/TA",
       {"assistant insert", "class_assistant insert"}},
      {"withdraw an assistant",
       "DELETE",
       "/v1/TA",
       R"({"class_id":7,"email":"tao@students.uni.example"})",
       kTeacher,
       "DELETE /v1/TA",
       {"assistant delete", "class_assistant delete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Reset();
    SeedUsers();
    SeedClasses();
    HttpResponse r = Call(c.method, c.path, TokenFor(c.caller, "student"), c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto ops = db_.Rows("SELECT actor_user_id, route, undoes IS NULL FROM operation");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0], (std::vector<std::string>{std::to_string(c.caller), c.route, "t"}));
    auto rows = db_.Rows(
        "SELECT entity || ' ' || CASE WHEN before IS NULL THEN 'insert' WHEN after IS NULL THEN 'delete' "
        "ELSE 'update' END, class_id FROM history ORDER BY id");
    std::vector<std::string> changes;
    for (const auto& row : rows) {
      changes.push_back(row[0]);
      EXPECT_EQ(row[1], "7");
    }
    EXPECT_EQ(changes, c.changes);
    EXPECT_NE(History(7).find(R"("route":")" + c.route + R"(")"), std::string::npos);
  }
}

// A first sign-in with a recorded address makes the user an assistant: that change is the new user's own.
TEST_F(ClassHistory, ASignInThatBringsAssistantRightsIsTheNewUsersOperation) {
  SeedClasses();
  db_.Exec("INSERT INTO assistant (class_id, email) VALUES (8, 's6999@students.uni.example')");
  db_.Exec("DELETE FROM history; DELETE FROM class_feed; DELETE FROM class_feed_head; DELETE FROM operation");
  HttpResponse r =
      Call("POST", "/v1/callback", "", SignIn("s6999@students.uni.example", "Sam Newcomer", "").Body());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string user = db_.Scalar(R"(SELECT id FROM "user" WHERE email = 's6999@students.uni.example')");
  const std::string op = db_.Scalar("SELECT id FROM operation");
  EXPECT_EQ(
      History(8),
      R"([{"id":)" + op + R"(,"at":"T","actor":{"id":)" + user +
          R"(,"email":"s6999@students.uni.example","name":"Sam Newcomer"},"route":"POST /v1/callback","undoes":null,"changes":[)"
          R"({"entity":"class_assistant","change":"insert","before":null,"after":{"user_id":)" +
          user + R"(,"email":"s6999@students.uni.example","name":"Sam Newcomer","is_leader":false}}]}])");
  // A later sign-in of the same user changes nothing of the class.
  r = Call("POST", "/v1/callback", "", SignIn("s6999@students.uni.example", "Sam Newcomer", "").Body());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Count("operation"), "1");
}

TEST_F(ClassHistory, AChangeMadeOutsideTheServiceHasNoActorAndNoRoute) {
  SeedClasses();
  db_.Exec("DELETE FROM class_student WHERE class_id = 7 AND user_id = 6");
  const std::string first = db_.Scalar("SELECT id FROM operation");
  // Two statements of one outside transaction are one operation.
  db_.Exec(
      "BEGIN; UPDATE class_student SET withdrawn = true WHERE id = 500; UPDATE class_assistant SET is_leader "
      "= "
      "true WHERE class_id = 7; COMMIT");
  const std::string second = db_.Scalar("SELECT max(id) FROM operation");
  EXPECT_EQ(
      History(7),
      R"([{"id":)" + second +
          R"(,"at":"T","actor":null,"route":null,"undoes":null,"changes":[{"entity":"class_student","change":"update","before":)" +
          Member(500, kAnn, "6400005", "Ann Lee", 71, 1, "75", R"("A")") + R"(,"after":)" +
          Member(500, kAnn, "6400005", "Ann Lee", 71, 1, "75", R"("A")", true) +
          R"(},{"entity":"class_assistant","change":"update","before":{"user_id":3,"email":"tao@students.uni.example","name":"Tao Ng","is_leader":false},"after":{"user_id":3,"email":"tao@students.uni.example","name":"Tao Ng","is_leader":true}}]},)"
          R"({"id":)" +
          first +
          R"(,"at":"T","actor":null,"route":null,"undoes":null,"changes":[{"entity":"class_student","change":"delete","before":)" +
          Member(501, kBob, "6400006", "Bob Roe", 72, 2, "null", "null") + R"(,"after":null}]}])");
}

// Requests that change nothing, however they are sent, leave no operation behind.
TEST_F(ClassHistory, ARequestThatChangesNothingRecordsNothing) {
  SeedClasses();
  const std::string teacher = TokenFor(kTeacher);
  const std::vector<std::pair<std::string, HttpResponse>> requests = {
      {"same values",
       Call("PATCH", "/v1/student", teacher,
            R"({"class_id":7,"student_id":500,"section":"71","group":"75","withdrawn":"false"})")},
      {"membership of another class",
       Call("PATCH", "/v1/student", teacher, R"({"class_id":7,"student_id":510,"withdrawn":"true"})")},
      {"no such member", Call("DELETE", "/v1/student", teacher, R"({"class_id":7,"user_id":4})")},
      {"address already recorded",
       Call("POST", "/v1/TA", teacher, R"({"class_id":7,"email":"tao@students.uni.example"})")},
      {"address never recorded",
       Call("DELETE", "/v1/TA", teacher, R"({"class_id":7,"email":"nobody@uni.example"})")},
      {"same fields",
       SendClassForm("PATCH", teacher, {{"class_id", "7", std::nullopt}, {"name", "Seven", std::nullopt}})},
      {"same roster", SendClassForm("PATCH", teacher,
                                    {{"class_id", "7", std::nullopt},
                                     File("students", "r.csv",
                                          "ID,Name (English),Section,Group\n6400005,Ann Lee,1,A\n"
                                          "6400006,Bob Roe,2,\n")})},
  };
  for (const auto& [name, r] : requests) EXPECT_EQ(r.status, 200) << name << ": " << r.body;
  EXPECT_EQ(Count("operation"), "0");
  EXPECT_EQ(Count("history"), "0");
  EXPECT_EQ(History(7), "[]");
}

// Clients that change one class at once each get an operation of their own with exactly their changes: every
// write is in history, none twice, none under another's name.
TEST_F(ClassHistory, ConcurrentWritersEachRecordEveryChange) {
  SeedClasses();
  constexpr int kClients = 6;
  constexpr int kRounds = 8;
  // Client i owns membership 600 + i (user 100 + i) and flips its withdrawn mark each round; every other
  // round it also records and withdraws an address of its own.
  std::string seed = R"(INSERT INTO "user" (id, email, name, picture) OVERRIDING SYSTEM VALUE VALUES )";
  for (int i = 0; i < kClients; ++i)
    seed += (i ? ", " : "") + std::string("(") + std::to_string(100 + i) + ", 'c" + std::to_string(i) +
            "@students.uni.example', 'C" + std::to_string(i) + "', '')";
  seed += "; INSERT INTO class_student (id, class_id, user_id, section_id) OVERRIDING SYSTEM VALUE VALUES ";
  for (int i = 0; i < kClients; ++i)
    seed += (i ? ", " : "") + std::string("(") + std::to_string(600 + i) + ", 7, " + std::to_string(100 + i) +
            ", 71)";
  db_.Exec(
      seed +
      "; DELETE FROM history; DELETE FROM class_feed; DELETE FROM class_feed_head; DELETE FROM operation");

  std::vector<std::thread> clients;
  std::vector<int> failures(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([i, &failures] {
      const std::string token = TokenFor(kTeacher);
      const std::string address = "ta" + std::to_string(i) + "@uni.example";
      for (int round = 0; round < kRounds; ++round) {
        const std::string withdrawn = round % 2 == 0 ? "true" : "false";
        if (Call("PATCH", "/v1/student", token,
                 R"({"class_id":7,"student_id":)" + std::to_string(600 + i) + R"(,"withdrawn":")" +
                     withdrawn + R"("})")
                .status != 200)
          ++failures[i];
        const std::string method = round % 2 == 0 ? "POST" : "DELETE";
        if (Call(method, "/v1/TA", token, R"({"class_id":7,"email":")" + address + R"("})").status != 200)
          ++failures[i];
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], 0) << "client " << i;

  // One operation per request, each with exactly one change, by the teacher under the request's route.
  EXPECT_EQ(Count("operation"), std::to_string(2 * kClients * kRounds));
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM operation o WHERE (SELECT count(*) FROM history h WHERE "
                       "h.operation_id = o.id) <> 1 OR actor_user_id <> 1"),
            "0");
  // Per client: every flip of its membership, alternating, and every recording and withdrawal of its address.
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    auto flips = db_.Rows(
        "SELECT h.before->>'withdrawn', h.after->>'withdrawn', o.route FROM history h JOIN operation o ON "
        "o.id "
        "= h.operation_id WHERE h.entity = 'class_student' AND h.entity_key = '" +
        std::to_string(100 + i) + "' ORDER BY h.id");
    ASSERT_EQ(flips.size(), static_cast<std::size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
      const bool set = round % 2 == 0;
      EXPECT_EQ(flips[round], (std::vector<std::string>{set ? "false" : "true", set ? "true" : "false",
                                                        "PATCH /v1/student"}));
    }
    auto addresses = db_.Rows(
        "SELECT CASE WHEN h.before IS NULL THEN 'insert' ELSE 'delete' END, o.route FROM history h JOIN "
        "operation o ON o.id = h.operation_id WHERE h.entity = 'assistant' AND h.entity_key = 'ta" +
        std::to_string(i) + "@uni.example' ORDER BY h.id");
    ASSERT_EQ(addresses.size(), static_cast<std::size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round)
      EXPECT_EQ(addresses[round],
                (std::vector<std::string>{round % 2 == 0 ? "insert" : "delete",
                                          round % 2 == 0 ? "POST /v1/TA" : "DELETE /v1/TA"}));
  }
}

// Pages follow operation ids down; their concatenation is the whole history; another class's operations and
// an operation's changes to another class never show.
TEST_F(ClassHistory, PagesWalkDownByOperationId) {
  SeedClasses();
  for (int i = 0; i < 5; ++i) db_.Exec("UPDATE class SET course_id = course_id + 1 WHERE id = 7");
  db_.Exec("UPDATE class SET course_id = 1 WHERE id = 8");
  db_.Exec("UPDATE class SET name = 'both' WHERE id IN (7, 8)");  // one operation, a change in each class
  auto ids = db_.Rows("SELECT id FROM operation ORDER BY id DESC");
  ASSERT_EQ(ids.size(), 7u);
  const std::vector<std::string> seven = {ids[0][0], ids[2][0], ids[3][0], ids[4][0], ids[5][0], ids[6][0]};

  const auto pageIds = [](const std::string& body) {
    std::vector<std::string> found;
    static const std::regex op(R"(\{"id":(\d+),"at")");
    for (auto m = std::sregex_iterator(body.begin(), body.end(), op); m != std::sregex_iterator(); ++m)
      found.push_back((*m)[1]);
    return found;
  };
  std::vector<std::string> walked;
  std::string before;
  std::vector<std::size_t> sizes;
  for (int guard = 0; guard < 10; ++guard) {
    auto page = pageIds(History(7, "&limit=4" + (before.empty() ? "" : "&before=" + before)));
    sizes.push_back(page.size());
    walked.insert(walked.end(), page.begin(), page.end());
    if (page.size() < 4) break;
    before = page.back();
  }
  EXPECT_EQ(walked, seven);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 2}));
  EXPECT_EQ(pageIds(History(7)), seven);  // the default limit holds them all
  EXPECT_EQ(pageIds(History(7, "&limit=1&before=" + ids[0][0])), std::vector<std::string>{ids[2][0]});
  EXPECT_EQ(pageIds(History(7, "&before=" + ids[6][0])), std::vector<std::string>{});
  EXPECT_EQ(pageIds(History(8)), (std::vector<std::string>{ids[0][0], ids[1][0]}));
  // The shared operation shows only its change to the class that is read.
  const std::string newest = History(7, "&limit=1");
  EXPECT_NE(newest.find(R"("name":"both")"), std::string::npos);
  EXPECT_EQ(newest.find(R"("course_id":1,)"), std::string::npos);
  EXPECT_EQ(History(999), "[]");
}

TEST_F(ClassHistory, BadParametersAnswer400AndStrangersAnswer401) {
  SeedClasses();
  db_.Exec("UPDATE class SET name = 'x' WHERE id = 7");
  struct Case {
    std::string query;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", 400, R"({"error":"Invalid class_id"})"},
      {"class_id=seven", 400, R"({"error":"Invalid class_id"})"},
      {"class_id=7&before=x", 400, R"({"error":"Invalid before"})"},
      {"class_id=7&before=1.5", 400, R"({"error":"Invalid before"})"},
      {"class_id=7&limit=0", 400, R"({"error":"Invalid limit"})"},
      {"class_id=7&limit=501", 400, R"({"error":"Invalid limit"})"},
      {"class_id=7&limit=-1", 400, R"({"error":"Invalid limit"})"},
      {"class_id=7&limit=ten", 400, R"({"error":"Invalid limit"})"},
      {"class_id=7&operation=x&after_change=1", 400, R"({"error":"Invalid operation"})"},
      {"class_id=7&operation=1.5&after_change=1", 400, R"({"error":"Invalid operation"})"},
      {"class_id=7&after_change=1", 400, R"({"error":"Invalid operation"})"},
      {"class_id=7&operation=3", 400, R"({"error":"Invalid after_change"})"},
      {"class_id=7&operation=3&after_change=", 400, R"({"error":"Invalid after_change"})"},
      {"class_id=7&operation=3&after_change=one", 400, R"({"error":"Invalid after_change"})"},
      {"class_id=7&before=9&operation=3&after_change=1", 400, R"({"error":"Invalid before"})"},
      {"class_id=7&limit=0&operation=x", 400, R"({"error":"Invalid limit"})"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Page(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  // The permission check of the class's reads: teachers, administrators and the class's assistants.
  for (auto [caller, allowed] : {std::pair{kTeacher, true},
                                 {kAdmin, true},
                                 {kTao, true},
                                 {kUma, false},
                                 {kCat, false},
                                 {kStaff, false}}) {
    HttpResponse r = Page("class_id=7&limit=500", caller);
    EXPECT_EQ(r.status, allowed ? 200 : 401) << caller << ": " << r.body;
    if (!allowed) {
      EXPECT_EQ(r.body, kNoPermission) << caller;
    }
  }
  HttpResponse r = Call("GET", "/v1/class/history?class_id=7", "");
  EXPECT_EQ(r.status, 401);
}

constexpr int kPageChanges = 3;

// The history of a service whose pages hold at most kPageChanges changes.
class ClassHistoryPages : public ClassHistory {
 protected:
  static void SetUpTestSuite() { StartService({{"HISTORY_PAGE_CHANGES", std::to_string(kPageChanges)}}); }

  // Outside transactions on class 7, one operation each, oldest first, with as many changes as `sizes` says;
  // change k of them all sets the course to 1000 + k. Their ids, oldest first.
  std::vector<std::string> SeedOperations(const std::vector<int>& sizes) {
    SeedClasses();
    int course = 1000;
    for (int size : sizes) {
      std::string sql = "BEGIN;";
      for (int k = 0; k < size; ++k)
        sql += " UPDATE class SET course_id = " + std::to_string(++course) + " WHERE id = 7;";
      db_.Exec(sql + " COMMIT");
    }
    std::vector<std::string> ids;
    for (const auto& row : db_.Rows("SELECT id FROM operation ORDER BY id")) ids.push_back(row[0]);
    EXPECT_EQ(ids.size(), sizes.size());
    return ids;
  }

  // An operation of a page as its JSON shows it: its id, the courses its changes set, and where it goes on.
  struct Shown {
    std::string id;
    std::vector<std::int64_t> courses;
    std::optional<std::int64_t> continue_after;
    std::string header;  // the members before "changes", serialized
  };
  std::vector<Shown> Read(const std::string& query) {
    HttpResponse r = Page("class_id=7&" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    std::vector<Shown> page;
    const boost::json::value parsed = boost::json::parse(r.body);
    for (const boost::json::value& v : parsed.as_array()) {
      const boost::json::object& op = v.as_object();
      Shown shown{std::to_string(op.at("id").as_int64()), {}, std::nullopt, {}};
      for (const auto& member : op) {
        if (member.key() == "changes") break;
        shown.header += std::string(member.key()) + "=" + boost::json::serialize(member.value()) + ";";
      }
      for (const boost::json::value& change : op.at("changes").as_array())
        shown.courses.push_back(change.at("after").at("course_id").as_int64());
      if (const boost::json::value* more = op.if_contains("continue_after"))
        shown.continue_after = more->as_int64();
      // Only a cut operation has the member, and it comes last.
      EXPECT_EQ(std::string(op.begin()[op.size() - 1].key()),
                shown.continue_after ? "continue_after" : "changes");
      page.push_back(std::move(shown));
    }
    return page;
  }
  // The query of the page after `page`: inside its last operation when that one goes on, else below it.
  static std::string Next(const std::vector<Shown>& page) {
    const Shown& last = page.back();
    if (last.continue_after)
      return "operation=" + last.id + "&after_change=" + std::to_string(*last.continue_after);
    return "before=" + last.id;
  }
};

// Operations of 1, 7, 2, 1 and 3 changes (oldest first) under pages of 3 changes: a page takes operations
// while their changes fit, the 7 are cut into pages of 3, 3 and 1, and the page that ends them goes on with
// the next operation. Followed from page to page, every change comes exactly once, newest operation first and
// each operation's changes in the order made; a continued operation shows the same header on every page.
TEST_F(ClassHistoryPages, ALargeOperationIsCutIntoPagesAndContinuedByACursor) {
  const std::vector<std::string> ids = SeedOperations({1, 7, 2, 1, 3});
  const auto label = [&ids](const Shown& op) {
    std::string text = "op" + std::to_string(std::find(ids.begin(), ids.end(), op.id) - ids.begin() + 1) +
                       ":" + std::to_string(op.courses.size());
    return op.continue_after ? text + "+" : text;
  };

  std::vector<std::string> layout;
  std::vector<std::int64_t> courses;
  std::map<std::string, std::string> headers;
  std::string query = "";
  for (int guard = 0; guard < 10; ++guard) {
    std::vector<Shown> page = Read(query);
    if (page.empty()) break;
    std::string shape;
    for (const Shown& op : page) {
      shape += (shape.empty() ? "" : " ") + label(op);
      courses.insert(courses.end(), op.courses.begin(), op.courses.end());
      auto [known, fresh] = headers.emplace(op.id, op.header);
      EXPECT_EQ(known->second, op.header) << "operation " << op.id;
    }
    layout.push_back(shape);
    query = Next(page);
  }
  EXPECT_EQ(layout, (std::vector<std::string>{"op5:3", "op4:1 op3:2", "op2:3+", "op2:3+", "op2:1 op1:1"}));
  // Operation k's changes set the courses after those of the operations before it.
  EXPECT_EQ(courses, (std::vector<std::int64_t>{1012, 1013, 1014, 1011, 1009, 1010, 1002, 1003, 1004, 1005,
                                                1006, 1007, 1008, 1001}));
  // A cursor names the last change shown: the history's own id of it.
  const auto cut = Read("before=" + ids[2]);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(
      std::to_string(*cut[0].continue_after),
      db_.Scalar("SELECT id FROM history WHERE operation_id = " + ids[1] + " ORDER BY id OFFSET 2 LIMIT 1"));
}

// A page holds `limit` operations at most, the continued one among them; a cursor past an operation's last
// change, or inside an operation that did not change the class, starts below that operation; an operation
// after the first whose changes would pass the bound waits for the next page, whole.
TEST_F(ClassHistoryPages, LimitCountsOperationsAndACursorWithNothingLeftStartsBelow) {
  const std::vector<std::string> ids = SeedOperations({1, 1, 4, 1});
  db_.Exec("UPDATE class SET name = 'Eight B' WHERE id = 8");
  const std::string other = db_.Scalar("SELECT max(id) FROM operation");
  const std::string last_of_third = db_.Scalar("SELECT max(id) FROM history WHERE operation_id = " + ids[2]);
  const std::string third_of_third =
      db_.Scalar("SELECT id FROM history WHERE operation_id = " + ids[2] + " ORDER BY id OFFSET 2 LIMIT 1");
  const auto shape = [this](const std::string& query) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const Shown& op : Read(query)) out.emplace_back(op.id, op.courses.size());
    return out;
  };
  using Shape = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(shape("limit=1"), (Shape{{ids[3], 1}}));
  EXPECT_EQ(shape("limit=2&before=" + ids[2]), (Shape{{ids[1], 1}, {ids[0], 1}}));
  EXPECT_EQ(shape("operation=" + ids[2] + "&after_change=" + third_of_third),
            (Shape{{ids[2], 1}, {ids[1], 1}, {ids[0], 1}}));
  EXPECT_EQ(shape("limit=1&operation=" + ids[2] + "&after_change=" + third_of_third), (Shape{{ids[2], 1}}));
  EXPECT_EQ(shape("operation=" + ids[2] + "&after_change=" + last_of_third),
            (Shape{{ids[1], 1}, {ids[0], 1}}));
  // Below the other class's operation: the fourth, and not the third, whose 4 changes would pass the bound.
  EXPECT_EQ(shape("operation=" + other + "&after_change=0"), (Shape{{ids[3], 1}}));
}

}  // namespace
}  // namespace rollbook::test
