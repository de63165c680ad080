// The engine in-process, driven by a raw socket client: crash recovery, redirects, keep-alive, large and
// broken requests.
#include "platform/http/server.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/fs/blocking.h"

namespace rollbook::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;

Task<Reply> ok(const Request&) {
  co_return Reply{200, "application/json; charset=utf-8", "{}", {}};
}
Task<Reply> crash(const Request&) {
  throw std::runtime_error("handler fault");
  co_return Reply{};
}
// Answers the size of the body and the sum of its bytes, read the way handlers read it.
Task<Reply> measure(const Request& request) {
  std::uint64_t size = 0, sum = 0;
  Status read = request.Body().Read([&](std::string_view chunk) {
    size += chunk.size();
    for (unsigned char c : chunk) sum += c;
    return true;
  });
  co_return Reply{read ? 200u : 500u, "text/plain", std::to_string(size) + " " + std::to_string(sum), {}};
}

// The access check of the guarded routes: "Authentication: <number>" lets the caller in as that number; none
// is refused with 401 (carrying the failure behind it, for the log), "boom" crashes the check.
Admission knownCaller(const Request& head) {
  std::string_view who = head.Header("Authentication");
  if (who == "boom") throw std::runtime_error("gate fault");
  if (who.empty() || head.Body().Size() != 0) {
    Reply refused{401, "application/json", R"({"message":"Unauthorized"})", {}};
    refused.failure = Wrap("no caller: ", Error{"token missing", nullptr, 401, "28000"});
    return {std::move(refused), {}};
  }
  return {std::nullopt, std::string(who)};
}
// Answers who the check let in, and the size of the body.
Task<Reply> whoAmI(const Request& request) {
  co_return Reply{200,
                  "text/plain",
                  std::any_cast<std::string>(request.Caller()) + " " + std::to_string(request.Body().Size()),
                  {}};
}
// Fails with its cause, as a database failure would: the answer is 500, the cause goes to the log only.
Task<Reply> failing(const Request&) {
  Reply reply = Reply::Empty(500);
  reply.failure = Wrap("Failed to insert student: ", Error{"duplicate key\nvalue", nullptr, 500, "23505"});
  co_return reply;
}

// A streamed body that gives one piece, then fails as a spool that cannot be read would.
Task<Result<std::optional<std::string>>> nextPiece(std::shared_ptr<int> given) {
  if ((*given)++ == 0) co_return std::optional<std::string>("row\r\n");
  co_return std::unexpected(Wrap("read the spool: ", Error{"disk\nfailure", nullptr, 500, {}}));
}
Task<Reply> streamCutShort(const Request&) {
  Reply reply{200, "text/csv", "head\r\n", {}};
  reply.stream = [given = std::make_shared<int>(0)] { return nextPiece(given); };
  co_return reply;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    Router::Group v1 = router_.MakeGroup("/v1");
    v1.Handle(Verb::get, "/ok", ok);
    v1.Handle(Verb::get, "/crash", crash);
    v1.Handle(Verb::post, "/measure", measure);
    v1.Handle(Verb::post, "/guarded", whoAmI, knownCaller);
    v1.Handle(Verb::get, "/failing", failing);
    v1.Handle(Verb::get, "/stream", streamCutShort);
    log_file_ = std::tmpfile();
    log_ = std::make_unique<log::BufferedOutput>(fileno(log_file_));
    server_ = std::make_unique<Server>(loops_, router_, *log_, false);
    ASSERT_TRUE(server_->Listen("0"));
    port_ = static_cast<unsigned short>(std::stoi(std::string(server_->LocalAddress().substr(1))));
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    loops_.Stop();
    thread_.join();
    std::fclose(log_file_);
  }

  tcp::socket Connect() {
    tcp::socket socket(client_io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    return socket;
  }
  bhttp::response<bhttp::string_body> Exchange(tcp::socket& socket, std::string_view raw) {
    asio::write(socket, asio::buffer(raw));
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer_, response);
    return response;
  }
  // The request log once it holds `expected` (a line is written just after its answer, so it may lag the
  // client).
  std::string RequestLog(std::string_view expected) {
    std::string text;
    for (int i = 0; i < 200 && text.find(expected) == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      text = ReadLog();
    }
    return text;
  }
  std::string ReadLog() {
    log_->Flush();
    std::string text;
    std::rewind(log_file_);
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, log_file_)) text.append(chunk, n);
    return text;
  }

  // The status of the answer to `raw` sent on a new connection, or 0 when the connection closed without one
  // (the server may stop reading and close while the client is still sending).
  unsigned StatusOf(std::string_view raw) {
    auto socket = Connect();
    beast::error_code ec;
    asio::write(socket, asio::buffer(raw), ec);
    bhttp::response<bhttp::string_body> response;
    beast::flat_buffer buffer;
    bhttp::read(socket, buffer, response, ec);
    return ec ? 0 : response.result_int();
  }

  EventLoops loops_{2};
  asio::io_context client_io_;
  Router router_;
  std::FILE* log_file_ = nullptr;
  std::unique_ptr<log::BufferedOutput> log_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
  beast::flat_buffer buffer_;
};

