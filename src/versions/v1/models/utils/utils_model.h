// The token check and the per-class permission check, shared by every protected handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/db/pg_pool.h"
#include "platform/error/error.h"
#include "platform/error/task.h"
#include "versions/v1/models/utils/jwt_claim_token.h"

namespace rollbook::v1 {

class UtilsModel {
 public:
  UtilsModel(db::PgPool& db, std::string jwt_key) : DB(db), JWT_KEY(std::move(jwt_key)) {}

  // Verifies the text of the Authentication header ("Bearer " prefix optional) as an HS256 access token.
  Result<JWTCustomClaims> GetJWTClaims(std::string_view token) const;

  // Whether the user may act on the class: teachers and administrators on every class, students only on the
  // classes they assist. A database failure is an error, which callers answer as a refusal.
  Task<Result<bool>> IsUserTeacherAdminOrAssistant(std::int64_t classID, std::int64_t userID) const;

  // The same check as a statement, for a read that sends it in one round trip with its own statements, and
  // its answer from that statement's result (a failed statement is an error).
  static db::Statement PermissionCheck(std::int64_t classID, std::int64_t userID);
  static Result<bool> Permits(const Result<db::PgResult>& check);

  db::PgPool& DB;
  const std::string JWT_KEY;
};

}  // namespace rollbook::v1
