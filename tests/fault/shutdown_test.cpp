// Shutdown by SIGTERM or SIGINT: the listener closes, idle connections close, requests in flight get their
// whole answers and their log lines, and the process exits 0; a second signal ends it at once.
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

// Waits (at most 15 s) until an import has written its first member.
void WaitUntilAnImportWrites() {
  TestDb db;
  for (auto until = Clock::now() + 15s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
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
  for (auto until = Clock::now() + 15s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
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
  for (auto until = signalled + 3s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    refused = Conn::TryConnect(port);
    if (refused == ECONNREFUSED) {
      running_when_refused = service->Running();
      refused_after = SecondsSince(signalled);
      break;
    }
  }
  EXPECT_EQ(refused, ECONNREFUSED) << "new connections were still accepted 3 s after SIGTERM";
  // The idle connection is closed without waiting for the imports.
  EXPECT_TRUE(idle.WaitClosed(signalled + 3s)) << "the idle connection was still open 3 s after SIGTERM";
  EXPECT_TRUE(idle.Received().empty()) << idle.Received();

  for (int i = 0; i < kImports; ++i) {
    auto r = imports[i].Read(signalled + 25s);
    ASSERT_TRUE(r.has_value()) << "import " << i << " got no whole answer";
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "{}");
  }
  EXPECT_EQ(service->Wait(25), 0) << service->Stderr();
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
  EXPECT_EQ(service->Wait(5), 0) << service->Stderr();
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
  EXPECT_GE(service->Wait(3), 0) << "still running 3 s after the second signal";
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
  const int status = service->Wait(kGrace + 4);
  EXPECT_GE(status, 0) << "still running " << SecondsSince(signalled) << " s after SIGTERM, grace " << kGrace
                       << " s";
  std::printf("[ grace ] exited with %d, %.2f s after SIGTERM\n", status, SecondsSince(signalled));
  EXPECT_TRUE(import.WaitClosed(Clock::now() + 2s));
}

}  // namespace
}  // namespace rollbook::test::fault
