// The way of one request through the engine (see exchange.h), in the order it goes: target and framing,
// route, access check, body, handler, answer, request log line and counts. The ways off it (a refusal, the
// engine's own answers, a body that fails) end here too, each in one step.
#include "platform/http/exchange.h"

#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/http/body_readers.h"
#include "platform/http/request_log.h"
#include "platform/http/text.h"
#include "platform/log/log.h"
#include "platform/text/ascii.h"
#include "platform/text/escape.h"

namespace rollbook::http {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

Request::HeaderList headerList(const RequestHead& message) {
  Request::HeaderList headers;
  // As many as there are: an event stream keeps its request for as long as it is open.
  headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) headers.emplace_back(field.name_string(), field.value());
  return headers;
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

// The method label: the known methods by name; any other, which a client may make up, as one.
std::string_view methodLabel(Verb verb) {
  if (verb == Verb::unknown) return "other";
  const auto name = bhttp::to_string(verb);
  return {name.data(), name.size()};
}

}  // namespace

Exchange::Exchange(Server::Impl& engine, Link& link, HeadParser& head)
    : engine_(engine),
      link_(link),
      head_(head),
      verb_(head.get().method()),
      version_(head.get().version()),
      started_(steady_clock::now()),
      in_flight_(*engine.requests) {}

Task<bool> Exchange::Run() {
  const RequestHead& message = head_.get();
  std::string_view target = message.target();
  std::size_t question = target.find('?');
  std::string_view raw_query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  std::optional<std::string> path = PercentDecode(target.substr(0, question));
  if (!framingAcceptable(message) || !path || !target.starts_with('/')) {
    Reply bad = PlainError(400, "Bad Request");
    co_await Write(bad, false);
    Count(400);
    co_return false;
  }
  Router::Match match = engine_.router.Find(verb_, *path);
  const std::string_view route = match.handler ? match.route : EngineRoute(verb_, *path);
  in_ = Incoming{std::move(*path), raw_query, route, match.handler != nullptr};
  if (match.handler == nullptr) co_return co_await AnswerAtOnce(match.redirect);
  std::any caller;
  if (match.gate != nullptr) {
    const RequestBody none;
    const Request request = MakeRequest(message, none);
    Admission verdict = RunGate(*match.gate, request);
    if (verdict.refusal) co_return co_await Refuse(request, *verdict.refusal);
    caller = std::move(verdict.caller);
  }
  co_return co_await ReadBodyAndAnswer(*match.handler, std::move(caller));
}

// Reads the body of a request that a route takes, then runs the handler and answers. A body that cannot be
// stored (a full disk) or that comes too slowly is answered and the connection closed; one cut off by the
// client ends the connection, with nobody left to answer.
Task<bool> Exchange::ReadBodyAndAnswer(const Handler& handler, std::any caller) {
  const bool keep_alive = head_.get().keep_alive();
  if (text::EqualsIgnoreCase(head_.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version_};
    link_.stream.expires_after(engine_.limits.body_timeout);
    if (auto [ec, n] = co_await bhttp::async_write(link_.stream, go_on, kUseTuple); ec) co_return false;
  }
  bhttp::request_parser<SpoolBody> parser(std::move(head_));
  // The parser owns the message, which the request's views point into, until the answer is written.
  const RequestHead& message = parser.get();
  const RequestBody& body = parser.get().body();
  if (!parser.is_done()) {
    bool too_slow = false;
    beast::error_code ec = co_await engine_.pacing.ReadBody(link_, parser, too_slow);
    link_.connection.Received();
    if (ec) co_return co_await BodyFailed(message, body, ec, too_slow);
  }
  Request request = MakeRequest(message, body);
  request.SetCaller(std::move(caller));
  std::optional<Reply> reply = co_await RunGuarded(handler, request);
  if (!reply) reply = Reply::Empty(500);
  co_return co_await Deliver(request, *reply, keep_alive);
}

// Answers a request whose body could not be read, where an answer is still due; the connection closes.
Task<bool> Exchange::BodyFailed(const RequestHead& message, const RequestBody& body,
                                const beast::error_code& ec, bool too_slow) {
  std::optional<Reply> reply;
  bool logged = true;
  if (body.Failure()) {
    std::string line = fmt::format("Cannot store the body of {} ", message.method_string());
    text::AppendEscaped(line, in_.path);
    line += ": ";
    text::AppendEscaped(line, body.Failure()->text);
    log::Line(line);
    reply = Reply::Empty(500);
  } else if (too_slow) {
    reply = PlainError(408, "Request Timeout");
  } else if (ec == bhttp::error::buffer_overflow) {
    reply = PlainError(431, "Request Header Fields Too Large");
    logged = false;
  } else if (isFramingError(ec)) {
    reply = PlainError(400, "Bad Request");
    logged = false;
  }
  if (!reply) co_return false;
  const unsigned status = reply->status;
  const Written written = co_await Write(*reply, false);
  Count(status);
  if (logged) LogRequest(MakeRequest(message, body), status, written);
  co_return false;
}

