// The HTTP/1.1 engine: accepts connections, reads requests, runs the route table with the request log and
// crash recovery around every handler, and writes the answers. Keep-alive, with deadlines on every wait for
// a client; no body size limit (large bodies go to disk); a graceful stop on SIGTERM and SIGINT.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/event_loops.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/metrics/registry.h"

namespace rollbook::http {

// How long the engine waits for a client, how many it serves at once, and how long a stop may take.
struct Limits {
  std::chrono::milliseconds header_timeout{
      std::chrono::seconds(30)};                                     // a request's head, from its first byte
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};  // progress of a body, or of an answer
  std::chrono::milliseconds idle_timeout{
      std::chrono::seconds(75)};  // a kept-alive connection between requests
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(20)};  // requests in flight at a stop
  // Lame duck: from the signal, GET /readyz answers 503 while everything else is served as before (listener
  // open, keep-alive kept) for this long, so that a load balancer takes the instance out of its rotation
  // before the stop closes anything. 0: the stop begins at the signal.
  std::chrono::milliseconds shutdown_delay{0};
  std::size_t max_connections = 10000;  // beyond, new connections wait in the listen queue
  // A body must average this many bytes a second from its first byte, once past the grace; slower, it is
  // answered 408 and the connection closed, so a drip cannot hold a connection for ever.
  std::uint64_t body_min_rate = 1024;
  std::chrono::milliseconds body_rate_grace{std::chrono::seconds(10)};
  // A request head must average this many bytes a second from its first byte, once past its grace; slower,
  // the connection is closed.
  std::uint64_t header_min_rate = 1024;
  std::chrono::milliseconds header_rate_grace{std::chrono::seconds(5)};
  // Descriptors kept free of client connections, for database connections, spilled bodies and files: the
  // connection cap is at most the descriptor limit less this.
  std::size_t descriptor_reserve = 128;
};

class Server {
 public:
  // Serves on `loops`. Request log lines go to `request_log`; crash reports to standard error.
  Server(EventLoops& loops, const Router& router, log::BufferedOutput& request_log, bool color,
         Limits limits = {});
  ~Server();

  // Listens on `port` of `address` (an IPv4 or IPv6 literal, or "localhost" for 127.0.0.1), or of every
  // local address when `address` is empty; fails when the address is not one or cannot be listened on.
  Status Listen(std::string_view port, std::string_view address = {});
  // ":5000" when listening on every local address, else the address and port ("127.0.0.1:5000",
  // "[::1]:5000").
  std::string_view LocalAddress() const;
  // Whether the listener takes connections from this machine only (a loopback address).
  bool LoopbackOnly() const;

  // Answers GET /readyz: whether the service can do its work (its database answers). Without it, ready.
  void SetReadiness(std::function<Task<bool>()> ready);

  // Called on the first loop when the stop begins (after the lame duck's delay), before requests in flight
  // are waited for: for answers that would never end by themselves (event streams), to end them.
  void OnStop(std::function<void()> stopping);

  // What GET /metrics answers: the engine's request counts and the process_* families, then whatever else
  // is added here before Run. Every request whose head was read is counted, by method, the route's path as
  // registered (the engine's own /healthz, /readyz and /metrics by name, "unmatched" for any other) and
  // status.
  metrics::Registry& Metrics();

  // Serves on every loop, each on its own thread, until SIGTERM or SIGINT: then GET /readyz answers 503 and,
  // after the shutdown delay (at once without one), the listener closes, idle connections close, requests in
  // flight and those already received on a kept-alive connection are answered (within the grace period, the
  // last answer of each connection with "Connection: close") before Run returns; blocking file work still
  // running is waited for briefly, then abandoned. A second signal during the delay ends the delay; one
  // during the stop ends the process at once, as the signal would have. GET /healthz and GET /readyz answer
  // for load balancers. At the connection cap, or near the descriptor limit, a connection gives way to each
  // new one: the kept-alive connection idle the longest, else the one whose request head or body is nearest
  // to falling behind its minimum rate.
  void Run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rollbook::http
