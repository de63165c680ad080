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
  auto found = registry->connections.find(connection);
  if (found == registry->connections.end()) return;
  beast::error_code ec;
  auto& socket = connection->stream->socket();
  if (connection->waiting && socket.available(ec) == 0) {
    const auto ends = connection->waiting_since + kStopWindow;
    if (window && steady_clock::now() < ends) {
      auto timer = std::make_shared<asio::steady_timer>(found->second, ends);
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

bool EvictOldestIdle(const std::shared_ptr<Registry>& registry) {
  std::lock_guard lock(registry->mutex);
  Connection* oldest = nullptr;
  const asio::any_io_executor* loop = nullptr;
  std::int64_t since = std::numeric_limits<std::int64_t>::max();
  for (const auto& [connection, executor] : registry->connections) {
    const std::int64_t idle = connection->idle_since.load(std::memory_order_relaxed);
    if (idle != 0 && !connection->evicting && idle < since) {
      oldest = connection;
      loop = &executor;
      since = idle;
    }
  }
  if (oldest == nullptr) return false;
  oldest->evicting = true;
  ++registry->evicting;
  asio::post(*loop, [registry, oldest] { StopWaiting(registry, oldest, false); });
  return true;
}

Tracked::Tracked(std::shared_ptr<Registry> registry, Connection& connection, asio::any_io_executor loop)
    : registry_(std::move(registry)), connection_(&connection) {
  std::lock_guard lock(registry_->mutex);
  registry_->connections.emplace(connection_, std::move(loop));
  if (registry_->starting > 0) --registry_->starting;
}

Tracked::~Tracked() {
  std::lock_guard lock(registry_->mutex);
  if (connection_->evicting) --registry_->evicting;
  registry_->connections.erase(connection_);
}

}  // namespace rollbook::http
