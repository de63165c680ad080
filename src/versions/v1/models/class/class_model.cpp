#include "versions/v1/models/class/class_model.h"

#include <array>
#include <utility>

#include "platform/db/pg_row_reader.h"
#include "platform/text/escape.h"
#include "versions/v1/models/history/attribution.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kInsertSql =
    R"(INSERT INTO "class" (course_id, name, semester, year, picture_id, creator_user_id) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id)";
constexpr std::string_view kInsertPictureSql = "INSERT INTO picture (path) VALUES ($1) RETURNING id";
// One row for a class that exists, with NULLs when it has no picture.
constexpr std::string_view kPictureByClassSql =
    "SELECT picture.path, picture.id FROM class LEFT JOIN picture ON picture.id = class.picture_id WHERE "
    "class.id = $1";
constexpr std::string_view kUpdatePicturePathSql = "UPDATE picture SET path = $1 WHERE id = $2";
constexpr std::string_view kSetPictureSql =
    "UPDATE class SET picture_id = $1 WHERE id = $2 AND picture_id IS NULL RETURNING id";
constexpr std::string_view kDeletePictureSql = "DELETE FROM picture WHERE id = $1";

// One UPDATE per set of changed columns, indexed by the set: bit 0 course_id, bit 1 name, bit 2 semester and
// year, the clauses in that order. Every text is a constant, so a connection prepares each one once.
constexpr std::array<std::string_view, 8> kEditSql = {
    "",  // nothing to change: never run
    "UPDATE class SET course_id = $1 WHERE id = $2",
    "UPDATE class SET name = $1 WHERE id = $2",
    "UPDATE class SET course_id = $1, name = $2 WHERE id = $3",
    "UPDATE class SET semester = $1, year = $2 WHERE id = $3",
    "UPDATE class SET course_id = $1, semester = $2, year = $3 WHERE id = $4",
    "UPDATE class SET name = $1, semester = $2, year = $3 WHERE id = $4",
    "UPDATE class SET course_id = $1, name = $2, semester = $3, year = $4 WHERE id = $5",
};

constexpr std::string_view kSectionSql = "SELECT id FROM section WHERE class_id = $1 AND section_number = $2";
constexpr std::string_view kInsertSectionSql =
    "INSERT INTO section (class_id, section_number) VALUES ($1, $2) ON CONFLICT DO NOTHING RETURNING id";
constexpr std::string_view kGroupSql = R"(SELECT id FROM "group" WHERE class_id = $1 AND group_name = $2)";
constexpr std::string_view kInsertGroupSql =
    R"(INSERT INTO "group" (class_id, group_name) VALUES ($1, $2) ON CONFLICT DO NOTHING RETURNING id)";

// An enrolment's three statements reach the user by address, so they need no answer from one another and go
// in one round trip. Each writes nothing unless the one before it left its row in place: a user that could
// not be made gets no student row, a user without a student row no membership. The user is made only when
// missing (and a concurrent import that makes it first is no failure), so an existing user keeps their name.
constexpr std::string_view kEnrolUserSql =
    R"(INSERT INTO "user" (email, name, picture) SELECT $1, $2, '' WHERE NOT EXISTS (SELECT 1 FROM "user" WHERE email = $1) ON CONFLICT (email) DO NOTHING)";
constexpr std::string_view kEnrolStudentSql =
    R"(INSERT INTO student (user_id, student_id) SELECT id, $2 FROM "user" WHERE email = $1 ON CONFLICT (user_id) DO NOTHING)";
constexpr std::string_view kEnrolClassStudentSql =
    R"(INSERT INTO class_student (class_id, user_id, section_id, group_id) SELECT $1, u.id, $3, $4 FROM "user" u WHERE u.email = $2 AND EXISTS (SELECT 1 FROM student WHERE user_id = u.id))";
constexpr std::string_view kUserExistsSql = R"(SELECT EXISTS(SELECT 1 FROM "user" WHERE email = $1))";

constexpr std::string_view kClassStudentMapSql =
    R"(SELECT cs.id, s.section_number, g.group_name, st.student_id, u.id, u.name FROM class_student cs JOIN section s ON cs.section_id = s.id LEFT JOIN "group" g ON cs.group_id = g.id LEFT JOIN student st ON st.user_id = cs.user_id JOIN "user" u ON u.id = cs.user_id WHERE cs.class_id = $1 ORDER BY cs.id)";
constexpr std::string_view kUpdateSectionSql = "UPDATE class_student SET section_id = $1 WHERE id = $2";
constexpr std::string_view kUpdateGroupSql = "UPDATE class_student SET group_id = $1 WHERE id = $2";
constexpr std::string_view kClearGroupSql = "UPDATE class_student SET group_id = NULL WHERE id = $1";
constexpr std::string_view kDeleteClassStudentSql = "DELETE FROM class_student WHERE id = $1";

