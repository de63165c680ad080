#include "versions/v1/models/class/class_undo.h"

#include <array>
#include <charconv>
#include <string_view>

#include "platform/db/pg_row_reader.h"

namespace rollbook::v1 {
namespace {

// The history's attribution for this transaction only. The operation and the scope are cleared so that the
// undo's first change makes an operation of its own, whatever the connection carried before.
constexpr std::string_view kBeginSql = "BEGIN";
constexpr std::string_view kAttributeSql =
    "SELECT set_config('rollbook.actor', $1, true), set_config('rollbook.route', $2, true), "
    "set_config('rollbook.undoes', $3, true), set_config('rollbook.operation', '', true), "
    "set_config('rollbook.scope', '', true)";

// The statements below read history through the schema's undo functions (0007_undo_reads.sql), which the
// server inlines; $1 is the class, $2 the operation undone.
//
// The class's current rows that the operation changed, locked until the undo commits: a concurrent write of
// one of them either finished before (and its history is read after these) or waits for the undo. A row that
// is absent now cannot be locked; a concurrent insert of its key makes the undo's own insert fail.
constexpr std::array<std::string_view, 4> kLockSql = {
    "SELECT 1 FROM class_student WHERE class_id = $1 AND user_id IN "
    "(SELECT k::bigint FROM undo_keys($1, $2, 'class_student') AS k) FOR UPDATE",
    "SELECT 1 FROM class_assistant WHERE class_id = $1 AND user_id IN "
    "(SELECT k::bigint FROM undo_keys($1, $2, 'class_assistant') AS k) FOR UPDATE",
    "SELECT 1 FROM assistant WHERE class_id = $1 AND email IN "
    "(SELECT k FROM undo_keys($1, $2, 'assistant') AS k) FOR UPDATE",
    // NO KEY: memberships being added to the class meanwhile need not wait.
    "SELECT 1 FROM class WHERE id = $1 AND EXISTS (SELECT 1 FROM undo_keys($1, $2, 'class')) "
    "FOR NO KEY UPDATE",
};

// How many of the rows that the operation changed an undo puts back, and how many it leaves.
constexpr std::string_view kSummarySql =
    "SELECT count(*) FILTER (WHERE NOT kept) AS put_back, count(*) FILTER (WHERE kept) AS kept "
    "FROM undo_rows($1, $2)";
// The later changes by other operations to the rows that an undo puts back.
constexpr std::string_view kConflictsSql =
    "SELECT operation_id, entity, entity_key, route, at FROM undo_conflicts($1, $2) "
    "ORDER BY operation_id, entity, entity_key";

// Putting back, each row as it was before the operation's first change to it (undo_first_changes' `before`;
// NULL: the row did not exist). Addresses go first: their triggers add and remove the class's assistants by
// user, which the statements after them then set exactly.
constexpr std::array<std::string_view, 10> kPutBackSql = {
    "DELETE FROM assistant AS a USING undo_first_changes($1, $2, 'assistant') AS f "
    "WHERE f.before IS NULL AND a.class_id = $1 AND a.email = f.entity_key",
    "INSERT INTO assistant SELECT * FROM undo_old_rows(NULL::assistant, $1, $2, 'assistant') "
    "ON CONFLICT DO NOTHING",
    "DELETE FROM class_assistant AS ca USING undo_first_changes($1, $2, 'class_assistant') AS f "
    "WHERE f.before IS NULL AND ca.class_id = $1 AND ca.user_id = f.entity_key::bigint",
    "INSERT INTO class_assistant "
    "SELECT * FROM undo_old_rows(NULL::class_assistant, $1, $2, 'class_assistant') "
    "ON CONFLICT (class_id, user_id) DO UPDATE SET is_leader = excluded.is_leader "
    "WHERE class_assistant.is_leader IS DISTINCT FROM excluded.is_leader",
    // The assistants by user that the address triggers added or removed during this undo although the
    // operation never changed them go back to how they were before the undo.
    "DELETE FROM class_assistant AS ca USING undo_side_changes($1, $2) AS f "
    "WHERE f.before IS NULL AND ca.class_id = $1 AND ca.user_id = f.entity_key::bigint",
    "INSERT INTO class_assistant SELECT b.* FROM undo_side_changes($1, $2) AS f "
    "CROSS JOIN LATERAL jsonb_populate_record(NULL::class_assistant, f.before) AS b "
    "WHERE f.before IS NOT NULL "
    "ON CONFLICT (class_id, user_id) DO UPDATE SET is_leader = excluded.is_leader "
    "WHERE class_assistant.is_leader IS DISTINCT FROM excluded.is_leader",
    // Memberships: removed when they did not exist or are another row now (a row's id never changes, so a
    // membership removed and added again is put back as the old row), updated in place, then inserted again
    // with their old ids.
    "DELETE FROM class_student AS cs USING undo_first_changes($1, $2, 'class_student') AS f "
    "WHERE cs.class_id = $1 AND cs.user_id = f.entity_key::bigint "
    "AND (f.before IS NULL OR cs.id <> (f.before ->> 'id')::bigint)",
    "UPDATE class_student AS cs "
    "SET section_id = b.section_id, group_id = b.group_id, withdrawn = b.withdrawn "
    "FROM undo_old_rows(NULL::class_student, $1, $2, 'class_student') AS b WHERE cs.id = b.id "
    "AND (cs.section_id, cs.group_id, cs.withdrawn) IS DISTINCT FROM (b.section_id, b.group_id, b.withdrawn)",
    "INSERT INTO class_student OVERRIDING SYSTEM VALUE "
    "SELECT * FROM undo_old_rows(NULL::class_student, $1, $2, 'class_student') AS b "
    "WHERE NOT EXISTS (SELECT 1 FROM class_student AS cs WHERE cs.id = b.id)",
    // The class's fields; its picture stays the current one.
    "UPDATE class AS c SET course_id = b.course_id, name = b.name, semester = b.semester, year = b.year, "
    "creator_user_id = b.creator_user_id FROM undo_old_rows(NULL::class, $1, $2, 'class') AS b "
    "WHERE c.id = $1 AND (c.course_id, c.name, c.semester, c.year, c.creator_user_id) IS DISTINCT FROM "
    "(b.course_id, b.name, b.semester, b.year, b.creator_user_id)",
};
constexpr std::string_view kOperationSql = "SELECT current_setting('rollbook.operation', true)";
constexpr std::string_view kCommitSql = "COMMIT";
constexpr std::string_view kRollbackSql = "ROLLBACK";

Result<std::vector<UndoConflict>> readConflicts(const Result<db::PgResult>& result) {
  auto conflicts = db::ReadRows<UndoConflict>(result, [](db::RowReader& read, UndoConflict& c) {
    read.Int(c.operation).Text(c.entity).Text(c.key).OptText(c.route).Text(c.at);
  });
  if (!conflicts && result) return std::unexpected(Wrap("undo conflicts: ", std::move(conflicts.error())));
  return conflicts;
}

// The current operation's id; none when nothing was recorded.
std::optional<std::int64_t> operationOf(const db::PgResult& current) {
  std::optional<std::string_view> text = current.Rows() > 0 ? current.OptText(0, 0) : std::nullopt;
  if (!text || text->empty()) return std::nullopt;
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return id;
}

// The first failure of a pipeline, none when every statement succeeded.
std::optional<Error> firstFailure(std::vector<Result<db::PgResult>>& results) {
  for (Result<db::PgResult>& result : results)
    if (!result) return std::move(result.error());
  return std::nullopt;
}

}  // namespace

Task<Result<UndoSession>> UndoSession::Begin(db::PgPool& pool, const Attribution& who, std::int64_t classID,
                                             std::int64_t operationID) {
  auto hold = co_await pool.Hold();
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  const db::Params keys{db::Int(classID), db::Int(operationID)};
  // Locks first, then the reads: in READ COMMITTED each statement sees what committed before it started.
  const db::Statement statements[] = {
      {kBeginSql, {}},     {kAttributeSql, {db::Int(who.actor), db::Text(who.route), db::Int(operationID)}},
      {kLockSql[0], keys}, {kLockSql[1], keys},
      {kLockSql[2], keys}, {kLockSql[3], keys},
      {kSummarySql, keys}, {kConflictsSql, keys},
  };
  auto results = co_await hold->Pipeline(statements);
  // A failure leaves the transaction open or aborted: the hold's end closes the connection.
  if (auto failed = firstFailure(results)) co_return std::unexpected(std::move(*failed));
  UndoSession session(std::move(*hold), classID, operationID);
  db::RowReader summary{*results[6], 0};
  summary.Int(session.reverted_).Int(session.skipped_);
  if (summary.error) co_return std::unexpected(Wrap("undo summary: ", std::move(*summary.error)));
  auto conflicts = readConflicts(results[7]);
  if (!conflicts) co_return std::unexpected(std::move(conflicts.error()));
  session.found_ = session.reverted_ + session.skipped_ > 0;
  session.conflicts_ = std::move(*conflicts);
  co_return session;
}

Task<Result<UndoOutcome>> UndoSession::Apply() {
  const db::Params keys{db::Int(class_id_), db::Int(operation_id_)};
  std::vector<db::Statement> statements;
  statements.reserve(kPutBackSql.size() + 2);
  for (std::string_view sql : kPutBackSql) statements.push_back({sql, keys});
  statements.push_back({kOperationSql, {}});
  // After a failed statement the transaction is aborted and this COMMIT rolls it back.
  statements.push_back({kCommitSql, {}});
  auto results = co_await hold_.Pipeline(statements);
  if (auto failed = firstFailure(results)) co_return std::unexpected(std::move(*failed));
  co_return UndoOutcome{operationOf(*results[kPutBackSql.size()]), reverted_, skipped_};
}

Task<Status> UndoSession::Rollback() {
  return hold_.Exec(kRollbackSql);
}

Task<Result<std::vector<UndoConflict>>> UndoSession::ReadConflicts(db::PgPool& pool, std::int64_t classID,
                                                                   std::int64_t operationID) {
  co_return readConflicts(co_await pool.Query(kConflictsSql, {db::Int(classID), db::Int(operationID)}));
}

}  // namespace rollbook::v1
