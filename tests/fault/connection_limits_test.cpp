// Client connections that are slow, idle or too many: the head, body and idle deadlines close them, the
// connection limit queues the rest, and a normal request is served meanwhile.
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault_support.h"

namespace rollbook::test::fault {
namespace {

constexpr int kHeaderTimeout = 2;
constexpr int kBodyTimeout = 2;
constexpr double kMargin = kSlack.count();  // fault_support.h

class Connections : public FaultTest {};

// 500 clients that open a connection and never finish a head: some send nothing, some half a head, some a
// byte now and then. A normal request is answered meanwhile, and each of them is closed without an answer at
// the head deadline, counted from the connection's opening.
TEST_F(Connections, SlowHeadsAreClosedAtTheHeaderDeadlineWhileOthersAreServed) {
  auto service = Start({{"HTTP_HEADER_TIMEOUT", std::to_string(kHeaderTimeout)}});
  const int port = service->Port();
  const std::string partial =
      "GET /v1/student?class_id=10 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthentication: Bea";
  std::vector<Conn> silent, half, trickling;
  const auto opened = Clock::now();
  for (int i = 0; i < 500; ++i) {
    Conn conn(port);
    if (i % 5 < 2) {
      silent.push_back(std::move(conn));
    } else if (i % 5 < 4) {
      ASSERT_TRUE(conn.Send(partial, Clock::now() + 2s));
      half.push_back(std::move(conn));
    } else {
      ASSERT_TRUE(conn.Send("G", Clock::now() + 2s));
      trickling.push_back(std::move(conn));
    }
  }
  const double open_time = SecondsSince(opened);

  auto served = Fetch(port, "GET", "/v1/student?class_id=10", {AuthHeader(1)}, {}, 5s);
  ASSERT_TRUE(served.has_value()) << "a normal request got no answer while 500 clients were slow";
  EXPECT_EQ(served->status, 200) << served->body;

  // The tricklers keep sending, a byte every 300 ms: progress does not extend the head's deadline.
  const std::string rest = "ET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  for (size_t i = 0; SecondsSince(opened) < kHeaderTimeout + 1 && i < rest.size(); ++i) {
    for (Conn& c : trickling)
      if (!c.PeerClosed()) c.Send(rest.substr(i, 1), Clock::now() + 100ms);
    std::this_thread::sleep_for(300ms);
  }

  const auto deadline =
      opened + std::chrono::milliseconds(static_cast<int>(1000 * (open_time + kHeaderTimeout + kMargin)));
  int open_after_deadline = 0, answered = 0;
  for (auto* group : {&silent, &half, &trickling}) {
    for (Conn& c : *group) {
      if (!c.WaitClosed(deadline)) ++open_after_deadline;
      if (!c.Received().empty()) ++answered;
    }
  }
  EXPECT_EQ(open_after_deadline, 0) << "connections still open " << SecondsSince(opened)
                                    << " s after opening";
  EXPECT_EQ(answered, 0) << "connections closed with an answer, not without one";
  EXPECT_TRUE(service->Running());

  auto after = Fetch(port, "GET", "/healthz");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
}

// The head deadline of a keep-alive connection's next request starts at that request's first byte: a
// connection idle for longer than the head deadline (but not the idle one) still has its next request served.
TEST_F(Connections, TheNextHeadsDeadlineStartsAtItsFirstByte) {
  auto service =
      Start({{"HTTP_HEADER_TIMEOUT", std::to_string(kHeaderTimeout)}, {"HTTP_IDLE_TIMEOUT", "20"}});
  Conn conn(service->Port());
  ASSERT_TRUE(conn.Send(RequestText("GET", "/healthz", {}, {}, true), Clock::now() + 2s));
  auto first = conn.Read(Clock::now() + 5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 * kHeaderTimeout + 1500));
  ASSERT_TRUE(
      conn.Send(RequestText("GET", "/v1/student?class_id=10", {AuthHeader(1)}, {}, true), Clock::now() + 2s));
  auto second = conn.Read(Clock::now() + 5s);
  ASSERT_TRUE(second.has_value()) << "the idle keep-alive connection was closed by the head deadline";
  EXPECT_EQ(second->status, 200);
}

TEST_F(Connections, AnIdleKeepAliveConnectionIsClosedAtTheIdleDeadline) {
  constexpr int kIdle = 2;
  auto service = Start({{"HTTP_IDLE_TIMEOUT", std::to_string(kIdle)}});
  Conn conn(service->Port());
  ASSERT_TRUE(conn.Send(RequestText("GET", "/healthz", {}, {}, true), Clock::now() + 2s));
  auto first = conn.Read(Clock::now() + 5s);
  ASSERT_TRUE(first.has_value());
  const auto idle_from = Clock::now();
  EXPECT_TRUE(conn.WaitClosed(idle_from + std::chrono::seconds(kIdle) + kSlack))
      << "still open " << SecondsSince(idle_from) << " s after its answer";
  EXPECT_TRUE(conn.Received().empty()) << conn.Received();
}

