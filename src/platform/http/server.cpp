#include "platform/http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <charconv>
#include <csignal>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/fs/blocking.h"
#include "platform/http/body_readers.h"
#include "platform/http/connection_registry.h"
#include "platform/http/request_log.h"
#include "platform/http/text.h"
#include "platform/metrics/process_metrics.h"
#include "platform/metrics/request_metrics.h"
#include "platform/text/ascii.h"
#include "platform/text/escape.h"

namespace rollbook::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
using asio::experimental::awaitable_operators::operator||;

// Request line and headers together; a larger head is answered 431 and the connection closed. The same
// bound holds for the trailer of a chunked body: the read buffer never grows past it, and Beast parses a
// trailer only once the whole of it is in the buffer.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// The most of a body that no route takes (or that its route refused) which is read and dropped after the
// answer: enough for the connection to serve its next request after a small body, and for a client still
// sending to read the answer before the close; a larger body is not waited for.
constexpr std::uint64_t kDropLimit = 64 * 1024;
// How long a connection that closes after its answer goes on dropping what its client sends.
constexpr std::chrono::seconds kLingerTime{1};
// How long a stop waits for blocking file work once the event loops have stopped.
constexpr std::chrono::seconds kBlockingWorkWait{2};

using HeadParser = bhttp::request_parser<bhttp::empty_body>;
using RequestHead = bhttp::request_header<>;

std::string peerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

Request::HeaderList headerList(const RequestHead& message) {
  Request::HeaderList headers;
  headers.reserve(16);
  for (const auto& field : message) headers.emplace_back(field.name_string(), field.value());
  return headers;
}

// The crash report: time, failure, route and the request's head with credentials masked. Path and header
// values come from the client: escaped, so that none can start a line of its own.
void reportCrash(const Request& request, std::string_view what) {
  std::string report = fmt::format("[Recovery] handler crashed: {}\nin the handler of ", what);
  text::AppendEscaped(report, request.Method());
  report += ' ';
  text::AppendEscaped(report, request.Path());
  for (const auto& [name, value] : request.Headers()) {
    bool secret =
        text::EqualsIgnoreCase(name, "Authorization") || text::EqualsIgnoreCase(name, "Authentication");
    report += "\n  ";
    report += name;
    report += ": ";
    text::AppendEscaped(report, secret ? std::string_view("*") : value);
  }
  log::Line(report);
}

// The engine's own answer to a request it cannot take.
Reply plainError(unsigned status, std::string_view reason) {
  return Reply{status, "text/plain; charset=utf-8", fmt::format("{} {}", status, reason), {}};
}

// Runs the handler; an exception becomes nullopt after its report.
Task<std::optional<Reply>> runGuarded(const Handler& handler, const Request& request) {
  std::string failure;
  try {
    co_return co_await handler(request);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  reportCrash(request, failure);
  co_return std::nullopt;
}

// Runs a route's access check on the head; an exception is a crash like a handler's: reported, answered 500.
Admission runGate(const Gate& gate, const Request& head) {
  std::string failure;
  try {
    return gate(head);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  reportCrash(head, failure);
  return Admission{Reply::Empty(500), {}};
}

// Only "chunked" as the one transfer coding of an HTTP/1.1 request. Any other coding or a list (which this
// engine could frame differently from a proxy in front of it) would let a request hide in another's body.
bool framingAcceptable(const RequestHead& message) {
  auto [first, last] = message.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  if (std::next(first) != last || message.version() < 11) return false;
  std::string_view value = first->value();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return text::EqualsIgnoreCase(value, "chunked");
}

// A body whose framing is broken (a bad chunk size, say), as opposed to one cut short or too slow.
bool isFramingError(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_chunk).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::buffer_overflow;
}

// Whether the next request has already come, in the buffer or on the socket.
bool inputWaiting(beast::tcp_stream& stream, const beast::flat_buffer& buffer) {
  beast::error_code ec;
  return buffer.size() > 0 || stream.socket().available(ec) > 0;
}

// What the engine takes from a request's target once its head is read. The views stay valid while the head
// moves from parser to parser: a message's fields keep their storage when moved.
struct Incoming {
  std::string path;  // percent-decoded
  std::string_view raw_query;
  std::chrono::steady_clock::time_point started;
  std::string_view route;  // the metrics' label: static, or the router's own text
};

constexpr std::string_view kUnmatched = "unmatched";

// The route label of a request that no route of the table takes: the engine's own paths by name.
std::string_view engineRoute(Verb verb, std::string_view path) {
  if (verb != Verb::get) return kUnmatched;
  for (std::string_view own : {"/healthz", "/readyz", "/metrics"})
    if (path == own) return own;
  return kUnmatched;
}

// The method label: the known methods by name; any other, which a client may make up, as one.
std::string_view methodLabel(Verb verb) {
  if (verb == Verb::unknown) return "other";
  const auto name = bhttp::to_string(verb);
  return {name.data(), name.size()};
}

}  // namespace

