// The engine's state (Server::Impl) and the steps its files share. Each concern of the engine has a file of
// its own beside this one: the acceptor with its descriptor cap (acceptor.cpp), a connection's keep-alive
// loop (keep_alive.cpp), one request's way from head to answer (exchange.cpp), paced reading
// (body_pacing.cpp), answer writing (answer_writer.cpp), the engine's own endpoints (engine_endpoints.cpp),
// crash recovery (recovery.cpp), the stop (drain.cpp), listening and signals (listen.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/body_pacing.h"
#include "platform/http/connection_registry.h"
#include "platform/http/link.h"
#include "platform/http/server.h"
#include "platform/metrics/request_metrics.h"

namespace rollbook::http {

// The route label of a request that no route of the table takes, other than the engine's own paths.
inline constexpr std::string_view kUnmatched = "unmatched";

// The engine's answer to a request that no route takes, and whether it leaves a request log line.
struct OwnAnswer {
  Reply reply;
  bool logged = false;
};

struct Server::Impl {
  const Router& router;
  log::BufferedOutput& request_log;
  const bool color;
  EventLoops& loops;
  const Limits limits;
  const Pacing pacing{limits};
  asio::io_context& io = loops.First();  // accepts, catches signals, runs the stop
  tcp::acceptor acceptor{io};
  std::string local_address;
  bool loopback_only = false;
  std::function<Task<bool>()> ready;
  std::function<void()> on_stop;
  metrics::Registry families;  // what GET /metrics answers
  // Shared with every connection, whose frames (and their in-flight marks) may go after the server.
  std::shared_ptr<metrics::RequestMetrics> requests = std::make_shared<metrics::RequestMetrics>();

  std::atomic<bool> stopping{false};
  std::atomic<bool> lame_duck{false};  // a stop was asked for: not ready, though still serving
  // Shared with every connection's guard: a connection's coroutine may be destroyed after the server (when
  // its io_context goes).
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();

  bool Stopping() const { return stopping.load(std::memory_order_relaxed); }

  // acceptor.cpp
  Task<void> AcceptLoop();
  std::size_t ConnectionCap() const;

  // keep_alive.cpp: serves the requests of one connection from `peer`, one after the other.
  Task<void> Serve(tcp::socket socket, std::string_view peer);

  // recovery.cpp: Serve within the connection's crash boundary.
  Task<void> ServeGuarded(tcp::socket socket);

  // engine_endpoints.cpp: the answer to a request that no route takes (`redirect`: the router's
  // trailing-slash redirect, if any).
  Task<OwnAnswer> AnswerOwn(Verb verb, std::string_view path, std::string_view raw_query,
                            const std::string& redirect);
  Task<Reply> Health(std::string_view path);

  // drain.cpp: the first stop signal's delay, then the stop; the drain; blocking work once the loops stopped.
  void StopOnSignal(asio::signal_set& signals, asio::steady_timer& delay);
  void BeginStop();
  Task<void> Drain();
  void FinishBlockingWork();
};

// engine_endpoints.cpp
// The engine's own answer to a request it cannot take.
Reply PlainError(unsigned status, std::string_view reason);
// The route label of a request that no route of the table takes: the engine's own paths by name.
std::string_view EngineRoute(Verb verb, std::string_view path);

// recovery.cpp
// Runs the handler; an exception becomes nullopt after its report.
Task<std::optional<Reply>> RunGuarded(const Handler& handler, const Request& request);
// Runs a route's access check on the head; an exception is a crash like a handler's: reported, answered 500.
Admission RunGate(const Gate& gate, const Request& head);

// keep_alive.cpp: the peer's address, an IPv4-mapped one as IPv4; empty when the socket has none.
std::string PeerAddress(const tcp::socket& socket);

}  // namespace rollbook::http
