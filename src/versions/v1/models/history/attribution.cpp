#include "versions/v1/models/history/attribution.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace rollbook::v1 {
namespace {

// The transaction's settings: who, which route, and the request's operation when an earlier write made one.
// An empty setting counts as none in the schema's history_operation().
constexpr std::string_view kLocalSql =
    "SELECT set_config('rollbook.actor', $1, true), set_config('rollbook.route', $2, true), "
    "set_config('rollbook.operation', $3, true)";
constexpr std::string_view kCurrentSql = "SELECT current_setting('rollbook.operation', true)";
// A held connection's run: the settings last until EndAttributedSession, which numbers the run's changes in
// the class's change feed (feed_close_run, 0008_change_feed.sql) and clears the settings, so the connection
// goes back to the pool without them; its pg_current_xact_id() makes the commit that waits.
constexpr std::string_view kSessionSql =
    "SELECT set_config('synchronous_commit', 'off', false), set_config('rollbook.actor', $1, false), "
    "set_config('rollbook.route', $2, false), set_config('rollbook.operation', $3, false), "
    "set_config('rollbook.scope', 'session', false), set_config('rollbook.feed_class', '', false)";
constexpr std::string_view kEndSessionSql =
    "SELECT feed_close_run(), set_config('synchronous_commit', 'on', false), "
    "set_config('rollbook.actor', '', false), set_config('rollbook.feed_class', '', false), "
    "set_config('rollbook.route', '', false), set_config('rollbook.operation', '', false), "
    "set_config('rollbook.scope', '', false), pg_current_xact_id()";

db::Params settings(const Attribution& who) {
  const db::Param actor = who.actor == 0 ? db::Text("") : db::Int(who.actor);
  const db::Param operation = who.operation ? db::Int(*who.operation) : db::Text("");
  return {actor, db::Text(who.route), operation};
}

db::Statement currentOperation() {
  return {kCurrentSql, {}};
}

// Keeps the operation that the transaction's read of rollbook.operation names ('' or NULL: none recorded
// yet).
void learnOperation(Attribution& who, const Result<db::PgResult>& current) {
  if (who.operation || !current || current->Rows() == 0) return;
  std::optional<std::string_view> text = current->OptText(0, 0);
  if (!text || text->empty()) return;  // nothing recorded yet
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (error == std::errc() && end == text->data() + text->size()) who.operation = id;
}

}  // namespace

db::Statement BeginAttributedSession(const Attribution& who) {
  return {kSessionSql, settings(who)};
}

db::Statement EndAttributedSession() {
  return {kEndSessionSql, {}};
}

Task<Result<db::PgResult>> AttributedQuery(db::PgPool& db, Attribution& who, db::Statement statement) {
  // Built outside the co_await: GCC 12 destroys some temporaries of a co_await expression twice.
  std::vector<db::Statement> statements;
  statements.reserve(3);
  statements.push_back({kLocalSql, settings(who)});
  statements.push_back(std::move(statement));
  statements.push_back(currentOperation());
  std::vector<Result<db::PgResult>> done = co_await db.Pipeline(statements, db::Commit::kTogether);
  // A refused setting makes the statement fail as not run: its own error says why.
  if (!done[0]) co_return std::unexpected(std::move(done[0].error()));
  if (!done[1]) co_return std::move(done[1]);
  // The read comes last in the transaction: refused, it takes the statement's change with it.
  if (!done[2]) co_return std::unexpected(std::move(done[2].error()));
  learnOperation(who, done[2]);
  co_return std::move(done[1]);
}

Task<Status> AttributedExec(db::PgPool& db, Attribution& who, db::Statement statement) {
  auto done = co_await AttributedQuery(db, who, std::move(statement));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Status{};
}

}  // namespace rollbook::v1
