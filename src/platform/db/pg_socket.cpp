#include "platform/db/pg_socket.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace rollbook::db {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using asio::experimental::awaitable_operators::operator||;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Status PgSocket::Track(int fd) {
  Forget();
  if (fd < 0) return Fail("connection has no socket");
  boost::system::error_code ec;
  fd_.assign(fd, ec);
  if (ec) return Fail("cannot watch the connection's socket: " + ec.message());
  return {};
}

void PgSocket::Forget() {
  if (fd_.is_open()) fd_.release();
}

// A wait re-arms the descriptor's (edge-triggered) registration, so readiness that came before the wait was
// queued still wakes it.
Task<Status> PgSocket::Wait(Ready want) {
  boost::system::error_code ec;
  if (want == Ready::ReadOrWrite) {
    auto either = co_await (fd_.async_wait(Descriptor::wait_read, kAsTuple) ||
                            fd_.async_wait(Descriptor::wait_write, kAsTuple));
    std::visit([&ec](const auto& done) { ec = std::get<0>(done); }, either);
  } else {
    std::tie(ec) = co_await fd_.async_wait(
        want == Ready::Read ? Descriptor::wait_read : Descriptor::wait_write, kAsTuple);
  }
  if (ec) co_return Fail("waiting for the database connection: " + ec.message());
  co_return Status{};
}

}  // namespace rollbook::db
