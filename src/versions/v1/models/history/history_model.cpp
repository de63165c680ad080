#include "versions/v1/models/history/history_model.h"

#include <string_view>
#include <utility>

namespace rollbook::v1 {
namespace {

// The page's operations are found by a walk down the (class_id, operation_id DESC) index, one probe per
// operation, so an operation with many rows (an import) costs one probe, not a scan of its rows. Each change
// then gives one row per side that it has (0 before, 1 after), with the ids it names resolved.
constexpr std::string_view kHistorySql =
    R"(WITH RECURSIVE ops(id, n) AS (SELECT (SELECT operation_id FROM history WHERE class_id = $1 AND operation_id < coalesce($2, 9223372036854775807) ORDER BY operation_id DESC LIMIT 1), 1 UNION ALL SELECT (SELECT h.operation_id FROM history h WHERE h.class_id = $1 AND h.operation_id < ops.id ORDER BY h.operation_id DESC LIMIT 1), ops.n + 1 FROM ops WHERE ops.id IS NOT NULL AND ops.n < $3) )"
    R"(SELECT o.id, to_char(o.at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"'), o.actor_user_id, au.email, au.name, o.route, o.undoes, h.id, h.entity, s.side, )"
    R"((s.x->>'id')::bigint, (s.x->>'user_id')::bigint, st.student_id, u.name, coalesce(u.email, s.x->>'email'), (s.x->>'section_id')::bigint, sec.section_number, (s.x->>'group_id')::bigint, grp.group_name, (s.x->>'withdrawn')::boolean, (s.x->>'is_leader')::boolean, )"
    R"((s.x->>'course_id')::bigint, CASE WHEN h.entity = 'class' THEN s.x->>'name' END, (s.x->>'year')::bigint, (s.x->>'semester')::bigint, CASE WHEN h.entity = 'picture' THEN s.x->>'path' ELSE pic.path END )"
    R"(FROM ops JOIN operation o ON o.id = ops.id LEFT JOIN "user" au ON au.id = o.actor_user_id JOIN history h ON h.class_id = $1 AND h.operation_id = o.id )"
    R"(CROSS JOIN LATERAL (VALUES (0, h.before), (1, h.after)) AS s(side, x) )"
    R"(LEFT JOIN "user" u ON h.entity IN ('class_student', 'class_assistant') AND u.id = (s.x->>'user_id')::bigint LEFT JOIN student st ON h.entity = 'class_student' AND st.user_id = u.id )"
    R"(LEFT JOIN section sec ON sec.id = (s.x->>'section_id')::bigint LEFT JOIN "group" grp ON grp.id = (s.x->>'group_id')::bigint LEFT JOIN picture pic ON h.entity = 'class' AND pic.id = (s.x->>'picture_id')::bigint )"
    R"(WHERE s.x IS NOT NULL ORDER BY o.id DESC, h.id, s.side)";

// Columns of kHistorySql.
enum Column : std::size_t {
  kOperation,
  kAt,
  kActorID,
  kActorEmail,
  kActorName,
  kRoute,
  kUndoes,
  kChange,
  kEntity,
  kSide,
  kID,
  kUserID,
  kStudentID,
  kName,
  kEmail,
  kSectionID,
  kSectionNumber,
  kGroupID,
  kGroupName,
  kWithdrawn,
  kIsLeader,
  kCourseID,
  kClassName,
  kYear,
  kSemester,
  kPicture,
};

std::optional<std::string> optText(const db::PgResult& r, std::size_t row, Column col) {
  std::optional<std::string_view> text = r.OptText(row, col);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// A NULL is none; anything else must read as the type.
Result<std::optional<std::int64_t>> optInt(const db::PgResult& r, std::size_t row, Column col) {
  if (r.IsNull(row, col)) return std::nullopt;
  auto value = r.Int(row, col);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value;
}

Result<std::optional<bool>> optBool(const db::PgResult& r, std::size_t row, Column col) {
  if (r.IsNull(row, col)) return std::nullopt;
  auto value = r.Bool(row, col);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value;
}

Result<HistoryValues> readValues(const db::PgResult& r, std::size_t row) {
  HistoryValues v;
  for (auto [member, col] : {std::pair{&HistoryValues::id, kID},
                             {&HistoryValues::user_id, kUserID},
                             {&HistoryValues::section_id, kSectionID},
                             {&HistoryValues::section_number, kSectionNumber},
                             {&HistoryValues::group_id, kGroupID},
                             {&HistoryValues::course_id, kCourseID},
                             {&HistoryValues::year, kYear},
                             {&HistoryValues::semester, kSemester}}) {
    auto value = optInt(r, row, col);
    if (!value) return std::unexpected(std::move(value.error()));
    v.*member = *value;
  }
  for (auto [member, col] :
       {std::pair{&HistoryValues::withdrawn, kWithdrawn}, {&HistoryValues::is_leader, kIsLeader}}) {
    auto value = optBool(r, row, col);
    if (!value) return std::unexpected(std::move(value.error()));
    v.*member = *value;
  }
  v.student_id = optText(r, row, kStudentID);
  v.name = optText(r, row, kName);
  v.email = optText(r, row, kEmail);
  v.group_name = optText(r, row, kGroupName);
  v.class_name = optText(r, row, kClassName);
  v.picture = optText(r, row, kPicture);
  return v;
}

Result<HistoryOperation> readOperation(const db::PgResult& r, std::size_t row) {
  HistoryOperation op;
  auto id = r.Int(row, kOperation);
  if (!id) return std::unexpected(std::move(id.error()));
  op.id = *id;
  auto at = r.Text(row, kAt);
  if (!at) return std::unexpected(std::move(at.error()));
  op.at = std::string(*at);
  auto actor = optInt(r, row, kActorID);
  if (!actor) return std::unexpected(std::move(actor.error()));
  if (*actor)
    op.actor = HistoryActor{**actor, optText(r, row, kActorEmail).value_or(""),
                            optText(r, row, kActorName).value_or("")};
  op.route = optText(r, row, kRoute);
  auto undoes = optInt(r, row, kUndoes);
  if (!undoes) return std::unexpected(std::move(undoes.error()));
  op.undoes = *undoes;
  return op;
}

// Rows come grouped by operation, then by change, before its after.
Result<std::vector<HistoryOperation>> readHistory(Result<db::PgResult> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  const db::PgResult& r = *result;
  std::vector<HistoryOperation> ops;
  for (std::size_t row = 0; row < r.Rows(); ++row) {
    auto op_id = r.Int(row, kOperation);
    if (!op_id) return std::unexpected(std::move(op_id.error()));
    if (ops.empty() || ops.back().id != *op_id) {
      auto op = readOperation(r, row);
      if (!op) return std::unexpected(std::move(op.error()));
      ops.push_back(std::move(*op));
    }
    auto change_id = r.Int(row, kChange);
    if (!change_id) return std::unexpected(std::move(change_id.error()));
    std::vector<HistoryChange>& changes = ops.back().changes;
    if (changes.empty() || changes.back().id != *change_id) {
      auto entity = r.Text(row, kEntity);
      if (!entity) return std::unexpected(std::move(entity.error()));
      changes.push_back(HistoryChange{*change_id, std::string(*entity), std::nullopt, std::nullopt});
    }
    auto side = r.Int(row, kSide);
    if (!side) return std::unexpected(std::move(side.error()));
    auto values = readValues(r, row);
    if (!values) return std::unexpected(std::move(values.error()));
    (*side == 0 ? changes.back().before : changes.back().after) = std::move(*values);
  }
  return ops;
}

}  // namespace

Task<db::Checked<std::vector<HistoryOperation>>> ReadHistory(db::PgPool& db, std::int64_t classID,
                                                             std::optional<std::int64_t> before,
                                                             std::int64_t limit, db::Statement check) {
  const db::Param upto = before ? db::Int(*before) : db::Null();
  std::vector<db::Statement> statements;
  statements.reserve(2);
  statements.push_back(std::move(check));
  statements.push_back({kHistorySql, {db::Int(classID), upto, db::Int(limit)}});
  auto results = co_await db.Pipeline(statements, db::Commit::kTogether);
  co_return db::Checked<std::vector<HistoryOperation>>{std::move(results[0]),
                                                       readHistory(std::move(results[1]))};
}

}  // namespace rollbook::v1
