// The sign-in hand-off over HTTP, against the real binary and database: sealed by a simulated gateway,
// answered with a token that the service's own verifier accepts, refused with the right 400 for every
// malformed member.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/rsa.h"
#include "support/gateway.h"
#include "support/http_client.h"
#include "support/service.h"
#include "support/test_db.h"
#include "versions/v1/models/token/token_model.h"

namespace rollbook::test {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// The part before the @ becomes the student id when a student row is first made, here s6401.
const std::string kStudentMail = std::string("s6401@") + kStudentDomain;
const std::string kTeacherMail = std::string("t.lee@") + kStaffDomain;

// Whole seconds, rounded down, the unit of a token's exp. Tests read it before and after a request
// to enclose the moment at which the service read its own clock.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Unpadded base64url, decoded with OpenSSL's plain decoder rather than the service's.
std::string base64UrlRawDecode(std::string text) {
  // These two characters are the whole difference between the URL-safe alphabet and the standard
  // one that EVP_DecodeBlock reads.
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The outer remainder turns 4 into 0 when the length is already a multiple of four. A 32-byte
  // signature has 43 characters, so pad is 1 and the text grows to 44.
  const std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  // The decoder counts padding as zero bytes, so its result is a multiple of three: 33 for the 44
  // characters of a signature. The resize below takes the pad off again and leaves 32.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("not base64url: " + text);
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// An access token taken apart: its JSON texts as signed, and whether the signature is HMAC-SHA256 under the
// token key of the first two parts.
struct IssuedToken {
  std::string bearer;  // "Bearer <token>" as answered
  std::string header;
  // Kept as text beside the parsed claims, because tests also check the order and the exact
  // spelling of the members.
  std::string payload;
  boost::json::object claims;
  bool signed_with_token_key = false;
};

// Throws when the token does not have the expected form, so a test ends there with the token in
// the message and does not go on with a half-filled result.
IssuedToken decodeToken(const std::string& bearer) {
  IssuedToken t;
  t.bearer = bearer;
  if (!bearer.starts_with("Bearer ")) throw std::runtime_error("no Bearer prefix: " + bearer);
  std::string token = bearer.substr(7);
  // With no dot at all, dot1 is npos and dot1 + 1 wraps to 0. The second search then finds nothing
  // either, so the check of dot2 covers both cases. The last search refuses a fourth part.
  const std::size_t dot1 = token.find('.'), dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos)
    throw std::runtime_error("not three parts: " + token);
  t.header = base64UrlRawDecode(token.substr(0, dot1));
  t.payload = base64UrlRawDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  t.claims = boost::json::parse(t.payload).as_object();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned mac_size = 0;
  // The signature covers the encoded text up to the second dot, not the decoded JSON. As the
  // offset of that dot, dot2 is also the length of "header.payload".
  HMAC(EVP_sha256(), kJwtKey, static_cast<int>(std::strlen(kJwtKey)),
       reinterpret_cast<const unsigned char*>(token.data()), dot2, mac, &mac_size);
  t.signed_with_token_key = base64UrlRawDecode(token.substr(dot2 + 1)) == std::string(mac, mac + mac_size);
  return t;
}

// The answer of a successful sign-in, exactly {"access-token":"Bearer <token>"}, taken apart.
IssuedToken tokenOf(const HttpResponse& r) {
  // Tests call this for its checks alone too: a sign-in that must succeed ends the test here if it
  // does not, with status and body in the message.
  if (r.status != 200)
    throw std::runtime_error("sign-in answered " + std::to_string(r.status) + " " + r.body);
  const std::string bearer =
      boost::json::value_to<std::string>(boost::json::parse(r.body).at("access-token"));
  // Building the body again from the token found in it catches additional members and white space,
  // which the parser would let pass.
  if (r.body != R"({"access-token":")" + bearer + R"("})") throw std::runtime_error("answer: " + r.body);
  return decodeToken(bearer);
}

std::string errorOf(const HttpResponse& r) {
  // The object is held by value because the parsed JSON it comes from is a temporary that is gone
  // after this statement.
  auto body = boost::json::parse(r.body).as_object();
  if (body.size() != 1) throw std::runtime_error("error body: " + r.body);
  return boost::json::value_to<std::string>(body.at("error"));
}

// One running service per fixture, normal or development mode, and an emptied database per test.
template <bool kDevelopment>
class CallbackFixture : public ::testing::Test {
 protected:
  // Runs once for each of the two instantiations. They are separate classes with a service_ of
  // their own, so a service in normal mode and one in development mode do not mix.
  static void SetUpTestSuite() {
    ServiceOptions options = DefaultOptions();
    // Must be set before the Service is constructed from these options.
    if (kDevelopment) options.env["SERVICE_ENV"] = "development";
    service_ = new Service(options);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // The service keeps running while its tables are emptied under it. Tests expect the first users
  // to get the ids 1 and 2, so the reset must restart the numbering as well.
  void SetUp() override { db_.Reset(); }

  static HttpResponse Post(const std::string& body) {
    return Send("POST", service_->Url("/v1/callback"), body);
  }

  // Rows of "user", student and teacher, in that order.
  std::vector<std::string> Counts() {
    // Three subqueries in one SELECT give exactly one row even when the tables are empty, so
    // taking row 0 is valid. The counts are text: one teacher alone reads {"1", "0", "1"}.
    return db_.Rows(R"(SELECT (SELECT count(*) FROM "user"), (SELECT count(*) FROM student),
                              (SELECT count(*) FROM teacher))")[0];
  }

  static inline Service* service_ = nullptr;
  TestDb db_;
};
using Callback = CallbackFixture<false>;
using CallbackDevelopment = CallbackFixture<true>;

// What a refused hand-off must answer.
struct Refusal {
  // Shown as the trace of a failure, since the cases run in one loop.
  std::string name;
  std::string body;
  // The complete message, compared for equality with the one member of the answer.
  std::string error;
};

TEST_F(Callback, FirstSignInRecordsTheStudentAndIssuesAVerifiableToken) {
  const std::string picture = "https://pics.example/u/6401.png";
  // The service issues the token between the two clock readings, so exp must lie between before +
  // 86400 and after + 86400, one day later. An exact value could be off by a second.
  const std::int64_t before = unixNow();
  IssuedToken t = tokenOf(Post(SignIn(kStudentMail, "Ann Marie Smith", picture).Body()));
  const std::int64_t after = unixNow();

  // The query needs no condition, as the table was emptied and this sign-in made the one user in
  // it.
  const std::string id = db_.Scalar(R"(SELECT id FROM "user")");
  EXPECT_EQ(db_.Rows(R"(SELECT email, name, picture FROM "user")"),
            (std::vector<std::vector<std::string>>{{kStudentMail, "Ann Marie Smith", picture}}));
  EXPECT_EQ(db_.Rows("SELECT user_id, student_id FROM student"),
            (std::vector<std::vector<std::string>>{{id, "s6401"}}));
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM teacher"), "0");

  EXPECT_EQ(t.header, R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_TRUE(t.signed_with_token_key);
  const std::int64_t exp = t.claims.at("exp").as_int64();
  EXPECT_GE(exp, before + 86400);
  EXPECT_LE(exp, after + 86400);
  // Exactly these seven claims, in ascending order of their names; the middle name reaches none.
  EXPECT_EQ(t.payload, R"({"email":")" + kStudentMail + R"(","exp":)" + std::to_string(exp) +
                           R"(,"firstname":"Ann","lastname":"Smith","profile":")" + picture +
                           R"(","role":"student","user_id":)" + id + "}");

