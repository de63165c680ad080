// The service while its database restarts, stops, stalls or holds locks: it keeps running, every request gets
// its route's failure answer within the database deadlines, and requests succeed again soon after the
// database is back.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault_support.h"
#include "support/gateway.h"

namespace rollbook::test::fault {
namespace {

// Short database deadlines for these tests, in seconds. libpq's connect_timeout is at least 2 s.
constexpr int kStatementTimeout = 2;
constexpr int kConnectTimeout = 2;
constexpr int kPoolTimeout = 2;
// The longest wait between connects after a failed one (under a second, jitter included), in seconds.
constexpr double kConnectBackOff = 1.0;
// Allowance on top of the deadlines that the settings set (fault_support.h).
constexpr double kMargin = kSlack.count();

const std::map<std::string, std::string> kShortDeadlines = {
    {"DB_STATEMENT_TIMEOUT", std::to_string(kStatementTimeout)},
    {"DB_CONNECT_TIMEOUT", std::to_string(kConnectTimeout)},
    {"DB_POOL_TIMEOUT", std::to_string(kPoolTimeout)},
};

const std::string kListing = "/v1/student?class_id=10";

// One request of a load loop: when it started, how long it took, what came back (status 0: no answer).
struct Outcome {
  double started;  // seconds since the loop's start
  double took;
  int status;
  std::string body;
};

// Runs GET kListing from `threads` threads, one request after another each, until stopped.
class ListingLoad {
 public:
  ListingLoad(int port, int threads) : start_(Clock::now()) {
    for (int i = 0; i < threads; ++i) {
      workers_.emplace_back([this, port] {
        while (!stop_) {
          const double started = SecondsSince(start_);
          auto r = Fetch(port, "GET", kListing, {FaultTest::AuthHeader(1)}, {},
                         std::chrono::seconds(kStatementTimeout + kConnectTimeout) + 2 * kSlack);
          std::lock_guard lock(mutex_);
          outcomes_.push_back({started, SecondsSince(start_) - started, r ? r->status : 0, r ? r->body : ""});
        }
      });
    }
  }
  ~ListingLoad() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }
  double Now() const { return SecondsSince(start_); }
  std::vector<Outcome> Outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  Clock::time_point start_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> workers_;
};

class DatabaseFault : public FaultTest {
 protected:
  // The roster of class 10 as a healthy service answers it.
  static std::string Roster(int port) {
    auto r = Fetch(port, "GET", kListing, {AuthHeader(1)});
    if (!r || r->status != 200)
      return "no roster: " + (r ? std::to_string(r->status) + " " + r->body : "none");
    return r->body;
  }
};

TEST_F(DatabaseFault, ARestartedDatabaseIsUsedAgainSoonAfterItsReturn) {
  auto service = Start(kShortDeadlines);
  const std::string roster = Roster(service->Port());
  ASSERT_TRUE(roster.starts_with("[")) << roster;

  ListingLoad load(service->Port(), 4);
  std::this_thread::sleep_for(500ms);
  const double restart_began = load.Now();
  Cluster::Restart();  // waits until the server accepts connections again
  const double back = load.Now();
  // Requests go on past the back-off and the allowance, and a little longer.
  const double settled = back + kConnectBackOff + kMargin;
  std::this_thread::sleep_for(std::chrono::duration<double>(kConnectBackOff + kMargin) + 2s);
  load.Stop();

  EXPECT_TRUE(service->Running()) << service->Stderr();
  double first_success_after_return = -1;
  int failures = 0;
  for (const Outcome& o : load.Outcomes()) {
    SCOPED_TRACE("request started at " + std::to_string(o.started) + " s (restart " +
                 std::to_string(restart_began) + " s to " + std::to_string(back) + " s)");
    ASSERT_NE(o.status, 0) << "no answer within " << o.took << " s";
    if (o.status == 200) {
      EXPECT_EQ(o.body, roster);
      if (o.started >= back && first_success_after_return < 0)
        first_success_after_return = o.started + o.took;
    } else {
      ++failures;
      EXPECT_TRUE(IsListingFailure({o.status, {}, o.body})) << o.status << " " << o.body;
    }
    // Once the database has been back for a while, nothing fails any more.
    if (o.started >= settled) {
      EXPECT_EQ(o.status, 200) << o.body;
    }
  }
  ASSERT_GE(first_success_after_return, 0) << "no request succeeded after the database's return";
  EXPECT_LE(first_success_after_return - back, kConnectBackOff + kMargin)
      << "the first success came " << first_success_after_return - back << " s after the database's return";
  std::printf("[ restart ] %zu requests, %d failed; restart took %.2f s; first success %.2f s after return\n",
              load.Outcomes().size(), failures, back - restart_began, first_success_after_return - back);
}

TEST_F(DatabaseFault, AStalledDatabaseFailsRequestsWithinTheDeadlinesAndIsUsedAgainAfterwards) {
  std::map<std::string, std::string> env = kShortDeadlines;
  env["DB_MAX_CONNECTIONS"] = "8";
  auto service = Start(env);
  const std::string roster = Roster(service->Port());
  ASSERT_TRUE(roster.starts_with("[")) << roster;
  // Several pool connections open, so that the stall meets both open and new connections.
  {
    ListingLoad warm(service->Port(), 4);
    std::this_thread::sleep_for(300ms);
  }

  const double bound = kStatementTimeout + kConnectTimeout + kMargin;
  {
    StalledCluster stall;
    ASSERT_GE(stall.Stopped().size(), 2u) << "the postmaster and its processes";
    const auto stalled_at = Clock::now();
    // Two rounds of four concurrent requests: the first meets the open connections, the second new ones.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::thread> threads;
      std::vector<std::optional<RawResponse>> answers(4);
      std::vector<double> took(4);
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
          const auto start = Clock::now();
          answers[i] = Fetch(service->Port(), "GET", kListing, {AuthHeader(1)}, {}, 15s + kSlack);
          took[i] = SecondsSince(start);
        });
      }
      for (auto& t : threads) t.join();
      for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("round " + std::to_string(round) + ", request " + std::to_string(i));
        ASSERT_TRUE(answers[i].has_value()) << "no answer within " << (15s + kSlack).count() << " s";
        EXPECT_TRUE(IsListingFailure(*answers[i])) << answers[i]->status << " " << answers[i]->body;
        EXPECT_LE(took[i], bound);
      }
      std::printf("[ stall ] round %d: answers after %.2f to %.2f s\n", round,
                  *std::min_element(took.begin(), took.end()), *std::max_element(took.begin(), took.end()));
    }
    // Routes that need no database, or bound their own check, answer at once meanwhile.
    const auto health_start = Clock::now();
    auto health = Fetch(service->Port(), "GET", "/healthz", {}, {}, 5s + kSlack);
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
    EXPECT_LE(SecondsSince(health_start), kMargin);
    const auto ready_start = Clock::now();
    auto ready = Fetch(service->Port(), "GET", "/readyz", {}, {}, 10s + kSlack);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, "not ready");
    EXPECT_LE(SecondsSince(ready_start), 1 + kMargin);
    ASSERT_GT(SecondsSince(stalled_at), kStatementTimeout) << "the stall must outlast the statement deadline";
  }  // SIGCONT

  EXPECT_TRUE(service->Running()) << service->Stderr();
  // Back within the connect back-off ("at most a few seconds") and a statement.
  const auto resumed = Clock::now();
  std::optional<RawResponse> last;
  while (SecondsSince(resumed) < 10 + kMargin) {
    last = Fetch(service->Port(), "GET", kListing, {AuthHeader(1)}, {}, 15s + kSlack);
    if (last && last->status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, 200) << last->body;
  EXPECT_EQ(last->body, roster);
  std::printf("[ stall ] success %.2f s after SIGCONT\n", SecondsSince(resumed));
}