struct Server::Impl {
  const Router& router;
  log::BufferedOutput& request_log;
  const bool color;
  EventLoops& loops;
  const Limits limits;
  asio::io_context& io = loops.First();  // accepts, catches signals, runs the stop
  tcp::acceptor acceptor{io};
  std::string local_address;
  bool loopback_only = false;
  std::function<Task<bool>()> ready;
  metrics::Registry families;  // what GET /metrics answers
  // Shared with every connection, whose frames (and their in-flight marks) may go after the server.
  std::shared_ptr<metrics::RequestMetrics> requests = std::make_shared<metrics::RequestMetrics>();

  std::atomic<bool> stopping{false};
  std::atomic<bool> lame_duck{false};  // a stop was asked for: not ready, though still serving
  // Shared with every connection's guard: a connection's coroutine may be destroyed after the server (when
  // its io_context goes).
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();

  bool Stopping() const { return stopping.load(std::memory_order_relaxed); }
  // Whether the answer being written is the connection's last: a stop has begun and no further request has
  // come on it already.
  bool LastAnswer(beast::tcp_stream& stream, const beast::flat_buffer& buffer) const {
    return Stopping() && !inputWaiting(stream, buffer);
  }
  std::size_t OpenConnections();
  std::size_t ConnectionCap() const;
  void BeginStop();
  Task<void> Drain();
  Task<Reply> Health(std::string_view path);

  Task<void> AcceptLoop();
  Task<void> Serve(tcp::socket socket);
  Task<void> ServeGuarded(tcp::socket socket);
  Task<bool> Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, Connection& connection,
                      HeadParser& head, std::string_view peer);
  Task<bool> AnswerAtOnce(beast::tcp_stream& stream, beast::flat_buffer& buffer, Connection& connection,
                          HeadParser& head, const Incoming& in, const std::string& redirect,
                          std::string_view peer);
  Task<bool> Refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeadParser& head,
                    const Request& request, Reply& refusal, const Incoming& in, std::string_view peer);
  Task<bool> ReadBodyAndAnswer(beast::tcp_stream& stream, beast::flat_buffer& buffer, Connection& connection,
                               HeadParser& head, const Incoming& in, const Handler& handler, std::any caller,
                               std::string_view peer);
  Task<bool> BodyFailed(beast::tcp_stream& stream, const RequestHead& message, const RequestBody& body,
                        const Incoming& in, std::string_view peer, const beast::error_code& ec,
                        bool too_slow);
  Task<bool> Deliver(beast::tcp_stream& stream, const beast::flat_buffer& buffer, const Request& request,
                     Reply& reply, const Incoming& in, std::string_view peer, unsigned version,
                     bool keep_alive);
  Task<bool> WriteUnlogged(beast::tcp_stream& stream, const beast::flat_buffer& buffer, Reply& reply,
                           unsigned version, bool keep_alive);
  void LogRequest(const Request& request, unsigned status, const Incoming& in, std::string_view peer,
                  const beast::error_code& ec);
  // Counts an answered request (in this thread's shard of the counts: no lock).
  void Count(Verb verb, std::string_view route, unsigned status, steady_clock::time_point started) {
    requests->Observe(methodLabel(verb), route, status, steady_clock::now() - started);
  }
  // Takes the reply by reference: GCC 12 destroys temporaries in a co_await operand twice, so callers name
  // it.
  Task<beast::error_code> Write(beast::tcp_stream& stream, Reply& reply, unsigned version, bool keep_alive);
  // Reads a request head whose first byte came at `started`, until `deadline` and while it keeps the minimum
  // rate once past the grace; marks the connection as receiving meanwhile, so that a head that drips gives
  // way at the connection cap.
  Task<beast::error_code> ReadHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   Connection& connection, HeadParser& head, steady_clock::time_point started,
                                   steady_clock::time_point deadline);
  // The moment a head begun at `started` with `received` bytes so far falls below the minimum rate.
  steady_clock::time_point HeadDue(steady_clock::time_point started, std::uint64_t received) const;
  // Reads the rest of a message with the body deadline renewed at each piece; it also ends (`too_slow`) when
  // the body's average rate since its first byte is below the minimum once past the grace, or when the body
  // gives way at the connection cap. The connection is marked as receiving meanwhile.
  template <class Parser>
  Task<beast::error_code> ReadBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   Connection& connection, Parser& parser, bool& too_slow);
  // The latest moment the next piece of a paced body may come: when its average rate would fall below the
  // minimum.
  steady_clock::time_point PaceDue(steady_clock::time_point first, std::uint64_t received) const;
};

