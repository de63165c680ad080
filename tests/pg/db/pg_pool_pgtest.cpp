#include "platform/db/pg_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg_test_support.h"
#include "platform/db/pg_conn.h"
#include "platform/db/sqlstate.h"

namespace rollbook::db {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::Dsn;
using testing::Env;
using testing::Must;
using testing::RunCo;
using testing::RunOn;

constexpr std::string_view kPid = "SELECT pg_backend_pid()";
constexpr std::string_view kPidAfterPause = "SELECT pg_backend_pid(), pg_sleep(0.05)";
constexpr std::string_view kCountBackends =
    "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1";

std::int64_t pidOf(const PgResult& r) {
  return Must(r.Int(0, 0));
}

// Setup that the pool does not do (databases, roles), on a plain blocking connection outside any io_context.
void adminExec(const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(Dsn().c_str()), &PQfinish);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()), &PQclear);
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
    throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
}

Task<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits until no backend carries `app` any more (pg_terminate_backend only signals).
Task<void> untilGone(PgPool& admin, std::string app) {
  for (int i = 0; i < 1000; ++i) {
    auto left = Must(co_await admin.Query(kCountBackends, {Text(app)}));
    if (Must(left.Int(0, 0)) == 0) co_return;
    co_await pause();
  }
  throw std::runtime_error("the backends of " + app + " did not end");
}

// --- statements the server refuses

struct Refusal {
  std::string_view sql;
  Params params;
  std::string want;
  std::string_view sqlstate;
};

struct Refusals {
  std::vector<std::string> first, again;  // error texts at the statement's first use and at its second
  std::vector<std::string> sqlstates;     // at the first use
  std::int64_t pid_before = 0, pid_after = 0;
  std::int64_t reused = 0;  // the statement prepared during a refused first use, run with a good value
};

Task<Refusals> refuseEachTwice(const std::vector<Refusal>& cases) {
  PgPool pool(co_await asio::this_coro::executor, Dsn(), 1);
  Refusals out;
  out.pid_before = pidOf(Must(co_await pool.Query(kPid)));
  for (const Refusal& c : cases) {
    auto first = co_await pool.Query(c.sql, c.params);
    auto again = co_await pool.Query(c.sql, c.params);
    out.first.push_back(first ? "(succeeded)" : first.error().text);
    out.again.push_back(again ? "(succeeded)" : again.error().text);
    out.sqlstates.push_back(first ? "" : first.error().code);
  }
  out.pid_after = pidOf(Must(co_await pool.Query(kPid)));
  out.reused = Must(Must(co_await pool.Query("SELECT $1::bigint", {Text("5")})).Int(0, 0));
  co_return out;
}

TEST(PgPool, RefusedStatementGivesTheServersMessageAndKeepsTheConnection) {
  const std::vector<Refusal> cases = {
      {"SELECT $1::bigint",
       {Text("abc")},
       "invalid input syntax for type bigint: \"abc\"",
       sqlstate::kInvalidTextRepresentation},
      {"SELEC 1",
       {},
       "syntax error at or near \"SELEC\"",
       sqlstate::kSyntaxError},  // refused while preparing
      {"SELECT * FROM no_such_table",
       {},
       "relation \"no_such_table\" does not exist",
       sqlstate::kUndefinedTable},
      {"SELECT $1::int",
       {Int(99999999999)},
       "value \"99999999999\" is out of range for type integer",
       sqlstate::kNumericValueOutOfRange},
      {"SELECT $1::text",
       {Text(std::string("a\0b", 3))},
       "invalid byte sequence for encoding \"UTF8\": 0x00",
       sqlstate::kCharacterNotInRepertoire},
  };
  Refusals got = RunCo(refuseEachTwice(cases));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sql);
    EXPECT_EQ(got.first[i], cases[i].want);
    EXPECT_EQ(got.again[i], cases[i].want);  // a failed prepare left no name behind that claims otherwise
    EXPECT_EQ(got.sqlstates[i], cases[i].sqlstate);
  }
  // Every refusal was read to its end, so the one connection stayed in use throughout.
  EXPECT_EQ(got.pid_after, got.pid_before);
  EXPECT_EQ(got.reused, 5);
}