// A statement that waits on a lock longer than DB_STATEMENT_TIMEOUT is abandoned: the permission check
// refuses, the listing answers its failure, and the server-side backstop ends the abandoned statement soon
// after.
TEST_F(DatabaseFault, AStatementPastItsDeadlineFailsItsRequest) {
  auto service = Start(kShortDeadlines);
  const std::string roster = Roster(service->Port());
  ASSERT_TRUE(roster.starts_with("[")) << roster;

  struct Case {
    std::string table;  // locked by the test
    int status;
    std::string body;
  };
  for (const Case& c :
       {Case{"teacher", 401, kNoPermission}, Case{"class_student", 500, kFetchStudentsFailed}}) {
    SCOPED_TRACE("locked: " + c.table);
    TestDb locker;
    locker.Exec("BEGIN");
    locker.Exec("LOCK TABLE " + c.table + " IN ACCESS EXCLUSIVE MODE");
    const auto start = Clock::now();
    auto r = Fetch(service->Port(), "GET", kListing, {AuthHeader(1)}, {}, 40s + kSlack);
    const double took = SecondsSince(start);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_GE(took, kStatementTimeout - 0.5) << "answered before the statement could have timed out";
    EXPECT_LE(took, kStatementTimeout + kMargin);
    // Nothing else may wait on the lock for long: the server ends the abandoned statement a little after the
    // service gave it up.
    TestDb observer;
    std::string waiting;
    for (auto until = Clock::now() + 8s + kSlack; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      waiting = observer.Scalar(
          "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
          "current_database()");
      if (waiting == "0") break;
    }
    EXPECT_EQ(waiting, "0") << "a statement the service gave up still waits on the lock "
                            << SecondsSince(start) << " s after the request";
    locker.Exec("ROLLBACK");
    auto again = Fetch(service->Port(), "GET", kListing, {AuthHeader(1)});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, 200) << again->body;
    EXPECT_EQ(again->body, roster);
  }
}