steady_clock::time_point Server::Impl::PaceDue(steady_clock::time_point first, std::uint64_t received) const {
  const std::chrono::duration<double> needed(static_cast<double>(received) /
                                             static_cast<double>(limits.body_min_rate));
  return first + std::max(std::chrono::duration_cast<steady_clock::duration>(limits.body_rate_grace),
                          std::chrono::duration_cast<steady_clock::duration>(needed));
}

steady_clock::time_point Server::Impl::HeadDue(steady_clock::time_point started,
                                               std::uint64_t received) const {
  const std::chrono::duration<double> needed(static_cast<double>(received) /
                                             static_cast<double>(limits.header_min_rate));
  return started + std::max(std::chrono::duration_cast<steady_clock::duration>(limits.header_rate_grace),
                            std::chrono::duration_cast<steady_clock::duration>(needed));
}

Task<beast::error_code> Server::Impl::ReadHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               Connection& connection, HeadParser& head,
                                               steady_clock::time_point started,
                                               steady_clock::time_point deadline) {
  std::uint64_t received = 0;
  while (!head.is_header_done()) {
    // Through the stream's deadline, which closes the socket: a head cut short is not answered.
    const auto due = std::min(deadline, HeadDue(started, received));
    connection.Receiving(due);
    stream.expires_at(due);
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, head, kUseTuple);
    if (ec) co_return ec;
    received += n;
  }
  co_return beast::error_code{};
}

template <class Parser>
Task<beast::error_code> Server::Impl::ReadBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               Connection& connection, Parser& parser, bool& too_slow) {
  const bool paced = limits.body_min_rate > 0;
  const auto started = steady_clock::now();
  std::optional<steady_clock::time_point> first;  // the body's first byte
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    const auto now = steady_clock::now();
    auto deadline = now + limits.body_timeout;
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
    connection.Receiving(std::min(deadline, PaceDue(first.value_or(started), received)));
    if (pace_bound && buffer.size() == 0) {
      // Waits for the next bytes no longer than the pace allows. Not through the stream's deadline, which
      // would close the socket: the client is still to read its 408.
      asio::steady_timer pace(stream.get_executor(), deadline);
      auto woken = co_await (stream.socket().async_wait(tcp::socket::wait_read, kUseTuple) ||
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
    stream.expires_after(limits.body_timeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kUseTuple);
    if (ec) {
      too_slow = ec == asio::error::operation_aborted;
      co_return ec;
    }
    if (!first && n > 0) first = steady_clock::now();
    received += n;
  }
  co_return beast::error_code{};
}

namespace {

// Closes the sending side, then drops what the client still sends for a moment (up to kDropLimit), so that a
// client busy sending a body reads the answer before the connection goes rather than a reset.
Task<void> linger(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  buffer.clear();
  stream.expires_after(kLingerTime);
  for (std::uint64_t dropped = 0; dropped < kDropLimit;) {
    auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), kUseTuple);
    if (read_ec) co_return;
    dropped += n;
  }
}

}  // namespace

