// rollbook: the HTTP back end of the course application.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dotenv/dotenv.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "versions/v1/router/router.h"
#include "versions/v1/router/schema_version.h"
#include "versions/v1/router/settings.h"

namespace {

bool colorOutput() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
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
  std::vector<std::string> warnings;
  const auto settings = v1::LoadSettings(warnings);
  // `rollbook migrate [--status]`: the same settings and .env, then the schema's migrations instead of
  // serving.
  if (argc > 1) {
    if (!settings) {
      std::fprintf(stderr, "rollbook migrate: %s\n", settings.error().text.c_str());
      return 1;
    }
    for (const std::string& warning : warnings)
      std::fprintf(stderr, "rollbook migrate: %s\n", warning.c_str());
    return v1::MigrateCommand(std::vector<std::string_view>(argv + 1, argv + argc), settings->db);
  }
  if (!dotenv_loaded) log::Line("No .env file found");
  if (!settings) log::Fatal(settings.error().text);
  for (const std::string& warning : warnings) log::Line(warning);

  raiseDescriptorLimit();
  http::EventLoops loops(std::max(1u, std::thread::hardware_concurrency()));
  log::BufferedOutput request_log(STDOUT_FILENO);
  http::Router router;
  http::Server server(loops, router, request_log, colorOutput(), settings->engine);
  // Never destroyed: its pools' connections belong to the event loops, which may still hold handlers that
  // give one back as the loops end. Held by a static, so that it stays reachable to the end (kept, not lost).
  static v1::Application& app = *new v1::Application(*settings, loops, request_log);
  app.RegisterRoutes(router);
  server.SetReadiness([] { return app.Ready(); });
  server.OnStop([] { app.StopStreams(); });
  app.RegisterMetrics(server.Metrics());

  if (Status listening = server.Listen(settings->port, settings->listen_address); !listening)
    log::Fatal("Cannot serve HTTP: " + listening.error().text);
  if (settings->development && !server.LoopbackOnly()) {
    // Development sign-in takes a bare e-mail address: anyone who can reach the port can sign in as anyone.
    log::Line("development mode: sign-in takes a bare address; listening on " +
              std::string(server.LocalAddress()));
  }
  log::Line("Listening and serving HTTP on " + std::string(server.LocalAddress()) +
            (settings->development ? " in development mode" : ""));
  server.Run();
  // Stopped by a signal: every answer is out; the request log flushes as it goes.
  return 0;
}