// With every pool connection busy for longer than DB_POOL_TIMEOUT, a request fails at that deadline.
TEST_F(DatabaseFault, WaitingForAPoolConnectionIsBounded) {
  // The holder's statement may wait on the lock for as long as the waiter's whole bound, and more.
  constexpr int kHolderTimeout = 30;
  auto service = Start({{"DB_MAX_CONNECTIONS", "1"},
                        {"DB_POOL_TIMEOUT", std::to_string(kPoolTimeout)},
                        {"DB_STATEMENT_TIMEOUT", std::to_string(kHolderTimeout)}});
  const std::string roster = Roster(service->Port());
  ASSERT_TRUE(roster.starts_with("[")) << roster;

  TestDb locker;
  locker.Exec("BEGIN");
  locker.Exec("LOCK TABLE class_student IN ACCESS EXCLUSIVE MODE");
  std::optional<RawResponse> holder;
  std::thread holding([&] {
    holder = Fetch(service->Port(), "GET", kListing, {AuthHeader(1)}, {},
                   std::chrono::seconds(kHolderTimeout) + kSlack);
  });
  // The first request has the only connection once its statement waits on the lock.
  TestDb observer;
  std::string waiting;
  for (auto until = Clock::now() + 10s + kSlack; waiting != "1" && Clock::now() < until;
       std::this_thread::sleep_for(20ms))
    waiting = observer.Scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
        "current_database()");
  ASSERT_EQ(waiting, "1") << "the first request never waited on the lock";
  const auto start = Clock::now();
  auto waiter = Fetch(service->Port(), "GET", kListing, {AuthHeader(1)}, {}, 20s + kSlack);
  const double took = SecondsSince(start);
  locker.Exec("ROLLBACK");
  holding.join();

  ASSERT_TRUE(waiter.has_value());
  EXPECT_TRUE(IsListingFailure(*waiter)) << waiter->status << " " << waiter->body;
  EXPECT_LE(took, kPoolTimeout + kMargin);
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->status, 200) << "the lock was released before its statement deadline: " << holder->body;
  auto again = Fetch(service->Port(), "GET", kListing, {AuthHeader(1)});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

