// Shutdown by SIGTERM or SIGINT: the listener closes, idle connections close, requests in flight get their
// whole answers and their log lines, and the process exits 0; a second signal ends it at once. With a
// shutdown delay, the instance first only reports itself not ready for that long.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault_support.h"

namespace rollbook::test::fault {
namespace {

// A roster file of `rows` new students, ids from `first_id`, over 2 sections and 4 groups.
std::string Roster(long first_id, int rows) {
  std::string csv = "ID,Name (English),Section,Group\n";
  for (int i = 0; i < rows; ++i) {
    const long id = first_id + i;
    csv += std::to_string(id) + ",Student " + std::to_string(id) + "," + std::to_string(1 + i % 2) + ",G" +
           std::to_string(1 + i % 4) + "\n";
  }
  return csv;
}

// POST /v1/class as the teacher with a roster of `rows`, sent whole on a new connection; the answer is read
// later.
Conn StartImport(int port, int index, int rows) {
  Multipart form = MultipartForm({{"course_id", std::to_string(300 + index)},
                                  {"name", "Import " + std::to_string(index)},
                                  {"semester", "2024/1"}},
                                 "students", "roster.csv", Roster(6600000 + 100000L * index, rows));
  Conn conn(port);
  if (!conn.Send(RequestText("POST", "/v1/class", {FaultTest::AuthHeader(1), form.content_type}, form.body),
                 Clock::now() + 10s))
    throw std::runtime_error("the import could not be sent");
  return conn;
}

// Member counts of the imported classes (those past the seeded class 10), by class id.
std::map<std::string, long> ImportedCounts(TestDb& db) {
  std::map<std::string, long> counts;
  for (const auto& row : db.Rows("SELECT c.id, count(cs.id) FROM class c LEFT JOIN class_student cs ON "
                                 "cs.class_id = c.id WHERE c.id <> 10 GROUP BY c.id"))
    counts[row[0]] = std::stol(row[1]);
  return counts;
}

// Waits (at most 15 s and the allowance) until an import has written its first member.
void WaitUntilAnImportWrites() {
  TestDb db;
  for (auto until = Clock::now() + 15s + kSlack; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto counts = ImportedCounts(db);
    if (!counts.empty() && counts.begin()->second > 0) return;
  }
}

class Shutdown : public FaultTest {};

TEST_F(Shutdown, SigtermLetsRequestsInFlightFinishAndExitsZero) {
  constexpr int kImports = 4;
  constexpr int kRows = 3000;
  auto service = Start({});
  const int port = service->Port();

  // An idle keep-alive connection, served once.
  Conn idle(port);
  ASSERT_TRUE(
      idle.Send(RequestText("GET", "/v1/student?class_id=10", {AuthHeader(1)}, {}, true), Clock::now() + 2s));
  auto first = idle.Read(Clock::now() + 5s);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 200);

  std::vector<Conn> imports;
  for (int i = 0; i < kImports; ++i) imports.push_back(StartImport(port, i, kRows));
  // Every import has started writing, and at least one is far from done.
  TestDb db;
  std::map<std::string, long> counts;
  for (auto until = Clock::now() + 15s + kSlack; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    counts = ImportedCounts(db);
    if (counts.size() == kImports &&
        std::all_of(counts.begin(), counts.end(), [](auto& c) { return c.second > 0; }))
      break;
  }
  ASSERT_EQ(counts.size(), static_cast<size_t>(kImports)) << "the imports did not all start";
  ASSERT_TRUE(std::any_of(counts.begin(), counts.end(), [](auto& c) { return c.second < kRows; }))
      << "every import finished before the signal: nothing was in flight";

  service->Signal(SIGTERM);
  const auto signalled = Clock::now();

  // The listener closes: new connections are refused, while the imports still run.
  int refused = 0;
  bool running_when_refused = false;
  double refused_after = -1;
  for (auto until = signalled + 3s + kSlack; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    refused = Conn::TryConnect(port);
    if (refused == ECONNREFUSED) {
      running_when_refused = service->Running();
      refused_after = SecondsSince(signalled);
      break;
    }
  }
  EXPECT_EQ(refused, ECONNREFUSED) << "new connections were still accepted " << (3s + kSlack).count()
                                   << " s after SIGTERM";
  // The idle connection is closed without waiting for the imports.
  EXPECT_TRUE(idle.WaitClosed(signalled + 3s + kSlack))
      << "the idle connection was still open " << (3s + kSlack).count() << " s after SIGTERM";
  EXPECT_TRUE(idle.Received().empty()) << idle.Received();

