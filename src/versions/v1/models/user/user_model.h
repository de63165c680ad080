// The sign-in's SQL: find or create the user by address, keep the picture current, and mark the user as a
// student or a teacher by the address's domain.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/db/pg_pool.h"
#include "platform/error/error.h"
#include "platform/error/task.h"
#include "versions/v1/models/history/attribution.h"
#include "versions/v1/models/mail/mail_domains.h"

namespace rollbook::v1 {

class UserModel {
 public:
  UserModel(db::PgPool& db, const MailDomains& domains) : DB(db), Domains(domains) {}

  // The id of the user with this address, created with `name` and `picture` at the first sign-in. A later
  // sign-in replaces a changed picture and never the name. An address at the student domain gets a student
  // row (its local part as student id), one directly at the staff domain a teacher row, once. Concurrent
  // first sign-ins of one address make one user and one such row. A failed statement gives its error (an
  // internal one); the statements before it stay done. The new user's row is written in a transaction
  // attributed to `who` with that user as the actor (the history of the assistant rights it brings).
  Task<Result<std::int64_t>> Callback(Attribution& who, std::string_view email, std::string_view name,
                                      std::string_view picture) const;

  db::PgPool& DB;
  const MailDomains& Domains;
};

}  // namespace rollbook::v1
