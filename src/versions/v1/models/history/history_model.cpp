#include "versions/v1/models/history/history_model.h"

#include <string_view>
#include <utility>

#include "platform/db/pg_row_reader.h"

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
    R"(SELECT )";

// A page's changes (CTE `page`: op, cut, change, entity, before, after) resolved to what they mean: one row
// per side of a change (0 before, 1 after) with the ids it names resolved, its operation's fields repeated.
constexpr std::string_view kResolvedChanges =
    R"(o.id, to_char(o.at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"'), o.actor_user_id, au.email, au.name, o.route, o.undoes, h.cut, h.change, h.entity, s.side, )"
    R"((s.x->>'id')::bigint, (s.x->>'user_id')::bigint, st.student_id, u.name, coalesce(u.email, s.x->>'email'), (s.x->>'section_id')::bigint, sec.section_number, (s.x->>'group_id')::bigint, grp.group_name, (s.x->>'withdrawn')::boolean, (s.x->>'is_leader')::boolean, )"
    R"((s.x->>'course_id')::bigint, CASE WHEN h.entity = 'class' THEN s.x->>'name' END, (s.x->>'year')::bigint, (s.x->>'semester')::bigint, CASE WHEN h.entity = 'picture' THEN s.x->>'path' ELSE pic.path END )"
    R"(FROM page h JOIN operation o ON o.id = h.op LEFT JOIN "user" au ON au.id = o.actor_user_id )"
    R"(CROSS JOIN LATERAL (VALUES (0, h.before), (1, h.after)) AS s(side, x) )"
    R"(LEFT JOIN "user" u ON h.entity IN ('class_student', 'class_assistant') AND u.id = (s.x->>'user_id')::bigint LEFT JOIN student st ON h.entity = 'class_student' AND st.user_id = u.id )"
    R"(LEFT JOIN section sec ON sec.id = (s.x->>'section_id')::bigint LEFT JOIN "group" grp ON grp.id = (s.x->>'group_id')::bigint LEFT JOIN picture pic ON h.entity = 'class' AND pic.id = (s.x->>'picture_id')::bigint )"
    R"(WHERE s.x IS NOT NULL )";

const std::string kHistorySelect =
    std::string(kHistorySql) + std::string(kResolvedChanges) + "ORDER BY o.id DESC, h.change, s.side";

// A class's change feed after $2 ($1 the class): at most $3 entries, as many as fit within $4 changes shown
// (each shows at most $4), and at least one; each entry's changes are its operation's in the class with ids
// from its first_change to its last_change, in id order, the first $4 of them.
constexpr std::string_view kFeedSql =
    R"(WITH f AS (SELECT * FROM (SELECT x.*, least(x.total, $4::bigint) AS shown, sum(least(x.total, $4::bigint)) OVER (ORDER BY x.position) AS upto )"
    R"(FROM (SELECT position, operation_id, first_change, last_change, added, removed, moved, changed, added + removed + moved + changed AS total FROM class_feed WHERE class_id = $1 AND position > $2 ORDER BY position LIMIT $3) x) y WHERE upto - shown < $4::bigint), )"
    R"(page AS (SELECT f.position, f.added, f.removed, f.moved, f.changed, f.operation_id AS op, f.total > $4::bigint AS cut, h.id AS change, h.entity, h.before, h.after )"
    R"(FROM f CROSS JOIN LATERAL (SELECT id, entity, before, after FROM history WHERE class_id = $1 AND operation_id = f.operation_id AND id BETWEEN f.first_change AND f.last_change ORDER BY id LIMIT $4::bigint) h) )"
    R"(SELECT h.position, h.added, h.removed, h.moved, h.changed, )";

const std::string kFeedSelect =
    std::string(kFeedSql) + std::string(kResolvedChanges) + "ORDER BY h.position, h.change, s.side";

constexpr std::string_view kFeedHeadSql =
    "SELECT coalesce((SELECT position FROM class_feed_head WHERE class_id = $1), 0)";

// A row of kHistorySql: one side of one change, with its operation's fields repeated.
struct HistoryRow {
  std::int64_t operation = 0;
  std::string at;
  std::optional<std::int64_t> actor_id;
  std::optional<std::string> actor_email, actor_name, route;
  std::optional<std::int64_t> undoes;
  bool cut = false;
  std::int64_t change = 0;
  std::string entity;
  std::int64_t side = 0;  // 0 before, 1 after
  HistoryValues values;
};

