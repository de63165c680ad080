// POST /v1/class/undo against the real binary and database: every kind of recorded write put back exactly and
// put again by undoing the undo, a refusal that lists the later changes and writes nothing, and the checks of
// the request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/class_fixture.h"

namespace rollbook::test {
namespace {

using ::testing::MatchesRegex;

class ClassUndo : public ClassApiTest {
 protected:
  void SetUp() override {
    ClassApiTest::SetUp();
    SeedClass();
  }

  // Class 7 by the teacher: sections 1, 2 and 3, groups A, B and C. Members: Ann (1, A), Bob (2, no group),
  // the staff member without a student row (1, no group) and Dan (3, C, withdrawn). Assistants: Tao and Ann
  // by address, Ann marked as leader by an outside tool; Cat is a leader by user only, with no address
  // recorded. Class 8 has Ann in its own section and Uma as assistant; no write to class 7 may touch it.
  // Every seeded row was written by an outside tool, so history holds it as earlier operations.
  void SeedClass() {
    db_.Exec(PeopleSql({kDan}) + R"sql(
      INSERT INTO class (id, course_id, name, semester, year, picture_id, creator_user_id) OVERRIDING SYSTEM VALUE
        VALUES (7, 261, 'Seven', 1, 2024, NULL, 1), (8, 262, 'Eight', 2, 2024, NULL, 1);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES
        (71, 7, 1), (72, 7, 2), (73, 7, 3), (81, 8, 1);
      INSERT INTO "group" (id, class_id, group_name) OVERRIDING SYSTEM VALUE VALUES
        (75, 7, 'A'), (76, 7, 'B'), (77, 7, 'C');
      INSERT INTO assistant (class_id, email) VALUES (7, 'tao@students.uni.example'),
        (7, 'ann@students.uni.example'), (8, 'uma@students.uni.example');
      UPDATE class_assistant SET is_leader = true WHERE class_id = 7 AND user_id = 5;
      INSERT INTO class_assistant (class_id, user_id, is_leader) VALUES (7, 4, true);
      INSERT INTO class_student (id, class_id, user_id, section_id, group_id, withdrawn) OVERRIDING SYSTEM VALUE
        VALUES (500, 7, 5, 71, 75, false), (501, 7, 6, 72, NULL, false), (502, 7, 7, 71, NULL, false),
               (503, 7, 10, 73, 77, true), (510, 8, 5, 81, NULL, false);
    )sql");
  }