// --- the cap

constexpr std::string_view kSeen =
    "SELECT pg_backend_pid(), (SELECT count(*) FROM pg_stat_activity WHERE application_name = "
    "current_setting('application_name')), pg_sleep(0.005)";

TEST(PgPool, ManyConcurrentQueriesShareACapOfTwo) {
  const std::string app = "rollbook_cap_test";
  asio::io_context io;
  PgPool pool(io.get_executor(), Dsn(app), 2);
  std::mutex mu;
  std::set<std::int64_t> pids;
  std::int64_t most_seen = 0;
  std::vector<std::string> errors;
  constexpr int kQueries = 60;
  for (int i = 0; i < kQueries; ++i) {
    asio::co_spawn(asio::make_strand(io), pool.Query(kSeen), [&](std::exception_ptr e, Result<PgResult> r) {
      std::lock_guard lock(mu);
      if (e || !r) {
        errors.push_back(e ? "exception" : r.error().text);
        return;
      }
      pids.insert(Must(r->Int(0, 0)));
      most_seen = std::max(most_seen, Must(r->Int(0, 1)));
    });
  }
  RunOn(io, 2);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(pids.size(), 2u);
  EXPECT_LE(most_seen, 2);

  io.restart();
  std::int64_t open_after = -1;
  asio::co_spawn(io, pool.Query(kCountBackends, {Text(app)}), [&](std::exception_ptr, Result<PgResult> r) {
    open_after = Must(Must(std::move(r)).Int(0, 0));
  });
  io.run();
  EXPECT_EQ(open_after, 2);  // both stayed open and idle: none leaked, none extra
}