namespace {

// The chunks of a streamed body. An HTTP/1.0 client cannot take chunks: its body ends with the connection.
Task<beast::error_code> writeStream(beast::tcp_stream& stream, Reply& reply, unsigned version,
                                    bool keep_alive, std::chrono::milliseconds progress) {
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(reply.status), version};
  if (!reply.content_type.empty()) head.set(bhttp::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) head.set(name, value);
  const bool chunked = version >= 11;
  head.keep_alive(keep_alive && chunked);
  if (chunked) head.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  if (auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kUseTuple); ec) co_return ec;
  auto send = [&](std::string_view piece) {
    stream.expires_after(progress);
    return chunked ? asio::async_write(stream, bhttp::make_chunk(asio::buffer(piece)), kUseTuple)
                   : asio::async_write(stream, asio::buffer(piece), kUseTuple);
  };
  if (!reply.body.empty()) {
    if (auto [ec, n] = co_await send(reply.body); ec) co_return ec;
  }
  for (;;) {
    auto piece = co_await reply.stream();
    if (!piece) co_return make_error_code(beast::errc::io_error);
    if (!*piece) break;
    if ((*piece)->empty()) continue;  // an empty chunk would end the body
    if (auto [ec, n] = co_await send(**piece); ec) co_return ec;
  }
  if (!chunked) co_return beast::error_code{};
  stream.expires_after(progress);
  auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kUseTuple);
  co_return ec;
}

}  // namespace

Task<beast::error_code> Server::Impl::Write(beast::tcp_stream& stream, Reply& reply, unsigned version,
                                            bool keep_alive) {
  if (reply.stream) co_return co_await writeStream(stream, reply, version, keep_alive, limits.body_timeout);
  bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), version};
  if (!reply.content_type.empty()) response.set(bhttp::field::content_type, reply.content_type);
  if (!reply.location.empty()) response.set(bhttp::field::location, reply.location);
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = std::move(reply.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  stream.expires_after(limits.body_timeout);
  auto [ec, n] = co_await bhttp::async_write(stream, response, kUseTuple);
  co_return ec;
}

void Server::Impl::LogRequest(const Request& request, unsigned status, const Incoming& in,
                              std::string_view peer, const beast::error_code& ec) {
  std::string line;
  line.reserve(160);
  AppendRequestLine(line,
                    LogEntry{system_clock::now(), status, steady_clock::now() - in.started,
                             ClientAddress(request, peer), request.Method(), request.Path(), in.raw_query},
                    color);
  if (ec) line += ec.message() + '\n';
  request_log.Append(line);
}

// Writes the answer to a request, then its request log line and, when the answer carries the failure behind
// it, the failure's line on standard error; false when the connection must close.
Task<bool> Server::Impl::Deliver(beast::tcp_stream& stream, const beast::flat_buffer& buffer,
                                 const Request& request, Reply& reply, const Incoming& in,
                                 std::string_view peer, unsigned version, bool keep_alive) {
  const unsigned status = reply.status;
  const std::optional<Error> failure = std::move(reply.failure);
  if (reply.stream && version < 11) keep_alive = false;  // the body ends with the connection
  if (LastAnswer(stream, buffer)) keep_alive = false;
  auto ec = co_await Write(stream, reply, version, keep_alive);
  Count(request.verb(), in.route, status, in.started);
  LogRequest(request, status, in, peer, ec);
  if (failure) log::Line(FailureLine(request.Method(), request.Path(), status, *failure));
  co_return !ec && keep_alive;
}