  // Every table that an undo may write, and the teacher and admin tables it must not.
  RowSet RosterTables() {
    RowSet all;
    for (const char* sql :
         {"SELECT 'class', * FROM class ORDER BY id", "SELECT 'picture', * FROM picture ORDER BY id",
          "SELECT 'section', * FROM section ORDER BY id", "SELECT 'group', * FROM \"group\" ORDER BY id",
          "SELECT 'class_student', * FROM class_student ORDER BY id",
          "SELECT 'class_assistant', * FROM class_assistant ORDER BY class_id, user_id",
          "SELECT 'assistant', * FROM assistant ORDER BY class_id, email",
          "SELECT 'teacher', * FROM teacher ORDER BY user_id",
          "SELECT 'admin', * FROM admin ORDER BY user_id"}) {
      RowSet rows = db_.Rows(sql);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }
  // The users and student rows, which an undo leaves as they are.
  RowSet People() {
    RowSet all = db_.Rows("SELECT 'user', * FROM \"user\" ORDER BY id");
    RowSet students = db_.Rows("SELECT 'student', * FROM student ORDER BY user_id");
    all.insert(all.end(), students.begin(), students.end());
    return all;
  }
  // The newest operation and how many operations there are.
  std::int64_t LastOperation() {
    return std::stoll(db_.Scalar("SELECT coalesce(max(id), 0) FROM operation"));
  }
  std::string OperationCount() { return db_.Scalar("SELECT count(*) FROM operation"); }

  static HttpResponse Undo(std::int64_t operation, std::int64_t class_id = 7,
                           std::int64_t caller = kTeacher) {
    return Call(
        "POST",
        "/v1/class/undo?class_id=" + std::to_string(class_id) + "&operation=" + std::to_string(operation),
        TokenFor(caller, "student"));
  }
  static std::string Done(std::int64_t operation, std::int64_t reverted, std::int64_t skipped = 0) {
    return R"({"operation":)" + std::to_string(operation) + R"(,"reverted":)" + std::to_string(reverted) +
           R"(,"skipped":)" + std::to_string(skipped) + "}";
  }
  static std::string ReconcileCsv() {
    return "ID,Name (English),Section,Group\n"
           "6400005,Ann,2,B\n"
           "6400006,Bob,1,A\n"
           "6500001,New Student,3,C\n";
  }
};

// The conflicts of a 409 body with each time replaced by "T", after checking that it is an ISO 8601 time in
// UTC.
std::string WithoutTimes(const std::string& body) {
  static const std::regex kAt(R"re("at":"([^"]*)")re");
  for (std::sregex_iterator it(body.begin(), body.end(), kAt), end; it != end; ++it)
    EXPECT_THAT((*it)[1].str(),
                MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z)"));
  return std::regex_replace(body, kAt, R"("at":"T")");
}

struct Write {
  std::string name;
  std::function<HttpResponse()> write;  // made as the teacher; none made by an outside tool
  std::int64_t reverted;                // rows of class 7 the write changed
  std::int64_t redone = reverted;       // rows the undo changed, when more (see the case)
};

// Each write is undone, which puts back exactly the rows and values before it in every roster table (users
// and students it made stay); undoing the undo puts the write back; undoing the write once more is refused,
// since the undo and the redo changed its rows since, and writes nothing.
TEST_F(ClassUndo, UndoingAWritePutsBackEveryRowAndUndoingTheUndoPutsItAgain) {
  const std::string teacher = TokenFor(kTeacher);
  const Write writes[] = {
      {"reconcile: moves, an enrolment, removals",
       [] {
         return SendClassForm("PATCH", TokenFor(kTeacher),
                              {{"class_id", "7", std::nullopt}, File("students", "r.csv", ReconcileCsv())});
       },
       5},
      {"class fields",
       [] {
         return SendClassForm(
             "PATCH", TokenFor(kTeacher),
             Fields({{"class_id", "7"}, {"course_id", "300"}, {"name", "Renamed"}, {"semester", "2025/2"}}));
       },
       1},
      {"membership moved and withdrawn",
       [&] {
         return Call("PATCH", "/v1/student", teacher,
                     R"({"class_id":7,"student_id":501,"section":"73","group":"77","withdrawn":"true"})");
       },
       1},
      {"withdrawn member removed",
       [&] { return Call("DELETE", "/v1/student", teacher, R"({"class_id":7,"user_id":10})"); }, 1},
      {"member added",
       [&] {
         return Call("POST", "/v1/student", teacher,
                     R"({"class_id":7,"email":"uma@students.uni.example","section_id":72,"group_id":76})");
       },
       1},
      {"address recorded, its user made assistant",
       [&] {
         return Call("POST", "/v1/TA", teacher, R"({"class_id":7,"email":"bob@students.uni.example"})");
       },
       2},
      {"leader's address withdrawn",
       [&] {
         return Call("DELETE", "/v1/TA", teacher, R"({"class_id":7,"email":"ann@students.uni.example"})");
       },
       2},
      // The address's trigger removes Cat's leader row when the undo withdraws the address; the undo puts
      // that row back, as the write never changed it, and so has changed it twice: the redo puts it back too.
      {"address recorded for a user who already leads",
       [&] {
         return Call("POST", "/v1/TA", teacher, R"({"class_id":7,"email":"cat@students.uni.example"})");
       },
       1, 2},
      {"outside tool's update",
       [this] {
         db_.Exec("UPDATE class_student SET withdrawn = true, group_id = 76 WHERE id = 500");
         return HttpResponse{200, {}, {}};
       },
       1},
      {"outside tool's delete of every member and assistant",
       [this] {
         db_.Exec(
             "DELETE FROM class_student WHERE class_id = 7; DELETE FROM class_assistant WHERE class_id = 7");
         return HttpResponse{200, {}, {}};
       },
       7},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    db_.Reset();
    SeedUsers();
    SeedClass();
    const RowSet before = RosterTables();
    HttpResponse r = w.write();
    ASSERT_EQ(r.status, 200) << r.body;
    const RowSet after = RosterTables(), people = People();
    ASSERT_NE(after, before);
    const std::int64_t write = LastOperation();

    r = Undo(write);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Done(write + 1, w.reverted));
    EXPECT_EQ(RosterTables(), before);
    EXPECT_EQ(People(), people);
    EXPECT_EQ(db_.Rows("SELECT actor_user_id, route, undoes FROM operation WHERE id = " +
                       std::to_string(write + 1)),
              (RowSet{{"1", "POST /v1/class/undo", std::to_string(write)}}));

    r = Undo(write + 1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Done(write + 2, w.redone));
    EXPECT_EQ(RosterTables(), after);
    EXPECT_EQ(People(), people);

    const std::string operations = OperationCount();
    r = Undo(write);
    EXPECT_EQ(r.status, 409);
    EXPECT_THAT(r.body, ::testing::StartsWith(
                            R"({"error":"Rows changed since the operation","conflicts":[{"operation":)" +
                            std::to_string(write + 1) + ","));
    EXPECT_EQ(RosterTables(), after);
    EXPECT_EQ(OperationCount(), operations);
  }
}

TEST_F(ClassUndo, AConflictListsEveryLaterChangeAndWritesNothing) {
  HttpResponse r =
      SendClassForm("PATCH", TokenFor(kTeacher),
                    {{"class_id", "7", std::nullopt}, File("students", "r.csv", ReconcileCsv())});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::int64_t reconcile = LastOperation();
  // Ann moved by the reconciliation, moved again by an assistant; Dan, whom it removed, added back by an
  // outside tool; Tao's address, which it did not touch, withdrawn (no conflict).
  ASSERT_EQ(Call("PATCH", "/v1/student", TokenFor(kTao), R"({"class_id":7,"student_id":500,"section":"71"})")
                .status,
            200);
  db_.Exec("INSERT INTO class_student (class_id, user_id, section_id) VALUES (7, 10, 71)");
  ASSERT_EQ(
      Call("DELETE", "/v1/TA", TokenFor(kTeacher), R"({"class_id":7,"email":"tao@students.uni.example"})")
          .status,
      200);
  const RowSet tables = RosterTables();
  const std::string operations = OperationCount();

  r = Undo(reconcile, 7, kAdmin);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(WithoutTimes(r.body),
            R"({"error":"Rows changed since the operation","conflicts":[)"
            R"({"operation":)" +
                std::to_string(reconcile + 1) +
                R"(,"entity":"class_student","key":"5","route":"PATCH /v1/student","at":"T"},)"
                R"({"operation":)" +
                std::to_string(reconcile + 2) +
                R"(,"entity":"class_student","key":"10","route":null,"at":"T"}]})");
  EXPECT_EQ(RosterTables(), tables);
  EXPECT_EQ(OperationCount(), operations);
  // The later changes can be undone, having none after them.
  EXPECT_EQ(Undo(reconcile + 2).status, 200);
  EXPECT_EQ(Undo(reconcile + 1).status, 200);
}

// Operations are numbered when they begin, not when they commit: an outside tool's transaction that began
// before the operation undone can change one of its rows after it, and is a conflict all the same.
TEST_F(ClassUndo, ALaterChangeByAnEarlierOperationIsAConflict) {
  TestDb tool;
  tool.Exec("BEGIN; UPDATE class SET name = 'Tool' WHERE id = 8");
  ASSERT_EQ(Call("PATCH", "/v1/student", TokenFor(kTeacher),
                 R"({"class_id":7,"student_id":501,"withdrawn":"true"})")
                .status,
            200);
  const std::int64_t write = LastOperation();
  tool.Exec("UPDATE class_student SET group_id = 76 WHERE id = 501; COMMIT");
  const RowSet tables = RosterTables();

  HttpResponse r = Undo(write);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(WithoutTimes(r.body),
            R"({"error":"Rows changed since the operation","conflicts":[{"operation":)" +
                std::to_string(write - 1) +
                R"(,"entity":"class_student","key":"6","route":null,"at":"T"}]})");
  EXPECT_EQ(RosterTables(), tables);
}

// A write that has not committed when the undo starts: its row is the undo's to check, so the undo must wait
// for it and then see it. `pending` runs in a transaction of an outside tool, left open until some statement
// of the service waits for a lock; once it commits, the undo must answer 409 with that write among the
// conflicts and leave its change in place.
struct Pending {
  std::string name;
  std::function<HttpResponse(ClassUndo&)> write;  // the operation undone, made as the teacher
  std::string pending;                            // the outside tool's write
  std::string key;                                // the conflict's row: a membership's user id
};

TEST_F(ClassUndo, AWriteThatCommitsWhileTheUndoWaitsIsAConflict) {
  const Pending cases[] = {
      // The undo locks the row before its check, and waits.
      {"row changed",
       [](ClassUndo&) {
         return Call("PATCH", "/v1/student", TokenFor(kTeacher),
                     R"({"class_id":7,"student_id":501,"withdrawn":"true"})");
       },
       "UPDATE class_student SET group_id = 76 WHERE id = 501", "6"},
      // No row to lock: the undo's insert of the removed row waits for the new one's key, then fails.
      {"removed row's key taken",
       [](ClassUndo&) {
         return Call("DELETE", "/v1/student", TokenFor(kTeacher), R"({"class_id":7,"user_id":10})");
       },
       "INSERT INTO class_student (class_id, user_id, section_id) VALUES (7, 10, 71)", "10"},
  };
  for (const Pending& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Reset();
    SeedUsers();
    SeedClass();
    ASSERT_EQ(c.write(*this).status, 200);
    const std::int64_t write = LastOperation();
    TestDb tool;
    tool.Exec("BEGIN; " + c.pending);
    std::future<HttpResponse> undo = std::async(std::launch::async, [write] { return Undo(write); });
    // Bounded: a service that never waits is a failure, reported below by the answer.
    for (int i = 0;
         i < 1000 && db_.Scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                "AND backend_type = 'client backend'") == "0";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tool.Exec("COMMIT");
    const RowSet tables = RosterTables();
    HttpResponse r = undo.get();
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(WithoutTimes(r.body),
              R"({"error":"Rows changed since the operation","conflicts":[{"operation":)" +
                  std::to_string(write + 1) + R"(,"entity":"class_student","key":")" + c.key +
                  R"(","route":null,"at":"T"}]})");
    EXPECT_EQ(RosterTables(), tables);
    EXPECT_EQ(std::stoll(db_.Scalar("SELECT max(id) FROM operation")), write + 1);
  }
}

