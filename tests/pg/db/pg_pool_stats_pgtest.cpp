// What the pool reports to the metrics: connections by state, callers waiting, and the failures it counts.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg_test_support.h"
#include "platform/db/pg_pool.h"

namespace rollbook::db {
namespace {

namespace asio = boost::asio;
using testing::Dsn;
using testing::Env;
using testing::Must;
using testing::RunCo;

Task<void> sleepFor(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Snapshot {
  std::size_t idle, busy, waiters;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const PgPool& pool) {
  PgPoolStats stats = pool.Stats();
  return {stats.idle, stats.busy, stats.waiters};
}

void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "{idle " << s.idle << ", busy " << s.busy << ", waiters " << s.waiters << "}";
}

TEST(PgPoolStats, ConnectionsByStateAndWaiters) {
  RunCo([]() -> Task<bool> {
    PgPool pool(co_await asio::this_coro::executor, Dsn("pool_stats_state"), 2);
    EXPECT_EQ(pool.Stats().max, 2u);
    EXPECT_EQ(snapshot(pool), (Snapshot{0, 0, 0}));
    std::optional<PgHold> first(Must(co_await pool.Hold()));
    EXPECT_EQ(snapshot(pool), (Snapshot{0, 1, 0}));
    std::optional<PgHold> second(Must(co_await pool.Hold()));
    EXPECT_EQ(snapshot(pool), (Snapshot{0, 2, 0}));
    // A third caller waits for a connection, gets the first when it is given back, then leaves it idle.
    bool third_done = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&pool, &third_done]() -> Task<void> {
          Must(co_await pool.Exec("SELECT 1"));
          third_done = true;
        },
        asio::detached);
    co_await sleepFor(std::chrono::milliseconds(20));
    EXPECT_EQ(snapshot(pool), (Snapshot{0, 2, 1}));
    first.reset();
    for (int i = 0; i < 500 && !third_done; ++i) co_await sleepFor(std::chrono::milliseconds(10));
    EXPECT_TRUE(third_done);
    EXPECT_EQ(snapshot(pool), (Snapshot{1, 1, 0}));
    second.reset();
    EXPECT_EQ(snapshot(pool), (Snapshot{2, 0, 0}));
    co_return true;
  }());
}

// Each way a statement misses its deadline counts once; a statement that fails otherwise does not count. The
// deadline leaves a quick statement ample time on a loaded machine and in the sanitizer build.
TEST(PgPoolStats, StatementsPastTheirDeadline) {
  RunCo([]() -> Task<bool> {
    PgDeadlines deadlines;
    deadlines.statement = std::chrono::milliseconds(1000);
    PgPool pool(co_await asio::this_coro::executor, Dsn("pool_stats_late"), 2, deadlines);
    constexpr std::string_view kSlow = "SELECT pg_sleep(2)";
    EXPECT_FALSE(co_await pool.Exec("SELECT no_such_column"));
    EXPECT_EQ(pool.Stats().statement_timeouts, 0u);
    EXPECT_FALSE(co_await pool.Exec(kSlow));
    EXPECT_EQ(pool.Stats().statement_timeouts, 1u);
    const Statement statements[] = {{"SELECT 1", {}}, {kSlow, {}}};
    auto results = co_await pool.Pipeline(statements);
    EXPECT_FALSE(results.at(1));
    EXPECT_EQ(pool.Stats().statement_timeouts, 2u);
    PgHold hold = Must(co_await pool.Hold());
    EXPECT_FALSE(co_await hold.Exec(kSlow));
    EXPECT_EQ(pool.Stats().statement_timeouts, 3u);
    EXPECT_EQ(pool.Stats().wait_timeouts, 0u);
    EXPECT_EQ(pool.Stats().connect_failures, 0u);
    co_return true;
  }());
}

TEST(PgPoolStats, CallersPastThePoolWait) {
  RunCo([]() -> Task<bool> {
    PgDeadlines deadlines;
    deadlines.pool_wait = std::chrono::milliseconds(100);
    PgPool pool(co_await asio::this_coro::executor, Dsn("pool_stats_wait"), 1, deadlines);
    PgHold hold = Must(co_await pool.Hold());
    EXPECT_FALSE(co_await pool.Exec("SELECT 1"));
    EXPECT_FALSE(co_await pool.Exec("SELECT 1"));
    EXPECT_EQ(pool.Stats().wait_timeouts, 2u);
    co_return true;
  }());
}

// A connect that fails counts; callers refused at once while the pool backs off do not, as no connect was
// tried for them.
TEST(PgPoolStats, ConnectFailuresButNotTheBackOffsRefusals) {
  RunCo([]() -> Task<bool> {
    const std::string nowhere =
        PgPool::ConnInfo(Env("DB_HOST"), "1", Env("DB_USER"), Env("DB_PASSWORD"), Env("DB_NAME"));
    PgPool pool(co_await asio::this_coro::executor, nowhere, 2);
    EXPECT_FALSE(co_await pool.Ping());
    EXPECT_EQ(pool.Stats().connect_failures, 1u);
    EXPECT_FALSE(co_await pool.Ping());  // within the first back-off (at least 50 ms)
    EXPECT_EQ(pool.Stats().connect_failures, 1u);
    EXPECT_EQ(snapshot(pool), (Snapshot{0, 0, 0}));
    co_return true;
  }());
}

}  // namespace
}  // namespace rollbook::db