// The body deadline is about progress: a body that stops is closed at the deadline; one that keeps coming,
// however slowly, is received and answered even when it takes longer than the deadline in all.
TEST_F(Connections, ABodyIsClosedWhenItStopsButNotWhileItProgresses) {
  auto service = Start({{"HTTP_BODY_TIMEOUT", std::to_string(kBodyTimeout)},
                        {"HTTP_HEADER_TIMEOUT", std::to_string(kHeaderTimeout)}});
  const std::string body = R"({"class_id":10,"email":"cat@students.uni.example","section_id":100})";
  const std::string head =
      "POST /v1/student HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + AuthHeader(1) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  {
    Conn stalled(service->Port());
    ASSERT_TRUE(stalled.Send(head + body.substr(0, 10), Clock::now() + 2s));
    const auto stopped = Clock::now();
    EXPECT_TRUE(stalled.WaitClosed(stopped + std::chrono::seconds(kBodyTimeout) + kSlack))
        << "a stalled body still open " << SecondsSince(stopped) << " s after its last byte";
  }
  {
    Conn slow(service->Port());
    ASSERT_TRUE(slow.Send(head, Clock::now() + 2s));
    const auto start = Clock::now();
    // A few bytes every 400 ms, for about twice the body deadline.
    const size_t pieces = 2 * kBodyTimeout * 1000 / 400;
    const size_t step = (body.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < body.size(); at += step) {
      ASSERT_FALSE(slow.PeerClosed()) << "closed after " << SecondsSince(start) << " s of a progressing body";
      ASSERT_TRUE(slow.Send(body.substr(at, step), Clock::now() + 2s));
      std::this_thread::sleep_for(400ms);
    }
    ASSERT_GT(SecondsSince(start), kBodyTimeout) << "the body must take longer than its deadline";
    auto r = slow.Read(Clock::now() + 5s);
    ASSERT_TRUE(r.has_value()) << "a slow but progressing body got no answer";
    EXPECT_EQ(r->status, 200) << r->body;
  }
  TestDb db;
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM class_student WHERE class_id = 10 AND user_id = " +
                      std::to_string(kCat)),
            "1");
}

// Beyond HTTP_MAX_CONNECTIONS, a new connection is not refused: it waits, and is served once another can make
// room. The connections at the cap are running requests (held at a lock in the database), which never give
// way; once they are answered, they are idle and the longest idle makes room.
TEST_F(Connections, ConnectionsBeyondTheLimitWaitAndAreServedLater) {
  constexpr int kLimit = 4;
  auto service = Start({{"HTTP_MAX_CONNECTIONS", std::to_string(kLimit)}, {"HTTP_IDLE_TIMEOUT", "30"}});
  TestDb locker;
  locker.Exec("BEGIN; LOCK TABLE class_student IN ACCESS EXCLUSIVE MODE");
  std::vector<Conn> held;
  for (int i = 0; i < kLimit; ++i) {
    Conn c(service->Port());
    ASSERT_TRUE(
        c.Send(RequestText("GET", "/v1/student?class_id=10", {AuthHeader(1)}, {}, true), Clock::now() + 2s));
    held.push_back(std::move(c));
  }
  // Every one of them is in its handler, waiting for the lock (seen from outside the lock's transaction,
  // whose view of the sessions would stay as it was at its first look).
  TestDb observer;
  std::string waiting;
  for (auto until = Clock::now() + 10s + kSlack; waiting != std::to_string(kLimit) && Clock::now() < until;
       std::this_thread::sleep_for(20ms))
    waiting = observer.Scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
        "current_database()");
  ASSERT_EQ(waiting, std::to_string(kLimit)) << "the requests at the limit did not all reach the lock";
  ASSERT_EQ(Conn::TryConnect(service->Port()), 0) << "a connection beyond the limit was refused";
  Conn extra(service->Port());
  ASSERT_TRUE(extra.Send(RequestText("GET", "/healthz", {}, {}, true), Clock::now() + 2s));
  EXPECT_FALSE(extra.Read(Clock::now() + 1500ms).has_value())
      << "served although " << kLimit << " connections were running requests";
  EXPECT_FALSE(extra.PeerClosed()) << "a connection beyond the limit was closed, not queued";
  locker.Exec("ROLLBACK");
  for (Conn& c : held) {
    auto r = c.Read(Clock::now() + 5s);
    ASSERT_TRUE(r.has_value()) << "a held request got no answer after the lock went";
    EXPECT_EQ(r->status, 200);
  }
  auto r = extra.Read(Clock::now() + 5s);
  ASSERT_TRUE(r.has_value()) << "the waiting connection was not served once the others were idle";
  EXPECT_EQ(r->status, 200);
}

