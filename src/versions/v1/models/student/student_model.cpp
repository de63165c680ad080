#include "versions/v1/models/student/student_model.h"

#include <array>
#include <utility>

#include "platform/db/pg_row_reader.h"
#include "platform/db/sqlstate.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kUserIDByEmailSql = R"(SELECT id FROM "user" WHERE email = $1)";
constexpr std::string_view kInsertSql =
    "INSERT INTO class_student (class_id, user_id, section_id, group_id) VALUES ($1, $2, $3, $4)";
constexpr std::string_view kDeleteSql = "DELETE FROM class_student WHERE class_id = $1 AND user_id = $2";
constexpr std::string_view kListSql =
    R"(SELECT u.id, u.name, u.email, u.picture, s.student_id, cs.withdrawn FROM class_student cs INNER JOIN "user" u ON cs.user_id = u.id INNER JOIN student s ON s.user_id = u.id WHERE cs.class_id = $1)";

// One UPDATE per set of changed columns, indexed by the set: bit 0 section_id, bit 1 group_id, bit 2
// withdrawn, the clauses in that order. Every text is a constant, so a connection prepares each one once; the
// row's id and class follow the new values.
constexpr std::array<std::string_view, 8> kEditSql = {
    "",  // nothing to change: never run
    "UPDATE class_student SET section_id = $1 WHERE id = $2 AND class_id = $3",
    "UPDATE class_student SET group_id = $1 WHERE id = $2 AND class_id = $3",
    "UPDATE class_student SET section_id = $1, group_id = $2 WHERE id = $3 AND class_id = $4",
    "UPDATE class_student SET withdrawn = $1 WHERE id = $2 AND class_id = $3",
    "UPDATE class_student SET section_id = $1, withdrawn = $2 WHERE id = $3 AND class_id = $4",
    "UPDATE class_student SET group_id = $1, withdrawn = $2 WHERE id = $3 AND class_id = $4",
    "UPDATE class_student SET section_id = $1, group_id = $2, withdrawn = $3 WHERE id = $4 AND class_id = $5",
};

// Whether the section ($1) and the group ($2, NULL for none) exist in a class other than $3. Only asked after
// the database refused a reference; a section or group never changes class, so the answer explains that
// refusal.
constexpr std::string_view kCrossingSql =
    R"(SELECT EXISTS(SELECT 1 FROM section WHERE id = $1 AND class_id <> $3), EXISTS(SELECT 1 FROM "group" WHERE id = $2 AND class_id <> $3))";

constexpr std::string_view kMsgSectionOfAnotherClass = "Section belongs to another class";
constexpr std::string_view kMsgGroupOfAnotherClass = "Group belongs to another class";

// The caller's mistake, told in its own words; the database's refusal stays as its cause.
Error callerError(std::string_view text, Error cause) {
  return Restate(std::string(text), std::move(cause), ErrorKind::kBadInput);
}

Result<StudentList> readStudents(Result<db::PgResult> result) {
  auto rows = db::ReadRows<StudentInfo>(result, [](db::RowReader& r, StudentInfo& s) {
    r.Int(s.user_id).Text(s.name).Text(s.email).Text(s.picture).Text(s.student_id).Bool(s.withdrawn);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return StudentList(std::move(*result), std::move(*rows));
}

}  // namespace

// The membership's references are composite keys (section and group within the row's class), so a section or
// group of another class is refused like one that does not exist; this tells the two apart. A failure that is
// no refused reference, or a look-up that fails, leaves `failure` as it is.
Task<Status> StudentModel::explainRefusal(Error failure, std::int64_t classID, db::Param section,
                                          db::Param group) const {
  if (failure.code != db::sqlstate::kForeignKeyViolation) co_return std::unexpected(std::move(failure));
  auto crossing = co_await DB.Query(kCrossingSql, {std::move(section), std::move(group), db::Int(classID)});
  if (!crossing) co_return std::unexpected(std::move(failure));
  if (crossing->Bool(0, 0).value_or(false))
    co_return std::unexpected(callerError(kMsgSectionOfAnotherClass, std::move(failure)));
  if (crossing->Bool(0, 1).value_or(false))
    co_return std::unexpected(callerError(kMsgGroupOfAnotherClass, std::move(failure)));
  co_return std::unexpected(std::move(failure));
}

Task<Status> StudentModel::Add(Attribution& who, std::int64_t classID, std::string_view email,
                               std::int64_t sectionID, std::optional<std::int64_t> groupID) const {
  auto user = co_await DB.Query(kUserIDByEmailSql, {db::Text(email)});
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (user->Rows() == 0) co_return Fail("no user has the address");
  auto user_id = user->Int(0, 0);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  // Chosen before the statement: GCC 12 mis-destroys the temporaries of a ?: inside a co_await expression.
  const db::Param group = groupID ? db::Int(*groupID) : db::Null();
  db::Statement insert{kInsertSql, {db::Int(classID), db::Int(*user_id), db::Int(sectionID), group}};
  Status added = co_await AttributedExec(DB, who, std::move(insert));
  if (added) co_return added;
  co_return co_await explainRefusal(std::move(added.error()), classID, db::Int(sectionID), group);
}

Task<Status> StudentModel::Delete(Attribution& who, std::int64_t classID, std::int64_t userID) const {
  return AttributedExec(DB, who, {kDeleteSql, {db::Int(classID), db::Int(userID)}});
}

Task<Status> StudentModel::Edit(Attribution& who, std::int64_t id, std::int64_t classID,
                                const StudentUpdates& updates) const {
  if (updates.Empty()) co_return Status{};
  std::size_t columns = 0;
  std::vector<db::Param> params;
  params.reserve(5);
  if (updates.section_id) {
    columns |= 1;
    params.push_back(db::Text(*updates.section_id));
  }
  if (updates.group_id) {
    columns |= 2;
    params.push_back(db::Text(*updates.group_id));
  }
  if (updates.withdrawn) {
    columns |= 4;
    params.push_back(db::Bool(*updates.withdrawn));
  }
  params.push_back(db::Int(id));
  params.push_back(db::Int(classID));
  db::Statement edit{kEditSql[columns], db::Params(std::move(params))};
  Status edited = co_await AttributedExec(DB, who, std::move(edit));
  if (edited) co_return edited;
  const db::Param section = updates.section_id ? db::Text(*updates.section_id) : db::Null();
  const db::Param group = updates.group_id ? db::Text(*updates.group_id) : db::Null();
  co_return co_await explainRefusal(std::move(edited.error()), classID, section, group);
}

Task<db::Checked<StudentList>> StudentModel::GetByClassID(std::int64_t classID, db::Statement check) const {
  const db::Statement statements[] = {std::move(check), {kListSql, {db::Int(classID)}}};
  auto results = co_await DB.Pipeline(statements, db::Commit::kTogether);
  co_return db::Checked<StudentList>{std::move(results[0]), readStudents(std::move(results[1]))};
}

}  // namespace rollbook::v1