  // The service's own verifier must take the token as answered, with the "Bearer " prefix still on
  // it.
  auto claims = v1::TokenModel(kJwtKey).GetJWTClaims(t.bearer);
  ASSERT_TRUE(claims) << claims.error().text;
  EXPECT_EQ(claims->UserID, std::stoll(id));
  EXPECT_EQ(claims->Role, "student");
  EXPECT_EQ(claims->Email, kStudentMail);
}

TEST_F(Callback, AddressDecidesRoleAndRowsAndNameGivesFirstAndLastWord) {
  struct Case {
    std::string email, name, role, firstname, lastname;
    std::string student_id;  // empty: no student row
    bool teacher;
  };
  const std::string staff = kStaffDomain, student = kStudentDomain;
  // A single word, "Cher", gives a first name and an empty last name. In the last name, a tab, a
  // no-break space and doubled spaces separate words, so the first is Ana and the last Souza. The
  // sub-domain address still signs in and gets a user, but an empty role and neither a student nor
  // a teacher row.
  for (const Case& c : std::vector<Case>{
           {"t.lee@" + staff, "Test User", "teacher", "Test", "User", "", true},
           {"6402@" + student, "Cher", "student", "Cher", "", "6402", false},
           {"lab.admin@physics." + staff, "", "", "", "", "", false},  // another sub-domain: no role
           {"ana@" + student, "  Ana \t Maria\u00a0de  Souza ", "student", "Ana", "Souza", "ana", false},
       }) {
    SCOPED_TRACE(c.email);
    IssuedToken t = tokenOf(Post(SignIn(c.email, c.name, "").Body()));
    EXPECT_EQ(t.claims.at("role").as_string(), c.role);
    EXPECT_EQ(t.claims.at("firstname").as_string(), c.firstname);
    EXPECT_EQ(t.claims.at("lastname").as_string(), c.lastname);
    EXPECT_EQ(t.claims.at("email").as_string(), c.email);
    // Looked up by address because the tables are emptied per test and not per case, so users of
    // earlier rounds are still there.
    const std::string id = db_.Scalar(R"(SELECT id FROM "user" WHERE email = ')" + c.email + "'");
    EXPECT_EQ(t.claims.at("user_id").as_int64(), std::stoll(id));
    // An empty student_id in the case means that no row may exist, which is different from a row
    // with an empty id.
    EXPECT_EQ(db_.Rows("SELECT student_id FROM student WHERE user_id = " + id),
              c.student_id.empty() ? std::vector<std::vector<std::string>>{}
                                   : std::vector<std::vector<std::string>>{{c.student_id}});
    EXPECT_EQ(db_.Scalar("SELECT count(*) FROM teacher WHERE user_id = " + id), c.teacher ? "1" : "0");
  }
}

TEST_F(Callback, ReturningUserKeepsNameAndIdAndTakesTheNewPicture) {
  IssuedToken first = tokenOf(Post(SignIn(kTeacherMail, "Tom Lee", "https://p.example/1.png").Body()));
  // Same address with another name and picture, so each of the two can be followed on its own: the
  // stored name stays Tom Lee while the picture changes.
  IssuedToken again = tokenOf(Post(SignIn(kTeacherMail, "Thomas Lee", "https://p.example/2.png").Body()));
  EXPECT_EQ(again.claims.at("user_id"), first.claims.at("user_id"));
  EXPECT_EQ(again.claims.at("firstname").as_string(), "Thomas");  // the token names what the credential says
  EXPECT_EQ(again.claims.at("profile").as_string(), "https://p.example/2.png");
  EXPECT_EQ(db_.Rows(R"(SELECT name, picture FROM "user")"),
            (std::vector<std::vector<std::string>>{{"Tom Lee", "https://p.example/2.png"}}));

  tokenOf(Post(SignIn(kTeacherMail, "Tom Lee", "").Body()));  // an empty picture replaces one too
  EXPECT_EQ(db_.Scalar(R"(SELECT picture FROM "user")"), "");
  // Three sign-ins with one address still leave one user and one teacher row.
  EXPECT_EQ(Counts(), (std::vector<std::string>{"1", "0", "1"}));
}

TEST_F(Callback, StudentFromARosterKeepsRosterNameAndStudentId) {
  db_.Exec(R"(INSERT INTO "user" (email, name, picture) VALUES (')" + kStudentMail +
           R"(', 'Roster Name', ''))");
  // This id differs from s6401, which the address would give, so a sign-in that wrote its own
  // student id over the roster's would show.
  db_.Exec(R"(INSERT INTO student (user_id, student_id) SELECT id, '6401999' FROM "user")");
  IssuedToken t = tokenOf(Post(SignIn(kStudentMail, "Gateway Name", "https://p.example/s.png").Body()));
  // The sign-in must find the roster's user, the first row of an emptied table, and not add a
  // second one.
  EXPECT_EQ(t.claims.at("user_id").as_int64(), 1);
  EXPECT_EQ(
      db_.Rows(R"(SELECT u.name, u.picture, s.student_id FROM "user" u JOIN student s ON s.user_id = u.id)"),
      (std::vector<std::vector<std::string>>{{"Roster Name", "https://p.example/s.png", "6401999"}}));
}

// Every refusal of a malformed or unacceptable hand-off: 400, its message, and not a row written.
TEST_F(Callback, RefusedHandoffsAnswer400WithTheirMessageAndWriteNothing) {
  const auto now = std::chrono::system_clock::now();
  // One good key, wrapped once, serves most cases, so that a case about the credential cannot fail
  // because of its key.
  const std::string aes_key = RandomBytes(32);
  const std::string key = Base64Url(WrapKey(aes_key));
  const auto body = [](std::string_view k, std::string_view c) {
    return Handoff{std::string(k), std::string(c)}.Body();
  };
  // Seals whatever text it is given correctly. Such a case gets through decoding and decryption,
  // and its refusal comes from the checks on the text itself.
  const auto sealed = [&](std::string_view text) { return body(key, Base64Url(SealGcm(aes_key, text))); };
  // The offset is auto because the cases pass seconds as well as hours. At 0s the time is good, so
  // another part of the credential must cause the refusal.
  const auto at = [&](std::string_view email, std::string_view picture, auto offset) {
    return sealed(CredentialText(email, "Ann Lee", picture, now + offset));
  };
  // Expected messages are taken from the crypto code itself. The test checks that the right error
  // reaches the answer with the right prefix, whatever its wording.
  const auto decodeError = [](const std::string& text) { return crypto::Base64UrlDecode(text).error().text; };
  // Padded URL-safe text whose bytes also have a standard-alphabet spelling that differs from it.
  const auto urlOnlyBytes = [] {
    // 40 random bytes contain neither - nor _ in nearly one try out of five, and both alphabets
    // would then spell them the same. The loop draws again until they differ.
    for (;;) {
      std::string bytes = RandomBytes(40);
      std::string text = Base64Url(bytes);
      if (text.find_first_of("-_") != std::string::npos) return text;
    }
  };
  // Changes the spelling and not the bytes, so a case using it can be refused for its alphabet
  // alone.
  const auto toStandard = [](std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    return text;
  };
  // Good in itself, so that the cases which use it are refused because of the key.
  const std::string credential_ok = Base64Url(SealGcm(aes_key, CredentialText(kStudentMail, "A B", "", now)));
  // Serves two cases: in the standard spelling it must fail to decode, while in its own spelling
  // it decodes but is not a wrapped key and must fail at the RSA step.
  const std::string wrapped_url = urlOnlyBytes();
  const std::string credential_url = urlOnlyBytes();

  std::string tampered = SealGcm(aes_key, CredentialText(kStudentMail, "A B", "", now));
  // Flipping one bit of the last byte keeps the length and the nonce as they were, so it is the
  // authentication of the message that fails.
  tampered.back() ^= 0x01;
  // The lower limit: 11 bytes are "too short", while 12 hold a nonce with nothing after it and get
  // as far as the GCM step, which refuses them.
  const std::string twelve = RandomBytes(12);
  const std::string other_key = RandomBytes(32);
  const std::string under_other_key = SealGcm(other_key, CredentialText(kStudentMail, "A B", "", now));

  // The sealed text is address, name, picture and time joined by _, so two in a row mean an empty
  // picture. A _ inside the picture shifts the fields: a_b.png leaves "b.png" where the time
  // should be, hence the datetime error. 2023-02-30 is no date, but 2024-02-29 is one and gets as
  // far as the expiry check. The cases about domains carry the current time, so that the address
  // alone is at fault.
  for (const Refusal& c : std::vector<Refusal>{
           {"empty body", "", "invalid JSON"},
           {"not JSON", "key=a&credential=b", "invalid JSON"},
           {"key not a string", R"({"key":1,"credential":"x"})", "invalid JSON"},
           {"array", "[]", "invalid JSON"},
           {"null", "null", "missing key or credential"},
           {"key missing", R"({"credential":"x"})", "missing key or credential"},
           {"credential empty", body(key, ""), "missing key or credential"},
           {"key not Base64", body("%%%%", credential_ok), decodeError("%%%%")},
           {"key in the standard alphabet", body(toStandard(wrapped_url), credential_ok),
            decodeError(toStandard(wrapped_url))},
           {"key without padding", body(key.substr(0, key.find('=')), credential_ok),
            decodeError(key.substr(0, key.find('=')))},
           {"key not wrapped for the service", body(wrapped_url, credential_ok),
            std::string(crypto::kRsaDecryptionError)},
           {"credential not Base64", body(key, "not*base64"),
            "base64 decode cipherText: " + decodeError("not*base64")},
           {"credential in the standard alphabet", body(key, toStandard(credential_url)),
            "base64 decode cipherText: " + decodeError(toStandard(credential_url))},
           {"credential without padding", body(key, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
            "base64 decode cipherText: " + decodeError("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")},
           {"20-byte AES key", body(Base64Url(WrapKey(RandomBytes(20))), credential_ok),
            "new cipher: " + crypto::CheckAesKeySize(20).error().text},
           {"credential of 11 bytes", body(key, Base64Url(RandomBytes(11))), "ciphertext too short"},
           {"credential of only a nonce", body(key, Base64Url(twelve)),
            "gcm open: " + crypto::AesGcmOpen(aes_key, twelve).error().text},
           {"tampered tag", body(key, Base64Url(tampered)),
            "gcm open: " + crypto::AesGcmOpen(aes_key, tampered).error().text},
           {"sealed under another key", body(key, Base64Url(under_other_key)),
            "gcm open: " + crypto::AesGcmOpen(aes_key, under_other_key).error().text},
           {"garbage text", sealed("not a credential at all"), "invalid decrypted data format"},
           {"three fields", sealed(kStudentMail + "_Ann Lee_2024-01-01 00:00:00"),
            "invalid decrypted data format"},
           {"picture with _", at(kStudentMail, "https://p.example/a_b.png", 0s), "invalid datetime format"},
           {"30 February", sealed(kStudentMail + "_Ann Lee__2023-02-30 12:00:00"), "invalid datetime format"},
           {"ISO form", sealed(kStudentMail + "_Ann Lee__2023-03-01T12:00:00"), "invalid datetime format"},
           {"zone designator", sealed(kStudentMail + "_Ann Lee__2023-03-01 12:00:00Z"),
            "invalid datetime format"},
           {"real but old date", sealed(kStudentMail + "_Ann Lee__2024-02-29 12:00:00"),
            "credential expires"},
           {"local time an hour ahead", at(kStudentMail, "", 1h), "credential expires"},
           {"an hour old", at(kStudentMail, "", -1h), "credential expires"},
           {"domain in other letter case", at("s6401@Students.Uni.Example", "", 0s), "email not allow"},
           {"other domain", at("someone@example.org", "", 0s), "email not allow"},
           {"staff domain not at the end", at("x@uni.example.org", "", 0s), "email not allow"},
           {"staff domain inside another domain", at("x@notuni.example", "", 0s), "email not allow"},
       }) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Post(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(errorOf(r), c.error);
    // Checked after each case, so that a row written by mistake is reported under the case that
    // wrote it.
    EXPECT_EQ(Counts(), (std::vector<std::string>{"0", "0", "0"}));
  }
}

// Sleeps, when needed, until early in a second, so that the service reads its clock in the same whole second
// as the test does.
std::int64_t earlyInASecond() {
  const auto now = std::chrono::system_clock::now();
  const auto into = now - std::chrono::floor<std::chrono::seconds>(now);
  // At .700 of a second this sleeps 300 ms to the next one and 10 ms more, so the test goes on at
  // about .010. Up to .500 it does not wait, which leaves about half a second for sealing and
  // sending.
  if (into > 500ms) std::this_thread::sleep_for(1s - into + 10ms);
  return unixNow();
}

TEST_F(Callback, TimeStampMayLieUpTo300SecondsEitherWay) {
  // The pairs sit on both sides of the limit: 300 seconds must still pass and 301 must not. If the
  // service's clock moved to the next second in between, -300 would count as -301 and fail.
  for (int offset : {-300, 300, -301, 301}) {
    SCOPED_TRACE(offset);
    // Adding 1000 keeps the number positive and gives each offset an address of its own: t700,
    // t1300, t699 and t1301.
    const std::string email = "t" + std::to_string(offset + 1000) + "@" + kStaffDomain;
    const auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(earlyInASecond() + offset));
    HttpResponse r = Post(Seal(CredentialText(email, "A B", "", stamp)).Body());
    if (std::abs(offset) <= 300) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(errorOf(r), "credential expires");
    }
  }
  // The two accepted stamps made two users, both with teacher rows because of the staff domain.
  // The two refused ones left nothing.
  EXPECT_EQ(Counts(), (std::vector<std::string>{"2", "0", "2"}));
}

