#include "support/api_fixture.h"

#include <chrono>

#include "versions/v1/models/utils/jwt_claim_token.h"

namespace rollbook::test {

Service* ApiTest::service_ = nullptr;

void ApiTest::SetUpTestSuite() {
  if (service_ == nullptr) service_ = new Service(DefaultOptions());
}

void ApiTest::TearDownTestSuite() {
  delete service_;
  service_ = nullptr;
}

std::string ApiTest::TokenFor(std::int64_t user_id, const std::string& role) {
  v1::JWTCustomClaims claims;
  claims.FirstName = "Test";
  claims.LastName = "User";
  claims.Email = "user" + std::to_string(user_id) + "@" + kStaffDomain;
  claims.UserID = user_id;
  claims.Role = role;
  auto now = std::chrono::system_clock::now();
  claims.Registered.exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 86400;
  auto token = v1::SignAccessToken(claims, kJwtKey);
  if (!token) throw std::runtime_error("sign token: " + token.error().text);
  return "Bearer " + *token;
}

HttpResponse ApiTest::Call(const std::string& method, const std::string& path_and_query,
                           const std::string& token, const std::string& body) {
  std::vector<std::string> headers;
  if (!token.empty()) headers.push_back("Authentication: " + token);
  return Send(method, Url(path_and_query), body, headers);
}

}  // namespace rollbook::test