// A class's roster lock: a session-level advisory lock keyed by the class's id alone (the one-key form, apart
// from the schema's two-key locks), so it outlives the session's many transactions and goes with its
// connection.
constexpr std::string_view kLockRosterSql = "SELECT pg_advisory_lock($1)";
constexpr std::string_view kUnlockRosterSql = "SELECT pg_advisory_unlock($1)";

Result<std::int64_t> firstID(const Result<db::PgResult>& result) {
  if (!result) return std::unexpected(result.error());
  if (result->Rows() == 0) return Fail("no rows in result set");
  return result->Int(0, 0);
}

// An id that a look-up finds, else the one an insert makes; a concurrent insert of the same key makes the
// insert give nothing, and the look-up then finds that row. A failing look-up counts as not found.
Task<Result<std::int64_t>> findOrInsert(db::PgHold& hold, std::string_view find, std::string_view insert,
                                        db::Param key, db::Param value) {
  auto found = firstID(co_await hold.Query(find, {key, value}));
  if (found) co_return found;
  auto made = co_await hold.Query(insert, {key, value});
  if (!made) co_return std::unexpected(std::move(made.error()));
  if (made->Rows() > 0) co_return made->Int(0, 0);
  co_return firstID(co_await hold.Query(find, {key, value}));
}

// The statement and its arguments on one line of standard output. Both are escaped as every log line's
// outside text is, so a class name that holds a line break cannot end the line or start a forged one.
std::string traceLine(std::string_view sql, const std::vector<db::Param>& args) {
  std::string line = "Executing query: ";
  text::AppendEscaped(line, sql);
  line += " with args: [";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    text::AppendEscaped(line, args[i].value_or(""));
  }
  line += "]\n";
  return line;
}

}  // namespace

Task<Result<std::int64_t>> ClassModel::Insert(Attribution& who, std::int64_t courseID, std::string_view name,
                                              std::int64_t semester, std::int64_t year,
                                              std::int64_t pictureID, std::int64_t creatorUserID) const {
  // Chosen before the statement: GCC 12 mis-destroys the temporaries of a ?: inside a co_await expression.
  const db::Param picture = pictureID == 0 ? db::Null() : db::Int(pictureID);
  db::Statement insert{
      kInsertSql,
      {db::Int(courseID), db::Text(name), db::Int(semester), db::Int(year), picture, db::Int(creatorUserID)}};
  co_return firstID(co_await AttributedQuery(DB, who, std::move(insert)));
}

Task<Status> ClassModel::Edit(Attribution& who, std::int64_t id, const ClassUpdates& updates) const {
  if (updates.Empty()) co_return Status{};
  std::size_t columns = 0;
  std::vector<db::Param> args;
  args.reserve(5);
  if (updates.course_id) {
    columns |= 1;
    args.push_back(db::Int(*updates.course_id));
  }
  if (updates.name) {
    columns |= 2;
    args.push_back(db::Text(*updates.name));
  }
  if (updates.semester && updates.year) {
    columns |= 4;
    args.push_back(db::Int(*updates.semester));
    args.push_back(db::Int(*updates.year));
  }
  args.push_back(db::Int(id));
  trace_(traceLine(kEditSql[columns], args));
  db::Statement edit{kEditSql[columns], db::Params(std::move(args))};
  co_return co_await AttributedExec(DB, who, std::move(edit));
}

Task<Result<std::int64_t>> ClassModel::InsertPicture(std::string_view path) const {
  co_return firstID(co_await DB.Query(kInsertPictureSql, {db::Text(path)}));
}

Task<Result<std::optional<StoredPicture>>> ClassModel::GetPicturePathByClassID(std::int64_t classID) const {
  auto result = co_await DB.Query(kPictureByClassSql, {db::Int(classID)});
  auto rows = db::ReadRows<std::optional<StoredPicture>>(result, [](db::RowReader& r, auto& picture) {
    std::optional<std::string> path;
    r.OptText(path);
    if (path) r.Int(picture.emplace(StoredPicture{std::move(*path), 0}).id);
  });
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (rows->empty()) co_return Fail("no rows in result set", ErrorKind::kNotFound);
  co_return std::move(rows->front());
}

Task<Status> ClassModel::UpdatePicturePath(Attribution& who, std::int64_t pictureID,
                                           std::string_view path) const {
  return AttributedExec(DB, who, {kUpdatePicturePathSql, {db::Text(path), db::Int(pictureID)}});
}

Task<Status> ClassModel::SetPicture(Attribution& who, std::int64_t classID, std::int64_t pictureID) const {
  db::Statement set{kSetPictureSql, {db::Int(pictureID), db::Int(classID)}};
  auto result = co_await AttributedQuery(DB, who, std::move(set));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (result->Rows() == 0) co_return Fail("the class has a picture already");
  co_return Status{};
}

Task<Status> ClassModel::DeletePicture(std::int64_t pictureID) const {
  return DB.Exec(kDeletePictureSql, {db::Int(pictureID)});
}

Task<Result<RosterSession>> ClassModel::OpenRosterSession() const {
  auto hold = co_await LongDB.Hold();
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  co_return RosterSession(std::move(*hold));
}