void readRow(db::RowReader& r, HistoryRow& h) {
  r.Int(h.operation).Text(h.at).OptInt(h.actor_id).OptText(h.actor_email).OptText(h.actor_name);
  r.OptText(h.route).OptInt(h.undoes).Bool(h.cut).Int(h.change).Text(h.entity).Int(h.side);
  HistoryValues& v = h.values;
  r.OptInt(v.id).OptInt(v.user_id).OptText(v.student_id).OptText(v.name).OptText(v.email);
  r.OptInt(v.section_id).OptInt(v.section_number).OptInt(v.group_id).OptText(v.group_name);
  r.OptBool(v.withdrawn).OptBool(v.is_leader);
  r.OptInt(v.course_id).OptText(v.class_name).OptInt(v.year).OptInt(v.semester).OptText(v.picture);
}

HistoryOperation operationOf(HistoryRow& h) {
  HistoryOperation op;
  op.id = h.operation;
  op.at = std::move(h.at);
  if (h.actor_id) op.actor = HistoryActor{*h.actor_id, h.actor_email.value_or(""), h.actor_name.value_or("")};
  op.route = std::move(h.route);
  op.undoes = h.undoes;
  return op;
}

// Rows come grouped by operation, then by change, before its after.
// Adds a row's side to the operation the row belongs to, which is `ops.back()`.
void addSide(HistoryOperation& op, HistoryRow& row) {
  std::vector<HistoryChange>& changes = op.changes;
  if (changes.empty() || changes.back().id != row.change) {
    changes.push_back(HistoryChange{row.change, std::move(row.entity), std::nullopt, std::nullopt});
    if (row.cut) op.continue_after = row.change;  // the last one shown, in the end
  }
  (row.side == 0 ? changes.back().before : changes.back().after) = std::move(row.values);
}

Result<std::vector<HistoryOperation>> readHistory(const Result<db::PgResult>& result) {
  auto rows = db::ReadRows<HistoryRow>(result, readRow);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<HistoryOperation> ops;
  for (HistoryRow& row : *rows) {
    if (ops.empty() || ops.back().id != row.operation) ops.push_back(operationOf(row));
    addSide(ops.back(), row);
  }
  return ops;
}

struct FeedRow {
  std::int64_t position = 0;
  FeedCounts counts;
  HistoryRow change;
};

void readFeedRow(db::RowReader& r, FeedRow& f) {
  r.Int(f.position).Int(f.counts.added).Int(f.counts.removed).Int(f.counts.moved).Int(f.counts.changed);
  readRow(r, f.change);
}

// Rows come grouped by entry, then by change, before its after.
Result<std::vector<FeedEntry>> readFeed(const Result<db::PgResult>& result) {
  auto rows = db::ReadRows<FeedRow>(result, readFeedRow);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<FeedEntry> entries;
  for (FeedRow& row : *rows) {
    if (entries.empty() || entries.back().position != row.position)
      entries.push_back(FeedEntry{row.position, operationOf(row.change), row.counts});
    addSide(entries.back().operation, row.change);
  }
  return entries;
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
      {kHistorySelect,
       {db::Int(classID), before, db::Int(page.limit), db::Int(page.changes), operation, after}});
  auto results = co_await db.Pipeline(statements, db::Commit::kTogether);
  co_return db::Checked<std::vector<HistoryOperation>>{std::move(results[0]), readHistory(results[1])};
}

Task<Result<std::vector<FeedEntry>>> ReadFeed(db::PgPool& db, std::int64_t classID, std::int64_t after,
                                              std::int64_t entries, std::int64_t changes) {
  auto result =
      co_await db.Query(kFeedSelect, {db::Int(classID), db::Int(after), db::Int(entries), db::Int(changes)});
  co_return readFeed(result);
}

Task<db::Checked<std::int64_t>> ReadFeedHead(db::PgPool& db, std::int64_t classID, db::Statement check) {
  std::vector<db::Statement> statements;
  statements.reserve(2);
  statements.push_back(std::move(check));
  statements.push_back({kFeedHeadSql, {db::Int(classID)}});
  auto results = co_await db.Pipeline(statements, db::Commit::kTogether);
  Result<std::int64_t> head =
      results[1] ? results[1]->Int(0, 0) : std::unexpected(std::move(results[1].error()));
  co_return db::Checked<std::int64_t>{std::move(results[0]), std::move(head)};
}

}  // namespace rollbook::v1
