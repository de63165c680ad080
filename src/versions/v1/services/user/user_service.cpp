#include "versions/v1/services/user/user_service.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/base64.h"
#include "versions/v1/models/token/access_token.h"
#include "versions/v1/services/user/credential.h"

namespace rollbook::v1 {
namespace {

constexpr std::int64_t kTokenLifetimeSeconds = 24 * 60 * 60;

// The answer to a database failure of the sign-in, whatever the failure was.
constexpr std::string_view kMsgDatabaseFailed = "failed to sign in: database error";

// Who signs in in development mode, whatever the address.
constexpr std::string_view kDevName = "Test User";

// Whom a hand-off names.
struct Person {
  std::string email;
  std::string name;
  std::string picture;
};

std::int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::unexpected<Error> refused(Error error) {
  error.kind = ErrorKind::kBadInput;
  return std::unexpected(std::move(error));
}

// The database's own text may name its host and port, its tables or the values of a statement, and the
// sign-in's caller has proven no token: the answer says only that the database failed. The error stays the
// cause (with its SQLSTATE), so the failure line on standard error still tells what happened.
std::unexpected<Error> databaseFailure(Error error) {
  return std::unexpected(Restate(std::string(kMsgDatabaseFailed), std::move(error)));
}

// The AES key that `cipherText` wraps. Both failures pass through unchanged: the decoder's text, and the one
// decryption text that says nothing about why.
Result<std::string> rsaDecrypt(std::string_view cipherText, const crypto::RsaPrivateKey& privKey) {
  auto wrapped = crypto::Base64UrlDecode(cipherText);
  if (!wrapped) return wrapped;
  return crypto::RsaOaepSha256Decrypt(privKey, *wrapped);
}

// The credential text sealed in `cipherTextBase64` (nonce, ciphertext, tag) under the key in `keyBase64`.
Result<std::string> aesDecrypt(std::string_view cipherTextBase64, std::string_view keyBase64) {
  auto sealed = crypto::Base64UrlDecode(cipherTextBase64);
  if (!sealed) return std::unexpected(Wrap("base64 decode cipherText: ", std::move(sealed.error())));
  auto key = crypto::Base64UrlDecode(keyBase64);
  if (!key) return std::unexpected(Wrap("base64 decode key: ", std::move(key.error())));
  if (Status size = crypto::CheckAesKeySize(key->size()); !size)
    return std::unexpected(Wrap("new cipher: ", std::move(size.error())));
  if (sealed->size() < crypto::kGcmNonceSize) return Fail("ciphertext too short");
  auto plain = crypto::AesGcmOpen(*key, *sealed);
  if (!plain) return std::unexpected(Wrap("gcm open: ", std::move(plain.error())));
  return plain;
}

// Unwraps the key, opens the credential and checks its fields and its time stamp against the clock.
Result<Person> openHandoff(std::string_view key, std::string_view credential,
                           const crypto::RsaPrivateKey& privKey) {
  auto decryptedKey = rsaDecrypt(key, privKey);
  if (!decryptedKey) return refused(std::move(decryptedKey.error()));
  auto decryptedData = aesDecrypt(credential, crypto::Base64UrlEncode(*decryptedKey));
  if (!decryptedData) return refused(std::move(decryptedData.error()));
  auto parts = SplitCredential(*decryptedData);
  if (!parts) return Fail("invalid decrypted data format", ErrorKind::kBadInput);
  auto stamp = ReadCredentialTime(parts->datetime);
  if (!stamp) return Fail("invalid datetime format", ErrorKind::kBadInput);
  if (!CredentialIsFresh(*stamp, unixNow())) return Fail("credential expires", ErrorKind::kBadInput);
  return Person{std::string(parts->email), std::string(parts->name), std::string(parts->picture)};
}

// The role comes from the address alone, whatever the database holds.
std::string_view roleOf(const MailDomains& domains, std::string_view email) {
  if (domains.IsStudent(email)) return "student";
  if (domains.IsStaff(email)) return "teacher";
  return "";
}

Result<std::string> signToken(const Person& person, std::int64_t userID, std::string_view role,
                              std::string_view key) {
  const std::vector<std::string_view> words = NameParts(person.name);
  JWTCustomClaims claims;
  claims.FirstName = words.empty() ? std::string_view() : words.front();  // middle words reach no claim
  claims.LastName = words.size() >= 2 ? words.back() : std::string_view();
  claims.Email = person.email;
  claims.UserID = userID;
  claims.Profile = person.picture;
  claims.Role = role;
  claims.Registered.exp = unixNow() + kTokenLifetimeSeconds;
  return SignAccessToken(claims, key);
}

}  // namespace

Task<Result<std::string>> UserService::Callback(std::string_view key, std::string_view credential,
                                                Attribution& who) const {
  Result<Person> person = IsDev ? Person{std::string(credential), std::string(kDevName), ""}
                                : openHandoff(key, credential, PrivKey);
  if (!person) co_return std::unexpected(std::move(person.error()));
  if (!Domains.Allows(person->email)) co_return Fail("email not allow", ErrorKind::kBadInput);
  auto userID = co_await Model.Callback(who, person->email, person->name, person->picture);
  if (!userID) co_return databaseFailure(std::move(userID.error()));
  auto token = signToken(*person, *userID, roleOf(Domains, person->email), JWT_Key);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return "Bearer " + *token;
}

}  // namespace rollbook::v1
