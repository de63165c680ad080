// What the engine's files share about one client connection: the connection as the steps of an exchange use
// it (Link), the parser of a request head, and the bounds on heads and on dropped bodies. Kept apart from the
// engine's state (engine.h) so that the pacing and the answer writer need only this.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/error/task.h"
#include "platform/http/connection_registry.h"

namespace rollbook::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Request line and headers together; a larger head is answered 431 and the connection closed. The same
// bound holds for the trailer of a chunked body: the read buffer never grows past it, and Beast parses a
// trailer only once the whole of it is in the buffer.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// The most of a body that no route takes (or that its route refused) which is read and dropped after the
// answer: enough for the connection to serve its next request after a small body, and for a client still
// sending to read the answer before the close; a larger body is not waited for.
inline constexpr std::uint64_t kDropLimit = 64 * 1024;

using HeadParser = bhttp::request_parser<bhttp::empty_body>;
using RequestHead = bhttp::request_header<>;

// One client connection as its exchanges use it: the stream, its read buffer (which may already hold the
// next request), the connection as the stop and the connection cap see it, and the peer's address.
struct Link {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  Connection& connection;
  std::string_view peer;
};

// Closes the sending side, then drops what the client still sends for a moment (up to kDropLimit), so that a
// client busy sending a body reads the answer before the connection goes rather than a reset (drain.cpp).
Task<void> Linger(Link& link);

}  // namespace rollbook::http