// The picture's file was replaced on disk, so an undo of the edit puts back the class's fields and leaves the
// picture (the replacement of its file and the first picture of a class alike) as the edit made it.
TEST_F(ClassUndo, UndoingAnEditKeepsThePictureItGave) {
  db_.Exec(R"sql(
    INSERT INTO picture (id, path) OVERRIDING SYSTEM VALUE VALUES (50, 'old.png');
    UPDATE class SET picture_id = 50 WHERE id = 8;
    INSERT INTO class (id, course_id, name, semester, year, creator_user_id) OVERRIDING SYSTEM VALUE
      VALUES (9, 263, 'Nine', 1, 2024, 1);
  )sql");
  WritePicture("old.png", "old picture");
  struct Edit {
    std::int64_t class_id;
    std::string filename;
    std::optional<std::string> name;
    std::string done;  // the undo's answer, its operation written as N
  };
  const Edit edits[] = {
      // The name put back; the replaced file's change left.
      {8, "new.png", "Renamed", R"({"operation":N,"reverted":1,"skipped":1})"},
      {8, "new.jpg", "Renamed", R"({"operation":N,"reverted":1,"skipped":1})"},
      {8, "same.png", std::nullopt, R"({"operation":null,"reverted":0,"skipped":1})"},
      // A first picture is a change of the class row: its name put back, its picture left.
      {7, "first.png", "Renamed", R"({"operation":N,"reverted":1,"skipped":0})"},
      {7, "second.png", std::nullopt, R"({"operation":null,"reverted":0,"skipped":1})"},
      {9, "only.png", std::nullopt, R"({"operation":null,"reverted":0,"skipped":1})"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.filename);
    const RowSet classes = db_.Rows("SELECT course_id, name, semester, year FROM class ORDER BY id");
    std::vector<FormPart> form = {{"class_id", std::to_string(e.class_id), std::nullopt},
                                  {"image", "new bytes of " + e.filename, e.filename}};
    if (e.name) form.push_back({"name", *e.name, std::nullopt});
    HttpResponse r = SendClassForm("PATCH", TokenFor(kTeacher), form);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::int64_t edit = LastOperation();
    const RowSet pictures =
        db_.Rows("SELECT c.id, p.path FROM class c LEFT JOIN picture p ON p.id = c.picture_id ORDER BY c.id");
    const auto files = PictureFiles();

    r = Undo(edit, e.class_id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::regex_replace(e.done, std::regex("N"), std::to_string(edit + 1)));
    EXPECT_EQ(db_.Rows("SELECT course_id, name, semester, year FROM class ORDER BY id"), classes);
    EXPECT_EQ(
        db_.Rows("SELECT c.id, p.path FROM class c LEFT JOIN picture p ON p.id = c.picture_id ORDER BY c.id"),
        pictures);
    EXPECT_EQ(PictureFiles(), files);
  }
}

