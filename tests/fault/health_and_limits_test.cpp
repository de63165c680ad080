// The health routes (/healthz, /readyz: no log lines, other unknown paths still 404) and the JSON body limit.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault_support.h"

namespace rollbook::test::fault {
namespace {

constexpr const char* kTooLarge = R"({"error":"Request body too large"})";
constexpr const char* kUnauthorized = R"({"message":"Unauthorized"})";

class Health : public FaultTest {};

TEST_F(Health, HealthAndReadinessAnswerPlainTextAndLeaveNoLogLines) {
  auto service = Start({});
  auto health = Fetch(service->Port(), "GET", "/healthz");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
  EXPECT_TRUE(health->Header("content-type").starts_with("text/plain")) << health->Header("content-type");
  auto ready = Fetch(service->Port(), "GET", "/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ready");
  EXPECT_TRUE(ready->Header("content-type").starts_with("text/plain")) << ready->Header("content-type");

  for (const std::string path : {"/healthz/", "/readyz2", "/v1/healthz", "/health", "/Healthz"}) {
    SCOPED_TRACE(path);
    auto r = Fetch(service->Port(), "GET", path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found");
  }
  // A marker request after them: once its line is out, any line of the health requests would be too.
  ASSERT_TRUE(Fetch(service->Port(), "GET", "/v1/fault-marker").has_value());
  ASSERT_TRUE(service->WaitForStdout("/v1/fault-marker"));
  const std::string out = service->Stdout();
  EXPECT_EQ(CountLines(out, "\"/healthz\""), 0) << out;
  EXPECT_EQ(CountLines(out, "\"/readyz\""), 0) << out;
  EXPECT_EQ(CountLines(out, "\"/healthz/\""), 1) << out;  // a 404 is logged as before
}

// DB_HOST naming a directory reaches the server through its Unix socket there (the directory scripts/with-pg
// gave the cluster); a directory without one is a socket that cannot be reached, and start-up says so.
TEST_F(Health, ADirectoryAsDbHostIsTheServersUnixSocket) {
  auto service = Start({{"DB_HOST", Cluster::Dir()}});
  auto ready = Fetch(service->Port(), "GET", "/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ready");

  try {
    Start({{"DB_HOST", "/nonexistent-socket-dir"}});
    ADD_FAILURE() << "the service started without its database";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot connect to DB: connection to server on socket "
                                         "\"/nonexistent-socket-dir/.s.PGSQL."),
              std::string::npos)
        << e.what();
  }
}

class BodyLimit : public FaultTest {};

// A JSON route refuses a body over JSON_BODY_LIMIT with 413 without parsing it, after its token check.
TEST_F(BodyLimit, AJsonBodyOverTheDefaultLimitAnswers413) {
  auto service = Start({});
  const std::string big = R"({"class_id":10,"email":")" + std::string(2 * 1024 * 1024, 'a') + R"("})";
  auto r = Fetch(service->Port(), "POST", "/v1/student", {AuthHeader(1), "Content-Type: application/json"},
                 big, 20s);
  ASSERT_TRUE(r.has_value()) << "no answer to a 2 MB body";
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, kTooLarge);
  // The token check comes first.
  r = Fetch(service->Port(), "POST", "/v1/student", {"Content-Type: application/json"}, big, 20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, kUnauthorized);
  // Not parsed: a body that is no JSON at all gets the same 413.
  r = Fetch(service->Port(), "POST", "/v1/student", {AuthHeader(1)}, std::string(2 * 1024 * 1024, '['), 20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, kTooLarge);
  TestDb db;
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM class_student"), "2");
}

TEST_F(BodyLimit, TheLimitIsASettingAndHoldsOnEveryJsonRoute) {
  constexpr size_t kLimit = 1000;
  auto service = Start({{"JSON_BODY_LIMIT", std::to_string(kLimit)}});
  const int port = service->Port();
  // Valid bodies padded with spaces to an exact size.
  auto padded = [](std::string json, size_t size) {
    json.insert(json.size() - 1, size - json.size(), ' ');
    return json;
  };
  const std::string add = R"({"class_id":10,"email":"cat@students.uni.example","section_id":100})";

  auto r = Fetch(port, "POST", "/v1/student", {AuthHeader(1)}, padded(add, kLimit + 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, kTooLarge);
  r = Fetch(port, "POST", "/v1/student", {AuthHeader(1)}, padded(add, kLimit));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << "a body of exactly the limit: " << r->body;

  const std::string over(kLimit + 1, ' ');
  const std::vector<std::pair<std::string, std::string>> routes = {{"POST", "/v1/callback"},
                                                                   {"POST", "/v1/TA"},
                                                                   {"DELETE", "/v1/TA"},
                                                                   {"PATCH", "/v1/student"},
                                                                   {"DELETE", "/v1/student"}};
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    r = Fetch(port, method, path, {AuthHeader(1)}, "{" + over + "}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, kTooLarge);
  }

  // A body of unknown length (chunked) is held to the same limit.
  {
    Conn conn(port);
    const std::string body = padded(add, 3 * kLimit);
    std::string text = "POST /v1/student HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                       AuthHeader(1) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 500) {
      const std::string piece = body.substr(at, 500);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      text += std::string(size) + "\r\n" + piece + "\r\n";
    }
    text += "0\r\n\r\n";
    conn.Send(text, Clock::now() + 5s);
    auto chunked = conn.Read(Clock::now() + 10s);
    ASSERT_TRUE(chunked.has_value());
    EXPECT_EQ(chunked->status, 413);
    EXPECT_EQ(chunked->body, kTooLarge);
  }

  // A form route is not a JSON route: a roster larger than the JSON limit is imported.
  std::string csv = "ID,Name (English),Section,Group\n";
  for (int i = 0; i < 100; ++i)
    csv += std::to_string(6700000 + i) + ",Student " + std::to_string(i) + ",1,G1\n";
  ASSERT_GT(csv.size(), kLimit);
  Multipart form = MultipartForm({{"course_id", "301"}, {"name", "Form"}, {"semester", "2024/1"}}, "students",
                                 "roster.csv", csv);
  r = Fetch(port, "POST", "/v1/class", {AuthHeader(1), form.content_type}, form.body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
}

}  // namespace
}  // namespace rollbook::test::fault