  for (int i = 0; i < kImports; ++i) {
    auto r = imports[i].Read(signalled + 25s + kSlack);
    ASSERT_TRUE(r.has_value()) << "import " << i << " got no whole answer";
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "{}");
  }
  EXPECT_EQ(service->Wait(25 + kSlack.count()), 0) << service->Stderr();
  std::printf("[ shutdown ] refused %.2f s after SIGTERM, the service %s then; exited %.2f s after SIGTERM\n",
              refused_after, running_when_refused ? "still running" : "already gone",
              SecondsSince(signalled));

  counts = ImportedCounts(db);
  for (const auto& [id, n] : counts) EXPECT_EQ(n, kRows) << "class " << id;
  // One log line per answered request, flushed before the exit.
  const std::string out = service->Stdout();
  EXPECT_EQ(CountLines(out, "\"/v1/class\""), kImports) << out;
  EXPECT_EQ(CountLines(out, "| 200 |"), kImports + 1) << out;
}

TEST_F(Shutdown, SigintOnAnIdleServiceExitsZeroAtOnce) {
  auto service = Start({});
  Conn idle(service->Port());
  ASSERT_TRUE(idle.Send(RequestText("GET", "/v1/nothing", {}, {}, true), Clock::now() + 2s));
  ASSERT_TRUE(idle.Read(Clock::now() + 5s).has_value());
  ASSERT_TRUE(service->WaitForStdout("/v1/nothing"));
  service->Signal(SIGINT);
  // Nothing is in flight, so the grace period (20 s by default) plays no part.
  EXPECT_EQ(service->Wait(5 + kSlack.count()), 0) << service->Stderr();
  EXPECT_TRUE(idle.WaitClosed(Clock::now() + 1s));
  EXPECT_EQ(CountLines(service->Stdout(), "\"/v1/nothing\""), 1);
}

TEST_F(Shutdown, ASecondSignalEndsTheProcessAtOnce) {
  auto service = Start({});
  Conn import = StartImport(service->Port(), 0, 30000);
  WaitUntilAnImportWrites();
  service->Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(service->Running()) << "exited with a request in flight";
  const auto second = Clock::now();
  service->Signal(SIGTERM);
  // Not ended by the signal, it would go on to the import's end and exit 0.
  EXPECT_EQ(service->Wait(3 + kSlack.count()), 128 + SIGTERM) << "not ended by the second signal";
  EXPECT_TRUE(import.WaitClosed(Clock::now() + 2s));
  std::printf("[ second signal ] ended %.2f s after it\n", SecondsSince(second));
}

TEST_F(Shutdown, TheGracePeriodBoundsTheWaitForRequestsInFlight) {
  constexpr int kGrace = 2;
  auto service = Start({{"SHUTDOWN_GRACE", std::to_string(kGrace)}});
  Conn import = StartImport(service->Port(), 0, 30000);
  WaitUntilAnImportWrites();
  service->Signal(SIGTERM);
  const auto signalled = Clock::now();
  const int status = service->Wait(kGrace + 4 + kSlack.count());
  EXPECT_EQ(status, 0) << "still running " << SecondsSince(signalled) << " s after SIGTERM (-1), or ended "
                       << "otherwise than by the grace exit; grace " << kGrace << " s\n"
                       << service->Stderr();
  std::printf("[ grace ] exited with %d, %.2f s after SIGTERM\n", status, SecondsSince(signalled));
  EXPECT_TRUE(import.WaitClosed(Clock::now() + 2s));
}