// The backends that served 20 concurrent queries from each of two event loops, each loop on its own thread.
// Both loops run until every query is answered: a loop may be waiting on a connection of the other's.
std::vector<std::set<std::int64_t>> backendsPerLoop(std::size_t cap) {
  constexpr int kPerLoop = 20;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  loops.push_back(std::make_unique<asio::io_context>(1));
  loops.push_back(std::make_unique<asio::io_context>(1));
  const std::vector<asio::any_io_executor> executors{loops[0]->get_executor(), loops[1]->get_executor()};
  PgPool pool(executors, Dsn(), cap);
  auto busy0 = asio::make_work_guard(*loops[0]);
  auto busy1 = asio::make_work_guard(*loops[1]);
  std::mutex mu;
  std::vector<std::set<std::int64_t>> pids(2);
  std::vector<std::string> errors;
  int answered = 0;
  for (int loop = 0; loop < 2; ++loop) {
    for (int i = 0; i < kPerLoop; ++i) {
      asio::co_spawn(*loops[loop], pool.Query(kSeen), [&, loop](std::exception_ptr e, Result<PgResult> r) {
        std::lock_guard lock(mu);
        if (e || !r)
          errors.push_back(e ? "exception" : r.error().text);
        else
          pids[loop].insert(Must(r->Int(0, 0)));
        if (++answered == 2 * kPerLoop) {
          loops[0]->stop();
          loops[1]->stop();
        }
      });
    }
  }
  {
    std::jthread second([&] { loops[1]->run(); });
    loops[0]->run();
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
  return pids;
}

TEST(PgPool, EachEventLoopUsesItsOwnSliceOfTheCap) {
  auto pids = backendsPerLoop(3);  // two connections for the first loop, one for the second
  EXPECT_EQ(pids[0].size(), 2u);
  EXPECT_EQ(pids[1].size(), 1u);
  for (std::int64_t pid : pids[1]) EXPECT_FALSE(pids[0].contains(pid));
}

TEST(PgPool, LoopsShareTheSliceWhenTheCapIsBelowTheirNumber) {
  auto pids = backendsPerLoop(1);
  EXPECT_EQ(pids[0].size(), 1u);
  EXPECT_EQ(pids[1], pids[0]);
}

// --- connections the server ends

Task<std::set<std::int64_t>> twoConcurrentPids(PgPool& pool) {
  auto [a, b] = co_await (pool.Query(kPidAfterPause) && pool.Query(kPidAfterPause));
  co_return std::set<std::int64_t>{pidOf(Must(std::move(a))), pidOf(Must(std::move(b)))};
}

Task<std::vector<std::set<std::int64_t>>> terminateIdleConnections() {
  const std::string app = "rollbook_terminate_idle_test";
  auto ex = co_await asio::this_coro::executor;
  PgPool pool(ex, Dsn(app), 2);
  PgPool admin(ex, Dsn(), 1);
  auto before = co_await twoConcurrentPids(pool);
  Must(co_await admin.Query(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1", {Text(app)}));
  co_await untilGone(admin, app);
  // Idle past the time in which the pool reuses a connection unchecked, as a connection that the server ends
  // while idle is.
  asio::steady_timer idle(ex, kIdleUnchecked + std::chrono::milliseconds(100));
  co_await idle.async_wait(asio::use_awaitable);
  // No request fails: the pool notices the closed connections before it uses them.
  auto after = co_await twoConcurrentPids(pool);
  co_return std::vector{before, after};
}

TEST(PgPool, ReplacesIdleConnectionsThatTheServerEndedWithoutFailingARequest) {
  auto pids = RunCo(terminateIdleConnections(), 2);
  EXPECT_EQ(pids[0].size(), 2u);
  EXPECT_EQ(pids[1].size(), 2u);
  for (std::int64_t pid : pids[1]) EXPECT_FALSE(pids[0].contains(pid)) << pid;
}

// Ends the pool's backend once it is running the long statement.
Task<Status> terminateWhenBusy(PgPool& admin, std::string app) {
  for (int i = 0; i < 1000; ++i) {
    auto ended =
        Must(co_await admin.Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                  "application_name = $1 AND state = 'active' "
                                  "AND query LIKE 'SELECT pg_sleep%'",
                                  {Text(app)}));
    if (ended.Rows() > 0) co_return Status{};
    co_await pause();
  }
  co_return Fail("the long statement never ran");
}

Task<std::vector<std::string>> terminateMidStatement() {
  const std::string app = "rollbook_terminate_busy_test";
  auto ex = co_await asio::this_coro::executor;
  PgPool pool(ex, Dsn(app), 1);
  PgPool admin(ex, Dsn(), 1);
  auto [cut, ended] = co_await (pool.Query("SELECT pg_sleep(60)") && terminateWhenBusy(admin, app));
  Must(std::move(ended));
  auto next = co_await pool.Query("SELECT 1");  // the only slot was given back
  co_return std::vector<std::string>{cut ? "(succeeded)" : cut.error().text,
                                     next ? "(succeeded)" : next.error().text};
}

TEST(PgPool, StatementCutByTheServerFailsAndTheNextOneSucceeds) {
  auto got = RunCo(terminateMidStatement());
  EXPECT_EQ(got[0], "terminating connection due to administrator command");
  EXPECT_EQ(got[1], "(succeeded)");
}

// --- a server that stops taking writes

// A connection whose write was refused as read-only (SQLSTATE 25006, what a primary demoted to a standby
// answers) is closed, not reused: the next statement runs on a new connection, which the connection string
// sends to the server that takes writes. Any other refusal keeps the connection. Made read-only here by the
// session's own setting, on the pool's only connection.
struct ReadOnlyCase {
  std::string_view name;
  std::string_view sql;
  bool pipeline;
  std::string_view sqlstate;
  bool replaced;
};

Task<std::vector<std::string>> refuseOnAReadOnlySession(ReadOnlyCase c) {
  PgPool pool(co_await asio::this_coro::executor, Dsn(), 1);
  Must(co_await pool.Exec("SET default_transaction_read_only = on"));
  const std::int64_t before = pidOf(Must(co_await pool.Query(kPid)));
  std::string code;
  if (c.pipeline) {
    const Statement statements[] = {{"SELECT 1", {}}, {c.sql, {}}};
    auto results = co_await pool.Pipeline(statements);
    code = results.at(1) ? "(succeeded)" : results.at(1).error().code;
  } else {
    auto refused = co_await pool.Exec(c.sql);
    code = refused ? "(succeeded)" : refused.error().code;
  }
  const std::int64_t after = pidOf(Must(co_await pool.Query(kPid)));
  co_return std::vector<std::string>{code, after != before ? "replaced" : "kept"};
}

TEST(PgPool, AConnectionRefusedAWriteAsReadOnlyIsReplaced) {
  for (const ReadOnlyCase& c : std::vector<ReadOnlyCase>{
           {"a write", "CREATE TABLE rollbook_read_only_probe ()", false, sqlstate::kReadOnlySqlTransaction,
            true},
           {"a write in a pipeline", "CREATE TABLE rollbook_read_only_probe ()", true,
            sqlstate::kReadOnlySqlTransaction, true},
           {"another refusal", "SELECT 1 / 0", false, sqlstate::kDivisionByZero, false},
           {"another refusal in a pipeline", "SELECT 1 / 0", true, sqlstate::kDivisionByZero, false},
       }) {
    SCOPED_TRACE(c.name);
    auto got = RunCo(refuseOnAReadOnlySession(c));
    EXPECT_EQ(got[0], c.sqlstate);
    EXPECT_EQ(got[1], c.replaced ? "replaced" : "kept");
  }
}

// --- a statement abandoned by its caller

Task<std::vector<std::int64_t>> abandonMidStatement() {
  auto ex = co_await asio::this_coro::executor;
  PgPool pool(ex, Dsn(), 1);
  std::int64_t before = pidOf(Must(co_await pool.Query(kPid)));
  asio::steady_timer timer(ex, std::chrono::milliseconds(50));
  // The timer wins and cancels the query, leaving its connection mid-statement.
  auto winner = co_await (pool.Query("SELECT pg_sleep(30)") || timer.async_wait(asio::use_awaitable));
  std::int64_t after = pidOf(Must(co_await pool.Query(kPid)));
  co_return std::vector<std::int64_t>{before, after, static_cast<std::int64_t>(winner.index())};
}

TEST(PgPool, ConnectionAbandonedMidStatementIsNeverReused) {
  auto got = RunCo(abandonMidStatement());
  EXPECT_EQ(got[2], 1);  // the timer
  EXPECT_NE(got[1], got[0]);
}

// --- pipelines

// One round trip on one connection: every statement's outcome in order, a refused one in the middle; then a
// pipeline that outlasts the statement deadline: the statements not answered by then fail, and its
// connection is not reused. The deadline leaves the quick statements ample time on a loaded machine and in
// the sanitizer build.
Task<std::vector<std::string>> pipelineOnThePool() {
  PgDeadlines deadlines;
  deadlines.statement = std::chrono::milliseconds(1000);
  PgPool pool(co_await asio::this_coro::executor, Dsn(), 4, deadlines);
  const Statement statements[] = {
      {kPid, {}}, {"SELECT $1::bigint", {Text("x")}}, {kPid, {}}, {"SELECT $1::text", {Text("after")}}};
  std::vector<Result<PgResult>> results = co_await pool.Pipeline(statements);
  std::vector<std::string> out;
  for (const auto& r : results)
    out.push_back(r ? std::string(Must(r->Text(0, 0))) : "error: " + r.error().text);
  const Statement slow[] = {{kPid, {}}, {"SELECT pg_sleep(5)", {}}};
  std::vector<Result<PgResult>> late = co_await pool.Pipeline(slow);
  for (const auto& r : late) out.push_back(r ? "(done)" : "error: " + r.error().text);
  out.push_back(std::string(Must(Must(co_await pool.Query(kPid)).Text(0, 0))));
  co_return out;
}

TEST(PgPool, PipelineRunsEveryStatementInOneRoundTripOnOneConnection) {
  auto got = RunCo(pipelineOnThePool());
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], got[2]);  // one connection
  EXPECT_EQ(got[1], "error: invalid input syntax for type bigint: \"x\"");
  EXPECT_EQ(got[3], "after");
  EXPECT_EQ(got[4], "(done)");  // read before the deadline: kept
  EXPECT_EQ(got[5], "error: statement timed out after 1000 ms");
  EXPECT_NE(got[6], got[0]);  // the late pipeline's connection was closed
}

