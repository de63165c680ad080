// One connection that listens for notifications (LISTEN) on a channel, outside any pool: it waits on the
// server for as long as the process runs, which a pooled connection must never do.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "platform/error/task.h"

namespace rollbook::db {

class PgListener {
 public:
  struct Events {
    std::function<void(std::string_view payload)> heard;  // a notification on the channel
    // Listening (again): notifications sent while the connection was being made, or gone, were lost.
    std::function<void()> resumed;
  };

  // Listens on `channel` over a connection made from `conninfo` (named `application_name` on the server, so
  // that an operator can tell it from the pool's). Every `heartbeat` of silence it runs `heartbeat_sql`
  // (within the heartbeat): that proves the connection still there, where a network that drops it silently
  // would leave it waiting for ever. A connection lost or refused is made again after a pause (from 50 ms,
  // doubling to 2 s). Events run on `executor`'s loop.
  PgListener(boost::asio::any_io_executor executor, std::string conninfo, std::string application_name,
             std::string channel, std::string heartbeat_sql, std::chrono::milliseconds heartbeat,
             Events events);

  // Begins listening. Runs until the loop ends.
  void Start();

  // Whether the channel is listened on now, for the metrics.
  bool Listening() const { return listening_.load(std::memory_order_relaxed); }
  // Connections lost or refused since the start.
  std::uint64_t Failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  Task<void> run();

  boost::asio::any_io_executor executor_;
  std::string conninfo_;
  std::string channel_;
  std::string listen_sql_;
  std::string heartbeat_sql_;
  std::chrono::milliseconds heartbeat_;
  Events events_;
  std::atomic<bool> listening_{false};
  std::atomic<std::uint64_t> failures_{0};
};

}  // namespace rollbook::db