// Requests already received when SIGTERM arrives are answered, not dropped: one pipelined behind a request in
// flight (its answer is the connection's last, with "Connection: close"), and requests sent on idle
// kept-alive connections just before the signal.
TEST_F(Shutdown, RequestsAlreadyReceivedAreAnswered) {
  constexpr int kIdle = 16;
  auto service = Start({});
  const int port = service->Port();
  const std::string listing = RequestText("GET", "/v1/student?class_id=10", {AuthHeader(1)}, {}, true);
  Multipart form = MultipartForm({{"course_id", "300"}, {"name", "Import"}, {"semester", "2024/1"}},
                                 "students", "roster.csv", Roster(6600000, 10000));
  Conn busy(port);
  ASSERT_TRUE(busy.Send(
      RequestText("POST", "/v1/class", {AuthHeader(1), form.content_type}, form.body, true) + listing,
      Clock::now() + 10s));
  std::vector<Conn> idle;
  for (int i = 0; i < kIdle; ++i) {
    Conn c(port);
    ASSERT_TRUE(c.Send(listing, Clock::now() + 2s));
    ASSERT_TRUE(c.Read(Clock::now() + 5s).has_value());
    idle.push_back(std::move(c));
  }
  WaitUntilAnImportWrites();
  for (Conn& c : idle) ASSERT_TRUE(c.Send(listing, Clock::now() + 2s));
  service->Signal(SIGTERM);

  for (int i = 0; i < kIdle; ++i) {
    auto r = idle[i].Read(Clock::now() + 10s + kSlack);
    ASSERT_TRUE(r.has_value()) << "the request sent on idle connection " << i << " was dropped";
    EXPECT_EQ(r->status, 200);
  }
  auto imported = busy.Read(Clock::now() + 25s + kSlack);
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->status, 200) << imported->body;
  auto listed = busy.Read(Clock::now() + 5s);
  ASSERT_TRUE(listed.has_value()) << "the pipelined request was dropped";
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->Header("connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(Clock::now() + 5s));
  EXPECT_EQ(service->Wait(25 + kSlack.count()), 0) << service->Stderr();
}

// The lame duck: from the signal until the shutdown delay ends, /readyz answers 503 while everything else is
// served as before: new connections are accepted and keep-alive is kept, on connections opened before the
// signal and after it. A long delay, cut short here by a second signal, so that nothing depends on how fast
// the checks run: the second signal starts the stop (the process exits 0), it does not end the process.
TEST_F(Shutdown, DuringTheDelayOnlyReadinessFails) {
  auto service = Start({{"SHUTDOWN_DELAY", "600"}});
  const int port = service->Port();
  const std::string listing = RequestText("GET", "/v1/student?class_id=10", {AuthHeader(1)}, {}, true);
  Conn before(port);
  ASSERT_TRUE(before.Send(listing, Clock::now() + 2s));
  ASSERT_TRUE(before.Read(Clock::now() + 5s).has_value());
  auto ready = Fetch(port, "GET", "/readyz");
  ASSERT_TRUE(ready.has_value());
  ASSERT_EQ(ready->status, 200) << "not ready before the signal";

  service->Signal(SIGTERM);
  bool unready = false;
  for (auto until = Clock::now() + 5s + kSlack; !unready && Clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    ready = Fetch(port, "GET", "/readyz");
    ASSERT_TRUE(ready.has_value()) << "/readyz unanswered during the delay";
    unready = ready->status == 503;
  }
  ASSERT_TRUE(unready) << "/readyz still answered " << ready->status << " " << (5s + kSlack).count()
                       << " s after SIGTERM";
  EXPECT_TRUE(service->WaitForStderr("Stopping in 600 s; not ready meanwhile (a second signal stops now)"))
      << service->Stderr();
  EXPECT_EQ(ready->body, "not ready");
  auto health = Fetch(port, "GET", "/healthz");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);

  // A connection opened after the signal, and one from before it, each served twice with keep-alive.
  Conn after(port);
  for (int round = 0; round < 2; ++round) {
    for (Conn* c : {&before, &after}) {
      SCOPED_TRACE(c == &before ? "opened before the signal" : "opened after the signal");
      ASSERT_TRUE(c->Send(listing, Clock::now() + 2s));
      auto r = c->Read(Clock::now() + 5s);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_NE(r->Header("connection"), "close");
    }
  }
  ASSERT_TRUE(service->Running());

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10 + kSlack.count()), 0) << "the second signal did not start the stop\n"
                                                   << service->Stderr();
  for (Conn* c : {&before, &after}) {
    EXPECT_TRUE(c->WaitClosed(Clock::now() + 2s));
    EXPECT_TRUE(c->Received().empty()) << c->Received();
  }
  EXPECT_EQ(CountLines(service->Stdout(), "\"/v1/student?class_id=10\""), 5) << service->Stdout();
}