// /readyz follows the database; /healthz never asks it.
TEST_F(DatabaseFault, ReadinessFollowsAStoppedDatabaseAndHealthDoesNot) {
  auto service = Start(kShortDeadlines);
  auto ready = Fetch(service->Port(), "GET", "/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ready");
  {
    StoppedCluster stopped;
    const auto start = Clock::now();
    ready = Fetch(service->Port(), "GET", "/readyz", {}, {}, 10s + kSlack);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, "not ready");
    EXPECT_LE(SecondsSince(start), 1 + kMargin);
    auto health = Fetch(service->Port(), "GET", "/healthz", {}, {}, 5s + kSlack);
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok");
    // A route that needs the database fails at once with the last connect error.
    const auto failing = Clock::now();
    auto r = Fetch(service->Port(), "GET", kListing, {AuthHeader(1)}, {}, 15s + kSlack);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(IsListingFailure(*r)) << r->status << " " << r->body;
    EXPECT_LE(SecondsSince(failing), kConnectTimeout + kMargin);
    stopped.Start();
  }
  const auto back = Clock::now();
  while (SecondsSince(back) < 8 + kMargin) {
    ready = Fetch(service->Port(), "GET", "/readyz", {}, {}, 5s + kSlack);
    if (ready && ready->status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200) << "still not ready " << SecondsSince(back)
                                << " s after the database's return";
  EXPECT_TRUE(service->Running());
}

// The sign-in is the one route whose caller has proven no token. With the database down its answer is the
// route's fixed text, naming neither the database's address nor anything else of libpq's message, while the
// failure line on standard error keeps the whole cause. The first sign-ins may meet pooled connections that
// the stop ended; sign-ins go on until one meets the failed connect, whose message names the server.
TEST_F(DatabaseFault, ASignInWithTheDatabaseDownAnswersNoDatabaseText) {
  auto service = Start(kShortDeadlines);
  const ServiceOptions settings = DefaultOptions();
  const std::string server =
      "connection to server at \"" + settings.env.at("DB_HOST") + "\", port " + settings.env.at("DB_PORT");
  const std::string answered = "POST /v1/callback answered 500: failed to sign in: database error: ";
  const auto failureLines = [&service, &answered] {
    std::vector<std::string> lines;
    std::istringstream err(service->Stderr());
    for (std::string line; std::getline(err, line);)
      if (line.find(answered) != std::string::npos) lines.push_back(line);
    return lines;
  };
  StoppedCluster stopped;
  std::string connect_failure;
  for (std::size_t attempt = 1; attempt <= 5 && connect_failure.empty(); ++attempt) {
    SCOPED_TRACE("sign-in " + std::to_string(attempt));
    auto r = Fetch(service->Port(), "POST", "/v1/callback", {},
                   SignIn("ann@students.uni.example", "Ann Lee", "").Body(), 15s + kSlack);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, R"({"error":"failed to sign in: database error"})");
    // Each failure line follows its answer.
    const auto waited = Clock::now();
    while (failureLines().size() < attempt && SecondsSince(waited) < 5 + kMargin)
      std::this_thread::sleep_for(20ms);
    const std::vector<std::string> lines = failureLines();
    ASSERT_EQ(lines.size(), attempt) << service->Stderr();
    if (lines.back().find(server) != std::string::npos) connect_failure = lines.back();
  }
  ASSERT_FALSE(connect_failure.empty()) << "no sign-in met a failed connect:\n" << service->Stderr();
  EXPECT_NE(connect_failure.find(answered + server), std::string::npos) << connect_failure;
}

}  // namespace
}  // namespace rollbook::test::fault
