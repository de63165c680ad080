// The access policy of the route table, enforced by the engine on the head: a route that wants a token
// refuses a request without a valid one before a byte of its body is read; and a failure that an answer hides
// (a 500, a refusal caused by the database) leaves its cause on standard error.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http/verb.hpp>

#include "fault/fault_support.h"
#include "versions/v1/router/routes.h"

namespace rollbook::test::fault {
namespace {

constexpr const char* kUnauthorized = R"({"message":"Unauthorized"})";

class Access : public FaultTest {};

// A body of 100 MB is announced and never sent: only an answer given before the body is read can arrive.
TEST_F(Access, EveryTokenRouteRefusesBeforeItsBody) {
  auto service = Start({});
  const std::vector<std::string> bad_tokens = {"", "Authentication: Bearer not.a.token",
                                               "Authentication: " + TokenFor(1) + "x"};
  for (const v1::Route& route : v1::RouteTable()) {
    if (route.access != v1::Access::kToken) continue;
    const std::string method(boost::beast::http::to_string(route.verb));
    const std::string path = std::string(v1::kPathPrefix) + std::string(route.path);
    for (const std::string& token : bad_tokens) {
      SCOPED_TRACE(method + " " + path + " with \"" + token.substr(0, 30) + "\"");
      Conn conn(service->Port());
      std::string head = method + " " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 104857600\r\n";
      if (!token.empty()) head += token + "\r\n";
      ASSERT_TRUE(conn.Send(head + "\r\n", Clock::now() + 5s));
      auto answer = conn.Read(Clock::now() + 5s);
      ASSERT_TRUE(answer.has_value()) << "no answer before the body";
      EXPECT_EQ(answer->status, 401);
      EXPECT_EQ(answer->body, kUnauthorized);
      EXPECT_TRUE(conn.WaitClosed(Clock::now() + 5s))
          << "the unread body would be taken for the next request";
    }
  }
}

// Without a body the refused connection stays usable, and the same connection then serves a valid token.
TEST_F(Access, ARefusalWithoutABodyKeepsTheConnection) {
  auto service = Start({});
  Conn conn(service->Port());
  ASSERT_TRUE(conn.Send(RequestText("GET", "/v1/class", {}, {}, true), Clock::now() + 5s));
  auto refused = conn.Read(Clock::now() + 5s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  ASSERT_TRUE(conn.Send(RequestText("GET", "/v1/class", {AuthHeader(1)}, {}, true), Clock::now() + 5s));
  auto served = conn.Read(Clock::now() + 5s);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200) << served->body;
}

// With the database down, the answers stay what they were (a 500 with its fixed text, a refusal), and each
// leaves one line naming the route and the database's failure.
TEST_F(Access, AnswersThatHideADatabaseFailureLogItsCause) {
  auto service = Start({{"DB_CONNECT_TIMEOUT", "1"}, {"DB_POOL_TIMEOUT", "1"}});
  StoppedCluster stopped;
  auto classes = Fetch(service->Port(), "GET", "/v1/class", {AuthHeader(1)});
  ASSERT_TRUE(classes.has_value());
  EXPECT_EQ(classes->status, 500);
  EXPECT_EQ(classes->body, R"({"error":"Failed to fetch classes"})");
  auto sections = Fetch(service->Port(), "GET", "/v1/section?class_id=10", {AuthHeader(1)});
  ASSERT_TRUE(sections.has_value());
  EXPECT_EQ(sections->status, 401);
  EXPECT_EQ(sections->body, kNoPermission);

  // Each line is written after its answer, by the loop that served it: the second may come out first.
  ASSERT_TRUE(service->WaitForStderr("GET /v1/class answered 500"));
  ASSERT_TRUE(service->WaitForStderr("GET /v1/section answered 401"));
  const std::string err = service->Stderr();
  EXPECT_EQ(CountLines(err, "GET /v1/class answered 500: Failed to fetch classes: "), 1) << err;
  EXPECT_EQ(CountLines(err, "GET /v1/section answered 401: You dont have permission: permission check: "), 1)
      << err;
  EXPECT_EQ(err.find(TokenFor(1).substr(7)), std::string::npos) << "a token reached the log";
}

}  // namespace
}  // namespace rollbook::test::fault
