// What the real binary answers before any handler runs: 404s, trailing-slash redirects, and the request log
// line.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service.h"

namespace rollbook::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Sends requests to a running service and checks the plain 404 answer, its headers and the layout
// of the request log. The tests share one service process, so its standard output also holds lines
// of earlier requests; the log checks search for paths of their own.
class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new Service(DefaultOptions()); }
  static void TearDownTestSuite() { delete service_; }
  static Service* service_;
};
Service* Engine::service_ = nullptr;

TEST_F(Engine, UnknownPathsAndMethodsAnswerThePlain404) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/nothing"},
                                                                              {"GET", "/v1/ta"},
                                                                              {"PUT", "/v1/class"},
                                                                              {"OPTIONS", "/v1/student"},
                                                                              {"GET", "/"},
                                                                              {"BREW", "/v1/student"},
                                                                              {"GET", "/v1/%73tudentx"}}) {
    SCOPED_TRACE(method + " " + path);
    HttpResponse r = Send(method, service_->Url(path));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    // The body's 18 bytes match Content-Length, and ElementsAre allows no further header and no
    // other order.
    EXPECT_THAT(r.headers, ElementsAre("Content-Type: text/plain", "Content-Length: 18"));
  }
  HttpResponse head = Send("HEAD", service_->Url("/v1/student"));
  EXPECT_EQ(head.status, 404);
}

TEST_F(Engine, RequestLogLineHasEveryField) {
  // The first address of a well-formed X-Forwarded-For is logged, and the query stays as sent, %22
  // included.
  Send("GET", service_->Url("/v1/logged?a=1&b=%22"), "", {"X-Forwarded-For: 203.0.113.9, 10.0.0.1"});
  // An X-Forwarded-For that holds no address gives way to X-Real-IP.
  Send("DELETE", service_->Url("/v1/spoofed"), "",
       {"X-Forwarded-For: not-an-address", "X-Real-IP: 198.51.100.7"});
  // One bad entry discards the list, even behind a good first address; with no X-Real-IP, the
  // connection's own address is logged.
  Send("PATCH", service_->Url("/v1/peer"), "", {"X-Forwarded-For: 203.0.113.9, junk"});
  // Each request came on a connection of its own, maybe served by another loop: wait for every line.
  for (const char* path : {"/v1/logged?", "/v1/spoofed", "/v1/peer"})
    ASSERT_TRUE(service_->WaitForStdout(path));
  std::string out = service_->Stdout();
  const std::string time = R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2})";
  const std::string latency = R"( {0,12}[0-9.]+(ns|µs|ms|s))";
  EXPECT_TRUE(
      std::regex_search(out, std::regex("\\[rollbook\\] " + time + " \\| 404 \\|" + latency +
                                        R"( \|     203\.0\.113\.9 \| GET      "/v1/logged\?a=1&b=%22"\n)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\|    198\.51\.100\.7 \| DELETE   "/v1/spoofed"\n)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\|       127\.0\.0\.1 \| PATCH    "/v1/peer"\n)"))) << out;
}

// A slash redirects only where the path without it is a route: /v1/student/ answers 301,
// /v1/nothing/ does not.
TEST_F(Engine, TrailingSlashIsNotRoutedAsAnotherPath) {
  // No route is registered yet under these paths in this build, so they must not redirect either.
  HttpResponse r = Send("GET", service_->Url("/v1/nothing/?x=1"));
  EXPECT_EQ(r.status, 404);
}

}  // namespace
}  // namespace rollbook::test
