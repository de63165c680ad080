#include "versions/v1/models/user/user_model.h"

#include <optional>
#include <string>

#include "platform/db/pg_row_reader.h"

namespace rollbook::v1 {
namespace {

// The look-up-then-insert pairs below run outside any transaction, so two first sign-ins of one address may
// both miss in the look-up. The unique keys on "user".email, student.user_id and teacher.user_id settle the
// race: the later insert does nothing, and the user's row is read again.
constexpr std::string_view kSelectUser = R"(SELECT id, picture FROM "user" WHERE email = $1)";
// The new user is the actor of the changes their row brings: the schema's triggers run at the end of the
// statement, after the select has set the setting.
constexpr std::string_view kInsertUser =
    R"(WITH u AS (INSERT INTO "user" (email, name, picture) VALUES ($1, $2, $3) ON CONFLICT (email) DO NOTHING RETURNING id) SELECT id, set_config('rollbook.actor', id::text, true) FROM u)";
constexpr std::string_view kUpdatePicture = R"(UPDATE "user" SET picture = $1 WHERE id = $2)";
constexpr std::string_view kStudentExists = "SELECT EXISTS(SELECT 1 FROM student WHERE user_id = $1)";
constexpr std::string_view kInsertStudent =
    "INSERT INTO student (user_id, student_id) VALUES ($1, $2) ON CONFLICT (user_id) DO NOTHING";
constexpr std::string_view kTeacherExists = "SELECT EXISTS(SELECT 1 FROM teacher WHERE user_id = $1)";
constexpr std::string_view kInsertTeacher =
    "INSERT INTO teacher (user_id) VALUES ($1) ON CONFLICT (user_id) DO NOTHING";

struct StoredUser {
  std::int64_t id = 0;
  std::string picture;
};

Task<Result<std::optional<StoredUser>>> findUser(db::PgPool& DB, std::string_view email) {
  auto result = co_await DB.Query(kSelectUser, {db::Text(email)});
  auto users =
      db::ReadRows<StoredUser>(result, [](db::RowReader& r, StoredUser& u) { r.Int(u.id).Text(u.picture); });
  if (!users) co_return std::unexpected(std::move(users.error()));
  if (users->empty()) co_return std::nullopt;
  co_return std::move(users->front());
}

// The user with this address, inserted with `name` and `picture` when there is none. A user inserted here
// comes back with the picture it was given, so that nothing is updated afterwards.
Task<Result<StoredUser>> findOrInsertUser(db::PgPool& DB, Attribution& who, std::string_view email,
                                          std::string_view name, std::string_view picture) {
  auto found = co_await findUser(DB, email);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) co_return std::move(**found);
  db::Statement insert{kInsertUser, {db::Text(email), db::Text(name), db::Text(picture)}};
  auto inserted = co_await AttributedQuery(DB, who, std::move(insert));
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  if (inserted->Rows() == 1) {
    auto id = inserted->Int(0, 0);
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return StoredUser{*id, std::string(picture)};
  }
  // A concurrent sign-in or roster import created the user after our look-up: this sign-in is then a later
  // one of that user.
  found = co_await findUser(DB, email);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return Fail("user with this email neither inserted nor found");
  co_return std::move(**found);
}

Task<Result<bool>> exists(db::PgPool& DB, std::string_view sql, std::int64_t userID) {
  auto rows = co_await DB.Query(sql, {db::Int(userID)});
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto present = rows->Bool(0, 0);
  if (!present) co_return std::unexpected(std::move(present.error()));
  co_return *present;
}

Task<Status> insertStudentIfNotExist(db::PgPool& DB, std::int64_t userID, std::string_view studentID) {
  auto present = co_await exists(DB, kStudentExists, userID);
  if (!present) co_return std::unexpected(std::move(present.error()));
  if (*present) co_return Status{};
  auto inserted = co_await DB.Query(kInsertStudent, {db::Int(userID), db::Text(studentID)});
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  co_return Status{};
}

Task<Status> insertTeacherIfNotExist(db::PgPool& DB, std::int64_t userID) {
  auto present = co_await exists(DB, kTeacherExists, userID);
  if (!present) co_return std::unexpected(std::move(present.error()));
  if (*present) co_return Status{};
  auto inserted = co_await DB.Query(kInsertTeacher, {db::Int(userID)});
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  co_return Status{};
}

}  // namespace

Task<Result<std::int64_t>> UserModel::Callback(Attribution& who, std::string_view email,
                                               std::string_view name, std::string_view picture) const {
  auto user = co_await findOrInsertUser(DB, who, email, name, picture);
  if (!user) co_return std::unexpected(std::move(user.error()));
  const std::int64_t userID = user->id;
  if (user->picture != picture) {
    auto updated = co_await DB.Query(kUpdatePicture, {db::Text(picture), db::Int(userID)});
    if (!updated) co_return std::unexpected(std::move(updated.error()));
  }
  Status role;
  if (Domains.IsStudent(email)) {
    role = co_await insertStudentIfNotExist(DB, userID, Domains.StudentID(email));
  } else if (Domains.IsStaff(email)) {
    role = co_await insertTeacherIfNotExist(DB, userID);
  }
  if (!role) co_return std::unexpected(std::move(role.error()));
  co_return userID;
}

}  // namespace rollbook::v1