TEST_F(Callback, ConcurrentFirstSignInsMakeOneUserAndOneRoleRowPerAddress) {
  constexpr int kPerAddress = 20;
  std::vector<std::string> bodies;
  for (int i = 0; i < kPerAddress; ++i) {
    // Sealed before the threads start, so that the threads do nothing but send and their requests
    // lie close together.
    bodies.push_back(SignIn(kStudentMail, "Ann Lee", "https://p.example/a.png").Body());
    bodies.push_back(SignIn(kTeacherMail, "Tom Lee", "https://p.example/t.png").Body());
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);  // once, before the threads share libcurl
  // Sized in advance: each thread writes to its own element and the vector does not grow, so no
  // lock is needed.
  std::vector<HttpResponse> answers(bodies.size());
  // Lets the threads go once the last of them has arrived. The count must equal the number of
  // threads, as with a higher one they would wait for ever.
  std::latch start(static_cast<std::ptrdiff_t>(bodies.size()));
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The index is copied because the loop goes on changing i. The rest is taken by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = Post(bodies[i]);
    });
  }
  // A jthread joins when it is destroyed. This must come before libcurl is cleaned up and before
  // the answers are read.
  threads.clear();  // joins
  curl_global_cleanup();

  std::set<std::int64_t> ids;
  for (const HttpResponse& r : answers) {
    ASSERT_EQ(r.status, 200) << r.body;
    ids.insert(tokenOf(r).claims.at("user_id").as_int64());
  }
  // Of the 40 answers, 20 must name one user and 20 the other, so no request got an id of its own.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(Counts(), (std::vector<std::string>{"2", "1", "1"}));
  EXPECT_EQ(db_.Rows(R"(SELECT email, picture FROM "user" ORDER BY email)"),
            (std::vector<std::vector<std::string>>{{kStudentMail, "https://p.example/a.png"},
                                                   {kTeacherMail, "https://p.example/t.png"}}));
}

