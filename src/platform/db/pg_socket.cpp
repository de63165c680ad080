#include "platform/db/pg_socket.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace rollbook::db {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using asio::experimental::awaitable_operators::operator||;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

PgSocket::PgSocket(const asio::any_io_executor& executor)
    : fd_(executor), timer_(executor), self_(std::make_shared<PgSocket*>(this)) {}

PgSocket::~PgSocket() {
  *self_ = nullptr;
  Forget();
}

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
  if (expired_) co_return Fail("the deadline passed");
  boost::system::error_code ec;
  if (want == Ready::ReadOrWrite) {
    auto either = co_await (fd_.async_wait(Descriptor::wait_read, kAsTuple) ||
                            fd_.async_wait(Descriptor::wait_write, kAsTuple));
    std::visit([&ec](const auto& done) { ec = std::get<0>(done); }, either);
  } else {
    std::tie(ec) = co_await fd_.async_wait(
        want == Ready::Read ? Descriptor::wait_read : Descriptor::wait_write, kAsTuple);
  }
  if (expired_) co_return Fail("the deadline passed");
  if (ec) co_return Fail("waiting for the database connection: " + ec.message());
  co_return Status{};
}

void PgSocket::Arm(std::chrono::steady_clock::duration limit) {
  expired_ = false;
  timer_.expires_after(limit);
  timer_.async_wait([self = self_, arming = ++armed_](boost::system::error_code ec) {
    if (!ec && *self != nullptr) (*self)->onTimer(arming);
  });
}

bool PgSocket::Disarm() {
  timer_.cancel();  // its handler runs as aborted; one already due finds a later arming, or the socket gone
  ++armed_;
  return expired_;
}

void PgSocket::onTimer(std::uint64_t arming) {
  if (arming != armed_) return;
  expired_ = true;
  boost::system::error_code ignored;
  fd_.cancel(ignored);  // the waits end at once; a wait begun later fails before it starts
}

}  // namespace rollbook::db
