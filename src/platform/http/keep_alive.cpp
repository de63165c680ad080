// A connection's life: waits for each request, reads its head at its pace, and hands it to an Exchange, until
// the client leaves, falls behind, sends what cannot be read, or a stop or the connection cap ends the wait.
// Apart from the exchange: this decides when a connection waits and for how long, the exchange what one
// request gets.
#include <algorithm>

#include "platform/http/answer_writer.h"
#include "platform/http/engine.h"
#include "platform/http/exchange.h"

namespace rollbook::http {
namespace {

using std::chrono::steady_clock;

// Waits for the first byte of the next request until `deadline`; false when none comes (the client left, the
// deadline passed, or a stop or the connection cap ended the wait). A kept-alive connection is idle
// meanwhile: the first to be closed when room is needed.
Task<bool> awaitRequest(Link& link, steady_clock::time_point deadline, bool kept_alive) {
  if (link.buffer.size() > 0) co_return true;  // the next request came with the last one
  Connection& connection = link.connection;
  connection.waiting = true;
  connection.waiting_since = steady_clock::now();
  if (kept_alive)
    connection.idle_since.store(steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  link.stream.expires_at(deadline);
  auto [ec, n] = co_await link.stream.async_read_some(link.buffer.prepare(kHeaderLimit), kUseTuple);
  connection.idle_since.store(0, std::memory_order_relaxed);
  connection.waiting = false;
  if (ec) co_return false;
  link.buffer.commit(n);
  co_return true;
}

}  // namespace

std::string PeerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

Task<void> Server::Impl::Serve(tcp::socket socket, std::string_view peer) {
  beast::tcp_stream stream(std::move(socket));
  Connection connection{&stream};
  const std::shared_ptr<metrics::RequestMetrics> counts = requests;  // outlives the exchanges' frames
  // Asked first: GCC 12 destroys the other temporaries of a full expression that holds a co_await twice.
  asio::any_io_executor loop = co_await asio::this_coro::executor;
  const Tracked tracked(registry, connection, std::move(loop));
  beast::flat_buffer buffer(kHeaderLimit);
  Link link{stream, buffer, connection, peer};
  // A connection's first request head is due from the connection's opening, and until its first byte comes
  // the connection counts as receiving that head (nearest to giving way once past the head's grace); a later
  // one is due from its first byte, and until that byte comes the connection is idle. A head's pace runs from
  // its first byte.
  const auto opened = steady_clock::now();
  for (bool first = true;; first = false) {
    // Once a stop has begun, the next request must come within the stop's window.
    const auto wait_deadline =
        first ? opened + limits.header_timeout
              : steady_clock::now() +
                    (Stopping() ? std::min<std::chrono::milliseconds>(kStopWindow, limits.idle_timeout)
                                : limits.idle_timeout);
    if (first) connection.Receiving(std::min(wait_deadline, pacing.HeadDue(opened, 0)));
    if (!co_await awaitRequest(link, wait_deadline, !first)) break;
    const auto head_started = steady_clock::now();
    HeadParser head;
    head.body_limit(boost::none);
    head.header_limit(kHeaderLimit);
    auto ec = co_await pacing.ReadHead(link, head, head_started,
                                       (first ? opened : head_started) + limits.header_timeout);
    connection.Received();
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      Reply too_large = PlainError(431, "Request Header Fields Too Large");
      co_await WriteAnswer(stream, too_large, 11, false, limits.body_timeout);
      co_return;
    }
    // A client that left or fell behind, or a head that gave way at the connection cap: no answer.
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == beast::error::timeout || ec == asio::error::operation_aborted)
      co_return;
    if (ec) {
      Reply bad = PlainError(400, "Bad Request");
      co_await WriteAnswer(stream, bad, 11, false, limits.body_timeout);
      co_return;
    }
    Exchange exchange(*this, link, head);
    if (!co_await exchange.Run()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace rollbook::http