TEST_F(Engine, CrashAnswersEmpty500ReportsWithoutCredentialsAndKeepsServing) {
  auto socket = Connect();
  testing::internal::CaptureStderr();
  auto crashed = Exchange(socket,
                          "GET /v1/crash HTTP/1.1\r\nHost: x\r\nAuthorization: Basic c2VjcmV0\r\n"
                          "authentication: Bearer secret-token\r\n\r\n");
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(crashed.result_int(), 500);
  EXPECT_EQ(crashed.body(), "");
  EXPECT_THAT(report, HasSubstr("handler fault"));
  EXPECT_THAT(report, HasSubstr("GET /v1/crash"));
  EXPECT_THAT(report, HasSubstr("authentication: *"));
  EXPECT_THAT(report, HasSubstr("Authorization: *"));
  EXPECT_THAT(report, Not(HasSubstr("secret")));
  EXPECT_THAT(report, Not(HasSubstr("c2VjcmV0")));

  auto next = Exchange(socket, "GET /v1/ok HTTP/1.1\r\nHost: x\r\n\r\n");  // same connection, kept alive
  EXPECT_EQ(next.result_int(), 200);
  EXPECT_EQ(next.body(), "{}");
  EXPECT_THAT(RequestLog("| 500 |"), HasSubstr("| 500 |"));
}