// Reads the body of a request that a route takes, then runs the handler and answers. A body that cannot be
// stored (a full disk) or that comes too slowly is answered and the connection closed; one cut off by the
// client ends the connection, with nobody left to answer.
Task<bool> Server::Impl::ReadBodyAndAnswer(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           Connection& connection, HeadParser& head, const Incoming& in,
                                           const Handler& handler, std::any caller, std::string_view peer) {
  const bool keep_alive = head.get().keep_alive();
  if (text::EqualsIgnoreCase(head.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, head.get().version()};
    stream.expires_after(limits.body_timeout);
    if (auto [ec, n] = co_await bhttp::async_write(stream, go_on, kUseTuple); ec) co_return false;
  }
  bhttp::request_parser<SpoolBody> parser(std::move(head));
  // The parser owns the message, which the request's views point into, until the answer is written.
  const RequestHead& message = parser.get();
  const RequestBody& body = parser.get().body();
  if (!parser.is_done()) {
    bool too_slow = false;
    beast::error_code ec = co_await ReadBody(stream, buffer, connection, parser, too_slow);
    connection.Received();
    if (ec) co_return co_await BodyFailed(stream, message, body, in, peer, ec, too_slow);
  }
  Request request(message.method(), message.method_string(), in.path, in.raw_query, headerList(message),
                  body);
  request.SetCaller(std::move(caller));
  request.SetRoute(in.route);
  std::optional<Reply> reply = co_await runGuarded(handler, request);
  if (!reply) reply = Reply::Empty(500);
  co_return co_await Deliver(stream, buffer, request, *reply, in, peer, message.version(), keep_alive);
}

// Answers a request whose body could not be read, where an answer is still due; the connection closes.
Task<bool> Server::Impl::BodyFailed(beast::tcp_stream& stream, const RequestHead& message,
                                    const RequestBody& body, const Incoming& in, std::string_view peer,
                                    const beast::error_code& ec, bool too_slow) {
  std::optional<Reply> reply;
  bool logged = true;
  if (body.Failure()) {
    std::string line = fmt::format("Cannot store the body of {} ", message.method_string());
    text::AppendEscaped(line, in.path);
    line += ": ";
    text::AppendEscaped(line, body.Failure()->text);
    log::Line(line);
    reply = Reply::Empty(500);
  } else if (too_slow) {
    reply = plainError(408, "Request Timeout");
  } else if (ec == bhttp::error::buffer_overflow) {
    reply = plainError(431, "Request Header Fields Too Large");
    logged = false;
  } else if (isFramingError(ec)) {
    reply = plainError(400, "Bad Request");
    logged = false;
  }
  if (!reply) co_return false;
  const unsigned status = reply->status;
  auto write_ec = co_await Write(stream, *reply, message.version(), false);
  Count(message.method(), in.route, status, in.started);
  if (logged) {
    Request request(message.method(), message.method_string(), in.path, in.raw_query, headerList(message),
                    body);
    LogRequest(request, status, in, peer, write_ec);
  }
  co_return false;
}

// Answers a request that its route's access check refused, without reading its body: when a body follows,
// the connection closes after the answer.
Task<bool> Server::Impl::Refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeadParser& head,
                                const Request& request, Reply& refusal, const Incoming& in,
                                std::string_view peer) {
  const bool body_follows = !head.is_done();
  const bool keep_alive = head.get().keep_alive() && !body_follows;
  const bool served =
      co_await Deliver(stream, buffer, request, refusal, in, peer, head.get().version(), keep_alive);
  if (!body_follows) co_return served;
  co_await linger(stream, buffer);
  co_return false;
}

// Writes an answer that leaves no request log line; false when the connection must close.
Task<bool> Server::Impl::WriteUnlogged(beast::tcp_stream& stream, const beast::flat_buffer& buffer,
                                       Reply& reply, unsigned version, bool keep_alive) {
  keep_alive = keep_alive && !LastAnswer(stream, buffer);
  auto ec = co_await Write(stream, reply, version, keep_alive);
  co_return !ec && keep_alive;
}

