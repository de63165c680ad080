#include "versions/v1/models/class/class_undo.h"

#include <array>
#include <charconv>
#include <string_view>

namespace rollbook::v1 {
namespace {

// The history's attribution for this transaction only. The operation and the scope are cleared so that the
// undo's first change makes an operation of its own, whatever the connection carried before.
constexpr std::string_view kBeginSql = "BEGIN";
constexpr std::string_view kAttributeSql =
    R"(SELECT set_config('rollbook.actor', $1, true), set_config('rollbook.route', $2, true), set_config('rollbook.undoes', $3, true), set_config('rollbook.operation', '', true), set_config('rollbook.scope', '', true))";

// The class's current rows that the operation ($2) changed, locked until the undo commits: a concurrent write
// of one of them either finished before (and its history is read after these) or waits for the undo. A row
// that is absent now cannot be locked; a concurrent insert of its key makes the undo's own insert fail.
constexpr std::array<std::string_view, 4> kLockSql = {
    R"(SELECT 1 FROM class_student WHERE class_id = $1 AND user_id IN (SELECT entity_key::bigint FROM history WHERE class_id = $1 AND operation_id = $2 AND entity = 'class_student') FOR UPDATE)",
    R"(SELECT 1 FROM class_assistant WHERE class_id = $1 AND user_id IN (SELECT entity_key::bigint FROM history WHERE class_id = $1 AND operation_id = $2 AND entity = 'class_assistant') FOR UPDATE)",
    R"(SELECT 1 FROM assistant WHERE class_id = $1 AND email IN (SELECT entity_key FROM history WHERE class_id = $1 AND operation_id = $2 AND entity = 'assistant') FOR UPDATE)",
    // NO KEY: memberships being added to the class meanwhile need not wait.
    R"(SELECT 1 FROM class WHERE id = $1 AND EXISTS (SELECT 1 FROM history WHERE class_id = $1 AND operation_id = $2 AND entity = 'class') FOR NO KEY UPDATE)",
};

// Both statements start from the rows of the class that the operation ($2) changed, each with its first
// change and whether an undo leaves it as it is (`kept`): a picture's file (a replaced one is gone), the
// class row when the operation created it (a class is never deleted) or changed nothing of it but its
// picture.
//
// How many of those rows an undo puts back, and how many it leaves.
constexpr std::string_view kSummarySql =
    R"(WITH k AS (SELECT entity, entity_key, min(id) AS first, entity = 'picture' OR (entity = 'class' AND (bool_or(before IS NULL) OR (array_agg(before ORDER BY id) FILTER (WHERE entity = 'class'))[1] - 'picture_id' = (array_agg(after ORDER BY id DESC) FILTER (WHERE entity = 'class'))[1] - 'picture_id')) AS kept FROM history WHERE class_id = $1 AND operation_id = $2 GROUP BY entity, entity_key) SELECT count(*) FILTER (WHERE NOT kept), count(*) FILTER (WHERE kept) FROM k)";
// Every change by another operation to a row that an undo puts back, made after the operation's first change
// to it (so also one that came between two of its changes). No index leads from a row's key to its changes
// (it would cost every recorded change), so the class's changes after the operation's earliest one are read
// once (`later`, materialized so that it is not probed again for each of the operation's rows) and joined to
// the operation's rows by key.
constexpr std::string_view kConflictsSql =
    R"(WITH k AS (SELECT entity, entity_key, min(id) AS first, entity = 'picture' OR (entity = 'class' AND (bool_or(before IS NULL) OR (array_agg(before ORDER BY id) FILTER (WHERE entity = 'class'))[1] - 'picture_id' = (array_agg(after ORDER BY id DESC) FILTER (WHERE entity = 'class'))[1] - 'picture_id')) AS kept FROM history WHERE class_id = $1 AND operation_id = $2 GROUP BY entity, entity_key), later AS MATERIALIZED (SELECT id, operation_id, entity, entity_key FROM history WHERE class_id = $1 AND id > (SELECT min(first) FROM k) AND operation_id <> $2) SELECT h.operation_id, h.entity, h.entity_key, o.route, to_char(o.at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"') FROM k JOIN later AS h ON h.entity = k.entity AND h.entity_key = k.entity_key AND h.id > k.first JOIN operation AS o ON o.id = h.operation_id WHERE NOT k.kept GROUP BY h.operation_id, h.entity, h.entity_key, o.route, o.at ORDER BY h.operation_id, h.entity, h.entity_key)";

// Putting back, each row as it was before the operation's first change to it (its first history row's
// `before`; NULL: the row did not exist). Addresses go first: their triggers add and remove the class's
// assistants by user, which the statements after them then set exactly.
constexpr std::array<std::string_view, 10>
    kPutBackSql =
        {
            R"(WITH f AS (SELECT DISTINCT ON (entity_key) entity_key, before FROM history WHERE class_id = $1 AND operation_id = $2 AND entity = 'assistant' ORDER BY entity_key, id) DELETE FROM assistant AS a USING f WHERE f.before IS NULL AND a.class_id = $1 AND a.email = f.entity_key)",
            R"(WITH f AS (SELECT DISTINCT ON (entity_key) entity_key, before FROM history WHERE class_id = $1 AND operation_id = $2 AND entity = 'assistant' ORDER BY entity_key, id) INSERT INTO assistant SELECT b.* FROM f CROSS JOIN LATERAL jsonb_populate_record(NULL::assistant, f.before) AS b WHERE f.before IS NOT NULL ON CONFLICT DO NOTHING)",
            R"(WITH f AS (SELECT DISTINCT ON (entity_key) entity_key, before FROM history WHERE class_id = $1 AND operation_id = $2 AND entity = 'class_assistant' ORDER BY entity_key, id) DELETE FROM class_assistant AS ca USING f WHERE f.before IS NULL AND ca.class_id = $1 AND ca.user_id = f.entity_key::bigint)",
            R"(WITH f AS (SELECT DISTINCT ON (entity_key) entity_key, before FROM history WHERE class_id = $1 AND operation_id = $2 AND entity = 'class_assistant' ORDER BY entity_key, id) INSERT INTO class_assistant SELECT b.* FROM f CROSS JOIN LATERAL jsonb_populate_record(NULL::class_assistant, f.before) AS b WHERE f.before IS NOT NULL ON CONFLICT (class_id, user_id) DO UPDATE SET is_leader = excluded.is_leader WHERE class_assistant.is_leader IS DISTINCT FROM excluded.is_leader)",
            // The assistants by user that the address triggers added or removed during this undo although the
            // operation never changed them go back to how they were before the undo.
            R"(WITH f AS (SELECT DISTINCT ON (h.entity_key) h.entity_key, h.before FROM history AS h WHERE h.class_id = $1 AND h.operation_id = nullif(current_setting('rollbook.operation', true), '')::bigint AND h.entity = 'class_assistant' AND NOT EXISTS (SELECT 1 FROM history AS x WHERE x.class_id = $1 AND x.operation_id = $2 AND x.entity = 'class_assistant' AND x.entity_key = h.entity_key) ORDER BY h.entity_key, h.id) DELETE FROM class_assistant AS ca USING f WHERE f.before IS NULL AND ca.class_id = $1 AND ca.user_id = f.entity_key::bigint)",
            R"(WITH f AS (SELECT DISTINCT ON (h.entity_key) h.entity_key, h.before FROM history AS h WHERE h.class_id = $1 AND h.operation_id = nullif(current_setting('rollbook.operation', true), '')::bigint AND h.entity = 'class_assistant' AND NOT EXISTS (SELECT 1 FROM history AS x WHERE x.class_id = $1 AND x.operation_id = $2 AND x.entity = 'class_assistant' AND x.entity_key = h.entity_key) ORDER BY h.entity_key, h.id) INSERT INTO class_assistant SELECT b.* FROM f CROSS JOIN LATERAL jsonb_populate_record(NULL::class_assistant, f.before) AS b WHERE f.before IS NOT NULL ON CONFLICT (class_id, user_id) DO UPDATE SET is_leader = excluded.is_leader WHERE class_assistant.is_leader IS DISTINCT FROM excluded.is_leader)",
            // Memberships: removed when they did not exist or are another row now (a row's id never changes,
            // so a membership removed and added again is put back as the old row), updated in place, then
            // inserted again with their old ids.
            R"(WITH f AS (SELECT DISTINCT ON (entity_key) entity_key, before FROM history WHERE class_id = $1 AND operation_id = $2 AND entity = 'class_student' ORDER BY entity_key, id) DELETE FROM class_student AS cs USING f WHERE cs.class_id = $1 AND cs.user_id = f.entity_key::bigint AND (f.before IS NULL OR cs.id <> (f.before ->> 'id')::bigint))",
            R"(WITH f AS (SELECT DISTINCT ON (entity_key) entity_key, before FROM history WHERE class_id = $1 AND operation_id = $2 AND entity = 'class_student' ORDER BY entity_key, id) UPDATE class_student AS cs SET section_id = b.section_id, group_id = b.group_id, withdrawn = b.withdrawn FROM f CROSS JOIN LATERAL jsonb_populate_record(NULL::class_student, f.before) AS b WHERE f.before IS NOT NULL AND cs.id = b.id AND (cs.section_id, cs.group_id, cs.withdrawn) IS DISTINCT FROM (b.section_id, b.group_id, b.withdrawn))",
            R"(WITH f AS (SELECT DISTINCT ON (entity_key) entity_key, before FROM history WHERE class_id = $1 AND operation_id = $2 AND entity = 'class_student' ORDER BY entity_key, id) INSERT INTO class_student OVERRIDING SYSTEM VALUE SELECT b.* FROM f CROSS JOIN LATERAL jsonb_populate_record(NULL::class_student, f.before) AS b WHERE f.before IS NOT NULL AND NOT EXISTS (SELECT 1 FROM class_student AS cs WHERE cs.id = b.id))",
            // The class's fields; its picture stays the current one.
            R"(WITH f AS (SELECT before FROM history WHERE class_id = $1 AND operation_id = $2 AND entity = 'class' ORDER BY id LIMIT 1) UPDATE class AS c SET course_id = b.course_id, name = b.name, semester = b.semester, year = b.year, creator_user_id = b.creator_user_id FROM f CROSS JOIN LATERAL jsonb_populate_record(NULL::class, f.before) AS b WHERE c.id = $1 AND f.before IS NOT NULL AND (c.course_id, c.name, c.semester, c.year, c.creator_user_id) IS DISTINCT FROM (b.course_id, b.name, b.semester, b.year, b.creator_user_id))",
};
constexpr std::string_view kOperationSql = "SELECT current_setting('rollbook.operation', true)";
constexpr std::string_view kCommitSql = "COMMIT";
constexpr std::string_view kRollbackSql = "ROLLBACK";

Result<std::vector<UndoConflict>> readConflicts(const Result<db::PgResult>& result) {
  if (!result) return std::unexpected(result.error());
  std::vector<UndoConflict> conflicts;
  conflicts.reserve(result->Rows());
  for (std::size_t i = 0; i < result->Rows(); ++i) {
    auto operation = result->Int(i, 0);
    if (!operation) return std::unexpected(std::move(operation.error()));
    auto entity = result->Text(i, 1), key = result->Text(i, 2), at = result->Text(i, 4);
    if (!entity || !key || !at) return Fail("unreadable conflict row");
    std::optional<std::string> route;
    if (auto text = result->OptText(i, 3)) route = std::string(*text);
    conflicts.push_back(
        {*operation, std::string(*entity), std::string(*key), std::move(route), std::string(*at)});
  }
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
  auto reverted = results[6]->Int(0, 0), skipped = results[6]->Int(0, 1);
  if (!reverted) co_return std::unexpected(std::move(reverted.error()));
  if (!skipped) co_return std::unexpected(std::move(skipped.error()));
  auto conflicts = readConflicts(results[7]);
  if (!conflicts) co_return std::unexpected(std::move(conflicts.error()));
  UndoSession session(std::move(*hold), classID, operationID);
  session.found_ = *reverted + *skipped > 0;
  session.reverted_ = *reverted;
  session.skipped_ = *skipped;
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