TEST_F(Engine, AnswersCarryOnlyFramingAndContentType) {
  auto socket = Connect();
  asio::write(socket, asio::buffer(std::string_view("GET /v1/missing HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string raw(256, '\0');
  raw.resize(socket.read_some(asio::buffer(raw)));
  EXPECT_EQ(
      raw,
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n404 page not found");
}

TEST_F(Engine, TrailingSlashRedirectsKeepTheQueryAndLeaveNoLogLine) {
  auto socket = Connect();
  auto get = Exchange(socket, "GET /v1/ok/?a=1&b=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(get.result_int(), 301);
  EXPECT_EQ(get[bhttp::field::location], "/v1/ok?a=1&b=2");
  auto post = Exchange(socket, "POST /v1/measure/ HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(post.result_int(), 307);
  EXPECT_EQ(post[bhttp::field::location], "/v1/measure");
  Exchange(socket, "GET /v1/ok HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string log = RequestLog("\"/v1/ok\"");
  EXPECT_THAT(log, HasSubstr("\"/v1/ok\""));
  EXPECT_THAT(log, Not(HasSubstr("/v1/ok/")));
  EXPECT_THAT(log, Not(HasSubstr("/v1/measure")));
}

TEST_F(Engine, LargeBodyArrivesWholeThroughDisk) {
  std::string body(5 * 1024 * 1024 + 7, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i)
    sum += static_cast<unsigned char>(body[i] = static_cast<char>(i * 31));
  auto socket = Connect();
  auto r = Exchange(socket, "POST /v1/measure HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.body(), std::to_string(body.size()) + " " + std::to_string(sum));
}

TEST_F(Engine, ExpectContinueGetsTheInterimAnswer) {
  auto socket = Connect();
  asio::write(
      socket,
      asio::buffer(std::string_view(
          "POST /v1/measure HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n")));
  bhttp::response<bhttp::empty_body> interim;
  bhttp::response_parser<bhttp::empty_body> parser;
  bhttp::read_header(socket, buffer_, parser);
  EXPECT_EQ(parser.get().result_int(), 100);
  auto r = Exchange(socket, "abc");
  EXPECT_EQ(r.body(), "3 294");
}

TEST_F(Engine, BrokenRequestsCloseTheConnectionAndServingGoesOn) {
  {
    auto socket = Connect();
    EXPECT_EQ(Exchange(socket, "NOT HTTP AT ALL\r\n\r\n").result_int(), 400);
  }
  {
    auto socket = Connect();
    std::string huge =
        "GET /v1/ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
    EXPECT_EQ(Exchange(socket, huge).result_int(), 431);
  }
  {
    auto socket = Connect();  // a body cut off: the client leaves mid-way
    asio::write(socket,
                asio::buffer(std::string_view("POST /v1/measure HTTP/1.1\r\nContent-Length: 100\r\n\r\nab")));
  }
  {
    auto socket = Connect();
    EXPECT_EQ(Exchange(socket, "GET /v1/bad%zz HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 400);
  }
  auto socket = Connect();
  EXPECT_EQ(Exchange(socket, "GET /v1/ok HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 200);
}

// A chunked body's trailer is parsed into the request's fields, which cannot hold a name or value of 64 KiB:
// the trailer is held to the header's limit, so it is refused before it could reach them.
TEST_F(Engine, OversizedTrailersAreRefusedAndServingGoesOn) {
  auto chunked = [](std::string_view path, std::string_view trailer) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           "3\r\nabc\r\n0\r\n" + std::string(trailer) + "\r\n";
  };
  std::string million;
  for (int i = 0; i < 1'000'000; ++i) million += "a: b\r\n";
  struct Case {
    std::string name;
    std::string trailer;
    bool accepted;
  };
  const Case cases[] = {
      {"small trailer", "X-Sum: 1\r\n", true},
      {"value of 60,000 bytes", "X: " + std::string(60'000, 'v') + "\r\n", true},
      {"value of 65,533 bytes", "X: " + std::string(65'533, 'v') + "\r\n", false},
      {"value of 65,534 bytes", "X: " + std::string(65'534, 'v') + "\r\n", false},
      {"value of 1 MiB", "X: " + std::string(1 << 20, 'v') + "\r\n", false},
      {"name of 70,000 bytes", std::string(70'000, 'n') + ": v\r\n", false},
      {"a million small fields", million, false},
  };
  for (const Case& c : cases) {
    for (std::string_view path : {"/v1/measure", "/v1/missing"}) {
      SCOPED_TRACE(c.name + " to " + std::string(path));
      unsigned status = StatusOf(chunked(path, c.trailer));
      if (path == "/v1/missing") {
        EXPECT_EQ(status, 404u);  // answered from the head, before any of the body
      } else if (c.accepted) {
        EXPECT_EQ(status, 200u);
      } else {
        EXPECT_THAT(status, testing::AnyOf(431u, 0u));
      }
      EXPECT_EQ(StatusOf("GET /v1/ok HTTP/1.1\r\nHost: x\r\n\r\n"), 200u);
    }
  }
}

// Only a request that a route takes has its body stored: with the temporary directory gone, a large body to
// a route fails loudly with 500, while one to an unknown path or a redirect is answered from the head alone
// (the connection then closes, the body never waited for), and a small one is dropped after the answer with
// the connection serving on.
TEST_F(Engine, BodiesAreStoredOnlyForRoutesAndAStoreFailureAnswers500) {
  const char* before = std::getenv("TMPDIR");
  std::string saved = before == nullptr ? "" : before;
  ::setenv("TMPDIR", "/nonexistent-rollbook-tmp", 1);
  std::string body(3 * 1024 * 1024, 'b');
  std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";

  for (auto [target, status] : {std::pair{"/v1/missing", 404}, {"/v1/measure/", 307}}) {
    SCOPED_TRACE(target);
    auto socket = Connect();
    auto r = Exchange(socket, "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + length);
    EXPECT_EQ(r.result_int(), status);
    EXPECT_FALSE(r.keep_alive());
  }
  {
    auto socket = Connect();
    const std::string small(60 * 1024, 's');
    auto r = Exchange(socket, "POST /v1/missing HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(small.size()) + "\r\n\r\n" + small);
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_TRUE(r.keep_alive());
    EXPECT_EQ(Exchange(socket, "GET /v1/ok HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 200);
  }

  testing::internal::CaptureStderr();
  unsigned stored = StatusOf("POST /v1/measure HTTP/1.1\r\nHost: x\r\n" + length + body);
  std::string report = testing::internal::GetCapturedStderr();
  if (before == nullptr) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
  EXPECT_EQ(stored, 500u);
  EXPECT_THAT(report, HasSubstr("Cannot store the body of POST /v1/measure: open temporary file"));
  EXPECT_THAT(RequestLog("| 500 |"), HasSubstr("| 500 |"));
}

// A route's access check runs on the head alone: a refusal is answered before any of the body is read (or a
// "100 Continue" sent), and the connection closes when a body was announced, stays open when none was; a
// check that lets the caller in hands the handler what it made of the caller; one that crashes is a 500.
TEST_F(Engine, TheAccessCheckRunsOnTheHeadBeforeTheBody) {
  const std::string big = "POST /v1/guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n";
  struct Case {
    std::string name;
    std::string head;  // sent without any body
    unsigned status;
    bool kept_alive;
  };
  const Case cases[] = {
      {"no body", "POST /v1/guarded HTTP/1.1\r\nHost: x\r\n\r\n", 401, true},
      {"a body announced", big + "\r\n", 401, false},
      {"a body to come after 100 Continue", big + "Expect: 100-continue\r\n\r\n", 401, false},
      {"a chunked body", "POST /v1/guarded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 401,
       false},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = Connect();
    auto r = Exchange(socket, c.head);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), R"({"message":"Unauthorized"})");
    EXPECT_EQ(r.keep_alive(), c.kept_alive);
    if (c.kept_alive) {
      EXPECT_EQ(Exchange(socket, "GET /v1/ok HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 200);
    } else {
      beast::error_code ec;
      std::array<char, 64> rest;
      socket.read_some(asio::buffer(rest), ec);
      EXPECT_EQ(ec, asio::error::eof) << "the connection stayed open";
    }
  }
  std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_THAT(stderr_text,
              HasSubstr("POST /v1/guarded answered 401: no caller: token missing (SQLSTATE 28000)"));
  EXPECT_THAT(RequestLog("\"/v1/guarded\""), HasSubstr("| 401 |"));

  auto socket = Connect();
  auto let_in = Exchange(
      socket, "POST /v1/guarded HTTP/1.1\r\nHost: x\r\nAuthentication: 42\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(let_in.result_int(), 200);
  EXPECT_EQ(let_in.body(), "42 3");

  testing::internal::CaptureStderr();
  auto crashed = Exchange(socket, "POST /v1/guarded HTTP/1.1\r\nHost: x\r\nAuthentication: boom\r\n\r\n");
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(crashed.result_int(), 500);
  EXPECT_THAT(report, HasSubstr("gate fault"));
  EXPECT_THAT(report, HasSubstr("in the handler of POST /v1/guarded"));
}

// An answer that carries its failure leaves one line on standard error with the route, the status, the
// error chain and the SQLSTATE, escaped; the client sees the answer alone.
TEST_F(Engine, AFailedAnswerLeavesItsCauseOnStandardError) {
  auto socket = Connect();
  testing::internal::CaptureStderr();
  auto r = Exchange(socket, "GET /v1/failing HTTP/1.1\r\nHost: x\r\n\r\n");
  // The line follows the answer: once the next answer on the connection is in, it is out.
  Exchange(socket, "GET /v1/ok HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "");
  EXPECT_THAT(text, HasSubstr("GET /v1/failing answered 500: Failed to insert student: duplicate key\\nvalue "
                              "(SQLSTATE 23505)\n"));
}

// A streamed answer whose body fails mid-way ends without its last chunk, the connection closed, and the
// failure's cause goes to standard error (with the route) and after the request log line, escaped.
TEST_F(Engine, AStreamedAnswerCutShortLogsItsCause) {
  auto socket = Connect();
  testing::internal::CaptureStderr();
  asio::write(socket, asio::buffer(std::string_view("GET /v1/stream HTTP/1.1\r\nHost: x\r\n\r\n")));
  bhttp::response_parser<bhttp::string_body> parser;
  beast::error_code ec;
  bhttp::read(socket, buffer_, parser, ec);  // the failure is logged before the close
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ec, bhttp::error::partial_message);
  EXPECT_EQ(parser.get().result_int(), 200);
  EXPECT_EQ(parser.get().body(), "head\r\nrow\r\n");
  EXPECT_THAT(text,
              HasSubstr("GET /v1/stream answered 200: answer cut short: read the spool: disk\\nfailure\n"));
  EXPECT_THAT(RequestLog("answer cut short"),
              HasSubstr("\"/v1/stream\"\nanswer cut short: read the spool: disk\\nfailure\n"));
}

// The crash report escapes what the client sent: a header value cannot start a line of its own.
TEST_F(Engine, TheCrashReportEscapesTheClientsText) {
  auto socket = Connect();
  testing::internal::CaptureStderr();
  auto r = Exchange(socket, "GET /v1/crash HTTP/1.1\r\nHost: x\r\nX-Note: a\tb\xff\r\n\r\n");
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_THAT(report, HasSubstr("  X-Note: a\\tb\\xff\n"));
}

// A Transfer-Encoding other than exactly "chunked" on HTTP/1.1 could be framed differently by a proxy in
// front: refused with 400 before any route runs, and the connection closed, so that nothing sent after the
// head can run as a request of its own.
TEST_F(Engine, OnlyChunkedIsAcceptedAsTransferEncoding) {
  const std::string smuggled = "GET /v1/crash HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    unsigned status;
  };
  const Case cases[] = {
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 400},
      {"identity", "Transfer-Encoding: identity\r\n", 400},
      {"a list ending in identity", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"a list ending in chunked", "Transfer-Encoding: gzip, chunked\r\n", 400},
      {"two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"letter case and spaces", "Transfer-Encoding:  ChUnKeD \r\n", 200},
  };
  for (const Case& c : cases) {
    for (std::string_view path : {"/v1/measure", "/v1/missing"}) {
      SCOPED_TRACE(c.name + " to " + std::string(path));
      auto socket = Connect();
      beast::error_code ec;
      asio::write(socket,
                  asio::buffer("POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + c.head +
                               "\r\n0\r\n\r\n" + smuggled),
                  ec);
      bhttp::response<bhttp::string_body> response;
      beast::flat_buffer buffer;
      bhttp::read(socket, buffer, response, ec);
      ASSERT_FALSE(ec) << ec.message();
      const unsigned want = c.status == 200 && path == "/v1/missing" ? 404 : c.status;
      EXPECT_EQ(response.result_int(), want);
      if (c.status == 400) {
        EXPECT_EQ(response.body(), "400 Bad Request");
        bhttp::response<bhttp::string_body> second;
        bhttp::read(socket, buffer, second, ec);
        EXPECT_TRUE(ec) << "a second answer: " << second.result_int();
      }
    }
  }
  // HTTP/1.0 has no chunked bodies at all.
  EXPECT_EQ(StatusOf("POST /v1/measure HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
            400u);
  // A broken chunk size is answered 400 before the close.
  for (std::string_view size : {"zz", "-1", "ffffffffffffffffff", "3;\x01"}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(StatusOf("POST /v1/measure HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       std::string(size) + "\r\nabc\r\n0\r\n\r\n"),
              400u);
  }
}

// A handler's blocking work and how far it got: a short one ends on its own 800 ms after it began, well
// within the stop's wait of 2 s, which begins only after it began, however slowly the stop goes; a held one
// runs until the test releases it, once Run has returned.
struct FileWork {
  bool held = false;
  std::atomic<bool> started{false}, released{false}, finished{false};
};
Task<Reply> copyFile(FileWork& work) {
  std::string written;  // a local of the handler's frame, filled by the blocking work
  Status done = co_await fs::RunBlocking([&] {
    work.started = true;
    if (work.held) {
      while (!work.released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    written = "copied";
    work.finished = true;
    return Status{};
  });
  co_return Reply{done ? 200u : 500u, "text/plain", written, {}};
}

// Blocking file work still running when the event loops stop: Run waits for it a little (its result then goes
// to the stopped loop and is dropped with it), and abandons what runs longer, so that its result never
// reaches a destroyed loop and what it borrowed from its caller's frame stays valid. Either way the process
// goes on.
TEST(EngineStop, BlockingWorkOutlivingTheLoopsIsWaitedForOrAbandoned) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held past the wait" : "ending within the wait");
    FileWork probe{held};
    {
      EventLoops loops(1);
      Router router;
      router.Handle(Verb::get, "/file", [&probe](const Request&) { return copyFile(probe); });
      std::FILE* log_file = std::tmpfile();
      log::BufferedOutput log(fileno(log_file));
      Server server(loops, router, log, false);
      ASSERT_TRUE(server.Listen("0"));
      const auto port = static_cast<unsigned short>(std::stoi(std::string(server.LocalAddress().substr(1))));
      std::thread serving([&] { server.Run(); });
      asio::io_context client;
      tcp::socket socket(client);
      socket.connect({asio::ip::make_address("127.0.0.1"), port});
      asio::write(socket, asio::buffer(std::string_view("GET /file HTTP/1.1\r\nHost: x\r\n\r\n")));
      while (!probe.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      loops.Stop();
      serving.join();  // for held work, that Run returns at all is the check
      if (!held) {
        EXPECT_TRUE(probe.finished) << "Run did not wait for short work";
      }
      std::fclose(log_file);
    }  // the loops go, with the handler's frame unless its work was abandoned
    probe.released = true;
    // Whatever an unsafe hand-back of the result would do, it has done once the work has ended.
    while (!probe.finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace
}  // namespace rollbook::http