// Answers a request that no route takes (a health check, a redirect or 404) as soon as its head is read. A
// body that follows is read and dropped after the answer: a small one whole, so that the connection serves
// on; of a larger one or one of unknown length only what comes within a moment, and the connection closes.
Task<bool> Server::Impl::AnswerAtOnce(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      Connection& connection, HeadParser& head, const Incoming& in,
                                      const std::string& redirect, std::string_view peer) {
  const RequestHead& message = head.get();
  const unsigned version = message.version();
  const bool body_follows = !head.is_done();
  const auto length = head.content_length();
  const bool small_body =
      !body_follows || (length && *length <= kDropLimit &&
                        !text::EqualsIgnoreCase(message[bhttp::field::expect], "100-continue"));
  const bool keep_alive = head.get().keep_alive() && small_body;
  bool served = false;
  if (message.method() == Verb::get && (in.path == "/healthz" || in.path == "/readyz")) {
    // A load balancer asks every second or so: no request log line.
    Reply health = co_await Health(in.path);
    served = co_await WriteUnlogged(stream, buffer, health, version, keep_alive);
    Count(message.method(), in.route, health.status, in.started);
  } else if (message.method() == Verb::get && in.path == "/metrics") {
    // Scraped every few seconds: no request log line either.
    Reply scraped{200, metrics::kContentType, families.Scrape(), {}};
    served = co_await WriteUnlogged(stream, buffer, scraped, version, keep_alive);
    Count(message.method(), in.route, scraped.status, in.started);
  } else if (!redirect.empty()) {
    // Redirects are the router's own business and leave no request log line.
    Reply moved = Reply::Empty(message.method() == Verb::get ? 301 : 307);
    moved.location = in.raw_query.empty() ? redirect : redirect + '?' + std::string(in.raw_query);
    served = co_await WriteUnlogged(stream, buffer, moved, version, keep_alive);
    Count(message.method(), in.route, moved.status, in.started);
  } else {
    const RequestBody none;
    Request request(message.method(), message.method_string(), in.path, in.raw_query, headerList(message),
                    none);
    Reply missing = NotFound();
    served = co_await Deliver(stream, buffer, request, missing, in, peer, version, keep_alive);
  }
  if (!body_follows) co_return served;
  if (!served) {
    co_await linger(stream, buffer);
    co_return false;
  }
  bhttp::request_parser<DiscardBody> drop(std::move(head));
  bool too_slow = false;
  beast::error_code ec = co_await ReadBody(stream, buffer, connection, drop, too_slow);
  connection.Received();
  co_return !ec;
}

// Answers one request whose head has been read; false when the connection must close. A route's access check
// runs on the head alone; the body is read only once a route takes the request and its check lets it in.
Task<bool> Server::Impl::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  Connection& connection, HeadParser& head, std::string_view peer) {
  const auto started = steady_clock::now();
  const metrics::RequestMetrics::InFlight in_flight(*requests);
  const auto& message = head.get();
  std::string_view target = message.target();
  std::size_t question = target.find('?');
  std::string_view raw_query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  std::optional<std::string> path = PercentDecode(target.substr(0, question));
  if (!framingAcceptable(message) || !path || !target.starts_with('/')) {
    Reply bad = plainError(400, "Bad Request");
    co_await Write(stream, bad, message.version(), false);
    Count(message.method(), kUnmatched, 400, started);
    co_return false;
  }
  Router::Match match = router.Find(message.method(), *path);
  const std::string_view route = match.handler ? match.route : engineRoute(message.method(), *path);
  const Incoming in{std::move(*path), raw_query, started, route};
  if (match.handler == nullptr)
    co_return co_await AnswerAtOnce(stream, buffer, connection, head, in, match.redirect, peer);
  std::any caller;
  if (match.gate != nullptr) {
    const RequestBody none;
    Request request(message.method(), message.method_string(), in.path, in.raw_query, headerList(message),
                    none);
    Admission verdict = runGate(*match.gate, request);
    if (verdict.refusal) co_return co_await Refuse(stream, buffer, head, request, *verdict.refusal, in, peer);
    caller = std::move(verdict.caller);
  }
  co_return co_await ReadBodyAndAnswer(stream, buffer, connection, head, in, *match.handler,
                                       std::move(caller), peer);
}

