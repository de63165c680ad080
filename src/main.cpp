// rollbook: the HTTP back end of the course application.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dotenv/dotenv.h"
#include "platform/dotenv/env.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "versions/v1/router/router.h"
#include "versions/v1/router/schema_version.h"

namespace {

using rollbook::dotenv::Env;

bool colorOutput() {
  std::string term = Env("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && !term.empty() && term != "dumb";
}

std::uint64_t positive(const char* name, std::uint64_t fallback) {
  auto value = rollbook::dotenv::EnvPositive(name, fallback);
  if (!value) rollbook::log::Fatal(value.error().text);
  return *value;
}

std::uint64_t whole(const char* name, std::uint64_t fallback) {
  auto value = rollbook::dotenv::EnvWhole(name, fallback);
  if (!value) rollbook::log::Fatal(value.error().text);
  return *value;
}

// The engine's deadlines and connection cap, in seconds and connections.
rollbook::http::Limits engineLimits() {
  using std::chrono::seconds;
  rollbook::http::Limits limits;
  limits.header_timeout = seconds(positive("HTTP_HEADER_TIMEOUT", 30));
  limits.body_timeout = seconds(positive("HTTP_BODY_TIMEOUT", 60));
  limits.idle_timeout = seconds(positive("HTTP_IDLE_TIMEOUT", 75));
  limits.shutdown_grace = seconds(positive("SHUTDOWN_GRACE", 20));
  limits.shutdown_delay = seconds(whole("SHUTDOWN_DELAY", 0));
  limits.max_connections = positive("HTTP_MAX_CONNECTIONS", 10000);
  limits.body_min_rate = positive("HTTP_BODY_MIN_RATE", 1024);
  limits.body_rate_grace = seconds(positive("HTTP_BODY_RATE_GRACE", 10));
  limits.header_min_rate = positive("HTTP_HEADER_MIN_RATE", 1024);
  limits.header_rate_grace = seconds(positive("HTTP_HEADER_RATE_GRACE", 5));
  return limits;
}

// Idle keep-alive connections each hold a descriptor: the soft limit (often 1024) would stop accepting long
// before the connection cap, so it is raised to the hard limit.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace rollbook;
  // A closed standard output must not end the service: the request log then drops its lines.
  std::signal(SIGPIPE, SIG_IGN);

  const bool dotenv_loaded = dotenv::Load(".env").has_value();
  // `rollbook migrate [--status]`: the same settings and .env, then the schema's migrations instead of
  // serving.
  if (argc > 1) return v1::MigrateCommand(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!dotenv_loaded) log::Line("No .env file found");

  raiseDescriptorLimit();
  http::EventLoops loops(std::max(1u, std::thread::hardware_concurrency()));
  log::BufferedOutput request_log(STDOUT_FILENO);
  http::Router router;
  http::Server server(loops, router, request_log, colorOutput(), engineLimits());
  v1::RegisterRoutes(router, loops, request_log);
  server.SetReadiness(v1::Ready);
  v1::RegisterMetrics(server.Metrics());

  std::string port = Env("PORT");
  if (port.empty()) port = "5000";
  if (Status listening = server.Listen(port, Env("LISTEN_ADDRESS")); !listening)
    log::Fatal("Cannot serve HTTP: " + listening.error().text);
  if (v1::IsDevelopment() && !server.LoopbackOnly()) {
    // Development sign-in takes a bare e-mail address: anyone who can reach the port can sign in as anyone.
    log::Line("development mode: sign-in takes a bare address; listening on " +
              std::string(server.LocalAddress()));
  }
  log::Line("Listening and serving HTTP on " + std::string(server.LocalAddress()) +
            (v1::IsDevelopment() ? " in development mode" : ""));
  server.Run();
  // Stopped by a signal: every answer is out; the request log flushes as it goes.
  return 0;
}
