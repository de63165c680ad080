// Long work (roster imports and reconciliations, exports, history pages, undo) runs within its share: beyond
// LONG_WORK_MAX at once, a long request waits LONG_WORK_WAIT for its turn and is then answered 503, while the
// rest of the service keeps its database connections and answers as ever.
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault_support.h"

namespace rollbook::test::fault {
namespace {

constexpr int kEdits = 16;
constexpr int kShare = 2;

class LongWork : public FaultTest {};

// Sixteen roster edits at once with a share of two: the two that run are held at a lock on the memberships'
// writes (reads go on); the fourteen others are turned away with 503 and Retry-After after the wait, while
// reads of the roster and the readiness check are answered meanwhile. Once the lock goes, the two complete.
TEST_F(LongWork, EditsBeyondTheShareAreTurnedAwayWhileOthersAreServed) {
  auto service = Start({{"LONG_WORK_MAX", std::to_string(kShare)},
                        {"LONG_WORK_WAIT", "1"},
                        {"DB_MAX_CONNECTIONS", "6"},
                        {"DB_POOL_TIMEOUT", "2"},
                        {"DB_STATEMENT_TIMEOUT", "60"}});
  const int port = service->Port();
  TestDb locker;
  locker.Exec("BEGIN; LOCK TABLE class_student IN EXCLUSIVE MODE");

  const Multipart form = MultipartForm({{"class_id", "10"}}, "students", "roster.csv",
                                       "ID,Name (English),Section,Group\r\n6400005,Ann Lee,1,A\r\n"
                                       "6400077,New One,2,\r\n");
  std::vector<std::optional<RawResponse>> answers(kEdits);
  std::vector<std::thread> edits;
  for (int i = 0; i < kEdits; ++i) {
    edits.emplace_back([&, i] {
      answers[i] = Fetch(port, "PATCH", "/v1/class", {AuthHeader(1), form.content_type}, form.body, 30s);
    });
  }
  // The turned-away ones answer after the wait; the roster is read meanwhile.
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 10; ++i) {
    auto read = Fetch(port, "GET", "/v1/student?class_id=10", {AuthHeader(1)}, {}, 10s);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->status, 200) << read->body;
  }
  auto ready = Fetch(port, "GET", "/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200);
  std::this_thread::sleep_for(1000ms);
  locker.Exec("ROLLBACK");
  for (std::thread& t : edits) t.join();

  int done = 0, busy = 0;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value());
    if (answer->status == 200) ++done;
    if (answer->status != 503) continue;
    ++busy;
    EXPECT_EQ(answer->body, R"({"error":"Too many long requests at once; try again shortly"})");
    EXPECT_EQ(answer->Header("retry-after"), "1");
  }
  EXPECT_EQ(done, kShare);
  EXPECT_EQ(busy, kEdits - kShare);
  TestDb db;
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM class_student cs JOIN student s ON s.user_id = cs.user_id "
                      "WHERE class_id = 10 AND s.student_id IN ('6400005', '6400077')"),
            "2");
  auto metrics = Fetch(port, "GET", "/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_NE(
      metrics->body.find("\nrollbook_long_work_refused_total " + std::to_string(kEdits - kShare) + "\n"),
      std::string::npos)
      << metrics->body;
}

}  // namespace
}  // namespace rollbook::test::fault