// Once the delay has passed by itself, the stop runs: idle kept-alive connections close without an answer, a
// request in flight is answered as the connection's last, and the process exits 0.
TEST_F(Shutdown, AfterTheDelayTheStopRunsAndExitsZero) {
  auto service = Start({{"SHUTDOWN_DELAY", "1"}});
  const int port = service->Port();
  Conn idle(port);
  ASSERT_TRUE(
      idle.Send(RequestText("GET", "/v1/student?class_id=10", {AuthHeader(1)}, {}, true), Clock::now() + 2s));
  ASSERT_TRUE(idle.Read(Clock::now() + 5s).has_value());
  service->Signal(SIGTERM);
  const auto signalled = Clock::now();
  EXPECT_EQ(service->Wait(15 + kSlack.count()), 0) << service->Stderr();
  EXPECT_TRUE(idle.WaitClosed(Clock::now() + 2s));
  EXPECT_TRUE(idle.Received().empty()) << idle.Received();
  std::printf("[ shutdown delay ] 1 s delay: exited %.2f s after SIGTERM\n", SecondsSince(signalled));
}

// During the stop that follows a delay, a further signal still ends the process at once.
TEST_F(Shutdown, ASignalDuringTheStopAfterADelayEndsTheProcessAtOnce) {
  auto service = Start({{"SHUTDOWN_DELAY", "600"}});
  Conn import = StartImport(service->Port(), 0, 30000);
  WaitUntilAnImportWrites();
  service->Signal(SIGTERM);  // the delay
  std::this_thread::sleep_for(200ms);
  service->Signal(SIGTERM);  // ends it: the stop, waiting for the import
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(service->Running()) << "exited with a request in flight";
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(3 + kSlack.count()), 128 + SIGTERM) << "not ended by the third signal";
  EXPECT_TRUE(import.WaitClosed(Clock::now() + 2s));
}

// When the grace period ends, a statement still running is cancelled on the server: an UPDATE blocked on a
// row lock that a session of the test holds does not commit when the lock is released after the service has
// gone.
TEST_F(Shutdown, AStatementStillRunningWhenTheGraceEndsIsCancelled) {
  auto service = Start({{"SHUTDOWN_GRACE", "1"}});
  TestDb locker;
  locker.Exec("BEGIN; SELECT 1 FROM class_student WHERE id = 1000 FOR UPDATE");
  Conn patch(service->Port());
  ASSERT_TRUE(
      patch.Send(RequestText("PATCH", "/v1/student", {AuthHeader(1), "Content-Type: application/json"},
                             R"({"class_id":10,"student_id":1000,"withdrawn":"true"})"),
                 Clock::now() + 5s));
  TestDb watcher;
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'UPDATE "
      "class_student%'";
  bool blocked = false;
  for (auto until = Clock::now() + 10s + kSlack; !blocked && Clock::now() < until;
       std::this_thread::sleep_for(20ms))
    blocked = watcher.Scalar(waiting) != "0";
  ASSERT_TRUE(blocked) << "the request's UPDATE never waited for the lock";

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10 + kSlack.count()), 0) << service->Stderr();
  EXPECT_TRUE(patch.WaitClosed(Clock::now() + 2s));
  // The abandoned statement no longer waits (cancelled), so the release cannot let it commit.
  bool gone = false;
  for (auto until = Clock::now() + 5s + kSlack; !gone && Clock::now() < until;
       std::this_thread::sleep_for(20ms))
    gone = watcher.Scalar(waiting) == "0";
  EXPECT_TRUE(gone) << "the UPDATE still waits for the lock after the service exited";
  locker.Exec("ROLLBACK");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(watcher.Scalar("SELECT withdrawn FROM class_student WHERE id = 1000"), "f")
      << "the change committed after the service had given up on its client";
}

}  // namespace
}  // namespace rollbook::test::fault