// The deadline runs from each statement's own start on a connection that the statements share: two that
// together outlast it both succeed, on one connection, and a late one after them still fails. Each of the two
// leaves 400 ms of the deadline, for a loaded machine and the sanitizer build.
Task<std::vector<std::string>> deadlinePerStatement() {
  PgDeadlines deadlines;
  deadlines.statement = std::chrono::milliseconds(1000);
  PgPool pool(co_await asio::this_coro::executor, Dsn(), 1, deadlines);
  constexpr std::string_view kPidAfterWhile = "SELECT pg_backend_pid(), pg_sleep(0.6)";
  std::vector<std::string> out;
  for (std::string_view sql : {kPidAfterWhile, kPidAfterWhile, std::string_view("SELECT pg_sleep(2)")}) {
    auto r = co_await pool.Query(sql);
    out.push_back(r ? std::string(Must(r->Text(0, 0))) : "error: " + r.error().text);
  }
  const Statement pair[] = {{kPidAfterWhile, {}}, {kPidAfterWhile, {}}};
  for (const auto& r : co_await pool.Pipeline(pair))
    out.push_back(r ? std::string(Must(r->Text(0, 0))) : "error: " + r.error().text);
  co_return out;
}

TEST(PgPool, EachStatementHasItsOwnDeadline) {
  auto got = RunCo(deadlinePerStatement());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], got[1]);  // one connection, neither late
  EXPECT_EQ(got[2], "error: statement timed out after 1000 ms");
  EXPECT_NE(got[3], got[0]);  // the late statement's connection was closed
  EXPECT_EQ(got[4], "error: statement timed out after 1000 ms");  // a pipeline's deadline is for all of it
}

