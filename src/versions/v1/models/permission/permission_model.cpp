// The per-class permission check: teachers and administrators may act on every class, a student only on the
// classes of which they are an assistant, anyone else on none.
#include "versions/v1/models/permission/permission_model.h"

#include <cstdint>
#include <string_view>

#include "platform/db/pg_pool.h"
#include "platform/error/task.h"

namespace rollbook::v1 {

db::Statement PermissionModel::PermissionCheck(std::int64_t classID, std::int64_t userID) {
  // One round trip giving the answer of asking in turn: teacher (yes), administrator (yes), student (no if
  // not), assistant of the class. A teacher's check stops at the first test. The other three tests sit in the
  // schema's function is_admin_or_student_assistant, not in this statement, because the server locks every
  // table that a statement names and sets up and tears down every scan in it on each execution, even one that
  // OR skips; a teacher would pay for all four. The function's statements only start when it is called. $1 is
  // the user id, $2 the class id.
  static constexpr std::string_view kSql =
      "SELECT EXISTS(SELECT 1 FROM teacher WHERE user_id = $1) OR is_admin_or_student_assistant($1, $2)";
  return db::Statement{kSql, {db::Int(userID), db::Int(classID)}};
}

Result<bool> PermissionModel::Permits(const Result<db::PgResult>& check) {
  if (!check) return std::unexpected(Wrap("permission check: ", check.error()));
  return check->Bool(0, 0).value_or(false);
}

Task<Result<bool>> PermissionModel::IsUserTeacherAdminOrAssistant(std::int64_t classID,
                                                                  std::int64_t userID) const {
  const db::Statement check = PermissionCheck(classID, userID);
  auto result = co_await DB.Query(check.sql, check.params);
  co_return Permits(result);
}

}  // namespace rollbook::v1
