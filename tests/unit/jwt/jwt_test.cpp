/*
 * Builds signed tokens, well-formed and broken, and checks what Sign and Verify make of them.
 * Token encodes two JSON texts and signs them through Mac, which calls OpenSSL directly, so a
 * mistake in the tested signing cannot cancel itself out. VerifyAt hands the token to Verify with
 * a callback that copies the payload into TestClaims, and returns either those claims or the first
 * error. The current time is an argument, so no result depends on the clock.
 */
#include "platform/jwt/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/value.hpp>

#include <array>
#include <initializer_list>
#include <string>

#include "platform/crypto/base64.h"

namespace rollbook::jwt {
namespace {

using crypto::Base64UrlRawEncode;

constexpr std::string_view kKey = "test-signing-key";
// Times in the payloads below are written out relative to this second: 1700000001 is one ahead.
// Changing it means changing them as well.
constexpr std::int64_t kNow = 1700000000;

// The MAC computed with OpenSSL's one-shot HMAC, independently of the code under test.
std::string Mac(std::string_view input, std::string_view key = kKey, const EVP_MD* md = EVP_sha256()) {
  // Sized for the longest digest, since the same helper also signs with SHA-384 and SHA-512; HMAC
  // stores the length really used in size. The result is raw bytes that may include NUL, hence the
  // string built with an explicit length.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// header "." payload "." signature, from segments given as encoded text.
std::string Join(std::string_view header, std::string_view payload, std::string_view signature) {
  return std::string(header) + "." + std::string(payload) + "." + std::string(signature);
}

// A token whose segments are the given JSON texts, signed with `md` under `key`.
std::string Token(std::string_view header, std::string_view payload, std::string_view key = kKey,
                  const EVP_MD* md = EVP_sha256()) {
  // The MAC covers the encoded segments and the dot between them, not the JSON texts.
  const std::string input = Base64UrlRawEncode(header) + "." + Base64UrlRawEncode(payload);
  return input + "." + Base64UrlRawEncode(Mac(input, key, md));
}

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// A small claims record: one custom member and the registered claims.
struct TestClaims {
  std::int64_t user_id = 0;
  RegisteredClaims registered;
};

Result<TestClaims> VerifyAt(std::string_view token, std::int64_t now = kNow, std::string_view key = kKey) {
  TestClaims claims;
  auto read = [&claims](const boost::json::object& payload) -> Status {
    static constexpr std::array<std::string_view, 1> kNames = {"user_id"};
    for (const auto& member : payload) {
      // The test is whether a name matched at all, not which one: a match on "user_id" has index
      // 0, and an optional holding 0 still counts as true.
      if (MatchClaimName(kNames, member.key())) {
        if (auto st = ReadInt64(member.value(), "user_id", claims.user_id); !st) return st;
      } else if (auto registered = ReadRegisteredClaim(member.key(), member.value(), claims.registered);
                 !registered) {
        return std::unexpected(registered.error());
      }
    }
    return {};
  };
  // claims.registered is still empty when this call begins; the callback fills it while Verify
  // runs. The rows that expect "token expired" hold only if the time check comes after the
  // callback and sees what it stored.
  if (auto st = Verify(token, key, now, read, claims.registered); !st) return std::unexpected(st.error());
  return claims;
}

TEST(Jwt, VerifiesTheHmacExampleOfRfc7515) {
  // RFC 7515, appendix A.1: its header and payload hold CR LF and blanks, which are signed as received.
  const std::string key =
      crypto::Base64UrlRawDecode(
          "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow")
          .value();
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
      ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
      ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // One second before exp the token is accepted; at exp itself, below, it has expired.
  auto claims = VerifyAt(token, 1300819379, key);
  ASSERT_TRUE(claims.has_value()) << claims.error().text;
  EXPECT_EQ(claims->registered.iss, "joe");
  EXPECT_EQ(claims->registered.exp, 1300819380);
  EXPECT_EQ(VerifyAt(token, 1300819380, key).error().text, "token expired");
}

TEST(Jwt, SignMatchesAnIndependentlyBuiltToken) {
  // exp is one second after kNow because the same token also goes through VerifyAt, which would
  // refuse 1700000000.
  const std::string payload = R"({"user_id":42,"exp":1700000001})";
  const std::string want = Token(kHeader, payload);
  // HMAC gives the same bytes for the same key and input, so whole tokens can be compared as text.
  EXPECT_EQ(Sign(kHeader, payload, kKey).value(), want);
  auto claims = VerifyAt(want);
  ASSERT_TRUE(claims.has_value()) << claims.error().text;
  EXPECT_EQ(claims->user_id, 42);
  EXPECT_EQ(Sign("{}", "{}", "").value(), Token("{}", "{}", ""));
}

TEST(Jwt, AcceptsTokensWithinTheirTimes) {
  struct Case {
    std::string name, payload;
  };
  // The fraction is dropped before the comparison: 1700000001.2 counts as 1700000001, which is
  // still ahead of kNow.
  for (const auto& c : std::initializer_list<Case>{
           {"exp one second ahead", R"({"user_id":1,"exp":1700000001})"},
           {"exp with a fraction, next second", R"({"user_id":1,"exp":1700000001.2})"},
           {"nbf and iat now", R"({"user_id":1,"nbf":1700000000,"iat":1700000000})"},
           {"no times at all", R"({"user_id":1})"},
           {"unknown member", R"({"user_id":1,"favourite":{"colour":"blue"}})"},
       }) {
    SCOPED_TRACE(c.name);
    auto claims = VerifyAt(Token(kHeader, c.payload));
    ASSERT_TRUE(claims.has_value()) << claims.error().text;
    EXPECT_EQ(claims->user_id, 1);
  }
}

// The rows fix the order of the checks: segments, decoding and JSON, then claims, alg, signature
// and times. Rows with two faults prove it: a wrong key together with exp 1 reports the signature,
// not the expiry.
TEST(Jwt, RefusesBadTokensWithTheFirstFailingCheck) {
  const std::string good = Token(kHeader, R"({"user_id":1})");
  const std::string header = Base64UrlRawEncode(kHeader);
  const std::string payload = Base64UrlRawEncode(R"({"user_id":1})");  // 13 bytes: a padded form exists
  const std::string input = header + "." + payload;
  const std::string signature = Base64UrlRawEncode(Mac(input));
  // The signature fits the malformed segment, so a refusal can only come from decoding it.
  auto signed_as_given = [](std::string_view h, std::string_view p) {  // valid MAC over encoded segments
    const std::string in = std::string(h) + "." + std::string(p);
    return in + "." + Base64UrlRawEncode(Mac(in));
  };
  std::string flipped = good;
  // input.size() is the index of the second dot, so this changes the first signature character.
  // All six of its bits belong to the MAC; a change to the last character could be refused for its
  // trailing bits instead.
  flipped[input.size() + 1] = flipped[input.size() + 1] == 'A' ? 'B' : 'A';
  const std::string kSegments = "malformed token: want three dot-separated segments";
  // The tables tell two refusals of alg apart: names of other algorithms, such as HS384 or none,
  // are "unexpected", while names that match none exactly, such as "hs256", are "unknown".
  struct Case {
    std::string name, token, error;
  };
  // Byte positions in the messages count from the start of the segment. The 13 payload bytes
  // encode to 18 characters, so an added one stands at 18. The 32-byte MAC takes 43 characters, or
  // 258 bits, which leaves two spare bits in the last one; "B" sets one of them and is refused at
  // byte 42.
  for (const auto& c : std::initializer_list<Case>{
           {"empty", "", kSegments},
           {"one dot", input, kSegments},
           {"three dots", good + ".", kSegments},
           {"padded payload", signed_as_given(header, payload + "=="),
            "malformed token: payload: base64: padding not allowed at byte 18"},
           {"padded signature", good + "=",
            "malformed token: signature: base64: padding not allowed at byte 43"},
           {"standard alphabet", signed_as_given(header, payload + "+"),
            "malformed token: payload: base64: invalid character at byte 18"},
           {"header an array", Token("[]", R"({"user_id":1})"),
            "malformed token: header is not a JSON object"},
           {"header not JSON", Token("{", R"({"user_id":1})"),
            "malformed token: header is not a JSON object"},
           {"payload null", Token(kHeader, "null"), "malformed token: payload is not a JSON object"},
           {"user_id as text", Token(kHeader, R"({"user_id":"1"})"),
            R"(malformed token: claim "user_id": want an integer within 64 bits)"},
           {"user_id with a fraction", Token(kHeader, R"({"user_id":1.5})"),
            R"(malformed token: claim "user_id": want an integer within 64 bits)"},
           {"exp an object", Token(kHeader, R"({"exp":{}})"),
            R"(malformed token: claim "exp": want a number of seconds)"},
           {"no alg", Token(R"({"typ":"JWT"})", "{}"), "malformed token: alg is not a string"},
           {"alg a number", Token(R"({"alg":256})", "{}"), "malformed token: alg is not a string"},
           {"HS384", Token(R"({"alg":"HS384"})", "{}", kKey, EVP_sha384()), "unexpected signing method"},
           {"HS512", Token(R"({"alg":"HS512"})", "{}", kKey, EVP_sha512()), "unexpected signing method"},
           {"none", Join(Base64UrlRawEncode(R"({"alg":"none"})"), payload, ""), "unexpected signing method"},
           {"RS256", Token(R"({"alg":"RS256"})", "{}"), "unexpected signing method"},
           {"EdDSA", Token(R"({"alg":"EdDSA"})", "{}"), "unexpected signing method"},
           {"lower-case hs256", Token(R"({"alg":"hs256"})", "{}"), "unknown signing method"},
           {"unknown name", Token(R"({"alg":"HS256X"})", "{}"), "unknown signing method"},
           {"altered signature", flipped, "invalid token signature"},
           {"empty signature", Join(header, payload, ""), "invalid token signature"},
           {"another key", Token(kHeader, R"({"user_id":1})", "other-key"), "invalid token signature"},
           {"payload changed after signing", Join(header, Base64UrlRawEncode(R"({"user_id":2})"), signature),
            "invalid token signature"},
           {"signature bits not canonical", input + "." + signature.substr(0, 42) + "B",
            "malformed token: signature: base64: non-zero trailing bits at byte 42"},
           {"exp now", Token(kHeader, R"({"exp":1700000000})"), "token expired"},
           {"exp with a fraction, this second", Token(kHeader, R"({"exp":1700000000.9})"), "token expired"},
           {"nbf ahead", Token(kHeader, R"({"nbf":1700000001})"), "token not valid yet"},
           {"iat ahead", Token(kHeader, R"({"iat":1700000001})"), "token issued in the future"},
           // the order of the checks
           {"claims before alg", Token(R"({"alg":"none"})", R"({"user_id":"1"})"),
            R"(malformed token: claim "user_id": want an integer within 64 bits)"},
           {"alg before signature", Token(R"({"alg":"HS512"})", "{}", "other-key"),
            "unexpected signing method"},
           {"signature before times", Token(kHeader, R"({"exp":1})", "other-key"), "invalid token signature"},
       }) {
    SCOPED_TRACE(c.name);
    auto claims = VerifyAt(c.token);
    // Ends the test if a token was accepted, as there is then no error to read.
    ASSERT_FALSE(claims.has_value());
    EXPECT_EQ(claims.error().text, c.error);
  }
}

}  // namespace
}  // namespace rollbook::jwt