// Committed together: one transaction, so a refused statement undoes the ones before it and skips the rest;
// a value that cannot be sent ends the pipeline after the statements before it; the connection stays usable.
Task<std::vector<std::string>> pipelineCommittedTogether() {
  PgPool pool(co_await asio::this_coro::executor, Dsn(), 1);
  Must(co_await pool.Exec("CREATE TEMP TABLE together (n bigint)"));
  const Statement refused[] = {{kPid, {}},
                               {"INSERT INTO together VALUES (1) RETURNING n", {}},
                               {"SELECT $1::bigint", {Text("x")}},
                               {"SELECT 1", {}}};
  const Statement unsendable[] = {{"SELECT $1::text", {Text("before")}},
                                  {"SELECT $1::text", {Text(std::string("a\0b", 3))}},
                                  {"SELECT 1", {}}};
  std::vector<std::string> out;
  for (std::span<const Statement> statements :
       {std::span<const Statement>(refused), std::span<const Statement>(unsendable)}) {
    auto results = co_await pool.Pipeline(statements, Commit::kTogether);
    for (const auto& r : results)
      out.push_back(r ? std::string(Must(r->Text(0, 0))) : "error: " + r.error().text);
  }
  out.push_back(std::string(Must(Must(co_await pool.Query("SELECT count(*) FROM together")).Text(0, 0))));
  out.push_back(std::string(Must(Must(co_await pool.Query(kPid)).Text(0, 0))));
  co_return out;
}

TEST(PgPool, PipelineCommittedTogetherIsOneTransaction) {
  auto got = RunCo(pipelineCommittedTogether());
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[1], "1");
  EXPECT_EQ(got[2], "error: invalid input syntax for type bigint: \"x\"");
  EXPECT_EQ(got[3], "error: not run: an earlier statement of its transaction failed");
  EXPECT_EQ(got[4], "before");
  EXPECT_EQ(got[5], "error: invalid byte sequence for encoding \"UTF8\": 0x00");
  EXPECT_EQ(got[6], got[5]);
  EXPECT_EQ(got[7], "0");     // the insert went with the refused statement's transaction
  EXPECT_EQ(got[8], got[0]);  // the same connection throughout
}

// --- connection failures

int closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed again on return
}

// Three callers at once on a cap of one: each failed attempt must free the slot for the next.
Task<std::vector<Status>> pingThrice(std::string conninfo) {
  PgPool pool(co_await asio::this_coro::executor, std::move(conninfo), 1);
  auto [a, b, c] = co_await (pool.Ping() && pool.Ping() && pool.Ping());
  co_return std::vector<Status>{a, b, c};
}