TEST_F(ClassUndo, UndoingAClassCreationEmptiesItsRosterAndKeepsTheClass) {
  HttpResponse r = SendClassForm("POST", TokenFor(kTeacher),
                                 {{"course_id", "400", std::nullopt},
                                  {"name", "Created", std::nullopt},
                                  {"semester", "2025/1", std::nullopt},
                                  File("students", "r.csv", ReconcileCsv())});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::int64_t create = LastOperation();
  const std::string class_id = db_.Scalar("SELECT id FROM class WHERE course_id = 400");
  ASSERT_EQ(db_.Scalar("SELECT count(*) FROM class_student WHERE class_id = " + class_id), "3");
  const RowSet sections = db_.Rows("SELECT * FROM section WHERE class_id = " + class_id + " ORDER BY id");

  r = Undo(create, std::stoll(class_id));
  EXPECT_EQ(r.status, 200);
  // The three memberships put back (removed); the class's creation left as it is.
  EXPECT_EQ(r.body, Done(create + 1, 3, 1));
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM class_student WHERE class_id = " + class_id), "0");
  EXPECT_EQ(db_.Scalar("SELECT name FROM class WHERE id = " + class_id), "Created");
  // Sections and groups are not history: those the import made stay, without members.
  EXPECT_EQ(db_.Rows("SELECT * FROM section WHERE class_id = " + class_id + " ORDER BY id"), sections);
}