Task<Result<std::int64_t>> RosterSession::InsertSectionIfNotExist(std::int64_t classID,
                                                                  std::int64_t sectionNumber) {
  return findOrInsert(hold_, kSectionSql, kInsertSectionSql, db::Int(classID), db::Int(sectionNumber));
}

Task<Result<std::int64_t>> RosterSession::InsertGroupIfNotExist(std::int64_t classID,
                                                                std::string_view groupName) {
  return findOrInsert(hold_, kGroupSql, kInsertGroupSql, db::Int(classID), db::Text(groupName));
}

namespace {

db::Statement classStudentStatement(std::int64_t classID, const Enrolment& e) {
  const db::Param group = e.group_id ? db::Int(*e.group_id) : db::Null();
  return {kEnrolClassStudentSql, {db::Int(classID), db::Text(e.email), db::Int(e.section_id), group}};
}

}  // namespace

Task<std::optional<EnrolFailure>> RosterSession::Enrol(std::int64_t classID, const Enrolment& e,
                                                       bool with_membership) {
  std::vector<db::Statement> statements;
  statements.reserve(3);
  statements.push_back({kEnrolUserSql, {db::Text(e.email), db::Text(e.name)}});
  statements.push_back({kEnrolStudentSql, {db::Text(e.email), db::Text(e.student_id)}});
  if (with_membership) statements.push_back(classStudentStatement(classID, e));
  std::vector<Result<db::PgResult>> done = co_await hold_.Pipeline(statements);
  if (!done[0]) {
    // A user who exists needs no insert, so a refused insert (a name the database cannot store, say) fails
    // only a new user; the statements after it then ran for the existing one.
    auto exists = co_await hold_.Query(kUserExistsSql, {db::Text(e.email)});
    if (!exists || !exists->Bool(0, 0).value_or(false))
      co_return EnrolFailure{EnrolStep::kUser, std::move(done[0].error())};
  }
  if (!done[1]) co_return EnrolFailure{EnrolStep::kStudent, std::move(done[1].error())};
  if (with_membership && !done[2])
    co_return EnrolFailure{EnrolStep::kClassStudent, std::move(done[2].error())};
  co_return std::nullopt;
}

Task<Status> RosterSession::InsertClassStudent(std::int64_t classID, const Enrolment& e) {
  db::Statement statement = classStudentStatement(classID, e);
  return hold_.Exec(statement.sql, std::move(statement.params));
}

Task<Result<std::vector<ClassStudentEntry>>> RosterSession::GetClassStudentMap(std::int64_t classID) {
  auto result = co_await hold_.Query(kClassStudentMapSql, {db::Int(classID)});
  co_return db::ReadRows<ClassStudentEntry>(result, [](db::RowReader& r, ClassStudentEntry& e) {
    std::optional<std::string> group;
    r.Int(e.csid).Int(e.section_number).OptText(group).OptText(e.student_id).Int(e.user_id).Text(e.name);
    e.Section = std::to_string(e.section_number);
    e.Group = group.value_or("");
  });
}

Task<Status> RosterSession::UpdateClassStudentSection(std::int64_t classStudentID, std::int64_t sectionID) {
  return hold_.Exec(kUpdateSectionSql, {db::Int(sectionID), db::Int(classStudentID)});
}

Task<Status> RosterSession::UpdateClassStudentGroup(std::int64_t classStudentID,
                                                    std::optional<std::int64_t> groupID) {
  if (!groupID) return hold_.Exec(kClearGroupSql, {db::Int(classStudentID)});
  return hold_.Exec(kUpdateGroupSql, {db::Int(*groupID), db::Int(classStudentID)});
}

Task<Status> RosterSession::DeleteClassStudent(std::int64_t classStudentID) {
  return hold_.Exec(kDeleteClassStudentSql, {db::Int(classStudentID)});
}

Task<Status> RosterSession::Begin(std::int64_t classID, const Attribution& who) {
  // Set first: a Begin cut short may have taken the lock or changed the settings all the same.
  restore_ = true;
  class_id_ = classID;
  std::vector<db::Statement> statements;
  statements.reserve(2);
  statements.push_back({kLockRosterSql, {db::Int(classID)}});
  statements.push_back(BeginAttributedSession(who));
  std::vector<Result<db::PgResult>> done = co_await hold_.Pipeline(statements);
  for (Result<db::PgResult>& step : done)
    if (!step) co_return std::unexpected(std::move(step.error()));
  co_return Status{};
}

Task<Status> RosterSession::Finish() {
  std::vector<db::Statement> statements;
  statements.reserve(2);
  statements.push_back(EndAttributedSession());
  statements.push_back({kUnlockRosterSql, {db::Int(class_id_)}});
  std::vector<Result<db::PgResult>> done = co_await hold_.Pipeline(statements);
  for (Result<db::PgResult>& step : done)
    if (!step) co_return std::unexpected(std::move(step.error()));
  restore_ = false;
  co_return Status{};
}

}  // namespace rollbook::v1
