// How the pool hands a slot on to the callers waiting for one, without a database server: a stand-in answers
// the start of each connection (libpq then holds an idle connection) and counts the connections made, so a
// connection handed on is told from a new one.
#include "platform/db/pg_pool.h"

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace rollbook::db {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using asio::experimental::awaitable_operators::operator||;

// Callers wait this long for a slot: far longer than any hand-off takes, so a waiter that is never woken
// fails by the deadline's message, which the checks tell from a hand-off.
constexpr std::chrono::seconds kPoolWait{60};

// The server's side of a connection's start, as the protocol has it: the start-up packet is taken, then
// authentication is done, a cancel key given and the session ready outside a transaction. Nothing after that
// is answered; a connection stays open until the client ends it or Stop.
class StandIn {
 public:
  explicit StandIn(asio::io_context& io)
      : dir_(makeDir()), acceptor_(io, stream_protocol::endpoint(socket())) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  ~StandIn() { std::filesystem::remove_all(dir_); }

  // A connection string that reaches the stand-in over its Unix socket.
  std::string ConnInfo() const {
    return "host='" + dir_ + "' port='5432' user='t' dbname='t' sslmode=disable";
  }
  // Connections started so far.
  int Accepted() const { return accepted_; }
  // Ends the accepting and every connection, so that the io_context runs out of work.
  void Stop() {
    acceptor_.close();
    for (const auto& s : sessions_) s->close();
  }

 private:
  static std::string makeDir() {
    char pattern[] = "/tmp/rollbook-pool-handoff.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  std::string socket() const { return dir_ + "/.s.PGSQL.5432"; }

  Task<void> accept() {
    for (;;) {
      auto [ec, peer] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      auto session = std::make_shared<stream_protocol::socket>(std::move(peer));
      sessions_.push_back(session);
      asio::co_spawn(acceptor_.get_executor(), serve(session), asio::detached);
    }
  }

  static Task<void> serve(std::shared_ptr<stream_protocol::socket> peer) {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    unsigned char length[4];
    if (auto [ec, n] = co_await asio::async_read(*peer, asio::buffer(length), kTuple); ec) co_return;
    std::vector<char> startup((length[0] << 24 | length[1] << 16 | length[2] << 8 | length[3]) - 4);
    if (auto [ec, n] = co_await asio::async_read(*peer, asio::buffer(startup), kTuple); ec) co_return;
    static constexpr char kReady[] = {'R', 0, 0, 0, 8,  0,  0, 0, 0,              // authentication done
                                      'K', 0, 0, 0, 12, 0,  0, 0, 1, 0, 0, 0, 2,  // the cancel key
                                      'Z', 0, 0, 0, 5,  'I'};  // ready, outside a transaction
    if (auto [ec, n] = co_await asio::async_write(*peer, asio::buffer(kReady), kTuple); ec) co_return;
    char sink[256];
    for (;;) {
      auto [ec, n] = co_await peer->async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  }

  std::string dir_;
  stream_protocol::acceptor acceptor_;
  std::vector<std::shared_ptr<stream_protocol::socket>> sessions_;
  int accepted_ = 0;
};

Task<void> yieldUntil(std::function<bool()> done) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!done()) {
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

// Callers of one pool of one connection, to a fresh stand-in (or to `conninfo`), run until all have ended.
class HandOff {
 public:
  // What a caller got: the connection, or the error.
  struct Outcome {
    bool held = false;
    std::string error;
  };

  explicit HandOff(const std::string& conninfo = {})
      : server_(io_),
        pool_(io_.get_executor(), conninfo.empty() ? server_.ConnInfo() : conninfo, 1, longWait()) {}

  // Starts a caller that takes a connection, notes its name in Order(), keeps the connection until
  // `keep_until` holds, then gives it back (or discards it, closing it).
  void Take(
      char name, std::function<bool()> keep_until = [] { return true; }, bool discard = false) {
    spawn(take(name, std::move(keep_until), discard));
  }
  // As Take, but the caller stops waiting when GiveUp() comes first.
  void TakeOrGiveUp(char name) { spawn(takeOrGiveUp(name)); }
  void GiveUp() { give_up_.cancel(); }
  // Runs `then` once `when` holds.
  void At(std::function<bool()> when, std::function<void()> then) {
    spawn(at(std::move(when), std::move(then)));
  }
  // Runs everything started until it has ended, then stops the stand-in.
  void Run() {
    asio::co_spawn(io_, stopWhenDone(), asio::detached);
    io_.run();
  }

  PgPool& Pool() { return pool_; }
  const Outcome& Of(char name) { return outcomes_[name]; }
  const std::string& Order() const { return order_; }
  int Accepted() const { return server_.Accepted(); }

 private:
  static PgDeadlines longWait() {
    PgDeadlines deadlines;
    deadlines.pool_wait = kPoolWait;
    return deadlines;
  }
  void spawn(Task<void> task) {
    ++started_;
    asio::co_spawn(io_, counted(std::move(task)), asio::detached);
  }
  Task<void> counted(Task<void> task) {
    co_await std::move(task);
    ++ended_;
  }
  Task<void> take(char name, std::function<bool()> keep_until, bool discard) {
    auto hold = co_await pool_.Hold();
    if (!hold) {
      outcomes_[name].error = hold.error().text;
      co_return;
    }
    outcomes_[name].held = true;
    order_ += name;
    co_await yieldUntil(std::move(keep_until));
    if (discard) hold->Discard();
  }
  Task<void> takeOrGiveUp(char name) {
    Task<void> taking = take(
        name, [] { return true; }, false);  // named first: GCC 12
    // The timer's end by GiveUp counts as its branch's success, so that `||` ends there.
    co_await (std::move(taking) || give_up_.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  Task<void> at(std::function<bool()> when, std::function<void()> then) {
    co_await yieldUntil(std::move(when));
    then();
  }
  Task<void> stopWhenDone() {
    co_await yieldUntil([this] { return ended_ == started_; });
    server_.Stop();
  }

  asio::io_context io_;
  StandIn server_;
  asio::steady_timer give_up_{io_, std::chrono::steady_clock::time_point::max()};
  PgPool pool_;  // destroyed first: its connections live on io_
  std::map<char, Outcome> outcomes_;
  std::string order_;
  int started_ = 0, ended_ = 0;
};

TEST(PgPoolHandOff, AConnectionGivenBackGoesToTheWaitersInTheOrderTheyCame) {
  HandOff run;
  // A keeps the only connection until both others wait; they queue in the order they are started.
  run.Take('a', [&run] { return run.Pool().Stats().waiters == 2; });
  run.Take('b');
  run.Take('c');
  run.Run();
  for (char name : {'a', 'b', 'c'}) EXPECT_TRUE(run.Of(name).held) << name << ": " << run.Of(name).error;
  EXPECT_EQ(run.Order(), "abc");
  EXPECT_EQ(run.Accepted(), 1) << "the waiters got new connections instead of the one given back";
  const PgPoolStats stats = run.Pool().Stats();
  EXPECT_EQ(stats.idle, 1u);
  EXPECT_EQ(stats.busy, 0u);
  EXPECT_EQ(stats.waiters, 0u);
  EXPECT_EQ(stats.wait_timeouts, 0u);
}

// A connection closed by its holder frees its slot, which the waiter takes to open a new one.
TEST(PgPoolHandOff, ADiscardedConnectionsSlotGoesToTheWaiter) {
  HandOff run;
  run.Take(
      'a', [&run] { return run.Pool().Stats().waiters == 1; }, true);
  run.Take('b');
  run.Run();
  EXPECT_TRUE(run.Of('a').held) << run.Of('a').error;
  EXPECT_TRUE(run.Of('b').held) << run.Of('b').error;
  EXPECT_EQ(run.Order(), "ab");
  EXPECT_EQ(run.Accepted(), 2);
  EXPECT_EQ(run.Pool().Stats().idle, 1u);
  EXPECT_EQ(run.Pool().Stats().busy, 0u);
}

// A waiter that stops waiting leaves the queue: the connection given back goes to the one behind it.
TEST(PgPoolHandOff, AWaiterThatGivesUpIsPassedOver) {
  HandOff run;
  bool gave_up = false;
  run.Take('a', [&] { return gave_up && run.Pool().Stats().waiters == 1; });
  run.TakeOrGiveUp('b');
  run.Take('c');
  run.At([&run] { return run.Pool().Stats().waiters == 2; },
         [&] {
           run.GiveUp();
           gave_up = true;
         });
  run.Run();
  EXPECT_TRUE(run.Of('a').held) << run.Of('a').error;
  EXPECT_FALSE(run.Of('b').held);
  EXPECT_TRUE(run.Of('c').held) << run.Of('c').error;
  EXPECT_EQ(run.Order(), "ac");
  EXPECT_EQ(run.Accepted(), 1);
  EXPECT_EQ(run.Pool().Stats().waiters, 0u);
}

// With no server to reach, the first caller's failed connect frees its slot, so the waiter behind it is woken
// at once (and, while connects back off, fails with the same error) instead of waiting out the pool's wait.
TEST(PgPoolHandOff, AFailedConnectWakesTheWaiter) {
  HandOff run("host='/nonexistent-rollbook-dir' port='5432' user='t' dbname='t' sslmode=disable");
  run.Take('a');
  run.Take('b');
  run.Run();
  EXPECT_FALSE(run.Of('a').held);
  EXPECT_FALSE(run.Of('b').held);
  EXPECT_NE(run.Of('a').error.find("/nonexistent-rollbook-dir"), std::string::npos) << run.Of('a').error;
  EXPECT_EQ(run.Of('b').error, run.Of('a').error);
  EXPECT_EQ(run.Pool().Stats().busy, 0u);
  EXPECT_EQ(run.Pool().Stats().wait_timeouts, 0u);
}

}  // namespace
}  // namespace rollbook::db
