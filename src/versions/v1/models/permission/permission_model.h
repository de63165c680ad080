// The per-class permission check, which every handler that reads or changes one class asks.
#pragma once

#include <cstdint>

#include "platform/db/pg_pool.h"
#include "platform/error/error.h"
#include "platform/error/task.h"

namespace rollbook::v1 {

class PermissionModel {
 public:
  explicit PermissionModel(db::PgPool& db) : DB(db) {}

  // Whether the user may act on the class: teachers and administrators on every class, students only on the
  // classes they assist. A database failure is an error, which callers answer as a refusal.
  Task<Result<bool>> IsUserTeacherAdminOrAssistant(std::int64_t classID, std::int64_t userID) const;

  // The same check as a statement, for a read that sends it in one round trip with its own statements, and
  // its answer from that statement's result (a failed statement is an error).
  static db::Statement PermissionCheck(std::int64_t classID, std::int64_t userID);
  static Result<bool> Permits(const Result<db::PgResult>& check);

  db::PgPool& DB;
};

}  // namespace rollbook::v1
