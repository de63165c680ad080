// The HTTP engine as it runs in the service: the input is the raw bytes a client sends on one connection
// (any number of requests, chunked bodies and trailers included) to a real Server on a loopback port, whose
// routes read bodies the way the handlers do (JSON, forms with file members, query integers) and stream an
// answer. The client sends everything, ends its side and reads until the server closes. Any crash of the
// server is a finding, and so is a connection that the server neither answers nor closes once its client
// has finished sending.
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pieces.h"
#include "platform/form/form.h"
#include "platform/json/json_reader.h"
#include "platform/json/query_int.h"

namespace {

using namespace rollbook;

// Far above anything the engine needs for a few kilobytes on loopback, yet short enough to end a hung run.
constexpr int kReadTimeoutSeconds = 20;

Task<http::Reply> readJson(const http::Request& request) {
  std::int64_t class_id = 0;
  std::string email;
  std::optional<std::int64_t> section;
  bool withdrawn = false;
  const json::Field fields[] = {
      {"class_id", &class_id, true}, {"email", &email}, {"section", &section}, {"withdrawn", &withdrawn}};
  json::FirstValueParser parser;
  Status read = request.Body().Read([&parser](std::string_view chunk) { return parser.Write(chunk); });
  if (!read) co_return http::Reply::Empty(500);
  auto value = parser.Finish();
  if (!value) co_return http::Reply{400, "text/plain", value.error().text, {}};
  Status decoded = json::DecodeObject(*value, fields);
  co_return http::Reply{decoded ? 200u : 400u, "text/plain", decoded ? email : decoded.error().text, {}};
}

Task<http::Reply> readForm(const http::Request& request) {
  const form::Form form = form::ReadForm(request.Header("Content-Type"), request.Body());
  std::string answer(form.Field("class_id"));
  if (const form::FileMember* file = form.File("file")) {
    std::uint64_t sum = 0;
    Status read =
        request.Body().ReadRange(file->range.offset, file->range.length, [&sum](std::string_view piece) {
          for (unsigned char c : piece) sum += c;
          return true;
        });
    FUZZ_CHECK(read.has_value());
    answer += ' ' + file->filename + ' ' + std::to_string(sum);
  }
  co_return http::Reply{form.Empty() ? 400u : 200u, "text/plain", answer, {}};
}

Task<http::Reply> readQuery(const http::Request& request) {
  auto id = json::ParseQueryInt(request.Query("class_id"));
  std::string answer(request.Header("Authentication"));
  if (id) answer += std::to_string(*id);
  co_return http::Reply{id ? 200u : 400u, "text/plain", answer, {}};
}

Task<http::Reply> stream(const http::Request& request) {
  http::Reply reply{200, "text/csv", "ID,Name\n", {}};
  auto left = std::make_shared<int>(static_cast<int>(request.Body().Size() % 4));
  reply.stream = [left]() -> Task<Result<std::optional<std::string>>> {
    if (*left == 0) co_return std::optional<std::string>();
    --*left;
    co_return std::optional<std::string>(*left == 1 ? std::string() : "1,Row\n");
  };
  co_return reply;
}

// The access check of /v1/gated, on the head alone: "Authentication: ok" lets the caller in.
http::Admission gate(const http::Request& head) {
  FUZZ_CHECK(head.Body().Size() == 0);  // run before any byte of the body is stored
  if (head.Header("Authentication") != "ok") {
    return {http::Reply{401, "application/json", R"({"message":"Unauthorized"})", {}}, {}};
  }
  return {std::nullopt, std::string(head.Header("Authentication"))};
}

Task<http::Reply> gated(const http::Request& request) {
  FUZZ_CHECK(std::any_cast<std::string>(&request.Caller()) != nullptr);
  co_return http::Reply{200, "text/plain", std::to_string(request.Body().Size()), {}};
}

// The engine on its own thread for the whole run; never destroyed, since its thread never stops.
unsigned short startServer() {
  auto* loops = new http::EventLoops(1);
  auto* router = new http::Router;
  http::Router::Group v1 = router->MakeGroup("/v1");
  v1.Handle(http::Verb::post, "/json", readJson);
  v1.Handle(http::Verb::patch, "/json", readJson);
  v1.Handle(http::Verb::post, "/form", readForm);
  v1.Handle(http::Verb::patch, "/form/", readForm);
  v1.Handle(http::Verb::get, "/query", readQuery);
  v1.Handle(http::Verb::delete_, "/query", readQuery);
  v1.Handle(http::Verb::get, "/stream", stream);
  v1.Handle(http::Verb::post, "/gated", gated, gate);
  auto* log = new log::BufferedOutput(open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto* server = new http::Server(*loops, *router, *log, false);
  if (!server->Listen("0")) fuzz::Broken("cannot listen on a loopback port");
  const unsigned short port =
      static_cast<unsigned short>(std::stoi(std::string(server->LocalAddress().substr(1))));
  std::thread([server] { server->Run(); }).detach();
  return port;
}

int connectTo(unsigned short port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fuzz::Broken("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    usleep(10000);  // out of local ports for a moment: let some go
  }
  fuzz::Broken("cannot connect to the server");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const unsigned short port = startServer();
  const int fd = connectTo(port);
  timeval timeout{kReadTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // The server may answer and close before it has read everything: the rest is then not sent.
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char answer[4096];
  for (;;) {
    ssize_t n = recv(fd, answer, sizeof answer, 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      fuzz::Broken("the server neither answered nor closed");
    break;  // closed, or reset by a server that closed with unread input
  }
  // Closed at once, without TIME_WAIT, so that millions of connections do not use up the local ports.
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
  return 0;
}
