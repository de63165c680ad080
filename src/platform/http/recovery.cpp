// The engine's crash boundaries: around a handler, around a route's access check, and around a connection.
// An exception is for crashes only; each boundary reports it and keeps the engine serving. Apart from the
// exchange so that what a crash report holds (and what it masks) changes in one place.
#include <exception>
#include <string>

#include <fmt/format.h>

#include "platform/http/engine.h"
#include "platform/log/log.h"
#include "platform/text/ascii.h"
#include "platform/text/escape.h"

namespace rollbook::http {
namespace {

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

}  // namespace

Task<std::optional<Reply>> RunGuarded(const Handler& handler, const Request& request) {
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

Admission RunGate(const Gate& gate, const Request& head) {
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

// The connection's crash boundary: whatever escapes the handlers' own recovery (a fault of the engine
// itself) ends this connection only, with a report.
Task<void> Server::Impl::ServeGuarded(tcp::socket socket) {
  std::string peer = PeerAddress(socket);
  std::string failure;
  try {
    co_await Serve(std::move(socket), peer);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::Line(fmt::format("[Recovery] connection from {} ended: {}", peer, failure));
}

}  // namespace rollbook::http