TEST_F(ClassUndo, AnOperationWithoutAChangeInTheClassIsNotFound) {
  ASSERT_EQ(Call("DELETE", "/v1/student", TokenFor(kTeacher), R"({"class_id":7,"user_id":10})").status, 200);
  const std::int64_t removal = LastOperation();
  const RowSet tables = RosterTables();
  const std::string operations = OperationCount();
  for (auto [class_id, operation] : {std::pair<std::int64_t, std::int64_t>{8, removal},
                                     {7, removal + 1},
                                     {7, 0},
                                     {7, -1},
                                     {999, removal}}) {
    SCOPED_TRACE(std::to_string(class_id) + "/" + std::to_string(operation));
    HttpResponse r = Undo(operation, class_id);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Operation not found in this class"})");
  }
  EXPECT_EQ(RosterTables(), tables);
  EXPECT_EQ(OperationCount(), operations);
}

TEST_F(ClassUndo, TheClassIsCheckedThenThePermissionThenTheOperation) {
  const RowSet tables = RosterTables();
  struct Query {
    std::string query;
    long status;
    std::string
        body;  // for the teacher; a student who assists another class gets 401 unless the class_id is bad
  };
  const std::string bad_class = R"({"error":"Invalid class_id"})";
  const std::string bad_operation = R"({"error":"Invalid operation"})";
  const Query queries[] = {
      {"", 400, bad_class},
      {"?operation=1", 400, bad_class},
      {"?class_id=x&operation=1", 400, bad_class},
      {"?class_id=7.0&operation=1", 400, bad_class},
      {"?class_id=7", 400, bad_operation},
      {"?class_id=7&operation=", 400, bad_operation},
      {"?class_id=7&operation=one", 400, bad_operation},
      {"?class_id=7&operation=1x", 400, bad_operation},
      {"?class_id=7&operation=9223372036854775808", 400, bad_operation},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.query);
    HttpResponse r = Call("POST", "/v1/class/undo" + q.query, TokenFor(kTeacher));
    EXPECT_EQ(r.status, q.status);
    EXPECT_EQ(r.body, q.body);
    r = Call("POST", "/v1/class/undo" + q.query, TokenFor(kUma, "teacher"));
    const bool bad_id = q.body == bad_class;
    EXPECT_EQ(r.status, bad_id ? 400 : 401);
    EXPECT_EQ(r.body, bad_id ? bad_class : kNoPermission);
  }
  HttpResponse r = Call("POST", "/v1/class/undo?class_id=7&operation=1", "Bearer not.a.token");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kUnauthorized);
  EXPECT_EQ(RosterTables(), tables);
}

