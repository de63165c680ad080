#include "platform/concurrency/permits.h"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rollbook::concurrency {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Permit = Permits::Permit;

// Holds a permit for `hold`, if it gets one within `wait`; records whether it did.
Task<void> holder(Permits& permits, std::chrono::milliseconds wait, std::chrono::milliseconds hold,
                  std::vector<bool>& got) {
  std::optional<Permit> permit = co_await permits.Acquire(wait);
  got.push_back(permit.has_value());
  asio::steady_timer timer(co_await asio::this_coro::executor, hold);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Permits, BeyondTheCapacityCallersWaitForAPermitGivenBack) {
  asio::io_context io;
  Permits permits(2);
  std::vector<bool> got;
  // Two hold 50 ms; the third waits for one of theirs; the fourth gives up after 20 ms.
  for (int i = 0; i < 2; ++i) asio::co_spawn(io, holder(permits, 1s, 50ms, got), asio::detached);
  asio::co_spawn(io, holder(permits, 1s, 0ms, got), asio::detached);
  asio::co_spawn(io, holder(permits, 20ms, 0ms, got), asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<bool>{true, true, false, true}));
  const Permits::Stats after = permits.Snapshot();
  EXPECT_EQ(after.held, 0u);
  EXPECT_EQ(after.waiting, 0u);
  EXPECT_EQ(after.capacity, 2u);
  EXPECT_EQ(after.refused, 1u);
}

}  // namespace
}  // namespace rollbook::concurrency
