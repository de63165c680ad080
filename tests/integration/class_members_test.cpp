// The membership listing GET /v1/class/members against the real binary and database: its shape and order, its
// ids taken by PATCH and DELETE /v1/student, and who may read it.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/class_fixture.h"

namespace rollbook::test {
namespace {

constexpr const char* kInvalidClassId = R"({"error":"Invalid class_id"})";

class ClassMembers : public ClassApiTest {
 protected:
  // Class 7 by the teacher, with Tao as its assistant: sections 1 and 2, groups "B" and "A". Its members
  // are out of student-id order by user id and by membership id: Bob (6400006, group A), Ann (6400005,
  // withdrawn, group B), two students who share student id "6400040" (users 32 and 31), one whose id sorts
  // before digits by bytes ("-5,..."), "a100" after "A100" (bytes, not letters), and Eve, who has no student
  // row and so sorts last. Class 8 has Ann too, in its own section, which class 7 must not show.
  void SeedClasses() {
    db_.Exec(PeopleSql({31, 32, 33, 34, 36}) + R"sql(
      INSERT INTO class (id, course_id, name, semester, year, picture_id, creator_user_id) OVERRIDING SYSTEM VALUE
        VALUES (7, 261, 'Seven', 1, 2024, NULL, 1), (8, 262, 'Eight', 2, 2024, NULL, 1), (9, 263, 'Nine', 1, 2024, NULL, 1);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES
        (71, 7, 1), (72, 7, 2), (81, 8, 3), (91, 9, 1);
      INSERT INTO "group" (id, class_id, group_name) OVERRIDING SYSTEM VALUE VALUES (76, 7, 'B'), (75, 7, 'A');
      INSERT INTO class_assistant (class_id, user_id) VALUES (7, 3);
      INSERT INTO class_student (id, class_id, user_id, section_id, group_id, withdrawn) OVERRIDING SYSTEM VALUE
        VALUES (500, 7, 6, 72, 75, false), (501, 7, 5, 71, 76, true), (502, 7, 32, 71, NULL, false),
               (503, 7, 31, 72, NULL, false), (504, 7, 9, 71, NULL, false), (505, 7, 36, 72, NULL, false),
               (506, 7, 34, 71, NULL, false), (507, 7, 33, 71, NULL, false), (510, 8, 5, 81, NULL, false);
    )sql");
  }

  std::string Members(std::int64_t class_id, std::int64_t caller = kTeacher) {
    HttpResponse r = Call("GET", "/v1/class/members?class_id=" + std::to_string(class_id), TokenFor(caller));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    return r.body;
  }
};

const std::string kClass7 =
    R"([{"id":505,"user_id":36,"student_id":"-5,\"x\"","name":"Dash Id","email":"u36@students.uni.example","section_id":72,"section_number":2,"group_id":null,"group_name":null,"withdrawn":false},)"
    R"({"id":501,"user_id":5,"student_id":"6400005","name":"Ann Lee","email":"ann@students.uni.example","section_id":71,"section_number":1,"group_id":76,"group_name":"B","withdrawn":true},)"
    R"({"id":500,"user_id":6,"student_id":"6400006","name":"Bob Roe","email":"bob@students.uni.example","section_id":72,"section_number":2,"group_id":75,"group_name":"A","withdrawn":false},)"
    R"({"id":503,"user_id":31,"student_id":"6400040","name":"Twin One","email":"u31@students.uni.example","section_id":72,"section_number":2,"group_id":null,"group_name":null,"withdrawn":false},)"
    R"({"id":502,"user_id":32,"student_id":"6400040","name":"Twin \"Two\"","email":"u32@students.uni.example","section_id":71,"section_number":1,"group_id":null,"group_name":null,"withdrawn":false},)"
    R"({"id":507,"user_id":33,"student_id":"A100","name":"Upper","email":"u33@students.uni.example","section_id":71,"section_number":1,"group_id":null,"group_name":null,"withdrawn":false},)"
    R"({"id":506,"user_id":34,"student_id":"a100","name":"Lower","email":"u34@students.uni.example","section_id":71,"section_number":1,"group_id":null,"group_name":null,"withdrawn":false},)"
    R"({"id":504,"user_id":9,"student_id":null,"name":"Eve Existing","email":"eve@students.uni.example","section_id":71,"section_number":1,"group_id":null,"group_name":null,"withdrawn":false}])";

