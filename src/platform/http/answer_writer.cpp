// Answers on the wire, whole and chunked (see answer_writer.h): the one place that knows how Beast frames a
// response, so that what the engine answers and how it is framed change apart.
#include "platform/http/answer_writer.h"

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace rollbook::http {
namespace {

// The head of a streamed answer, in a frame of its own: the head and its serializer go once it is written,
// rather than staying for as long as the body streams (hours, for an event stream).
Task<beast::error_code> writeStreamHead(beast::tcp_stream& stream, const Reply& reply, unsigned version,
                                        bool keep_alive, bool chunked) {
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(reply.status), version};
  if (!reply.content_type.empty()) head.set(bhttp::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) head.set(name, value);
  head.keep_alive(keep_alive && chunked);
  if (chunked) head.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kUseTuple);
  co_return ec;
}

// Watches the connection while a streamed body is sent: when the client hangs up (the end of its stream or a
// reset), `hang_up` is called at once. Waiting to read consumes nothing, so a request the client sent ahead
// stays for the connection's next exchange; such a request also ends the watch. The pending wait outlives the
// watch (a cancel could reach a socket already gone), so it holds only what the watch leaves behind: an empty
// call, which keeps neither the body's producer nor the socket.
class HangUpWatch {
 public:
  HangUpWatch(asio::ip::tcp::socket& socket, std::function<void()> hang_up)
      : hang_up_(std::make_shared<std::function<void()>>(std::move(hang_up))) {
    if (!*hang_up_) return;
    socket.async_wait(asio::ip::tcp::socket::wait_read,
                      [&socket, hang_up = hang_up_](const beast::error_code& ec) {
                        if (!*hang_up || ec == asio::error::operation_aborted) return;
                        auto call = std::exchange(*hang_up, nullptr);
                        beast::error_code ignored;
                        if (!ec && socket.available(ignored) > 0) return;  // a request, not a hang-up
                        call();
                      });
  }
  ~HangUpWatch() { *hang_up_ = nullptr; }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

 private:
  std::shared_ptr<std::function<void()>> hang_up_;
};

// The chunks of a streamed body. An HTTP/1.0 client cannot take chunks: its body ends with the connection.
Task<Written> writeStream(beast::tcp_stream& stream, Reply& reply, unsigned version, bool keep_alive,
                          std::chrono::milliseconds progress) {
  const bool chunked = version >= 11;
  if (auto ec = co_await writeStreamHead(stream, reply, version, keep_alive, chunked); ec)
    co_return Written{ec};
  HangUpWatch watch(stream.socket(), std::move(reply.hang_up));
  auto send = [&](std::string_view piece) {
    stream.expires_after(progress);
    return chunked ? asio::async_write(stream, bhttp::make_chunk(asio::buffer(piece)), kUseTuple)
                   : asio::async_write(stream, asio::buffer(piece), kUseTuple);
  };
  if (!reply.body.empty()) {
    if (auto [ec, n] = co_await send(reply.body); ec) co_return Written{ec};
  }
  for (;;) {
    auto piece = co_await reply.stream();
    // The answer is cut short; the piece's own error says why, where the write's code cannot.
    if (!piece) co_return Written{make_error_code(beast::errc::io_error), std::move(piece.error())};
    if (!*piece) break;
    if ((*piece)->empty()) continue;  // an empty chunk would end the body
    if (auto [ec, n] = co_await send(**piece); ec) co_return Written{ec};
  }
  if (!chunked) co_return Written{};
  stream.expires_after(progress);
  auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kUseTuple);
  co_return Written{ec};
}

// A whole answer, with its length.
Task<Written> writeWhole(beast::tcp_stream& stream, Reply& reply, unsigned version, bool keep_alive,
                         std::chrono::milliseconds progress) {
  bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), version};
  if (!reply.content_type.empty()) response.set(bhttp::field::content_type, reply.content_type);
  if (!reply.location.empty()) response.set(bhttp::field::location, reply.location);
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = std::move(reply.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  stream.expires_after(progress);
  auto [ec, n] = co_await bhttp::async_write(stream, response, kUseTuple);
  co_return Written{ec};
}

}  // namespace

// Not a coroutine, so no frame of its own: an event stream keeps every frame of its answer's writing open.
Task<Written> WriteAnswer(beast::tcp_stream& stream, Reply& reply, unsigned version, bool keep_alive,
                          std::chrono::milliseconds progress) {
  if (reply.stream) return writeStream(stream, reply, version, keep_alive, progress);
  return writeWhole(stream, reply, version, keep_alive, progress);
}

}  // namespace rollbook::http