namespace {

// Waits for the first byte of the next request until `deadline`; false when none comes (the client left, the
// deadline passed, or a stop or the connection cap ended the wait). A kept-alive connection is idle
// meanwhile: the first to be closed when room is needed.
Task<bool> awaitRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer, Connection& connection,
                        steady_clock::time_point deadline, bool kept_alive) {
  if (buffer.size() > 0) co_return true;  // the next request came with the last one
  connection.waiting = true;
  connection.waiting_since = steady_clock::now();
  if (kept_alive)
    connection.idle_since.store(steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  stream.expires_at(deadline);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeaderLimit), kUseTuple);
  connection.idle_since.store(0, std::memory_order_relaxed);
  connection.waiting = false;
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

}  // namespace

Task<void> Server::Impl::Serve(tcp::socket socket) {
  const std::string peer = peerAddress(socket);
  beast::tcp_stream stream(std::move(socket));
  Connection connection{&stream};
  const std::shared_ptr<metrics::RequestMetrics> counts = requests;  // outlives the exchanges' frames
  // Asked first: GCC 12 destroys the other temporaries of a full expression that holds a co_await twice.
  asio::any_io_executor loop = co_await asio::this_coro::executor;
  const Tracked tracked(registry, connection, std::move(loop));
  beast::flat_buffer buffer(kHeaderLimit);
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
    if (first) connection.Receiving(std::min(wait_deadline, HeadDue(opened, 0)));
    if (!co_await awaitRequest(stream, buffer, connection, wait_deadline, !first)) break;
    const auto head_started = steady_clock::now();
    HeadParser head;
    head.body_limit(boost::none);
    head.header_limit(kHeaderLimit);
    auto ec = co_await ReadHead(stream, buffer, connection, head, head_started,
                                (first ? opened : head_started) + limits.header_timeout);
    connection.Received();
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      Reply too_large = plainError(431, "Request Header Fields Too Large");
      co_await Write(stream, too_large, 11, false);
      co_return;
    }
    // A client that left or fell behind, or a head that gave way at the connection cap: no answer.
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == beast::error::timeout || ec == asio::error::operation_aborted)
      co_return;
    if (ec) {
      Reply bad = plainError(400, "Bad Request");
      co_await Write(stream, bad, 11, false);
      co_return;
    }
    if (!co_await Exchange(stream, buffer, connection, head, peer)) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// The connection's crash boundary: whatever escapes the handlers' own recovery (a fault of the engine