TEST(PgPool, PingGivesLibpqsMessageWithoutTrailingWhiteSpace) {
  const std::string port = std::to_string(closedPort());
  const std::string user = Env("DB_USER"), password = Env("DB_PASSWORD"), db = Env("DB_NAME");
  struct Case {
    std::string conninfo, want_prefix, want_part;
  };
  const std::vector<Case> cases = {
      {PgPool::ConnInfo("127.0.0.1", port, user, password, db),
       "connection to server at \"127.0.0.1\", port " + port + " failed: Connection refused", ""},
      // The name is looked up by the pool, so libpq's message names the address it was given.
      {PgPool::ConnInfo("localhost", port, user, password, db), "connection to server at \"",
       ", port " + port + " failed: Connection refused"},
      {"host='unterminated", "unterminated quoted string in connection info string", ""},
      {"nosuchkey=1", "invalid connection option \"nosuchkey\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    for (const Status& s : RunCo(pingThrice(c.conninfo))) {
      ASSERT_FALSE(s.has_value());
      const std::string& text = s.error().text;
      EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
      EXPECT_NE(text.find(c.want_part), std::string::npos) << text;
      EXPECT_FALSE(text.ends_with('\n') || text.ends_with(' ') || text.ends_with('\t')) << text;
    }
  }
  for (const Status& s : RunCo(pingThrice(Dsn()))) EXPECT_TRUE(s.has_value()) << s.error().text;
}

// libpq tries the next host on a new socket, which usually gets the closed one's number back.
TEST(PgPool, ConnectsToTheNextHostWhenTheFirstRefuses) {
  const std::string info = "host='127.0.0.1,127.0.0.1' port='" + std::to_string(closedPort()) + "," +
                           Env("DB_PORT") + "' user='" + Env("DB_USER") + "' dbname='" + Env("DB_NAME") + "'";
  for (const Status& s : RunCo(pingThrice(info))) EXPECT_TRUE(s.has_value()) << s.error().text;
}

// --- the connection string

TEST(PgPool, ConnInfoQuotesEveryValue) {
  for (std::string value :
       {"", "plain", "two words", "it's", "back\\slash", "\\'", " lead", "tab\there", "a=b c='d'"}) {
    SCOPED_TRACE(value);
    PgTls tls;
    tls.mode = "verify-full";
    tls.root_cert = "/c a/" + value;
    std::string info = PgPool::ConnInfo("h ost", "5432", "u", value, value, tls);
    char* err = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(PQconninfoParse(info.c_str(), &err),
                                                                      &PQconninfoFree);
    ASSERT_TRUE(opts) << err;
    std::map<std::string, std::string> got;
    for (auto* o = opts.get(); o->keyword; ++o)
      if (o->val) got[o->keyword] = o->val;
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"host", "h ost"},
                                                       {"port", "5432"},
                                                       {"user", "u"},
                                                       {"password", value},
                                                       {"dbname", value},
                                                       {"sslmode", "verify-full"},
                                                       {"sslrootcert", "/c a/" + value},
                                                       {"target_session_attrs", "read-write"}}));
  }
}

// Lists of hosts and ports reach libpq as lists, which it splits at the commas itself.
TEST(PgPool, ConnInfoPassesHostAndPortListsThrough) {
  struct Case {
    std::string host, port;
  };
  for (const Case& c : std::vector<Case>{{"db1.example,db2.example", "5432"},
                                         {"10.0.0.1,10.0.0.2", "5432,5433"},
                                         {"/run/pg a,/run/pg'b", "5432"},
                                         {"/run/pg1,db2.example,10.0.0.3", "5432,6432,7432"}}) {
    SCOPED_TRACE(c.host + " " + c.port);
    std::string info = PgPool::ConnInfo(c.host, c.port, "u", "p", "d");
    char* err = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(PQconninfoParse(info.c_str(), &err),
                                                                      &PQconninfoFree);
    ASSERT_TRUE(opts) << err;
    std::map<std::string, std::string> got;
    for (auto* o = opts.get(); o->keyword; ++o)
      if (o->val) got[o->keyword] = o->val;
    EXPECT_EQ(got["host"], c.host);
    EXPECT_EQ(got["port"], c.port);
    EXPECT_EQ(got["target_session_attrs"], "read-write");
  }
}

