// The listening connection: it hears the channel's notifications, and when the server ends it, it listens
// again on a new one and says so, so that its user can look for what it missed meanwhile.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "pg_test_support.h"
#include "platform/db/pg_listener.h"

namespace rollbook::db {
namespace {

using testing::Dsn;
using testing::Must;

struct Heard {
  std::vector<std::string> payloads;
  int resumed = 0;
};

// Waits on the loop until `done` holds; a wait past ten seconds fails the test (never a timing assertion:
// each step takes milliseconds).
Task<void> until(const std::function<bool()>& done, const char* what) {
  auto io = co_await boost::asio::this_coro::executor;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error(std::string("never: ") + what);
    boost::asio::steady_timer pause(io, std::chrono::milliseconds(10));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

Task<void> notifyTerminateNotify(PgPool& pool, Heard& heard) {
  co_await until([&] { return heard.resumed == 1; }, "listening");
  Must(co_await pool.Exec("SELECT pg_notify('listener_test', 'first')"));
  co_await until([&] { return heard.payloads.size() == 1; }, "the first notification heard");
  auto ended =
      Must(co_await pool.Query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                               "application_name = 'listener test'"));
  EXPECT_EQ(Must(ended.Int(0, 0)), 1);
  co_await until([&] { return heard.resumed == 2; }, "listening again");
  Must(co_await pool.Exec("SELECT pg_notify('listener_test', 'second')"));
  co_await until([&] { return heard.payloads.size() == 2; }, "the second notification heard");
}

TEST(PgListener, HearsNotificationsAndListensAgainWhenTheServerEndsItsConnection) {
  boost::asio::io_context io;
  Heard heard;
  PgListener listener(io.get_executor(), Dsn(), "listener test", "listener_test", "SELECT 1",
                      std::chrono::seconds(30),
                      {[&heard](std::string_view payload) { heard.payloads.emplace_back(payload); },
                       [&heard] { ++heard.resumed; }});
  listener.Start();
  PgPool pool(io.get_executor(), Dsn(), 1);
  std::exception_ptr failure;
  boost::asio::co_spawn(io, notifyTerminateNotify(pool, heard), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(heard.payloads, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(listener.Failures(), 1u);
}

}  // namespace
}  // namespace rollbook::db