TEST_F(ClassUndo, OnlyTeachersAdminsAndTheClassAssistantsMayUndo) {
  // As ExpectOnlyAllowedCallersAct, with an operation made for each caller: an outside tool's update.
  const Caller callers[] = {{"teacher", kTeacher, "student", true},
                            {"admin", kAdmin, "", true},
                            {"assistant of the class", kTao, "student", true},
                            {"assistant of another class", kUma, "teacher", false},
                            {"leader by user only", kCat, "admin", true},
                            {"member of the class", kBob, "teacher", false},
                            {"user without any row", kEve, "admin", false}};
  for (const Caller& caller : callers) {
    SCOPED_TRACE(caller.who);
    db_.Reset();
    SeedUsers();
    SeedClass();
    db_.Exec("UPDATE class_student SET withdrawn = true WHERE id = 501");
    const std::string operation = std::to_string(LastOperation());
    const RowSet before = RosterTables();
    HttpResponse r = Call("POST", "/v1/class/undo?class_id=7&operation=" + operation,
                          TokenFor(caller.user_id, caller.role));
    if (caller.allowed) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(db_.Scalar("SELECT withdrawn FROM class_student WHERE id = 501"), "f");
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, kNoPermission);
      EXPECT_EQ(RosterTables(), before);
    }
  }
}

}  // namespace
}  // namespace rollbook::test