TEST_F(ClassMembers, ListsEveryMembershipByStudentIdThenUserId) {
  SeedClasses();
  const RowSet before = Tables();
  EXPECT_EQ(Members(7), kClass7);
  EXPECT_EQ(Members(7, kTao), kClass7);
  EXPECT_EQ(
      Members(8, kAdmin),
      R"([{"id":510,"user_id":5,"student_id":"6400005","name":"Ann Lee","email":"ann@students.uni.example","section_id":81,"section_number":3,"group_id":null,"group_name":null,"withdrawn":false}])");
  EXPECT_EQ(Tables(), before);
}

TEST_F(ClassMembers, AClassWithoutMembersOrWithoutRowsIsAnEmptyList) {
  SeedClasses();
  EXPECT_EQ(Members(9), "[]");
  EXPECT_EQ(Members(999), "[]");
  db_.Exec("DELETE FROM class_student WHERE class_id = 8");
  EXPECT_EQ(Members(8), "[]");
}

// The listing's ids are what the student routes take: the membership id for PATCH, the user id for DELETE.
TEST_F(ClassMembers, ItsIdsWorkWithPatchAndDeleteOfAStudent) {
  SeedClasses();
  const std::string token = TokenFor(kTeacher);
  HttpResponse r = Call("PATCH", "/v1/student", token,
                        R"({"class_id":7,"student_id":500,"section":"71","group":"76","withdrawn":"true"})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = Call("DELETE", "/v1/student", token, R"({"class_id":7,"user_id":36})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string expected = kClass7;
  const std::string dash = R"({"id":505,)";
  expected.erase(1, expected.find(R"({"id":501,)") - 1);
  const std::string bob_before =
      R"("section_id":72,"section_number":2,"group_id":75,"group_name":"A","withdrawn":false)";
  const std::string bob_after =
      R"("section_id":71,"section_number":1,"group_id":76,"group_name":"B","withdrawn":true)";
  expected.replace(expected.find(bob_before), bob_before.size(), bob_after);
  EXPECT_EQ(Members(7), expected);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM class_student WHERE class_id = 7 AND user_id = 36"), "0");
}

TEST_F(ClassMembers, OnlyTeachersAdminsAndTheClassAssistantsMayRead) {
  const RouteCall calls[] = {{"GET", "/v1/class/members?class_id=7", ""}};
  const Caller callers[] = {{"teacher", kTeacher, "student", true},
                            {"admin", kAdmin, "", true},
                            {"assistant of the class", kTao, "student", true},
                            {"student", kCat, "admin", false},
                            {"member of the class", kAnn, "teacher", false},
                            {"user without any row", kEve, "admin", false}};
  ExpectOnlyAllowedCallersAct(
      calls, callers,
      [this] {
        SeedUsers();
        SeedClasses();
      },
      [this] { return Tables(); });
  HttpResponse r = Call("GET", "/v1/class/members?class_id=7", "Bearer not.a.token");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kUnauthorized);
}

TEST_F(ClassMembers, TheClassIdIsCheckedBeforeThePermission) {
  SeedClasses();
  for (const char* query : {"", "?class_id=", "?id=7", "?class_id=x", "?class_id=7.0", "?class_id=0x7",
                            "?class_id=9223372036854775808"}) {
    SCOPED_TRACE(query);
    for (std::int64_t caller : {kTeacher, kCat}) {
      HttpResponse r = Call("GET", std::string("/v1/class/members") + query, TokenFor(caller));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, kInvalidClassId);
    }
  }
}

}  // namespace
}  // namespace rollbook::test