// A list whose first entry is a closed port (one port per host), one whose first host is a socket directory
// with no server in it (one port for both), and one of names that the pool looks up (each name standing for
// its addresses, each with its host's port): each connects to the server that follows.
TEST(PgPool, ConnInfoListsReachTheFirstServerThatAnswers) {
  const std::string user = Env("DB_USER"), password = Env("DB_PASSWORD"), db = Env("DB_NAME");
  const std::string host = Env("DB_HOST"), port = Env("DB_PORT");
  for (const std::string& info :
       {PgPool::ConnInfo(host + "," + host, std::to_string(closedPort()) + "," + port, user, password, db),
        PgPool::ConnInfo("/nonexistent-rollbook-socket-dir," + host, port, user, password, db),
        PgPool::ConnInfo("localhost,localhost", std::to_string(closedPort()) + "," + port, user, password,
                         db)}) {
    SCOPED_TRACE(info);
    for (const Status& s : RunCo(pingThrice(info))) EXPECT_TRUE(s.has_value()) << s.error().text;
  }
}

// A server that takes no writes (as a standby, here one whose sessions are read-only) is not one to settle
// on: the connection fails, where the same server taking writes is connected to.
TEST(PgPool, ConnInfoRefusesAServerThatTakesNoWrites) {
  const std::string read_only = " options='-c default_transaction_read_only=on'";
  for (const Status& s : RunCo(pingThrice(Dsn() + read_only))) {
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().text.find("read-only"), std::string::npos) << s.error().text;
  }
  const std::string no_check = " target_session_attrs=any";
  for (const Status& s : RunCo(pingThrice(Dsn() + read_only + no_check)))
    EXPECT_TRUE(s.has_value()) << s.error().text;
}

Task<std::vector<std::string>> whoAmI(std::string conninfo) {
  PgPool pool(co_await asio::this_coro::executor, std::move(conninfo), 1);
  auto r = Must(co_await pool.Query("SELECT current_database(), current_user"));
  co_return std::vector<std::string>{std::string(Must(r.Text(0, 0))), std::string(Must(r.Text(0, 1)))};
}

TEST(PgPool, ConnectsWithQuotesAndSpacesInNamesAndPassword) {
  adminExec("DROP DATABASE IF EXISTS \"roll book's\"");
  adminExec("CREATE DATABASE \"roll book's\"");
  adminExec("DROP ROLE IF EXISTS \"odd 'user'\"");
  adminExec("CREATE ROLE \"odd 'user'\" LOGIN PASSWORD 'p a''ss\\w\"d'");
  auto got = RunCo(
      whoAmI(PgPool::ConnInfo(Env("DB_HOST"), Env("DB_PORT"), "odd 'user'", "p a'ss\\w\"d", "roll book's")));
  EXPECT_EQ(got, (std::vector<std::string>{"roll book's", "odd 'user'"}));
  adminExec("DROP DATABASE \"roll book's\" WITH (FORCE)");
  adminExec("DROP ROLE \"odd 'user'\"");
}

// --- prepared statements

constexpr std::string_view kLookup = "SELECT $1::bigint + 1";
constexpr std::string_view kListPrepared = "SELECT statement FROM pg_prepared_statements ORDER BY statement";

Task<std::vector<std::string>> useOneStatementOften() {
  PgPool pool(co_await asio::this_coro::executor, Dsn(), 1);  // one connection, so one cache
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Must(Must(co_await pool.Query(kLookup, {Int(i)})).Int(0, 0)), i + 1);
  std::string built = "SELECT $1::bigint";
  built += " + 1";  // the same text at another address
  Must(co_await pool.Query(built, {Int(7)}));
  Must(co_await pool.Query(kListPrepared));
  auto listed = Must(co_await pool.Query(kListPrepared));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < listed.Rows(); ++i) out.emplace_back(Must(listed.Text(i, 0)));
  co_return out;
}

TEST(PgPool, PreparesEachStatementTextOncePerConnection) {
  auto prepared = RunCo(useOneStatementOften());
  std::vector<std::string> want = {std::string(kListPrepared), std::string(kLookup)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(prepared, want);
}

}  // namespace
}  // namespace rollbook::db
