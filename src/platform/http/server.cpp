#include "platform/http/server.h"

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
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/request_log.h"
#include "platform/http/text.h"
#include "platform/text/ascii.h"

namespace rollbook::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Request line and headers together; a larger head is answered 431 and the connection closed. The same
// bound holds for the trailer of a chunked body: the read buffer never grows past it, and Beast parses a
// trailer only once the whole of it is in the buffer.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// Lets Beast's parser store the body in a RequestBody, which moves to disk once it grows large.
struct SpoolBody {
  using value_type = RequestBody;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length && !body_.Expect(*length)) ec = make_error_code(beast::errc::io_error);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t total = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        if (!body_.Append({static_cast<const char*>(buffer.data()), buffer.size()})) {
          ec = make_error_code(beast::errc::io_error);
          return total;
        }
        total += buffer.size();
      }
      ec = {};
      return total;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The body of a request that no route takes: read and dropped, so that it costs neither memory nor disk.
struct DiscardBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return beast::buffer_bytes(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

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

// The crash report: time, failure, route and the request's head with credentials masked.
void reportCrash(const Request& request, std::string_view what) {
  std::string report = fmt::format("[Recovery] handler crashed: {}\nin the handler of {} {}\n", what,
                                   request.Method(), request.Path());
  for (const auto& [name, value] : request.Headers()) {
    bool secret =
        text::EqualsIgnoreCase(name, "Authorization") || text::EqualsIgnoreCase(name, "Authentication");
    report += fmt::format("  {}: {}\n", name, secret ? std::string_view("*") : value);
  }
  report.pop_back();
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

// What the engine takes from a request's target once its head is read. The views stay valid while the head
// moves from parser to parser: a message's fields keep their storage when moved.
struct Incoming {
  std::string path;  // percent-decoded
  std::string_view raw_query;
  std::chrono::steady_clock::time_point started;
};

}  // namespace

// A connection as the stop sees it: whether it waits for a request, and how to close it while it does. Both
// are touched only on the connection's event loop.
struct Connection {
  beast::tcp_stream* stream = nullptr;
  bool idle = false;
};

// The open connections, each with its event loop's executor.
struct Registry {
  std::mutex mutex;
  std::map<Connection*, asio::any_io_executor> connections;

  std::size_t Size() {
    std::lock_guard lock(mutex);
    return connections.size();
  }
};

// Keeps a connection in the registry for the life of its coroutine.
class Tracked {
 public:
  Tracked(std::shared_ptr<Registry> registry, Connection& connection, asio::any_io_executor loop)
      : registry_(std::move(registry)), connection_(&connection) {
    std::lock_guard lock(registry_->mutex);
    registry_->connections.emplace(connection_, std::move(loop));
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    std::lock_guard lock(registry_->mutex);
    registry_->connections.erase(connection_);
  }

 private:
  std::shared_ptr<Registry> registry_;
  Connection* connection_;
};

struct Server::Impl {
  const Router& router;
  log::BufferedOutput& request_log;
  const bool color;
  EventLoops& loops;
  const Limits limits;
  asio::io_context& io = loops.First();  // accepts, catches signals, runs the stop
  tcp::acceptor acceptor{io};
  std::string local_address;
  std::function<Task<bool>()> ready;

  std::atomic<bool> stopping{false};
  // Shared with every connection's guard: a connection's coroutine may be destroyed after the server (when
  // its io_context goes).
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();

  bool Stopping() const { return stopping.load(std::memory_order_relaxed); }
  std::size_t OpenConnections();
  void BeginStop();
  Task<void> Drain();
  Task<Reply> Health(std::string_view path);

  Task<void> AcceptLoop();
  Task<void> Serve(tcp::socket socket);
  Task<void> ServeGuarded(tcp::socket socket);
  Task<bool> Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeadParser& head,
                      std::string_view peer);
  Task<bool> ReadBodyAndAnswer(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeadParser& head,
                               const Incoming& in, const Handler& handler, std::string_view peer);
  Task<bool> Answer(beast::tcp_stream& stream, const RequestHead& head, const Incoming& in,
                    const RequestBody& body, const Handler* handler, std::string_view peer, bool keep_alive);
  void LogRequest(const Request& request, unsigned status, const Incoming& in, std::string_view peer,
                  const beast::error_code& ec);
  // Takes the reply by reference: GCC 12 destroys temporaries in a co_await operand twice, so callers name
  // it.
  Task<beast::error_code> Write(beast::tcp_stream& stream, Reply& reply, unsigned version, bool keep_alive);
  // Reads the rest of a message with the body deadline renewed at each piece.
  template <class Parser>
  Task<beast::error_code> ReadBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser);
};

