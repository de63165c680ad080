// What a client cannot do to the engine however it frames or paces its requests: smuggle a request inside
// another's body, hold a connection with a drip of body bytes, make the service wait for a body nobody
// wants, or keep new clients out with idle connections.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault_support.h"

namespace rollbook::test::fault {
namespace {

class Framing : public FaultTest {};

// A Transfer-Encoding other than exactly "chunked" is refused with 400 and the connection closed before any
// route runs, so what follows the head never runs as a request of its own; a broken chunk size too.
TEST_F(Framing, OnlyChunkedIsTakenAndNothingIsSmuggled) {
  auto service = Start({});
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    std::string name;
    std::string head_lines;
    std::string body;
    bool in_head = true;  // refused on the head; else on the body, which only a route reads
  };
  const std::vector<Case> cases = {
      {"xchunked", "Transfer-Encoding: xchunked\r\n", "0\r\n\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n", ""},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"},
      {"two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"chunked with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"},
      {"a chunk size that is no number", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n", false},
      {"a chunk size past 64 bits", "Transfer-Encoding: chunked\r\n", "1ffffffffffffffff\r\nabc\r\n0\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    for (const std::string path : {"/v1/student", "/v1/nothing"}) {
      SCOPED_TRACE(c.name + " to " + path);
      Conn conn(service->Port());
      ASSERT_TRUE(conn.Send("POST " + path + " HTTP/1.1\r\nHost: t\r\n" + AuthHeader(1) + "\r\n" +
                                c.head_lines + "\r\n" + c.body + smuggled,
                            Clock::now() + 5s));
      auto answer = conn.Read(Clock::now() + 5s);
      ASSERT_TRUE(answer.has_value());
      if (c.in_head || path == "/v1/student") {
        EXPECT_EQ(answer->status, 400);
        EXPECT_EQ(answer->body, "400 Bad Request");
      } else {
        EXPECT_EQ(answer->status, 404);  // answered before the body, which is then not read
      }
      EXPECT_TRUE(conn.WaitClosed(Clock::now() + 5s));
      EXPECT_FALSE(conn.Read(Clock::now() + 100ms).has_value()) << "a second answer";
    }
  }
  // HTTP/1.0 knows no transfer codings.
  Conn old(service->Port());
  ASSERT_TRUE(old.Send("POST /v1/student HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
                       Clock::now() + 5s));
  auto answer = old.Read(Clock::now() + 5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400);

  ASSERT_TRUE(Fetch(service->Port(), "GET", "/v1/framing-marker").has_value());
  ASSERT_TRUE(service->WaitForStdout("/v1/framing-marker"));
  EXPECT_EQ(CountLines(service->Stdout(), "/smuggled"), 0) << service->Stdout();
  EXPECT_EQ(CountLines(service->Stdout(), "\"/v1/student\""), 0) << "a route ran: " << service->Stdout();
}

// A request nobody takes is answered as soon as its head is read, whatever body it announces: a body that
// is never sent is not waited for, and the connection then closes.
TEST_F(Framing, UnknownPathsRedirectsAndHealthChecksAnswerBeforeTheirBody) {
  auto service = Start({{"HTTP_BODY_TIMEOUT", "30"}});
  struct Case {
    std::string method, path;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/nothing", 404}, {"POST", "/v1/student/", 307}, {"GET", "/v1/student/", 301},
      {"GET", "/healthz", 200},     {"PUT", "/v1/student", 404},
  };
  for (const Case& c : cases) {
    for (const std::string framing : {"Content-Length: 314572800", "Transfer-Encoding: chunked"}) {
      SCOPED_TRACE(c.method + " " + c.path + " with " + framing);
      Conn conn(service->Port());
      const auto sent = Clock::now();
      ASSERT_TRUE(
          conn.Send(c.method + " " + c.path + " HTTP/1.1\r\nHost: t\r\n" + framing + "\r\n\r\n", sent + 5s));
      auto answer = conn.Read(sent + 5s);
      ASSERT_TRUE(answer.has_value()) << "no answer before the body";
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->Header("connection"), "close");
      EXPECT_TRUE(conn.WaitClosed(sent + 10s)) << "the connection waited for the body";
    }
  }
  // A small body is read and dropped after the answer, and the connection serves on.
  Conn conn(service->Port());
  ASSERT_TRUE(conn.Send(RequestText("POST", "/v1/nothing", {}, std::string(1000, 'x'), true) +
                            RequestText("GET", "/healthz", {}, {}, true),
                        Clock::now() + 5s));
  auto missing = conn.Read(Clock::now() + 5s);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  auto health = conn.Read(Clock::now() + 5s);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
}

class Pace : public FaultTest {};

// Descriptors of the service that point into `dir` (its spilled bodies).
int OpenFilesIn(pid_t pid, const std::filesystem::path& dir) {
  int count = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.starts_with(dir.string())) ++count;
  }
  return count;
}

