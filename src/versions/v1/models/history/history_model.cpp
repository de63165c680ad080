#include "versions/v1/models/history/history_model.h"

#include <string_view>
#include <utility>

namespace rollbook::v1 {
namespace {

// A page starts with its first operation: the one a cursor names while it has changes after the cursor's
// change, else the newest below the cursor's operation (or below `before`, or the newest of all). The page's
// operations are then found by a walk down the (class_id, operation_id DESC) index, one probe per operation,
// each step counting the next operation's changes up to one more than a page holds, so that an operation with
// many rows (an import) is not counted whole. The walk stops at `limit` operations or once the changes
// counted reach the page's bound; an operation after the first that would pass the bound is left for the next
// page. Each operation's changes on the page come in id order, at most a page of them: the index holds no
// change ids, so a cut operation's rows are all read and sorted on the server, which keeps only the page's.
// Each change then gives one row per side that it has (0 before, 1 after), with the ids it names resolved.
//
// $1 class, $2 before, $3 limit, $4 the page's changes, $5 and $6 the cursor's operation and change.
constexpr std::string_view kHistorySql =
    R"(WITH RECURSIVE cont AS (SELECT $5::bigint AS id, $6::bigint AS after, (SELECT count(*) FROM (SELECT FROM history WHERE class_id = $1 AND operation_id = $5::bigint AND id > $6::bigint LIMIT $4::bigint + 1) c) AS size WHERE $5::bigint IS NOT NULL), )"
    R"(first AS (SELECT id, after, size FROM cont WHERE size > 0 UNION ALL SELECT b.id, NULL, (SELECT count(*) FROM (SELECT FROM history WHERE class_id = $1 AND operation_id = b.id LIMIT $4::bigint + 1) c) FROM (SELECT operation_id AS id FROM history WHERE class_id = $1 AND operation_id < coalesce($5::bigint, $2::bigint, 9223372036854775807) ORDER BY operation_id DESC LIMIT 1) b WHERE NOT EXISTS (SELECT FROM cont WHERE size > 0)), )"
    R"(ops(id, n, after, total) AS (SELECT id, 1, after, size FROM first UNION ALL SELECT nx.id, ops.n + 1, NULL::bigint, ops.total + (SELECT count(*) FROM (SELECT FROM history WHERE class_id = $1 AND operation_id = nx.id LIMIT $4::bigint + 1) c) )"
    R"(FROM ops CROSS JOIN LATERAL (SELECT operation_id AS id FROM history WHERE class_id = $1 AND operation_id < ops.id ORDER BY operation_id DESC LIMIT 1) nx WHERE ops.n < $3 AND ops.total < $4::bigint), )"
    R"(page AS (SELECT ops.id AS op, ops.n = 1 AND ops.total > $4::bigint AS cut, h.id AS change, h.entity, h.before, h.after FROM ops CROSS JOIN LATERAL (SELECT id, entity, before, after FROM history WHERE class_id = $1 AND operation_id = ops.id AND (ops.after IS NULL OR id > ops.after) ORDER BY id LIMIT $4::bigint) h WHERE ops.n = 1 OR ops.total <= $4::bigint) )"
    R"(SELECT o.id, to_char(o.at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"'), o.actor_user_id, au.email, au.name, o.route, o.undoes, h.cut, h.change, h.entity, s.side, )"
    R"((s.x->>'id')::bigint, (s.x->>'user_id')::bigint, st.student_id, u.name, coalesce(u.email, s.x->>'email'), (s.x->>'section_id')::bigint, sec.section_number, (s.x->>'group_id')::bigint, grp.group_name, (s.x->>'withdrawn')::boolean, (s.x->>'is_leader')::boolean, )"
    R"((s.x->>'course_id')::bigint, CASE WHEN h.entity = 'class' THEN s.x->>'name' END, (s.x->>'year')::bigint, (s.x->>'semester')::bigint, CASE WHEN h.entity = 'picture' THEN s.x->>'path' ELSE pic.path END )"
    R"(FROM page h JOIN operation o ON o.id = h.op LEFT JOIN "user" au ON au.id = o.actor_user_id )"
    R"(CROSS JOIN LATERAL (VALUES (0, h.before), (1, h.after)) AS s(side, x) )"
    R"(LEFT JOIN "user" u ON h.entity IN ('class_student', 'class_assistant') AND u.id = (s.x->>'user_id')::bigint LEFT JOIN student st ON h.entity = 'class_student' AND st.user_id = u.id )"
    R"(LEFT JOIN section sec ON sec.id = (s.x->>'section_id')::bigint LEFT JOIN "group" grp ON grp.id = (s.x->>'group_id')::bigint LEFT JOIN picture pic ON h.entity = 'class' AND pic.id = (s.x->>'picture_id')::bigint )"
    R"(WHERE s.x IS NOT NULL ORDER BY o.id DESC, h.change, s.side)";

// Columns of kHistorySql.
enum Column : std::size_t {
  kOperation,
  kAt,
  kActorID,
  kActorEmail,
  kActorName,
  kRoute,
  kUndoes,
  kCut,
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
      auto cut = r.Bool(row, kCut);
      if (!cut) return std::unexpected(std::move(cut.error()));
      if (*cut) ops.back().continue_after = *change_id;  // the last one shown, in the end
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
                                                             HistoryPage page, db::Statement check) {
  const db::Param before = page.before ? db::Int(*page.before) : db::Null();
  const db::Param operation = page.cursor ? db::Int(page.cursor->operation) : db::Null();
  const db::Param after = page.cursor ? db::Int(page.cursor->after_change) : db::Null();
  std::vector<db::Statement> statements;
  statements.reserve(2);
  statements.push_back(std::move(check));
  statements.push_back(
      {kHistorySql,
       {db::Int(classID), before, db::Int(page.limit), db::Int(page.changes), operation, after}});
  auto results = co_await db.Pipeline(statements, db::Commit::kTogether);
  co_return db::Checked<std::vector<HistoryOperation>>{std::move(results[0]),
                                                       readHistory(std::move(results[1]))};
}

}  // namespace rollbook::v1
