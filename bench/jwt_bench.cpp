// The cost of the token check that every protected request pays, and of issuing a token at sign-in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/crypto/hmac.h"
#include "versions/v1/models/token/access_token.h"
#include "versions/v1/models/token/token_model.h"

namespace {

using namespace rollbook;

constexpr std::string_view kKey = "a-32-byte-jwt-key-for-benchmarks";

// Claims of the size sign-in issues: a picture URL of a common identity provider's length.
v1::JWTCustomClaims TypicalClaims() {
  v1::JWTCustomClaims claims;
  claims.FirstName = "Alexandra";
  claims.LastName = "Richardson";
  claims.Email = "alexandra.richardson@students.uni.example";
  claims.UserID = 123456;
  claims.Profile = "https://pictures.example.com/a/ACg8ocJxQ3kz7YpL0vN2mT5rW8bF1dH4sK6uE9gA2cX0jZ=s96-c";
  claims.Role = "student";
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  claims.Registered.exp = now.time_since_epoch().count() + 86400;
  return claims;
}

// A client sends the same token with each request: after the first, the thread remembers it.
void BM_GetJWTClaims(benchmark::State& state) {
  const v1::TokenModel utils{std::string(kKey)};
  const std::string header = "Bearer " + v1::SignAccessToken(TypicalClaims(), kKey).value();
  for (auto _ : state) {
    auto claims = utils.GetJWTClaims(header);
    if (!claims) state.SkipWithError(claims.error().text.c_str());
    benchmark::DoNotOptimize(claims);
  }
  state.SetLabel(std::to_string(header.size()) + "-byte header");
}
BENCHMARK(BM_GetJWTClaims)->Threads(1)->Threads(2);

// A token the thread has not seen: twice as many tokens, taken in turn, as a thread remembers, so every check
// verifies in full.
void BM_GetJWTClaimsFirstUse(benchmark::State& state) {
  const v1::TokenModel utils{std::string(kKey)};
  std::vector<std::string> headers;
  v1::JWTCustomClaims claims = TypicalClaims();
  for (int i = 0; i < 8192; ++i) {
    claims.UserID = 100000 + i;
    headers.push_back("Bearer " + v1::SignAccessToken(claims, kKey).value());
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto verified = utils.GetJWTClaims(headers[next++ % headers.size()]);
    if (!verified) state.SkipWithError(verified.error().text.c_str());
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_GetJWTClaimsFirstUse);

void BM_SignAccessToken(benchmark::State& state) {
  const v1::JWTCustomClaims claims = TypicalClaims();
  for (auto _ : state) {
    auto token = v1::SignAccessToken(claims, kKey);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_SignAccessToken);

// The HMAC alone over the same signing input: the floor under the token check.
void BM_HmacSha256(benchmark::State& state) {
  const std::string token = v1::SignAccessToken(TypicalClaims(), kKey).value();
  const std::string input = token.substr(0, token.rfind('.'));
  for (auto _ : state) {
    auto mac = crypto::HmacSha256(kKey, input);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_HmacSha256);

}  // namespace