// A body that drips (each byte renews the body deadline) is ended with 408 once its average rate falls below
// the minimum after the grace, and its spill file goes with it; a body that keeps the pace is taken.
TEST_F(Pace, ADrippingBodyIsAnswered408AndItsSpillFileReleased) {
  const std::filesystem::path spill_dir =
      std::filesystem::temp_directory_path() / ("rollbook-pace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(spill_dir);
  auto service = Start({{"HTTP_BODY_MIN_RATE", "2000"},
                        {"HTTP_BODY_RATE_GRACE", "1"},
                        {"HTTP_BODY_TIMEOUT", "20"},
                        {"TMPDIR", spill_dir.string()}});
  const pid_t pid = ServicePid();
  ASSERT_GT(pid, 0);
  Multipart form = MultipartForm({{"course_id", "301"}, {"name", "Drip"}, {"semester", "2024/1"}}, "students",
                                 "roster.csv", std::string(2 * 1024 * 1024, 'x'));
  const std::string head = "POST /v1/class HTTP/1.1\r\nHost: t\r\n" + AuthHeader(1) + "\r\n" +
                           form.content_type + "\r\nContent-Length: " + std::to_string(form.body.size()) +
                           "\r\n\r\n";

  Conn drip(service->Port());
  ASSERT_TRUE(drip.Send(head + form.body.substr(0, 100), Clock::now() + 5s));
  const auto started = Clock::now();
  int spilled = 0;
  std::optional<RawResponse> answer;
  // A byte every 200 ms (5 bytes a second) until an answer comes.
  for (std::size_t at = 100; !answer && !drip.PeerClosed() && SecondsSince(started) < 10; ++at) {
    drip.Send(form.body.substr(at, 1), Clock::now() + 100ms);
    spilled = std::max(spilled, OpenFilesIn(pid, spill_dir));
    answer = drip.Read(Clock::now() + 200ms);
  }
  EXPECT_EQ(spilled, 1) << "the announced body did not go to a spill file";
  if (!answer) answer = drip.Read(Clock::now() + 5s);
  ASSERT_TRUE(answer.has_value()) << "no answer to a dripping body after " << SecondsSince(started) << " s";
  EXPECT_EQ(answer->status, 408);
  EXPECT_EQ(answer->body, "408 Request Timeout");
  std::printf("[ drip ] answered %d %.2f s after the body's first bytes\n", answer->status,
              SecondsSince(started));
  EXPECT_TRUE(drip.WaitClosed(Clock::now() + 5s));
  for (auto until = Clock::now() + 2s; OpenFilesIn(pid, spill_dir) > 0 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(OpenFilesIn(pid, spill_dir), 0) << "the spill file is still open";
  ASSERT_TRUE(service->WaitForStdout("| 408 |"));

  // The same body at a good pace (well above the minimum, for longer than the grace) is taken.
  Conn steady(service->Port());
  ASSERT_TRUE(steady.Send(head, Clock::now() + 5s));
  const std::size_t step = form.body.size() / 20;
  for (std::size_t at = 0; at < form.body.size(); at += step) {
    ASSERT_TRUE(steady.Send(form.body.substr(at, step), Clock::now() + 5s));
    std::this_thread::sleep_for(100ms);
  }
  const auto steady_sent = Clock::now();
  auto taken = steady.Read(Clock::now() + 10s);
  std::printf("[ steady ] answered %.2f s after the whole body\n", SecondsSince(steady_sent));
  ASSERT_TRUE(taken.has_value());
  EXPECT_NE(taken->status, 408) << taken->body;
  std::filesystem::remove_all(spill_dir);
}

class Crowd : public FaultTest {};

// At the connection cap, a new client is served at once: the kept-alive connection idle the longest is
// closed to make room, and the others stay open.
TEST_F(Crowd, AtTheCapTheLongestIdleConnectionMakesRoom) {
  constexpr int kCap = 4;
  auto service = Start({{"HTTP_MAX_CONNECTIONS", std::to_string(kCap)}, {"HTTP_IDLE_TIMEOUT", "60"}});
  std::vector<Conn> idle;
  for (int i = 0; i < kCap; ++i) {
    Conn c(service->Port());
    ASSERT_TRUE(c.Send(RequestText("GET", "/healthz", {}, {}, true), Clock::now() + 2s));
    ASSERT_TRUE(c.Read(Clock::now() + 5s).has_value()) << "connection " << i;
    idle.push_back(std::move(c));
    std::this_thread::sleep_for(50ms);  // an order of idleness
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Conn extra(service->Port());
    ASSERT_TRUE(extra.Send(RequestText("GET", "/healthz", {}, {}, true), Clock::now() + 2s));
    auto r = extra.Read(Clock::now() + 5s);
    ASSERT_TRUE(r.has_value()) << "a new client at the cap was not served";
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(idle[round].WaitClosed(Clock::now() + 2s)) << "the longest idle connection is still open";
    idle.push_back(std::move(extra));
  }
  // The rest are still served on their connections.
  for (std::size_t i = 2; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(idle[i].PeerClosed());
    ASSERT_TRUE(idle[i].Send(RequestText("GET", "/healthz", {}, {}, true), Clock::now() + 2s));
    EXPECT_TRUE(idle[i].Read(Clock::now() + 5s).has_value());
  }
}

}  // namespace
}  // namespace rollbook::test::fault
