// A connection closed while its statement runs (past its deadline, or abandoned at a stop) has the statement
// cancelled on the server: closing the socket alone leaves a backend running it to its end, and a change it
// makes committing.
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg_test_support.h"
#include "platform/db/pg_conn.h"

namespace rollbook::db {
namespace {

using namespace std::chrono_literals;
using boost::asio::experimental::awaitable_operators::operator||;
using testing::Dsn;
using testing::Must;
using testing::RunCo;

constexpr const char* kApplication = "pg_cancel_test";

// Starts a long sleep on a connection of its own (without the pool's server settings, so that only the cancel
// can end it early), gives up on it after 300 ms and closes the connection. Whether it was still running
// then.
Task<bool> abandonASleep() {
  auto executor = co_await boost::asio::this_coro::executor;
  std::unique_ptr<PgConn> conn = Must(co_await PgConn::Connect(executor, Dsn(kApplication)));
  boost::asio::steady_timer timer(executor, 300ms);
  const std::span<const Param> none;
  auto done =
      co_await (conn->Exec("SELECT pg_sleep(60)", none) || timer.async_wait(boost::asio::use_awaitable));
  conn.reset();
  co_return done.index() == 1;
}

// Backends of this test still running a statement, seen from a connection of the test's own.
int runningStatements() {
  std::unique_ptr<PGconn, CFree<PQfinish>> watcher{PQconnectdb(Dsn().c_str())};
  if (PQstatus(watcher.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(watcher.get()));
  const std::string sql = std::string(
                              "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                              "application_name = '") +
                          kApplication + "'";
  std::unique_ptr<PGresult, CFree<PQclear>> result{PQexec(watcher.get(), sql.c_str())};
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK)
    throw std::runtime_error(PQerrorMessage(watcher.get()));
  return std::stoi(PQgetvalue(result.get(), 0, 0));
}

TEST(PgCancel, AStatementRunningWhenItsConnectionCloses) {
  ASSERT_TRUE(RunCo(abandonASleep())) << "the sleep ended before it was abandoned";
  int running = runningStatements();
  for (auto until = std::chrono::steady_clock::now() + 5s;
       running > 0 && std::chrono::steady_clock::now() < until; running = runningStatements())
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running, 0) << "the abandoned statement still runs on the server";
}

}  // namespace
}  // namespace rollbook::db