// itself) ends this connection only, with a report.
Task<void> Server::Impl::ServeGuarded(tcp::socket socket) {
  std::string peer = peerAddress(socket);
  std::string failure;
  try {
    co_await Serve(std::move(socket));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::Line(fmt::format("[Recovery] connection from {} ended: {}", peer, failure));
}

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

std::size_t Server::Impl::OpenConnections() {
  return registry->Size();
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

// Stops accepting and ends the wait of every connection that waits for a request with none received; the
// others close after their answers.
void Server::Impl::BeginStop() {
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  std::lock_guard lock(registry->mutex);
  for (auto& [connection, loop] : registry->connections) {
    // On the connection's loop, where its state changes.
    asio::post(loop, [r = registry, c = connection] { StopWaiting(r, c, true); });
  }
}

// Lets requests in flight finish, within the grace period, then stops the event loop.
Task<void> Server::Impl::Drain() {
  const auto deadline = steady_clock::now() + limits.shutdown_grace;
  while (OpenConnections() > 0 && steady_clock::now() < deadline) {
    asio::steady_timer pause(io, std::chrono::milliseconds(20));
    co_await pause.async_wait(kUseTuple);
  }
  loops.Stop();
}

Task<Reply> Server::Impl::Health(std::string_view path) {
  if (path == "/healthz") co_return Reply{200, "text/plain; charset=utf-8", "ok", {}};
  bool is_ready = !lame_duck.load(std::memory_order_relaxed) && !Stopping() && (!ready || co_await ready());
  if (is_ready) co_return Reply{200, "text/plain; charset=utf-8", "ready", {}};
  co_return Reply{503, "text/plain; charset=utf-8", "not ready", {}};
}

Server::Server(EventLoops& loops, const Router& router, log::BufferedOutput& request_log, bool color,
               Limits limits)
    : impl_(std::make_unique<Impl>(router, request_log, color, loops, limits)) {
  impl_->families.Add([requests = impl_->requests](metrics::Exposition& out) { requests->Collect(out); });
  impl_->families.Add(metrics::CollectProcess);
}

metrics::Registry& Server::Metrics() {
  return impl_->families;
}

void Server::SetReadiness(std::function<Task<bool>()> ready) {
  impl_->ready = std::move(ready);
}

Server::~Server() = default;

namespace {

// The listening endpoint of `address`: every local address (one socket for IPv6 and IPv4) when empty.
Result<asio::ip::address> listenAddress(std::string_view address) {
  if (address.empty()) return asio::ip::address(asio::ip::address_v6::any());
  if (address == "localhost") return asio::ip::address(asio::ip::address_v4::loopback());
  beast::error_code ec;
  asio::ip::address parsed = asio::ip::make_address(address, ec);
  if (ec) return Fail("not an IPv4 or IPv6 address");
  return parsed;
}

}  // namespace

Status Server::Listen(std::string_view port, std::string_view address) {
  const std::string where = fmt::format("{}:{}", address, port);
  unsigned number = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (err != std::errc() || end != port.data() + port.size() || number > 65535) {
    return Fail(fmt::format("listen on {}: unknown port", where));
  }
  auto ip = listenAddress(address);
  if (!ip) return Fail(fmt::format("listen on {}: {}", where, ip.error().text));
  auto& acceptor = impl_->acceptor;
  beast::error_code ec;
  tcp::endpoint endpoint(*ip, static_cast<unsigned short>(number));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && address.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec && address.empty()) {
    // A host without IPv6: IPv4 alone.
    if (acceptor.is_open()) acceptor.close(ec);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(number));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen on {}: {}", where, ec.message()));
  const tcp::endpoint bound = acceptor.local_endpoint();
  if (address.empty()) {
    impl_->local_address = fmt::format(":{}", bound.port());
  } else if (bound.address().is_v6()) {
    impl_->local_address = fmt::format("[{}]:{}", bound.address().to_string(), bound.port());
  } else {
    impl_->local_address = fmt::format("{}:{}", bound.address().to_string(), bound.port());
  }
  impl_->loopback_only = !address.empty() && bound.address().is_loopback();
  return {};
}

std::string_view Server::LocalAddress() const {
  return impl_->local_address;
}

bool Server::LoopbackOnly() const {
  return impl_->loopback_only;
}

void Server::Run() {
  auto& io = impl_->io;
  asio::co_spawn(io, impl_->AcceptLoop(), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto second = [this](const beast::error_code& ec, int signal) {
    if (ec) return;
    // Asked twice: pending lines reach standard output, then the process ends as the signal would end it.
    impl_->request_log.Flush();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  };
  // The lame duck's end: the delay passed, or a second signal cut it short (the operator wants the stop now,
  // and the stop still answers what is in flight; only a signal during the stop ends the process at once).
  asio::steady_timer delay(io);
  auto stop = [this, &signals, second](const beast::error_code&) {
    signals.async_wait(second);
    impl_->BeginStop();
    asio::co_spawn(impl_->io, impl_->Drain(), asio::detached);
  };
  signals.async_wait([this, &signals, &delay, stop](const beast::error_code& ec, int) {
    if (ec) return;
    impl_->lame_duck = true;
    if (impl_->limits.shutdown_delay.count() == 0) return stop({});
    // An operator at a terminal sees why the process has not stopped yet.
    const std::chrono::duration<double> delay_seconds = impl_->limits.shutdown_delay;
    log::Line(fmt::format("Stopping in {:g} s; not ready meanwhile (a second signal stops now)",
                          delay_seconds.count()));
    delay.expires_after(impl_->limits.shutdown_delay);
    delay.async_wait(stop);
    signals.async_wait([&delay](const beast::error_code& again, int) {
      if (!again) delay.cancel();
    });
  });
  impl_->loops.Run();
  // The loops have stopped but still exist: blocking work that ends now hands its result to a stopped loop,
  // which drops it with the loop; work that runs on is abandoned and never touches a loop again.
  if (!fs::FinishBlocking(kBlockingWorkWait))
    log::Line("Stopped with blocking file work still running; it is abandoned");
}

}  // namespace rollbook::http
