#include "versions/v1/models/assistant/assistant_model.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kAssistantsSql =
    R"(SELECT u.id, u.name, u.email, ca.is_leader FROM class_assistant ca JOIN "user" u ON ca.user_id = u.id WHERE ca.class_id = $1)";
constexpr std::string_view kInstructorsSql =
    R"(SELECT u.id, u.name, u.email FROM teacher t JOIN "user" u ON t.user_id = u.id JOIN class c ON c.creator_user_id = t.user_id WHERE c.id = $1)";
constexpr std::string_view kInsertSql =
    "INSERT INTO assistant (class_id, email) VALUES ($1, $2) ON CONFLICT DO NOTHING";
constexpr std::string_view kRemoveSql = "DELETE FROM assistant WHERE class_id = $1 AND email = $2";

// Reads every row: id, name, email and, when the result has a fourth column, is_leader.
Result<std::vector<Info>> readInfos(const db::PgResult& r, bool with_leader) {
  std::vector<Info> out;
  out.reserve(r.Rows());
  for (std::size_t row = 0; row < r.Rows(); ++row) {
    auto user_id = r.Int(row, 0);
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    auto name = r.Text(row, 1);
    if (!name) return std::unexpected(std::move(name.error()));
    auto email = r.Text(row, 2);
    if (!email) return std::unexpected(std::move(email.error()));
    auto is_leader = with_leader ? r.Bool(row, 3) : Result<bool>(false);
    if (!is_leader) return std::unexpected(std::move(is_leader.error()));
    out.push_back(Info{*user_id, *name, *email, *is_leader});
  }
  return out;
}

// Both lists; the first error, in statement order, if either statement or row failed.
Result<AssistantList> readLists(Result<db::PgResult> assistant_rows, Result<db::PgResult> instructor_rows) {
  if (!assistant_rows) return std::unexpected(std::move(assistant_rows.error()));
  auto assistants = readInfos(*assistant_rows, true);
  if (!assistants) return std::unexpected(std::move(assistants.error()));
  if (!instructor_rows) return std::unexpected(std::move(instructor_rows.error()));
  auto instructors = readInfos(*instructor_rows, false);
  if (!instructors) return std::unexpected(std::move(instructors.error()));
  return AssistantList(std::move(*assistant_rows), std::move(*assistants), std::move(*instructor_rows),
                       std::move(*instructors));
}

}  // namespace

Task<db::Checked<AssistantList>> AssistantModel::GetAssistantsAndInstructors(std::int64_t classID,
                                                                             db::Statement check) const {
  const db::Statement statements[] = {
      std::move(check), {kAssistantsSql, {db::Int(classID)}}, {kInstructorsSql, {db::Int(classID)}}};
  auto results = co_await DB.Pipeline(statements, db::Commit::kTogether);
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
