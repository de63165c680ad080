// The paced reading of request heads and bodies (see body_pacing.h): what decides when a slow client has
// fallen behind, apart from what the exchange does with the head and body once they have come.
#include "platform/http/body_pacing.h"

#include <algorithm>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/http/body_readers.h"

namespace rollbook::http {

using asio::experimental::awaitable_operators::operator||;
using std::chrono::steady_clock;

steady_clock::time_point Pacing::PaceDue(steady_clock::time_point first, std::uint64_t received) const {
  const std::chrono::duration<double> needed(static_cast<double>(received) /
                                             static_cast<double>(limits_.body_min_rate));
  return first + std::max(std::chrono::duration_cast<steady_clock::duration>(limits_.body_rate_grace),
                          std::chrono::duration_cast<steady_clock::duration>(needed));
}

steady_clock::time_point Pacing::HeadDue(steady_clock::time_point started, std::uint64_t received) const {
  const std::chrono::duration<double> needed(static_cast<double>(received) /
                                             static_cast<double>(limits_.header_min_rate));
  return started + std::max(std::chrono::duration_cast<steady_clock::duration>(limits_.header_rate_grace),
                            std::chrono::duration_cast<steady_clock::duration>(needed));
}

Task<beast::error_code> Pacing::ReadHead(Link& link, HeadParser& head, steady_clock::time_point started,
                                         steady_clock::time_point deadline) const {
  std::uint64_t received = 0;
  while (!head.is_header_done()) {
    // Through the stream's deadline, which closes the socket: a head cut short is not answered.
    const auto due = std::min(deadline, HeadDue(started, received));
    link.connection.Receiving(due);
    link.stream.expires_at(due);
    auto [ec, n] = co_await bhttp::async_read_some(link.stream, link.buffer, head, kUseTuple);
    if (ec) co_return ec;
    received += n;
  }
  co_return beast::error_code{};
}

template <class Parser>
Task<beast::error_code> Pacing::ReadBody(Link& link, Parser& parser, bool& too_slow) const {
  const bool paced = limits_.body_min_rate > 0;
  const auto started = steady_clock::now();
  std::optional<steady_clock::time_point> first;  // the body's first byte
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    const auto now = steady_clock::now();
    auto deadline = now + limits_.body_timeout;
    bool pace_bound = false;  // the pace ends the wait for the next bytes before the body deadline
    if (paced && first) {
      const auto due = PaceDue(*first, received);
      if (due <= now) {
        too_slow = true;
        co_return make_error_code(beast::error::timeout);
      }
      pace_bound = due < deadline;
      if (pace_bound) deadline = due;
    }
    // At the connection cap the body nearest to its pace's end gives way; one whose first byte has not come
    // is ranked as if it had come when the body began.
    link.connection.Receiving(std::min(deadline, PaceDue(first.value_or(started), received)));
    if (pace_bound && link.buffer.size() == 0) {
      // Waits for the next bytes no longer than the pace allows. Not through the stream's deadline, which
      // would close the socket: the client is still to read its 408.
      asio::steady_timer pace(link.stream.get_executor(), deadline);
      auto woken = co_await (link.stream.socket().async_wait(tcp::socket::wait_read, kUseTuple) ||
                             pace.async_wait(kUseTuple));
      if (woken.index() == 1) {
        too_slow = true;
        co_return make_error_code(beast::error::timeout);
      }
      if (auto [ec] = std::get<0>(woken); ec) {
        too_slow = ec == asio::error::operation_aborted;  // it gave way at the cap
        co_return ec;
      }
    }
    link.stream.expires_after(limits_.body_timeout);
    auto [ec, n] = co_await bhttp::async_read_some(link.stream, link.buffer, parser, kUseTuple);
    if (ec) {
      too_slow = ec == asio::error::operation_aborted;
      co_return ec;
    }
    if (!first && n > 0) first = steady_clock::now();
    received += n;
  }
  co_return beast::error_code{};
}

template Task<beast::error_code> Pacing::ReadBody(Link&, bhttp::request_parser<SpoolBody>&, bool&) const;
template Task<beast::error_code> Pacing::ReadBody(Link&, bhttp::request_parser<DiscardBody>&, bool&) const;

}  // namespace rollbook::http
