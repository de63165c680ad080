// A fixture for route tests: one real service per test suite, an emptied database per test, and helpers to
// call routes with an access token.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service.h"
#include "support/test_db.h"

namespace rollbook::test {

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

  static Service* service_;
  TestDb db_;
};

}  // namespace rollbook::test
