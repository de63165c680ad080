// The class listing GET /v1/class, the section and group listings GET /v1/section and GET /v1/group, and the
// roster export GET /v1/class/roster against the real binary and database, with the export's round trip
// through PATCH /v1/class.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/class_fixture.h"

namespace rollbook::test {
namespace {

using ::testing::IsEmpty;

constexpr const char* kInvalidClassId = R"({"error":"Invalid class_id"})";
constexpr const char* kCsvHeader = "ID,Name (English),Section,Group\r\n";

class ClassTools : public ClassApiTest {
 protected:
  // Class 7 (no picture) and class 8 (picture 50), both by the teacher. Class 7 has sections -3, 1, 2, 5 (no
  // member) and 10, groups whose names sort differently by bytes and by letters, and members whose names and
  // student ids need care in a CSV file (formula-like names and group names, quotes, line breaks, a student
  // id with a comma and a leading "-"); two members (the staff member and Eve) have no student row, two
  // students share a student id. Tao assists class 7, Uma class 8, and the staff member, who is no student,
  // has an assistant row for class 7 as well. Class 8 holds a membership that points at class 7's section 1
  // and group A, which counts for neither.
  void SeedRosterClasses() {
    db_.Exec(PeopleSql(kFirstOddStudent, kLastOddStudent) + R"sql(
      INSERT INTO picture (id, path) OVERRIDING SYSTEM VALUE VALUES (50, 'cafe.png');
      INSERT INTO class (id, course_id, name, semester, year, picture_id, creator_user_id) OVERRIDING SYSTEM VALUE
        VALUES (7, 261, 'Seven', 1, 2024, NULL, 1), (8, 262, 'Eight', 2, 2024, 50, 1);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES
        (71, 7, 1), (72, 7, 2), (73, 7, -3), (74, 7, 10), (79, 7, 5), (90, 8, 1), (91, 8, 7);
      INSERT INTO "group" (id, class_id, group_name) OVERRIDING SYSTEM VALUE VALUES
        (75, 7, 'A'), (76, 7, 'B'), (77, 7, 'G,1'), (78, 7, 'Q"G'), (80, 7, 'a'), (81, 7, '_x'), (82, 7, 'é'),
        (83, 7, 'Z'), (84, 7, '=G'), (92, 8, 'A'), (93, 8, 'Other');
      INSERT INTO class_assistant (class_id, user_id) VALUES (7, 3), (8, 8), (7, 7);
      INSERT INTO class_student (id, class_id, user_id, section_id, group_id, withdrawn) OVERRIDING SYSTEM VALUE
        VALUES (500, 7, 5, 71, 75, false), (501, 7, 6, 72, NULL, false), (502, 7, 7, 71, NULL, false),
        (503, 7, 9, 72, 76, false), (504, 7, 20, 74, 77, false), (505, 7, 21, 73, 78, false),
        (506, 7, 22, 71, 76, false), (507, 7, 23, 72, NULL, true), (508, 7, 24, 71, 80, true),
        (509, 7, 25, 71, 84, false), (510, 7, 26, 72, NULL, false), (511, 7, 27, 71, 81, false),
        (512, 7, 28, 71, NULL, false), (513, 7, 29, 72, NULL, false), (514, 7, 30, 71, 82, false),
        (515, 7, 32, 71, NULL, false), (516, 7, 31, 72, NULL, false), (517, 7, 33, 71, NULL, false),
        (518, 7, 34, 71, NULL, false), (519, 7, 35, 71, NULL, false), (522, 7, 36, 72, NULL, false),
        (521, 8, 5, 90, 92, false);
    )sql");
  }
  void Seed() {
    SeedUsers();
    SeedRosterClasses();
  }

