/*
 * Starts and stops the service that a suite's route tests share, sends their requests, and checks
 * route permissions by trying each call as each caller. The service pointer is static, so it must
 * be set up before a test builds a URL.
 */
#include "support/api_fixture.h"

namespace rollbook::test {

Service* ApiTest::service_ = nullptr;

void ApiTest::SetUpTestSuite() {
  if (service_ == nullptr) service_ = new Service(DefaultOptions());
}

void ApiTest::TearDownTestSuite() {
  delete service_;
  // The null check in SetUpTestSuite depends on this: a pointer left set would make a later suite
  // skip creating its service and use a deleted one.
  service_ = nullptr;
}

std::string ApiTest::TokenFor(std::int64_t user_id, const std::string& role) {
  return AccessTokenFor(user_id, role);
}

HttpResponse ApiTest::Call(const std::string& method, const std::string& path_and_query,
                           const std::string& token, const std::string& body) {
  std::vector<std::string> headers;
  if (!token.empty()) headers.push_back("Authentication: " + token);
  return Send(method, Url(path_and_query), body, headers);
}

void ApiTest::ExpectOnlyAllowedCallersAct(std::span<const RouteCall> calls, std::span<const Caller> callers,
                                          const std::function<void()>& seed,
                                          const std::function<RowSet()>& rows) {
  for (const RouteCall& call : calls) {
    for (const Caller& caller : callers) {
      SCOPED_TRACE(call.method + " " + call.path + " as " + caller.who);
      // An allowed call changes rows, so each pair starts afresh and its outcome does not depend
      // on the pairs before it.
      db_.Reset();
      seed();
      // Taken after seeding, so any difference found later comes from the call alone.
      RowSet before = rows();
      HttpResponse r = Call(call.method, call.path, TokenFor(caller.user_id, caller.role), call.body);
      if (caller.allowed) {
        EXPECT_EQ(r.status, 200) << r.body;
        if (call.method != "GET") {
          EXPECT_NE(rows(), before);
        }
      } else {
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, kNoPermission);
        EXPECT_EQ(rows(), before);
      }
    }
  }
}

}  // namespace rollbook::test