TEST_F(CallbackDevelopment, AddressInClearSignsInAsTestUserWithoutPicture) {
  // The teacher exists before the sign-in and holds id 1, so the student who signs in afterwards
  // gets id 2. The checks below rely on these numbers.
  db_.Exec(R"(INSERT INTO "user" (email, name, picture) VALUES (')" + kTeacherMail +
           R"(', 'Tom Lee', 'https://p.example/t.png'))");
  // The hand-off is accepted without a key, and the next one with a key that would not decode to
  // anything useful: in this mode it plays no part.
  IssuedToken teacher = tokenOf(Post(R"({"credential":")" + kTeacherMail + R"("})"));
  IssuedToken student = tokenOf(Post(R"({"key":"anything","credential":")" + kStudentMail + R"("})"));

  EXPECT_TRUE(student.signed_with_token_key);
  EXPECT_EQ(student.header, R"({"alg":"HS256","typ":"JWT"})");
  const std::int64_t exp = student.claims.at("exp").as_int64();
  // The clock is read after the answer, so exp may lie slightly under the computed value. Five
  // seconds leave room for a slow run.
  EXPECT_NEAR(exp, unixNow() + 86400, 5);
  EXPECT_EQ(student.payload,
            R"({"email":")" + kStudentMail + R"(","exp":)" + std::to_string(exp) +
                R"(,"firstname":"Test","lastname":"User","profile":"","role":"student","user_id":2})");
  EXPECT_EQ(teacher.claims.at("user_id").as_int64(), 1);
  EXPECT_EQ(teacher.claims.at("role").as_string(), "teacher");
  // The existing user keeps the name; the development picture (empty) replaces the stored one.
  EXPECT_EQ(db_.Rows(R"(SELECT email, name, picture FROM "user" ORDER BY id)"),
            (std::vector<std::vector<std::string>>{{kTeacherMail, "Tom Lee", ""},
                                                   {kStudentMail, "Test User", ""}}));
  EXPECT_EQ(db_.Scalar("SELECT student_id FROM student WHERE user_id = 2"), "s6401");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM teacher WHERE user_id = 1"), "1");

  auto claims = v1::TokenModel(kJwtKey).GetJWTClaims(student.bearer);
  ASSERT_TRUE(claims) << claims.error().text;
  EXPECT_EQ(claims->UserID, 2);
}

TEST_F(CallbackDevelopment, RefusalsAnswer400AndWriteNothing) {
  // An absent or empty credential has a message of its own here that does not speak of a key. The
  // last body would sign in on a normal service, but here its sealed text is read as an address
  // and has no accepted domain.
  for (const Refusal& c : std::vector<Refusal>{
           {"empty body", "", "invalid JSON"},
           {"credential not a string", R"({"credential":true})", "invalid JSON"},
           {"credential missing", R"({"key":"k"})", "missing credential"},
           {"credential empty", R"({"key":"k","credential":""})", "missing credential"},
           {"other domain", R"({"credential":"someone@example.org"})", "email not allow"},
           {"a sealed credential is an address here", SignIn(kStudentMail, "A B", "").Body(),
            "email not allow"},
       }) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Post(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), c.error);
    EXPECT_EQ(Counts(), (std::vector<std::string>{"0", "0", "0"}));
  }
}

}  // namespace
}  // namespace rollbook::test
