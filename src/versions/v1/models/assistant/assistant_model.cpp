/*
 * Reads a class's assistants and instructors, and adds or withdraws an assistant's address. The
 * read sends the caller's check and two SELECTs down one pipeline, then parses the results into a
 * list that keeps them alive. The writes go through AttributedExec and touch the table assistant,
 * whereas the list comes from class_assistant.
 */
#include "versions/v1/models/assistant/assistant_model.h"

#include "platform/db/pg_row_reader.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kAssistantsSql =
    R"(SELECT u.id, u.name, u.email, ca.is_leader FROM class_assistant ca JOIN "user" u ON ca.user_id = u.id WHERE ca.class_id = $1)";
// The instructor is the class's creator, and only if they have a teacher row; otherwise the result
// is empty.
constexpr std::string_view kInstructorsSql =
    R"(SELECT u.id, u.name, u.email FROM teacher t JOIN "user" u ON t.user_id = u.id JOIN class c ON c.creator_user_id = t.user_id WHERE c.id = $1)";
constexpr std::string_view kInsertSql =
    "INSERT INTO assistant (class_id, email) VALUES ($1, $2) ON CONFLICT DO NOTHING";
constexpr std::string_view kRemoveSql = "DELETE FROM assistant WHERE class_id = $1 AND email = $2";

// Every row: id, name, email and, when the result has a fourth column, is_leader.
Result<std::vector<Info>> readInfos(const Result<db::PgResult>& result, bool with_leader) {
  return db::ReadRows<Info>(result, [with_leader](db::RowReader& r, Info& info) {
    // Columns are taken by position, so this order must match both SELECT lists.
    r.Int(info.user_id).Text(info.name).Text(info.email);
    if (with_leader) r.Bool(info.is_leader);
  });
}

// Both lists; the first error, in statement order, if either statement or row failed.
Result<AssistantList> readLists(Result<db::PgResult> assistant_rows, Result<db::PgResult> instructor_rows) {
  auto assistants = readInfos(assistant_rows, true);
  if (!assistants) return std::unexpected(std::move(assistants.error()));
  auto instructors = readInfos(instructor_rows, false);
  if (!instructors) return std::unexpected(std::move(instructors.error()));
  // The names and emails view these results, so both must move into the list; left behind, they
  // would die here and leave the views dangling.
  return AssistantList(std::move(*assistant_rows), std::move(*assistants), std::move(*instructor_rows),
                       std::move(*instructors));
}

}  // namespace

Task<db::Checked<AssistantList>> AssistantModel::GetAssistantsAndInstructors(std::int64_t classID,
                                                                             db::Statement check) const {
  const db::Statement statements[] = {
      std::move(check), {kAssistantsSql, {db::Int(classID)}}, {kInstructorsSql, {db::Int(classID)}}};
  auto results = co_await DB.Pipeline(statements, db::Commit::kTogether);
  // Results are matched to statements by index: 0 is the check, 1 the assistants, 2 the
  // instructors. Reordering one side means reordering the other.
  co_return db::Checked<AssistantList>{std::move(results[0]),
                                       readLists(std::move(results[1]), std::move(results[2]))};
}

Task<Status> AssistantModel::Insert(Attribution& who, std::int64_t classID, std::string_view email) const {
  return AttributedExec(DB, who, {kInsertSql, {db::Int(classID), db::Text(email)}});
}

Task<Status> AssistantModel::Remove(Attribution& who, std::int64_t classID, std::string_view email) const {
  return AttributedExec(DB, who, {kRemoveSql, {db::Int(classID), db::Text(email)}});
}

}  // namespace rollbook::v1
