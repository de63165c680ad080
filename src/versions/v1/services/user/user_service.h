// The sign-in hand-off: unwraps the gateway's key, opens and checks its credential, records the user and
// issues the access token.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/rsa.h"
#include "platform/error/error.h"
#include "platform/error/task.h"
#include "versions/v1/models/mail/mail_domains.h"
#include "versions/v1/models/user/user_model.h"

namespace rollbook::v1 {

class UserService {
 public:
  UserService(UserModel& model, crypto::RsaPrivateKey privKey, bool isDev, std::string jwtKey,
              const MailDomains& domains)
      : Model(model),
        PrivKey(std::move(privKey)),
        IsDev(isDev),
        JWT_Key(std::move(jwtKey)),
        Domains(domains) {}

  // "Bearer " and an HS256 access token, valid for a day, for the person the hand-off names. Normally `key`
  // is the AES key wrapped under PrivKey and `credential` the credential sealed with it; in development mode
  // `credential` is the address in clear and `key` is not looked at. A refused hand-off fails as bad
  // input, a signing failure as internal, and a database failure as internal with a fixed text that names no
  // cause (the caller has proven nothing), the database's error being its cause.
  // The writes are attributed to `who` (its actor: the signed-in user).
  Task<Result<std::string>> Callback(std::string_view key, std::string_view credential,
                                     Attribution& who) const;

  UserModel& Model;
  const crypto::RsaPrivateKey PrivKey;
  const bool IsDev;
  const std::string JWT_Key;
  const MailDomains& Domains;
};

}  // namespace rollbook::v1