  // Every table of the schema, in a fixed order.
  RowSet EveryTable() {
    RowSet all = Tables();
    for (const char* sql :
         {"SELECT 'teacher', * FROM teacher ORDER BY 2", "SELECT 'admin', * FROM admin ORDER BY 2",
          "SELECT 'class_assistant', * FROM class_assistant ORDER BY 2, 3",
          "SELECT 'assistant', * FROM assistant ORDER BY 2, 3"}) {
      RowSet rows = db_.Rows(sql);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }
};

// The roster of class 7 as exported: by student id in byte order, the two students who share one by user id,
// the two members without a student row left out; fields with a comma, quote or line break quoted, names that
// start like a formula behind a "'", ids, sections and group names as they are.
const std::string kClass7Csv = std::string(kCsvHeader) +
                               "\"-5,\"\"x\"\"\",Dash Id,2,\r\n"
                               "6400005,Ann Lee,1,A\r\n"
                               "6400006,Bob Roe,2,\r\n"
                               "6400020,\"Comma, Carl\",10,\"G,1\"\r\n"
                               "6400021,\"Quote \"\"Q\"\" Quinn\",-3,\"Q\"\"G\"\r\n"
                               "6400022,\"Line\nBreak\",1,B\r\n"
                               "6400023,'=SUM(A1),2,\r\n"
                               "6400024,\"'-minus, x\",1,a\r\n"
                               "6400025,'+plus,1,=G\r\n"
                               "6400026,'@at,2,\r\n"
                               "6400027,'\tTab,1,_x\r\n"
                               "6400028,\"'\rCR\",1,\r\n"
                               "6400029,\"Crlf\r\nName\",2,\r\n"
                               "6400030,a=b 'quoted',1,é\r\n"
                               "6400040,Twin One,2,\r\n"
                               "6400040,\"Twin \"\"Two\"\"\",1,\r\n"
                               "99,Short Id,1,\r\n"
                               "A100,Upper,1,\r\n"
                               "a100,Lower,1,\r\n";

TEST_F(ClassTools, EveryRouteRefusesAMissingOrForgedToken) {
  SeedRosterClasses();
  const std::string paths[] = {"/v1/class",
                               "/v1/section?class_id=7",
                               "/v1/group?class_id=7",
                               "/v1/class/roster?class_id=7",
                               "/v1/section?class_id=x",
                               "/v1/class/roster"};
  const std::string tokens[] = {"", "Bearer not.a.token", "bearer " + TokenFor(kTeacher).substr(7)};
  for (const std::string& path : paths) {
    for (const std::string& token : tokens) {
      SCOPED_TRACE(path + " with token '" + token + "'");
      HttpResponse r = Call("GET", path, token);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, kUnauthorized);
    }
  }
}

// Teachers and administrators may read every class, students only the classes they assist; the role claim
// plays no part, and an assistant row without a student row gives no right.
TEST_F(ClassTools, OnlyTeachersAdminsAndTheClassAssistantsMayReadSectionsGroupsAndRoster) {
  const RouteCall calls[] = {{"GET", "/v1/section?class_id=7", ""},
                             {"GET", "/v1/group?class_id=7", ""},
                             {"GET", "/v1/class/roster?class_id=7", ""}};
  const Caller callers[] = {{"teacher", kTeacher, "student", true},
                            {"admin", kAdmin, "", true},
                            {"assistant of the class", kTao, "student", true},
                            {"assistant of another class", kUma, "teacher", false},
                            {"student", kCat, "admin", false},
                            {"member of the class", kAnn, "teacher", false},
                            {"assistant row but no student row", kStaff, "teacher", false},
                            {"user without any row", kEve, "admin", false}};
  ExpectOnlyAllowedCallersAct(
      calls, callers, [this] { Seed(); }, [this] { return EveryTable(); });
}

TEST_F(ClassTools, TheClassIdIsCheckedAfterTheTokenAndBeforeThePermission) {
  SeedRosterClasses();
  struct Query {
    std::string name, query;
    long status;  // for the teacher
  };
  const Query queries[] = {
      {"missing", "", 400},
      {"empty", "?class_id=", 400},
      {"other parameter", "?id=7", 400},
      {"letters", "?class_id=x", 400},
      {"trailing letter", "?class_id=7x", 400},
      {"leading blank", "?class_id=%207", 400},
      {"trailing blank", "?class_id=7%20", 400},
      {"fraction", "?class_id=7.0", 400},
      {"hexadecimal", "?class_id=0x7", 400},
      {"exponent", "?class_id=1e3", 400},
      {"two signs", "?class_id=%2B%2B7", 400},
      {"lone sign", "?class_id=-", 400},
      {"past 64 bits", "?class_id=9223372036854775808", 400},
      {"below 64 bits", "?class_id=-9223372036854775809", 400},
      {"plus sign", "?class_id=%2B7", 200},
      {"leading zeros", "?class_id=007", 200},
      {"lowest 64-bit value", "?class_id=-9223372036854775808", 200},
      {"highest 64-bit value", "?class_id=9223372036854775807", 200},
      {"no such class", "?class_id=999", 200},
  };
  for (const char* route : {"/v1/section", "/v1/group", "/v1/class/roster"}) {
    for (const Query& q : queries) {
      SCOPED_TRACE(std::string(route) + ": " + q.name);
      HttpResponse r = Call("GET", route + q.query, TokenFor(kTeacher));
      EXPECT_EQ(r.status, q.status) << r.body;
      if (q.status == 400) {
        EXPECT_EQ(r.body, kInvalidClassId);
        EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      }
      // A student who assists no class learns about the input before the permission.
      r = Call("GET", route + q.query, TokenFor(kCat, "teacher"));
      EXPECT_EQ(r.status, q.status == 400 ? 400 : 401);
      EXPECT_EQ(r.body, q.status == 400 ? kInvalidClassId : kNoPermission);
    }
  }
}

TEST_F(ClassTools, ListsSectionsAndGroupsWithTheirMemberCounts) {
  SeedRosterClasses();
  struct Listing {
    std::string path;
    std::int64_t caller;
    std::string body;
  };
  const Listing cases[] = {
      {"/v1/section?class_id=7", kTeacher,
       R"([{"section_id":73,"section_number":-3,"members":1},{"section_id":71,"section_number":1,"members":12},)"
       R"({"section_id":72,"section_number":2,"members":7},{"section_id":79,"section_number":5,"members":0},)"
       R"({"section_id":74,"section_number":10,"members":1}])"},
      {"/v1/group?class_id=7", kTao,
       R"([{"group_id":84,"group_name":"=G","members":1},{"group_id":75,"group_name":"A","members":1},{"group_id":76,"group_name":"B","members":2},)"
       R"({"group_id":77,"group_name":"G,1","members":1},{"group_id":78,"group_name":"Q\"G","members":1},)"
       R"({"group_id":83,"group_name":"Z","members":0},{"group_id":81,"group_name":"_x","members":1},)"
       R"({"group_id":80,"group_name":"a","members":1},{"group_id":82,"group_name":"é","members":1}])"},
      {"/v1/section?class_id=8", kUma,
       R"([{"section_id":90,"section_number":1,"members":1},{"section_id":91,"section_number":7,"members":0}])"},
      {"/v1/group?class_id=%2B8", kAdmin,
       R"([{"group_id":92,"group_name":"A","members":1},{"group_id":93,"group_name":"Other","members":0}])"},
      {"/v1/section?class_id=999", kTeacher, "[]"},
      {"/v1/group?class_id=999", kAdmin, "[]"},
  };
  const RowSet before = EveryTable();
  for (const Listing& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResponse r = Call("GET", c.path, TokenFor(c.caller, "student"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(EveryTable(), before);
  // A class with sections and groups but no members, and one with neither.
  db_.Exec("DELETE FROM class_student WHERE class_id = 8");
  EXPECT_EQ(
      Call("GET", "/v1/section?class_id=8", TokenFor(kTeacher)).body,
      R"([{"section_id":90,"section_number":1,"members":0},{"section_id":91,"section_number":7,"members":0}])");
  EXPECT_EQ(
      Call("GET", "/v1/group?class_id=8", TokenFor(kTeacher)).body,
      R"([{"group_id":92,"group_name":"A","members":0},{"group_id":93,"group_name":"Other","members":0}])");
  db_.Exec(
      "INSERT INTO class (id, course_id, name, semester, year, creator_user_id) OVERRIDING SYSTEM VALUE "
      "VALUES (9, 1, 'Empty', 1, 2024, 1)");
  EXPECT_EQ(Call("GET", "/v1/group?class_id=9", TokenFor(kTeacher)).body, "[]");
  EXPECT_EQ(Call("GET", "/v1/section?class_id=9", TokenFor(kTeacher)).body, "[]");
}

TEST_F(ClassTools, ExportsTheRosterAsCsv) {
  SeedRosterClasses();
  const RowSet before = EveryTable();
  const std::size_t mark = StdoutMark();
  HttpResponse r = Call("GET", "/v1/class/roster?class_id=7", TokenFor(kTao, "student"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"roster-7.csv\"");
  EXPECT_EQ(r.Header("X-Roster-Skipped"), "2");
  EXPECT_EQ(r.body, kClass7Csv);
  EXPECT_EQ(EveryTable(), before);
  EXPECT_THAT(TraceLinesSince(mark), IsEmpty());
}

TEST_F(ClassTools, ExportsSmallAndEmptyRosters) {
  SeedRosterClasses();
  db_.Exec(R"sql(
    INSERT INTO class (id, course_id, name, semester, year, creator_user_id) OVERRIDING SYSTEM VALUE
      VALUES (9, 1, 'Only unmatched', 1, 2024, 1), (10, 1, 'Nobody', 1, 2024, 1);
    INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES (95, 9, 0);
    INSERT INTO class_student (id, class_id, user_id, section_id) OVERRIDING SYSTEM VALUE
      VALUES (530, 9, 7, 95), (531, 9, 9, 95), (532, 9, 2, 95);
  )sql");
  struct Export {
    std::string class_id, filename, skipped, body;
  };
  const Export cases[] = {
      {"8", "roster-8.csv", "0", std::string(kCsvHeader) + "6400005,Ann Lee,1,A\r\n"},
      {"9", "roster-9.csv", "3", kCsvHeader},
      {"10", "roster-10.csv", "0", kCsvHeader},
      {"999", "roster-999.csv", "0", kCsvHeader},
  };
  for (const Export& c : cases) {
    SCOPED_TRACE(c.class_id);
    HttpResponse r = Call("GET", "/v1/class/roster?class_id=" + c.class_id, TokenFor(kAdmin, "student"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"" + c.filename + "\"");
    EXPECT_EQ(r.Header("X-Roster-Skipped"), c.skipped);
    EXPECT_EQ(r.body, c.body);
  }
}

// Classes of just under, exactly and just over what one statement reads, and of several times that: every
// member once, in student id order, and the connection fit for the next export. Student ids run against the
// user ids, so an order by user id shows.
TEST_F(ClassTools, ExportsEveryMemberOnceWhateverTheClassSize) {
  SeedRosterClasses();
  const int sizes[] = {999, 1000, 1001, 2500};
  std::int64_t first_user = 10000;
  for (std::size_t c = 0; c < std::size(sizes); ++c) {
    const int n = sizes[c];
    const std::string class_id = std::to_string(20 + c), section_id = std::to_string(200 + c);
    const std::string users = "generate_series(" + std::to_string(first_user) + ", " +
                              std::to_string(first_user + n - 1) + ") AS u";
    db_.Exec(
        "INSERT INTO class (id, course_id, name, semester, year, creator_user_id) OVERRIDING SYSTEM VALUE "
        "VALUES (" +
        class_id +
        ", 1, 'Sized', 1, 2024, 1);"
        "INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES (" +
        section_id + ", " + class_id +
        ", 3);"
        "INSERT INTO \"user\" (id, email, name, picture) OVERRIDING SYSTEM VALUE SELECT u, 'u' || u || "
        "'@students.uni.example', 'S' || u, '' FROM " +
        users +
        ";"
        "INSERT INTO student SELECT u, (90000000 - u)::text FROM " +
        users +
        ";"
        "INSERT INTO class_student (class_id, user_id, section_id) SELECT " +
        class_id + ", u, " + section_id + " FROM " + users + ";");
    first_user += n;
  }
  // Twice, so that every export finds connections that earlier exports gave back.
  for (int round = 0; round < 2; ++round) {
    first_user = 10000;
    for (std::size_t c = 0; c < std::size(sizes); ++c) {
      const int n = sizes[c];
      SCOPED_TRACE(std::to_string(n) + " members, round " + std::to_string(round));
      std::string want = kCsvHeader;
      for (std::int64_t u = first_user + n - 1; u >= first_user; --u)
        want += std::to_string(90000000 - u) + ",S" + std::to_string(u) + ",3,\r\n";
      first_user += n;
      HttpResponse r = Call("GET", "/v1/class/roster?class_id=" + std::to_string(20 + c), TokenFor(kTeacher));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("X-Roster-Skipped"), "0");
      EXPECT_EQ(r.body, want);
    }
  }
}

// Editing a class with its own export as the roster file changes nothing: names with commas, quotes and line
// breaks, formula-like names, members without a group, negative and zero sections, a withdrawn member.
TEST_F(ClassTools, AnExportedRosterEditsNothing) {
  SeedRosterClasses();
  // The members that an export cannot carry: those without a student row, and a second holder of one id.
  db_.Exec("DELETE FROM class_student WHERE id IN (502, 503, 515)");
  HttpResponse exported = Call("GET", "/v1/class/roster?class_id=7", TokenFor(kTeacher));
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.Header("X-Roster-Skipped"), "0");
  const RowSet before = EveryTable();
  const auto files = PictureFiles();
  const std::string token = TokenFor(kTeacher);

  HttpResponse preview = SendClassForm(
      "PATCH", token,
      {{"class_id", "7", {}}, {"preview", "true", {}}, {"students", exported.body, "roster-7.csv"}});
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body,
            R"({"fields":{},"picture":false,"roster":{"enrol":[],"move":[],"remove":[],"unchanged":18}})");
  EXPECT_EQ(EveryTable(), before);

  HttpResponse edit =
      SendClassForm("PATCH", token, {{"class_id", "7", {}}, {"students", exported.body, "roster-7.csv"}});
  EXPECT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(edit.body, "{}");
  EXPECT_EQ(EveryTable(), before);
  EXPECT_EQ(PictureFiles(), files);
  EXPECT_EQ(Call("GET", "/v1/class/roster?class_id=7", token).body, exported.body);
}

// GET /v1/class: every class of the caller by the caller's part in it.
class ClassList : public ClassApiTest {
 protected:
  struct ClassRow {
    std::int64_t id, course_id;
    std::string name;
    std::int64_t year, semester;
    std::optional<std::string> picture;
  };
  static const std::map<std::int64_t, ClassRow>& Classes() {
    static const std::map<std::int64_t, ClassRow> classes = {
        {10, {10, 300, "Ten", 2024, 1, std::nullopt}},
        {11, {11, 100, "Eleven", 2024, 2, std::nullopt}},
        {12, {12, 100, "Twelve", 2025, 1, std::nullopt}},
        {13, {13, 100, "Thirteen", 2024, 2, std::nullopt}},
        {14, {14, 50, "Fourteen", 2023, 2, "f00d-pic.png"}},
        {15, {15, 99, "Fifteen", 2024, 2, std::nullopt}},
        {16, {16, 1, "By Ann", 2020, 1, std::nullopt}},
        {17, {17, 7, "By the admin", 2026, 1, std::nullopt}},
    };
    return classes;
  }
  // The teacher made classes 10 to 15, Ann 16 and the admin 17. Ann attends 10, 12 (withdrawn) and 14 and
  // assists 11, 12 and 13; Tao assists 15 (as leader); the staff member, who has no student row, assists 10
  // and attends 11.
  void SeedClassList() {
    db_.Exec(R"sql(
      INSERT INTO picture (id, path) OVERRIDING SYSTEM VALUE VALUES (60, 'f00d-pic.png'), (61, 'unused.png');
      INSERT INTO class (id, course_id, name, semester, year, picture_id, creator_user_id) OVERRIDING SYSTEM VALUE
        VALUES (10, 300, 'Ten', 1, 2024, NULL, 1), (11, 100, 'Eleven', 2, 2024, NULL, 1),
               (12, 100, 'Twelve', 1, 2025, NULL, 1), (13, 100, 'Thirteen', 2, 2024, NULL, 1),
               (14, 50, 'Fourteen', 2, 2023, 60, 1), (15, 99, 'Fifteen', 2, 2024, NULL, 1),
               (16, 1, 'By Ann', 1, 2020, NULL, 5), (17, 7, 'By the admin', 1, 2026, NULL, 2);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES
        (100, 10, 1), (110, 11, 1), (120, 12, 1), (140, 14, 1);
      INSERT INTO class_student (class_id, user_id, section_id, withdrawn) VALUES
        (10, 5, 100, false), (12, 5, 120, true), (14, 5, 140, false), (11, 7, 110, false);
      INSERT INTO class_assistant (class_id, user_id, is_leader) VALUES
        (11, 5, false), (12, 5, false), (13, 5, false), (15, 3, true), (10, 7, false);
    )sql");
  }
  static std::string Item(std::int64_t id, std::optional<bool> withdrawn = std::nullopt) {
    const ClassRow& c = Classes().at(id);
    std::string item = "{\"class_id\":" + std::to_string(c.id) +
                       ",\"course_id\":" + std::to_string(c.course_id) + ",\"name\":\"" + c.name +
                       "\",\"year\":" + std::to_string(c.year) +
                       ",\"semester\":" + std::to_string(c.semester) +
                       ",\"picture\":" + (c.picture ? "\"" + *c.picture + "\"" : "null");
    if (withdrawn) item += std::string(",\"withdrawn\":") + (*withdrawn ? "true" : "false");
    return item + "}";
  }
  static std::string List(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
    return out + "]";
  }
  static std::string Body(const std::vector<std::string>& assisting,
                          const std::vector<std::string>& attending,
                          const std::vector<std::string>& teaching) {
    return "{\"assisting\":" + List(assisting) + ",\"attending\":" + List(attending) +
           ",\"teaching\":" + List(teaching) + "}";
  }
};

TEST_F(ClassList, ListsTheCallersClassesByPartInOrder) {
  SeedClassList();
  struct Listing {
    std::string who;
    std::int64_t user_id;
    std::string role;
    std::string body;
  };
  const Listing cases[] = {
      {"teacher", kTeacher, "teacher",
       Body({}, {}, {Item(12), Item(15), Item(11), Item(13), Item(10), Item(14)})},
      {"student who teaches, assists and attends", kAnn, "student",
       Body({Item(12), Item(11), Item(13)}, {Item(12, true), Item(10, false), Item(14, false)}, {Item(16)})},
      {"leading assistant", kTao, "student", Body({Item(15)}, {}, {})},
      {"no student row", kStaff, "", Body({Item(10)}, {Item(11, false)}, {})},
      {"admin", kAdmin, "admin", Body({}, {}, {Item(17)})},
      {"student of nothing", kCat, "teacher", Body({}, {}, {})},
      {"user that does not exist", 999, "student", Body({}, {}, {})},
  };
  const RowSet before = Tables();
  for (const Listing& c : cases) {
    SCOPED_TRACE(c.who);
    HttpResponse r = Call("GET", "/v1/class", TokenFor(c.user_id, c.role));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(Tables(), before);
}

// Names are JSON text, escaped as every answer escapes text; a stored picture path is given as stored.
TEST_F(ClassList, WritesNamesAndPicturePathsAsJsonText) {
  db_.Exec(R"sql(
    INSERT INTO picture (id, path) OVERRIDING SYSTEM VALUE VALUES (60, 'a "b".png');
    INSERT INTO class (id, course_id, name, semester, year, picture_id, creator_user_id) OVERRIDING SYSTEM VALUE
      VALUES (20, -4, E'Say "hi"\\\n\tnow <&>', 0, -1, 60, 1);
  )sql");
  HttpResponse r = Call("GET", "/v1/class", TokenFor(kTeacher));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"assisting":[],"attending":[],"teaching":[{"class_id":20,"course_id":-4,)"
      R"("name":"Say \"hi\"\\\n\tnow \u003c\u0026\u003e","year":-1,"semester":0,"picture":"a \"b\".png"}]})");
}

}  // namespace
}  // namespace rollbook::test
