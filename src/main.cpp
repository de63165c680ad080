// rollbook: the HTTP back end of the course application.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/dotenv/dotenv.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "versions/v1/router/router.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool colorOutput() {
  std::string term = env("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && !term.empty() && term != "dumb";
}

}  // namespace

int main() {
  using namespace rollbook;
  // A closed standard output must not end the service: the request log then drops its lines.
  std::signal(SIGPIPE, SIG_IGN);

  if (!dotenv::Load(".env")) log::Line("No .env file found");

  boost::asio::io_context io;
  log::BufferedOutput request_log(STDOUT_FILENO);
  http::Router router;
  http::Server server(io, router, request_log, colorOutput());
  http::Router::Group v1 = router.MakeGroup("/v1");
  v1::RegisterRoutes(v1, io, request_log);

  std::string port = env("PORT");
  if (port.empty()) port = "5000";
  if (Status listening = server.Listen(port); !listening)
    log::Fatal("Cannot serve HTTP: " + listening.error().text);
  log::Line("Listening and serving HTTP on " + std::string(server.LocalAddress()) +
            (v1::IsDevelopment() ? " in development mode" : ""));
  server.Run(std::max(1u, std::thread::hardware_concurrency()));
  return 0;
}
