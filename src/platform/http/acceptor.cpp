// Taking new connections: each goes to the next event loop; at the connection cap (lowered near the
// descriptor limit) a connection gives way to a client waiting in the listen queue, and out of descriptors
// the acceptor waits rather than spins. Apart from the connections' own serving, which never looks at the
// cap.
#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/http/engine.h"
#include "platform/log/log.h"

namespace rollbook::http {

Task<void> Server::Impl::AcceptLoop() {
  const std::size_t cap = ConnectionCap();
  for (;;) {
    std::string failure;
    try {
      if (registry->Staying() >= cap) {
        // At the cap: once a new client waits in the listen queue, a connection gives way to it (MakeRoom).
        // Without one that can, the client waits until one of ours closes.
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kUseTuple);
        if (ec == asio::error::operation_aborted || Stopping()) co_return;
        if (ec || !MakeRoom(registry)) {
          asio::steady_timer pause(io, std::chrono::milliseconds(10));
          co_await pause.async_wait(kUseTuple);
        }
        continue;
      }
      // The connection goes to the next loop, which serves it from then on.
      asio::any_io_executor loop = loops.Next().get_executor();
      auto [ec, socket] = co_await acceptor.async_accept(loop, kUseTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors: a connection that gives way gives its own back; without one, wait a moment
        // instead of spinning.
        const bool out_of_descriptors =
            ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
        // A moment either way: an evicted connection gives its descriptor back once its loop has closed it.
        const bool evicted = out_of_descriptors && MakeRoom(registry);
        asio::steady_timer pause(io, std::chrono::milliseconds(evicted ? 1 : 10));
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      {
        // Counted from now, so that the next turn's look at the cap sees it.
        std::lock_guard lock(registry->mutex);
        ++registry->starting;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Named before co_spawn: GCC 12 mishandles a coroutine lambda's captures (bug 107288).
      auto session = [this, s = std::move(socket)]() mutable { return ServeGuarded(std::move(s)); };
      asio::co_spawn(loop, std::move(session), asio::detached);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) log::Line("[Recovery] accepting a connection failed: " + failure);
  }
}

// The connection cap, lowered where the descriptor limit would be reached first: the reserve stays free for
// database connections, spilled bodies and files.
std::size_t Server::Impl::ConnectionCap() const {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
    return limits.max_connections;
  const auto room = descriptors.rlim_cur > limits.descriptor_reserve
                        ? static_cast<std::size_t>(descriptors.rlim_cur - limits.descriptor_reserve)
                        : std::size_t{1};
  return std::max<std::size_t>(1, std::min(limits.max_connections, room));
}

}  // namespace rollbook::http