template <class Parser>
Task<beast::error_code> Server::Impl::ReadBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               Parser& parser) {
  while (!parser.is_done()) {
    stream.expires_after(limits.body_timeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kUseTuple);
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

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

// Runs the handler, or answers 404 without one, writes the answer and its log line; false when the
// connection must close.
Task<bool> Server::Impl::Answer(beast::tcp_stream& stream, const RequestHead& head, const Incoming& in,
                                const RequestBody& body, const Handler* handler, std::string_view peer,
                                bool keep_alive) {
  Request request(head.method(), head.method_string(), in.path, in.raw_query, headerList(head), body);
  std::optional<Reply> reply;
  if (handler == nullptr) {
    reply = NotFound();
  } else {
    reply = co_await runGuarded(*handler, request);  // not inside ?: — GCC 12 mis-destroys its temporaries
    if (!reply) reply = Reply::Empty(500);
  }
  const unsigned status = reply->status;
  if (reply->stream && head.version() < 11) keep_alive = false;  // the body ends with the connection
  if (Stopping()) keep_alive = false;                            // the answer is this connection's last
  auto ec = co_await Write(stream, *reply, head.version(), keep_alive);
  LogRequest(request, status, in, peer, ec);
  co_return !ec && keep_alive;
}

// Reads the body of a request that a route takes, then answers it. A body that cannot be stored (a full
// disk) is answered 500 and reported; one cut off by the client ends the connection, with nobody left to
// answer.
Task<bool> Server::Impl::ReadBodyAndAnswer(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           HeadParser& head, const Incoming& in, const Handler& handler,
                                           std::string_view peer) {
  const bool keep_alive = head.get().keep_alive();
  if (text::EqualsIgnoreCase(head.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, head.get().version()};
    stream.expires_after(limits.body_timeout);
    if (auto [ec, n] = co_await bhttp::async_write(stream, go_on, kUseTuple); ec) co_return false;
  }
  bhttp::request_parser<SpoolBody> parser(std::move(head));
  const RequestHead& message = parser.get();
  const RequestBody& body = parser.get().body();
  if (!parser.is_done()) {
    beast::error_code ec = co_await ReadBody(stream, buffer, parser);
    if (ec && body.Failure()) {
      log::Line(fmt::format("Cannot store the body of {} {}: {}", message.method_string(), in.path,
                            body.Failure()->text));
      Request request(message.method(), message.method_string(), in.path, in.raw_query, headerList(message),
                      body);
      Reply failed = Reply::Empty(500);
      auto wec = co_await Write(stream, failed, message.version(), false);
      LogRequest(request, 500, in, peer, wec);
      co_return false;
    }
    if (ec == bhttp::error::buffer_overflow) {
      Reply too_large = plainError(431, "Request Header Fields Too Large");
      co_await Write(stream, too_large, message.version(), false);
      co_return false;
    }
    if (ec) co_return false;
  }
  // The parser owns the message, which the request's views point into, until the answer is written.
  co_return co_await Answer(stream, message, in, body, &handler, peer, keep_alive);
}

// Answers one request whose head has been read; false when the connection must close. The body is read
// only once a route takes the request: a redirect or a 404 never stores it.
Task<bool> Server::Impl::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeadParser& head,
                                  std::string_view peer) {
  const auto& message = head.get();
  const bool keep_alive = message.keep_alive();
  std::string_view target = message.target();
  std::size_t question = target.find('?');
  std::string_view raw_query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  std::optional<std::string> path = PercentDecode(target.substr(0, question));
  if (!path || !target.starts_with('/')) {
    Reply bad = plainError(400, "Bad Request");
    co_await Write(stream, bad, message.version(), false);
    co_return false;
  }
  const Incoming in{std::move(*path), raw_query, steady_clock::now()};
  Router::Match match = router.Find(message.method(), in.path);
  if (match.handler != nullptr)
    co_return co_await ReadBodyAndAnswer(stream, buffer, head, in, *match.handler, peer);

  // Nobody wants the body: a client waiting for "100 Continue" is answered at once and the connection
  // closed; otherwise the body is read and dropped, so the connection can serve the next request.
  bool reusable = keep_alive;
  std::optional<bhttp::request_parser<DiscardBody>> drop;
  const RequestHead* rest = &message;
  if (!head.is_done()) {
    if (text::EqualsIgnoreCase(message[bhttp::field::expect], "100-continue")) {
      reusable = false;
    } else {
      drop.emplace(std::move(head));
      rest = &drop->get();
      if (beast::error_code ec = co_await ReadBody(stream, buffer, *drop); ec) co_return false;
    }
  }
  if (rest->method() == Verb::get && (in.path == "/healthz" || in.path == "/readyz")) {
    // A load balancer asks every second or so: no request log line.
    Reply health = co_await Health(in.path);
    auto ec = co_await Write(stream, health, rest->version(), reusable && !Stopping());
    co_return !ec && reusable && !Stopping();
  }
  if (!match.redirect.empty()) {
    // Redirects are the router's own business and leave no request log line.
    Reply redirect = Reply::Empty(rest->method() == Verb::get ? 301 : 307);
    redirect.location = raw_query.empty() ? match.redirect : match.redirect + '?' + std::string(raw_query);
    auto ec = co_await Write(stream, redirect, rest->version(), reusable);
    co_return !ec && reusable;
  }
  const RequestBody none;
  co_return co_await Answer(stream, *rest, in, none, nullptr, peer, reusable);
}

namespace {

// Waits for the first byte of the next request until `deadline`; false when none comes (the client left, the
// deadline passed, or a stop closed the connection while it waited).
Task<bool> awaitRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer, Connection& connection,
                        steady_clock::time_point deadline) {
  if (buffer.size() > 0) co_return true;  // the next request came with the last one
  connection.idle = true;
  stream.expires_at(deadline);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeaderLimit), kUseTuple);
  connection.idle = false;
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

}  // namespace