// Answers a request that its route's access check refused, without reading its body: when a body follows,
// the connection closes after the answer.
Task<bool> Exchange::Refuse(const Request& request, Reply& refusal) {
  const bool body_follows = !head_.is_done();
  const bool keep_alive = head_.get().keep_alive() && !body_follows;
  const bool served = co_await Deliver(request, refusal, keep_alive);
  if (!body_follows) co_return served;
  co_await Linger(link_);
  co_return false;
}

// Answers a request that no route takes (a health check, a redirect or 404) as soon as its head is read. A
// body that follows is read and dropped after the answer: a small one whole, so that the connection serves
// on; of a larger one or one of unknown length only what comes within a moment, and the connection closes.
Task<bool> Exchange::AnswerAtOnce(const std::string& redirect) {
  const RequestHead& message = head_.get();
  const bool body_follows = !head_.is_done();
  const auto length = head_.content_length();
  const bool small_body =
      !body_follows || (length && *length <= kDropLimit &&
                        !text::EqualsIgnoreCase(message[bhttp::field::expect], "100-continue"));
  const bool keep_alive = head_.get().keep_alive() && small_body;
  OwnAnswer own = co_await engine_.AnswerOwn(verb_, in_.path, in_.raw_query, redirect);
  bool served = false;
  if (own.logged) {
    const RequestBody none;
    const Request request = MakeRequest(message, none);
    served = co_await Deliver(request, own.reply, keep_alive);
  } else {
    served = co_await WriteUnlogged(own.reply, keep_alive);
    Count(own.reply.status);
  }
  if (!body_follows) co_return served;
  if (!served) {
    co_await Linger(link_);
    co_return false;
  }
  co_return co_await DropBody();
}

// Reads and drops the body of a request already answered; false when the connection must close.
Task<bool> Exchange::DropBody() {
  bhttp::request_parser<DiscardBody> drop(std::move(head_));
  bool too_slow = false;
  beast::error_code ec = co_await engine_.pacing.ReadBody(link_, drop, too_slow);
  link_.connection.Received();
  co_return !ec;
}

// Writes the answer to a request, then its request log line and, when the answer carries the failure behind
// it or a streamed body failed mid-way, the failure's line on standard error; false when the connection must
// close.
Task<bool> Exchange::Deliver(const Request& request, Reply& reply, bool keep_alive) {
  const unsigned status = reply.status;
  const std::optional<Error> failure = std::move(reply.failure);
  if (reply.stream && version_ < 11) keep_alive = false;  // the body ends with the connection
  if (LastAnswer()) keep_alive = false;
  const Written written = co_await Write(reply, keep_alive);
  Count(status);
  LogRequest(request, status, written);
  if (failure) log::Line(FailureLine(request.Method(), request.Path(), status, *failure));
  if (written.body_failure) {
    // The client sees the answer incomplete; the log says why.
    const Error cut_short = Wrap("answer cut short: ", *written.body_failure);
    log::Line(FailureLine(request.Method(), request.Path(), status, cut_short));
  }
  co_return !written.ec && keep_alive;
}

// Writes an answer that leaves no request log line; false when the connection must close.
Task<bool> Exchange::WriteUnlogged(Reply& reply, bool keep_alive) {
  keep_alive = keep_alive && !LastAnswer();
  const Written written = co_await Write(reply, keep_alive);
  co_return !written.ec && keep_alive;
}

// Not a coroutine, so no frame of its own: an event stream keeps every frame of its answer's writing open.
Task<Written> Exchange::Write(Reply& reply, bool keep_alive) {
  return WriteAnswer(link_.stream, reply, version_, keep_alive, engine_.limits.body_timeout);
}

Request Exchange::MakeRequest(const RequestHead& message, const RequestBody& body) const {
  Request request(message.method(), message.method_string(), in_.path, in_.raw_query, headerList(message),
                  body);
  if (in_.routed) request.SetRoute(in_.route);
  return request;
}

void Exchange::LogRequest(const Request& request, unsigned status, const Written& written) {
  std::string line;
  line.reserve(160);
  AppendRequestLine(
      line,
      LogEntry{system_clock::now(), status, steady_clock::now() - started_,
               ClientAddress(request, link_.peer), request.Method(), request.Path(), in_.raw_query},
      engine_.color);
  if (written.body_failure) {
    line += "answer cut short: ";
    text::AppendEscaped(line, written.body_failure->text);
    line += '\n';
  } else if (written.ec) {
    line += written.ec.message() + '\n';
  }
  engine_.request_log.Append(line);
}

void Exchange::Count(unsigned status) {
  engine_.requests->Observe(methodLabel(verb_), in_.route, status, steady_clock::now() - started_);
}

bool Exchange::LastAnswer() const {
  if (!engine_.Stopping()) return false;
  // Whether the next request has already come, in the buffer or on the socket.
  beast::error_code ec;
  return link_.buffer.size() == 0 && link_.stream.socket().available(ec) == 0;
}

}  // namespace rollbook::http
