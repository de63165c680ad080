// The engine's open connections, as the stop and the connection cap see them: which wait for a request and
// since when, how to end such a wait on the connection's own loop, and which to close to make room.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace rollbook::http {

// How long a connection may still send its next request once a stop has begun, counted from the start of its
// wait: a client that read a keep-alive answer just before the stop sends its next request at once, and that
// request is answered (with "Connection: close") rather than met by a close.
inline constexpr std::chrono::milliseconds kStopWindow{250};

// A connection as the stop and the connection cap see it: whether and since when it waits for a request
// (touched only on its event loop), since when a kept-alive one has waited for its next request (0 while it
// does not), when the head or body it is receiving falls behind its minimum rate (0 while it receives
// neither: in a handler, writing an answer, or idle), both in steady-clock ticks and read by the accepting
// loop too, and whether it is being closed to make room (guarded by the registry's mutex).
struct Connection {
  boost::beast::tcp_stream* stream = nullptr;
  bool waiting = false;
  std::chrono::steady_clock::time_point waiting_since{};
  std::atomic<std::int64_t> idle_since{0};
  std::atomic<std::int64_t> receiving_due{0};
  bool evicting = false;

  // Marks the connection as receiving a head or body that must be whole, or progress, by `due`.
  void Receiving(std::chrono::steady_clock::time_point due) {
    receiving_due.store(std::max<std::int64_t>(1, due.time_since_epoch().count()), std::memory_order_relaxed);
  }
  void Received() { receiving_due.store(0, std::memory_order_relaxed); }
};

// The open connections, each with its event loop's executor.
struct Registry {
  std::mutex mutex;
  std::map<Connection*, boost::asio::any_io_executor> connections;
  std::size_t evicting = 0;  // connections being closed to make room
  std::size_t starting = 0;  // accepted, their coroutine not yet running

  std::size_t Size() {
    std::lock_guard lock(mutex);
    return connections.size();
  }
  // Open connections less those on their way out.
  std::size_t Staying() {
    std::lock_guard lock(mutex);
    return connections.size() + starting - evicting;
  }
};

// On the connection's loop: ends its wait for a request, unless a request has come meanwhile (then it is
// answered). A cancel, not a close: a read that has completed but not yet resumed the connection still
// delivers its bytes. For a stop (`window`), a wait that began less than the stop's window ago ends only
// once the window has passed.
void StopWaiting(const std::shared_ptr<Registry>& registry, Connection* connection, bool window);

// Makes room for a new connection, on the chosen connection's loop: closes the kept-alive connection that has
// waited longest for its next request; without one, the connection whose request head or body is nearest to
// falling behind its minimum rate (a head or body that drips, or a connection that never sent its head, gives
// way before a client that sends at speed). A connection running a request or writing an answer is never
// chosen. False when no connection can give way.
bool MakeRoom(const std::shared_ptr<Registry>& registry);

// Keeps a connection in the registry for the life of its coroutine.
class Tracked {
 public:
  Tracked(std::shared_ptr<Registry> registry, Connection& connection, boost::asio::any_io_executor loop);
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked();

 private:
  std::shared_ptr<Registry> registry_;
  Connection* connection_;
};

}  // namespace rollbook::http