Task<void> Server::Impl::Serve(tcp::socket socket) {
  const std::string peer = peerAddress(socket);
  beast::tcp_stream stream(std::move(socket));
  Connection connection{&stream, false};
  // Asked first: GCC 12 destroys the other temporaries of a full expression that holds a co_await twice.
  asio::any_io_executor loop = co_await asio::this_coro::executor;
  const Tracked tracked(registry, connection, std::move(loop));
  beast::flat_buffer buffer(kHeaderLimit);
  // A new connection's first request has the header deadline from the start; later ones from their first
  // byte.
  // A connection's first request head is due from the connection's opening; a later one from its first byte,
  // and until that byte comes the connection is idle.
  auto head_deadline = steady_clock::now() + limits.header_timeout;
  for (bool first = true;; first = false) {
    const auto wait_deadline = first ? head_deadline : steady_clock::now() + limits.idle_timeout;
    if (!co_await awaitRequest(stream, buffer, connection, wait_deadline)) break;
    if (!first) head_deadline = steady_clock::now() + limits.header_timeout;
    HeadParser head;
    head.body_limit(boost::none);
    head.header_limit(kHeaderLimit);
    stream.expires_at(head_deadline);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, head, kUseTuple);
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      Reply too_large = plainError(431, "Request Header Fields Too Large");
      co_await Write(stream, too_large, 11, false);
      co_return;
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == beast::error::timeout)
      co_return;
    if (ec) {
      Reply bad = plainError(400, "Bad Request");
      co_await Write(stream, bad, 11, false);
      co_return;
    }
    if (!co_await Exchange(stream, buffer, head, peer) || Stopping()) break;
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
  for (;;) {
    std::string failure;
    try {
      // At the cap, new connections wait in the listen queue until one of ours closes.
      while (OpenConnections() >= limits.max_connections) {
        asio::steady_timer pause(io, std::chrono::milliseconds(10));
        co_await pause.async_wait(kUseTuple);
      }
      // The connection goes to the next loop, which serves it from then on.
      asio::any_io_executor loop = loops.Next().get_executor();
      auto [ec, socket] = co_await acceptor.async_accept(loop, kUseTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors, say: wait a moment instead of spinning.
        asio::steady_timer pause(io, std::chrono::milliseconds(10));
        co_await pause.async_wait(kUseTuple);
        continue;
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

// Stops accepting and closes every connection that waits for a request; the others close after their answer.
void Server::Impl::BeginStop() {
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  std::lock_guard lock(registry->mutex);
  for (auto& [connection, loop] : registry->connections) {
    // On the connection's loop, where its state changes: idle is still true only if it still waits.
    asio::post(loop, [r = registry, c = connection] {
      std::lock_guard inner(r->mutex);
      if (!r->connections.contains(c) || !c->idle) return;
      beast::error_code ec;
      c->stream->socket().close(ec);
    });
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
  bool is_ready = !Stopping() && (!ready || co_await ready());
  if (is_ready) co_return Reply{200, "text/plain; charset=utf-8", "ready", {}};
  co_return Reply{503, "text/plain; charset=utf-8", "not ready", {}};
}

Server::Server(EventLoops& loops, const Router& router, log::BufferedOutput& request_log, bool color,
               Limits limits)
    : impl_(std::make_unique<Impl>(router, request_log, color, loops, limits)) {}

void Server::SetReadiness(std::function<Task<bool>()> ready) {
  impl_->ready = std::move(ready);
}

Server::~Server() = default;

Status Server::Listen(std::string_view port) {
  unsigned number = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (err != std::errc() || end != port.data() + port.size() || number > 65535) {
    return Fail(fmt::format("listen on :{}: unknown port", port));
  }
  auto& acceptor = impl_->acceptor;
  beast::error_code ec;
  // One socket for IPv6 and IPv4 where the host has IPv6, else IPv4 alone.
  tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(number));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    if (acceptor.is_open()) acceptor.close(ec);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(number));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen on :{}: {}", port, ec.message()));
  impl_->local_address = fmt::format(":{}", acceptor.local_endpoint().port());
  return {};
}

std::string_view Server::LocalAddress() const {
  return impl_->local_address;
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
  signals.async_wait([this, &signals, second](const beast::error_code& ec, int) {
    if (ec) return;
    signals.async_wait(second);
    impl_->BeginStop();
    asio::co_spawn(impl_->io, impl_->Drain(), asio::detached);
  });
  impl_->loops.Run();
}

}  // namespace rollbook::http
