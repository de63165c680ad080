// A fixture for route tests: one real service per test suite, an emptied database per test, and helpers to
// call routes with an access token.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service.h"
#include "support/test_db.h"

namespace rollbook::test {

inline constexpr const char* kUnauthorized = R"({"message":"Unauthorized"})";
inline constexpr const char* kNoPermission = R"({"error":"You dont have permission"})";

class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override { db_.Reset(); }

  // "Bearer <token>" for the user, signed with the service's token key, valid for a day.
  static std::string TokenFor(std::int64_t user_id, const std::string& role = "teacher");
  static std::string Url(const std::string& path_and_query) { return service_->Url(path_and_query); }

  // Calls a route with the token in the Authentication header (none when `token` is empty).
  static HttpResponse Call(const std::string& method, const std::string& path_and_query,
                           const std::string& token, const std::string& body = {});

  // A request to a route of a class, and a caller of it; the role claim is set to show that it plays no part.
  struct RouteCall {
    std::string method, path, body;
  };
  struct Caller {
    std::string who;
    std::int64_t user_id;
    std::string role;
    bool allowed;
  };
  // Makes every call as every caller, each on freshly emptied and `seed`ed tables. A caller allowed on the
  // class gets 200 and, except for a GET, changes the `rows` snapshot; any other gets 401 "You dont have
  // permission" and changes nothing.
  void ExpectOnlyAllowedCallersAct(std::span<const RouteCall> calls, std::span<const Caller> callers,
                                   const std::function<void()>& seed, const std::function<RowSet()>& rows);

  static Service* service_;
  TestDb db_;
};

}  // namespace rollbook::test