// At the connection cap, clients that hold connections with heads or bodies they never finish give way to a
// new client, which is answered at once rather than after their deadlines: 500 half-sent heads at a cap of
// 50, and 50 bodies that drip (on the sign-in, which takes a body without a token), which are answered 408.
TEST_F(Connections, SquattersGiveWayAtTheCap) {
  constexpr int kCap = 50;
  auto service = Start({{"HTTP_MAX_CONNECTIONS", std::to_string(kCap)}});
  const int port = service->Port();
  std::vector<Conn> heads;
  for (int i = 0; i < 500; ++i) {
    heads.emplace_back(port);
    ASSERT_TRUE(
        heads.back().Send("GET /v1/student?class_id=10 HTTP/1.1\r\nHost: t\r\nX-Half: ", Clock::now() + 2s));
  }
  // Well within the head deadline (30 s): the answer does not wait for a squatter's deadline.
  auto served = Fetch(port, "GET", "/v1/student?class_id=10", {AuthHeader(1)}, {}, 3s + kSlack);
  ASSERT_TRUE(served.has_value()) << "no answer beside 500 half-sent heads at a cap of " << kCap;
  EXPECT_EQ(served->status, 200);
  heads.clear();

  std::vector<Conn> bodies;
  const std::string head = "POST /v1/callback HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n{";
  for (int i = 0; i < kCap; ++i) {
    bodies.emplace_back(port);
    ASSERT_TRUE(bodies.back().Send(head, Clock::now() + 2s));
  }
  std::this_thread::sleep_for(500ms);  // every one of them is past its head, receiving its body
  served = Fetch(port, "GET", "/v1/student?class_id=10", {AuthHeader(1)}, {}, 3s + kSlack);
  ASSERT_TRUE(served.has_value()) << "no answer beside " << kCap << " dripping bodies at the cap";
  EXPECT_EQ(served->status, 200);
  // The squatter's 408 goes out on its own loop, maybe after the new client's answer: look until one shows.
  int timed_out = 0;
  for (const auto until = Clock::now() + 5s; timed_out == 0 && Clock::now() < until;) {
    for (Conn& c : bodies) {
      if (c.PeerClosed() || !c.WaitClosed(Clock::now() + 1ms)) continue;
      timed_out += c.Received().starts_with("HTTP/1.1 408 ");
    }
  }
  EXPECT_GE(timed_out, 1) << "no dripping body gave way with a 408";
}

// 1,000 half-sent heads at the default cap, which a limit of 1,024 descriptors lowers to 896: a new client is
// answered at once, not after the head deadline of the connections before it.
TEST_F(Connections, HalfSentHeadsGiveWayUnderTheDescriptorLimit) {
  ServiceOptions options = DefaultOptions();
  options.descriptor_limit = 1024;
  Service service(options);
  std::vector<Conn> heads;
  for (int i = 0; i < 1000; ++i) {
    heads.emplace_back(service.Port());
    ASSERT_TRUE(heads.back().Send("GET /healthz HTTP/1.1\r\nHost: t\r\nX-Half: ", Clock::now() + 2s));
  }
  auto served = Fetch(service.Port(), "GET", "/v1/student?class_id=10", {AuthHeader(1)}, {}, 3s + kSlack);
  ASSERT_TRUE(served.has_value()) << "no answer beside 1,000 half-sent heads under 1,024 descriptors";
  EXPECT_EQ(served->status, 200);
}

// A head that dribbles in below HTTP_HEADER_MIN_RATE is closed, unanswered, once past its grace, well before
// the head deadline; a head that comes at speed is answered.
TEST_F(Connections, AHeadBelowTheMinimumRateIsClosedAfterItsGrace) {
  auto service = Start(
      {{"HTTP_HEADER_TIMEOUT", "30"}, {"HTTP_HEADER_MIN_RATE", "100"}, {"HTTP_HEADER_RATE_GRACE", "1"}});
  Conn slow(service->Port());
  const auto started = Clock::now();
  const std::string head = RequestText("GET", "/healthz");
  // Well within the head deadline (30 s): the grace, not the deadline, closes it.
  const double bound = 10 + kSlack.count();
  for (std::size_t at = 0; at < head.size() && !slow.PeerClosed() && SecondsSince(started) < bound; ++at) {
    slow.Send(head.substr(at, 1), Clock::now() + 100ms);
    std::this_thread::sleep_for(100ms);  // 10 bytes a second
  }
  EXPECT_TRUE(slow.WaitClosed(Clock::now() + 5s));
  EXPECT_LT(SecondsSince(started), bound) << "the slow head was not closed after its grace";
  EXPECT_EQ(slow.Received(), "");
  auto fast = Fetch(service->Port(), "GET", "/healthz");
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->status, 200);
}

// The descriptor limit is raised to the hard limit at start, whatever soft limit the service inherits.
TEST_F(Connections, TheDescriptorLimitIsRaisedToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  rlimit lowered = mine;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::unique_ptr<Service> service;
  try {
    service = Start({});
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &mine);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &mine);
  const pid_t pid = ServicePid();
  ASSERT_GT(pid, 0);
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_EQ(soft, hard) << "soft limit " << soft << ", hard limit " << hard;
  EXPECT_EQ(hard, std::to_string(mine.rlim_max));
}

}  // namespace
}  // namespace rollbook::test::fault
