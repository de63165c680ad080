/*
 * Builds tokens by hand and checks that signing yields the same text and that verifying accepts or
 * refuses them as expected. Token computes the MAC without SignAccessToken, so signing is compared
 * with a separate calculation, and payloads that signing would not write can still carry a valid
 * MAC. VerifyAccessToken takes the current time as an argument, which lets the tests probe its
 * limits to the second. GetJWTClaims takes just the header, so its test uses expiries far in the
 * past or future.
 */
#include "versions/v1/models/token/access_token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <initializer_list>
#include <string>

#include "platform/crypto/base64.h"
#include "versions/v1/models/token/token_model.h"

namespace rollbook::v1 {
namespace {

using crypto::Base64UrlRawEncode;

constexpr std::string_view kKey = "jwt-key-of-the-service";

// A token over the given JSON texts, with the MAC from OpenSSL's one-shot HMAC.
std::string Token(std::string_view payload, std::string_view header = R"({"alg":"HS256","typ":"JWT"})") {
  // The MAC covers the two encoded parts and the dot between them, not the JSON itself.
  const std::string input = Base64UrlRawEncode(header) + "." + Base64UrlRawEncode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  // HMAC stores the real length here, 32 bytes for SHA-256. The buffer has room for the largest
  // digest, so encoding all of it would add bytes that are not part of the MAC.
  unsigned int size = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  return input + "." + Base64UrlRawEncode(std::string_view(reinterpret_cast<const char*>(mac), size));
}

// The claims shared by the signing and reading tests. The profile holds & and < and > because the
// writer escapes them, and exp is the boundary that the expiry checks step across.
JWTCustomClaims Issued() {
  JWTCustomClaims claims;
  claims.FirstName = "Ada";
  claims.LastName = "Lovelace";
  claims.Email = "ada@staff.example";
  claims.UserID = 42;
  claims.Profile = "https://pics.example/a.png?s=1&t=<2>";
  claims.Role = "teacher";
  claims.Registered.exp = 1700086400;
  return claims;
}

TEST(SignAccessToken, WritesTheHeaderAndSortedClaimsAndSignsThem) {
  // The whole token is compared, so a change in member order, spacing or escaping fails here even
  // if the JSON means the same.
  const std::string want = Token(
      R"({"email":"ada@staff.example","exp":1700086400,"firstname":"Ada","lastname":"Lovelace",)"
      R"("profile":"https://pics.example/a.png?s=1\u0026t=\u003c2\u003e","role":"teacher","user_id":42})");
  EXPECT_EQ(SignAccessToken(Issued(), kKey).value(), want);
}

// Without exp the member is left out; texts are escaped by the project's JSON writer rules.
TEST(SignAccessToken, EscapesTextsAndLeavesOutAnUnsetExpiry) {
  // The members not set here show the defaults: empty texts and a zero user_id are still written,
  // and exp alone is dropped.
  JWTCustomClaims claims;
  claims.FirstName = "Zo\xC3\xAB \"Q\"";  // well-formed UTF-8 is copied, quotes escaped
  claims.LastName = "bad\xFF";            // a byte that is no UTF-8 becomes U+FFFD
  EXPECT_EQ(SignAccessToken(claims, kKey).value(),
            Token("{\"email\":\"\",\"firstname\":\"Zo\xC3\xAB \\\"Q\\\"\",\"lastname\":\"bad\\ufffd\","
                  "\"profile\":\"\",\"role\":\"\",\"user_id\":0}"));
}

TEST(VerifyAccessToken, ReadsBackAnIssuedTokenUntilItsExpiry) {
  const std::string token = SignAccessToken(Issued(), kKey).value();
  // Expiry is exclusive: with exp 1700086400 the second before is accepted and 1700086400 itself
  // is refused.
  auto claims = VerifyAccessToken(token, kKey, 1700086399);
  ASSERT_TRUE(claims.has_value()) << claims.error().text;
  EXPECT_EQ(claims->FirstName, "Ada");
  EXPECT_EQ(claims->LastName, "Lovelace");
  EXPECT_EQ(claims->Email, "ada@staff.example");
  EXPECT_EQ(claims->UserID, 42);
  EXPECT_EQ(claims->Profile, "https://pics.example/a.png?s=1&t=<2>");
  EXPECT_EQ(claims->Role, "teacher");
  EXPECT_EQ(claims->Registered.exp, 1700086400);
  EXPECT_EQ(VerifyAccessToken(token, kKey, 1700086400).error().text, "token expired");
  // The time is one at which the token is valid, so the key is the sole reason for the refusal.
  EXPECT_EQ(VerifyAccessToken(token, "other key", 1700086399).error().text, "invalid token signature");
}

// A token verified before is remembered with its key: a second use gives the same claims, every time rule
// still applies at the new time, another key or a changed byte is verified afresh, and the first key still
// works after another was tried.
TEST(VerifyAccessToken, ARememberedTokenAnswersAsVerifyingItAgainWould) {
  // iat 1000, nbf 1500 and exp 2000 make the token valid from 1500 to 1999, and the calls below
  // test both ends and one second outside each.
  const std::string token = Token(
      R"({"email":"e@x","exp":2000,"firstname":"Ada","iat":1000,"lastname":"L","nbf":1500,"profile":"p",)"
      R"("role":"teacher","user_id":7})");
  ASSERT_TRUE(VerifyAccessToken(token, kKey, 1500).has_value());
  auto again = VerifyAccessToken(token, kKey, 1999);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(again->FirstName, "Ada");
  EXPECT_EQ(again->Email, "e@x");
  EXPECT_EQ(again->UserID, 7);
  EXPECT_EQ(again->Role, "teacher");
  EXPECT_EQ(again->Registered.exp, 2000);
  EXPECT_EQ(VerifyAccessToken(token, kKey, 2000).error().text, "token expired");
  // 999 is before both iat and nbf; the expected text shows that iat is reported first. 1499 is
  // past iat, which leaves nbf as the reason.
  EXPECT_EQ(VerifyAccessToken(token, kKey, 999).error().text, "token issued in the future");
  EXPECT_EQ(VerifyAccessToken(token, kKey, 1499).error().text, "token not valid yet");
  EXPECT_EQ(VerifyAccessToken(token, "other key", 1500).error().text, "invalid token signature");
  std::string changed = token;
  // The 32-byte MAC encodes to 43 characters, or 258 bits for 256, so the last character has two
  // bits that carry no data.
  char& inside =
      changed[changed.size() - 10];  // within the signature, clear of its last character's spare bits
  // Choosing by the present character makes sure that the byte really changes.
  inside = inside == 'A' ? 'B' : 'A';
  EXPECT_EQ(VerifyAccessToken(changed, kKey, 1500).error().text, "invalid token signature");
  EXPECT_TRUE(VerifyAccessToken(token, kKey, 1500).has_value());
}

TEST(VerifyAccessToken, MatchesMembersByNameEqualFirstThenIgnoringCase) {
  struct Case {
    std::string payload;
    std::string first_name, role;
    std::int64_t user_id;
  };
  // A null member leaves the field at its default, and unknown members are passed over: "roles"
  // does not count as "role".
  for (const auto& c : std::initializer_list<Case>{
           {R"({"firstname":"a","role":"student","user_id":1})", "a", "student", 1},
           {R"({"FirstName":"a","ROLE":"admin","User_ID":2})", "a", "admin", 2},
           {R"({"firstname":"a","FIRSTNAME":"b"})", "b", "", 0},  // in order: the last one counts
           {R"({"role":null,"user_id":null})", "", "", 0},
           {R"({"user_id":3,"nickname":"x","roles":["a"]})", "", "", 3},
       }) {
    SCOPED_TRACE(c.payload);
    auto claims = VerifyAccessToken(Token(c.payload), kKey, 0);
    ASSERT_TRUE(claims.has_value()) << claims.error().text;
    EXPECT_EQ(claims->FirstName, c.first_name);
    EXPECT_EQ(claims->Role, c.role);
    EXPECT_EQ(claims->UserID, c.user_id);
  }
}

TEST(VerifyAccessToken, RefusesMembersOfTheWrongType) {
  // Each payload is correctly signed, so the type is what gets it refused. 1e2 equals 100, yet the
  // exponent form is no integer here.
  for (std::string payload : {R"({"user_id":"42"})", R"({"user_id":42.5})", R"({"USER_ID":1e2})",
                              R"({"email":7})", R"({"Role":["teacher"]})", R"({"exp":"tomorrow"})"}) {
    SCOPED_TRACE(payload);
    auto claims = VerifyAccessToken(Token(payload), kKey, 0);
    ASSERT_FALSE(claims.has_value());
    EXPECT_TRUE(claims.error().text.starts_with("malformed token: claim ")) << claims.error().text;
  }
}

TEST(GetJWTClaims, StripsOnlyAnExactBearerPrefix) {
  const TokenModel utils{std::string(kKey)};
  const std::string token = Token(R"({"user_id":5})");
  const std::string expiring = Token(R"({"user_id":6,"exp":4102444800})");  // 2100-01-01
  // Zero doubles as the mark for a refusal, so no accepted case may use user ID 0.
  struct Case {
    std::string header;
    std::int64_t user_id;  // 0: refused
  };
  // A bare token is accepted as it is. Exactly "Bearer " is taken off, once: another case, a
  // second space or a repeated prefix leaves text in front of the token, and that makes it fail.
  for (const auto& c : std::initializer_list<Case>{
           {"Bearer " + token, 5},
           {token, 5},
           {"Bearer " + expiring, 6},
           {"Bearer " + Token(R"({"user_id":7,"exp":1})"), 0},
           {"", 0},
           {"Bearer ", 0},
           {"Bearer", 0},
           {"bearer " + token, 0},
           {"Bearer  " + token, 0},
           {"Bearer" + token, 0},
           {"Bearer Bearer " + token, 0},
           {" Bearer " + token, 0},
       }) {
    SCOPED_TRACE(c.header);
    auto claims = utils.GetJWTClaims(c.header);
    EXPECT_EQ(claims.has_value(), c.user_id != 0);
    if (claims) {
      EXPECT_EQ(claims->UserID, c.user_id);
    }
  }
}

}  // namespace
}  // namespace rollbook::v1
