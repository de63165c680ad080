/*
 * Ends connections that wait or receive, for a stop or to make room. MakeRoom marks its choice
 * under the mutex and posts the ending to that connection's loop, where StopWaiting or
 * stopReceiving checks whether it still applies. If the connection has moved on, the mark is taken
 * back; otherwise it stands until Tracked's destructor.
 */
#include "platform/http/connection_registry.h"

#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace rollbook::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using std::chrono::steady_clock;

void StopWaiting(const std::shared_ptr<Registry>& registry, Connection* connection, bool window) {
  std::lock_guard lock(registry->mutex);
  // Looked up by address before any dereference: the connection may have ended since this call was
  // posted.
  auto found = registry->connections.find(connection);
  if (found == registry->connections.end()) return;
  beast::error_code ec;
  auto& socket = connection->stream->socket();
  if (connection->waiting && socket.available(ec) == 0) {
    const auto ends = connection->waiting_since + kStopWindow;
    if (window && steady_clock::now() < ends) {
      auto timer = std::make_shared<asio::steady_timer>(found->second, ends);
      // The handler's own copy keeps the timer alive until it fires, on the connection's loop.
      timer->async_wait([registry, connection, timer](const beast::error_code& wait_ec) {
        if (!wait_ec) StopWaiting(registry, connection, false);
      });
      return;
    }
    socket.cancel(ec);
  } else if (connection->evicting) {
    connection->evicting = false;
    --registry->evicting;
  }
}

namespace {

// On the connection's loop: ends the head or body it is still receiving. One that has moved on meanwhile (to
// its handler, say) is left alone.
void stopReceiving(const std::shared_ptr<Registry>& registry, Connection* connection) {
  std::lock_guard lock(registry->mutex);
  if (!registry->connections.contains(connection)) return;
  if (connection->receiving_due.load(std::memory_order_relaxed) != 0) {
    connection->stream->cancel();
  } else if (connection->evicting) {
    connection->evicting = false;
    --registry->evicting;
  }
}

}  // namespace

bool MakeRoom(const std::shared_ptr<Registry>& registry) {
  std::lock_guard lock(registry->mutex);
  Connection* chosen = nullptr;
  const asio::any_io_executor* loop = nullptr;
  bool idle = false;
  std::int64_t since = std::numeric_limits<std::int64_t>::max();
  for (const auto& [connection, executor] : registry->connections) {
    if (connection->evicting) continue;
    // With one due at 200 and others idle since 500 and 300, idle 500 beats the receiving one
    // whatever its time, then 300 beats 500. Two zeros never win.
    const std::int64_t idle_since = connection->idle_since.load(std::memory_order_relaxed);
    const std::int64_t due = connection->receiving_due.load(std::memory_order_relaxed);
    // Idle connections first, the longest idle of them; then the receiving one due first.
    const bool better = idle_since != 0 ? !idle || idle_since < since : !idle && due != 0 && due < since;
    if (!better) continue;
    chosen = connection;
    loop = &executor;
    idle = idle_since != 0;
    since = idle ? idle_since : due;
  }
  if (chosen == nullptr) return false;
  // Marked before the lock is released, so a second call picks another connection.
  chosen->evicting = true;
  ++registry->evicting;
  if (idle) {
    // A post never runs the handler inside this call, where it would lock the held mutex again.
    asio::post(*loop, [registry, chosen] { StopWaiting(registry, chosen, false); });
  } else {
    asio::post(*loop, [registry, chosen] { stopReceiving(registry, chosen); });
  }
  return true;
}

Tracked::Tracked(std::shared_ptr<Registry> registry, Connection& connection, asio::any_io_executor loop)
    : registry_(std::move(registry)), connection_(&connection) {
  std::lock_guard lock(registry_->mutex);
  registry_->connections.emplace(connection_, std::move(loop));
  // One lock covers both changes: 4 open and 1 starting become 5 and 0, and Staying still counts
  // 5.
  if (registry_->starting > 0) --registry_->starting;
}

Tracked::~Tracked() {
  std::lock_guard lock(registry_->mutex);
  // The mark leaves with the entry: 10 open less 1 evicting is 9, as is 9 less 0 afterwards.
  if (connection_->evicting) --registry_->evicting;
  registry_->connections.erase(connection_);
}

}  // namespace rollbook::http
