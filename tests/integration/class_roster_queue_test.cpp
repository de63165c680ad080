// Roster edits of one class sent at once, against the real binary and database: they run one after another,
// each reconciling with what the one before it left, so every one succeeds and the roster ends as the file
// says.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/class_fixture.h"

namespace rollbook::test {
namespace {

using ::testing::Each;

constexpr int kEdits = 10;
constexpr int kNewcomers = 60;

class ClassRosterQueue : public ClassApiTest {
 protected:
  // Class 7 with section 1: Ann (group A) and Bob (no group). No history.
  void SetUp() override {
    ClassApiTest::SetUp();
    db_.Exec(R"sql(
      INSERT INTO class (id, course_id, name, semester, year, picture_id, creator_user_id) OVERRIDING SYSTEM VALUE
        VALUES (7, 261, 'Seven', 1, 2024, NULL, 1);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES (71, 7, 1);
      INSERT INTO "group" (id, class_id, group_name) OVERRIDING SYSTEM VALUE VALUES (75, 7, 'A');
      INSERT INTO class_student (id, class_id, user_id, section_id, group_id) OVERRIDING SYSTEM VALUE
        VALUES (500, 7, 5, 71, 75), (501, 7, 6, 71, NULL);
      DELETE FROM history;
      DELETE FROM operation;
    )sql");
  }

  // Class 7's memberships: student id, section number, group name ("" for none); by student id.
  RowSet Roster() {
    return db_.Rows(R"sql(
      SELECT st.student_id, s.section_number, coalesce(g.group_name, '')
        FROM class_student cs JOIN student st ON st.user_id = cs.user_id JOIN section s ON s.id = cs.section_id
        LEFT JOIN "group" g ON g.id = cs.group_id
       WHERE cs.class_id = 7 ORDER BY st.student_id COLLATE "C")sql");
  }
};

// Ten identical edits at once: Ann moves to section 2 and group B, Bob leaves, newcomers join in sections and
// groups that do not exist yet. The first to run makes the changes, as one operation; the others find the
// roster as the file says and change nothing.
TEST_F(ClassRosterQueue, IdenticalEditsOfOneRosterAtOnceAllSucceedOneAfterAnother) {
  std::string csv = "ID,Name (English),Section,Group\n6400005,Ann Lee,2,B\n";
  RowSet expected = {{"6400005", "2", "B"}};
  for (int i = 1; i <= kNewcomers; ++i) {
    const std::string id = std::to_string(6500000 + i);
    const std::string section = std::to_string(1 + i % 3);
    const std::string group = i % 4 == 0 ? "" : std::string(1, static_cast<char>('A' + i % 4));
    csv += id + ",Student " + std::to_string(i) + "," + section + "," + (group.empty() ? "-" : group) + "\n";
    expected.push_back({id, section, group});
  }

  const std::string token = TokenFor(kTeacher);
  std::vector<HttpResponse> answers(kEdits);
  std::vector<std::thread> editors;
  for (int i = 0; i < kEdits; ++i) {
    editors.emplace_back([&, i] {
      answers[i] = SendClassForm("PATCH", token,
                                 {{"class_id", "7", std::nullopt}, File("students", "roster.csv", csv)});
    });
  }
  for (std::thread& t : editors) t.join();

  std::vector<long> statuses;
  for (const HttpResponse& r : answers) {
    statuses.push_back(r.status);
    EXPECT_EQ(r.body, "{}");
  }
  EXPECT_THAT(statuses, Each(200));
  EXPECT_EQ(Roster(), expected);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM operation"), "1");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM history WHERE class_id = 7"), std::to_string(kNewcomers + 3));
  // Every session gave its lock back with its connection to the pool.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"), "0");
}

}  // namespace
}  // namespace rollbook::test
