/*
 * Brings a PostgreSQL schema up to a build's set of migrations, and judges how the two compare.
 * Migrate takes an advisory lock and reads the record table; where that table is absent, adopt
 * first creates it and records the migrations the existing tables already match. Pending then
 * checks the record against the set and gives what is left, which apply runs one at a time, each
 * with its record row. SQL statements go through exec, which turns a failed result into an Error.
 * Pending and CheckVersion work only on values already read and touch no connection.
 */
#include "platform/db/migrations.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto/sha256.h"
#include "platform/error/c_free.h"

namespace rollbook::db {
namespace {

using ResultPtr = std::unique_ptr<PGresult, CFree<PQclear>>;

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version integer PRIMARY KEY, name text NOT NULL, checksum text NOT NULL, "
    "applied_at timestamptz NOT NULL DEFAULT now(), additive boolean NOT NULL DEFAULT false)";
// The parameters are bound by position, so recordParams must list its values in this column order.
constexpr std::string_view kInsertRecord =
    "INSERT INTO schema_migrations (version, name, checksum, additive) VALUES ($1, $2, $3, $4)";
// Read picks columns by index, and Pending takes the last row as the latest version, so both the
// column order and the ORDER BY matter.
constexpr std::string_view kSelectRecords =
    "SELECT version, name, checksum, to_char(applied_at, 'YYYY-MM-DD HH24:MI:SS TZ'), additive "
    "FROM schema_migrations ORDER BY version";

// libpq ends its messages with a line feed, which would break up the error texts built from them.
// A text of nothing but blanks becomes empty.
std::string trimmed(std::string_view text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

// The server's message with its detail (which says which row broke a constraint, say), and the SQLSTATE.
Error serverError(const PGresult* result, const PGconn* conn) {
  // Without a result, or with one that carries no primary message, the connection's own message is
  // used and no SQLSTATE is set.
  const char* primary = result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary == nullptr) return Fail(trimmed(PQerrorMessage(conn))).error();
  Error error{primary, nullptr, ErrorKind::kInternal, {}};
  if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL))
    error.text += fmt::format(" ({})", detail);
  if (const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE)) error.code = sqlstate;
  return error;
}

// Runs `sql` (several statements when there are no parameters); the last statement's result.
Result<ResultPtr> exec(PGconn* conn, std::string_view sql, const std::vector<std::string>& params = {}) {
  const std::string text(sql);
  ResultPtr result;
  // PQexec accepts several statements in one text, as a migration may hold; PQexecParams accepts
  // only one.
  if (params.empty()) {
    result.reset(PQexec(conn, text.c_str()));
  } else {
    // These pointers borrow from `params`, which outlives the call. The null arrays after them
    // leave the types to the server and mark every value as text; the final 0 asks for text
    // results.
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    result.reset(PQexecParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                              nullptr, nullptr, 0));
  }
  // libpq can return no result at all, for example when out of memory; that counts as a fatal
  // error.
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return std::unexpected(serverError(result.get(), conn));
  return result;
}

// For statements whose rows do not matter; only success or the error is kept.
Status run(PGconn* conn, std::string_view sql, const std::vector<std::string>& params = {}) {
  auto result = exec(conn, sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// The pointer refers into `set`, and is null when the build has no such version.
const Migration* find(const MigrationSet& set, int version) {
  auto it = std::ranges::find(set.list, version, &Migration::version);
  return it == set.list.end() ? nullptr : &*it;
}

// The additive flag is stored with the row because an older build, which lacks the migration's
// text, must still be able to judge it in CheckVersion.
std::vector<std::string> recordParams(const Migration& m) {
  return {std::to_string(m.version), std::string(m.name), Checksum(m.sql),
          IsAdditive(m.sql) ? "true" : "false"};
}

}  // namespace

// The marker must fill a line by itself. Trailing spaces and carriage returns are dropped, but a
// leading space or a trailing tab prevents the match.
bool IsAdditive(std::string_view sql) {
  while (!sql.empty()) {
    const std::size_t end = sql.find('\n');
    std::string_view line = sql.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line == kAdditiveMarker) return true;
    if (end == std::string_view::npos) break;
    sql.remove_prefix(end + 1);
  }
  return false;
}

// The hash covers the exact bytes, so even a changed comment or line ending counts as an edit to
// an applied migration.
std::string Checksum(std::string_view sql) {
  return crypto::Sha256Hex(sql);
}

// Expects `applied` in ascending version order. The pointers returned refer into `set`, which must
// outlive them.
Result<std::vector<const Migration*>> Pending(const MigrationSet& set,
                                              std::span<const AppliedMigration> applied) {
  for (const AppliedMigration& a : applied) {
    const Migration* m = find(set, a.version);
    if (m == nullptr) continue;  // newer than this build
    if (a.name != m->name) {
      return Fail(fmt::format("migration {} was applied as {}, but this build's migration {} is {}",
                              a.version, a.name, a.version, m->name));
    }
    if (a.checksum != Checksum(m->sql)) {
      return Fail(fmt::format(
          "{} was changed after it was applied: the database recorded checksum {} on {}, this build's text "
          "has {}; a released migration is never edited (put the change in a new migration)",
          a.name, a.checksum, a.applied_at, Checksum(m->sql)));
    }
  }
  std::vector<const Migration*> pending;
  for (const Migration& m : set.list) {
    if (std::ranges::find(applied, m.version, &AppliedMigration::version) == applied.end())
      pending.push_back(&m);
  }
  // Migrations run only in order. With 1, 2 and 4 applied and a set of 1 to 4, version 3 is
  // pending but lies below 4, so this fails instead of running 3 late. It relies on the set being
  // in ascending order as well.
  if (!pending.empty() && !applied.empty() && pending.front()->version < applied.back().version) {
    return Fail(
        fmt::format("{} is not applied, but the later {} is", pending.front()->name, applied.back().name));
  }
  return pending;
}

// For a build at 5 and a database at 7, where 6 is additive and 7 is not, `newer` lists both,
// `blocking` names 7 and the verdict is kAhead. Were 7 additive too, it would be kAheadAdditive.
VersionCheck CheckVersion(const MigrationSet& set, const SchemaRecord& record) {
  VersionCheck check;
  check.database = record.Version();
  check.build = set.Latest();
  for (const AppliedMigration& a : record.applied) {
    if (a.version <= check.build) continue;
    check.newer.push_back(a.name);
    // Only the first migration that is not additive is kept; one is enough to decide the verdict.
    if (!a.additive && check.blocking.empty()) check.blocking = a.name;
  }
  using enum VersionCheck::Verdict;
  if (check.database < check.build) {
    check.verdict = kBehind;
  } else if (check.newer.empty()) {
    check.verdict = kCurrent;
  } else {
    check.verdict = check.blocking.empty() ? kAheadAdditive : kAhead;
  }
  return check;
}

void MigrationConn::Deleter::operator()(pg_conn* conn) const noexcept {
  PQfinish(conn);
}

MigrationConn::MigrationConn(MigrationConn&&) noexcept = default;
MigrationConn& MigrationConn::operator=(MigrationConn&&) noexcept = default;
MigrationConn::~MigrationConn() = default;

Result<MigrationConn> MigrationConn::Open(const std::string& conninfo) {
  // A failed connection attempt still yields an object, which holds the message and has to be
  // released; the owner does so on every return below.
  std::unique_ptr<pg_conn, Deleter> conn(PQconnectdb(conninfo.c_str()));
  if (!conn) return Fail("cannot allocate a database connection");
  if (PQstatus(conn.get()) != CONNECTION_OK) return Fail(trimmed(PQerrorMessage(conn.get())));
  // "does not exist, skipping" and the like, from the IF [NOT] EXISTS that migrations may use.
  if (Status quiet = run(conn.get(), "SET client_min_messages = warning"); !quiet)
    return std::unexpected(std::move(quiet.error()));
  return MigrationConn(std::move(conn));
}

Result<SchemaRecord> MigrationConn::Read() {
  // to_regclass answers null for a missing table where a plain SELECT from it would fail, so
  // absence can be told apart from an error.
  auto exists = exec(conn_.get(), "SELECT to_regclass('schema_migrations') IS NOT NULL");
  if (!exists) return std::unexpected(std::move(exists.error()));
  SchemaRecord record;
  record.exists = PQgetvalue(exists->get(), 0, 0)[0] == 't';
  if (!record.exists) return record;
  auto rows = exec(conn_.get(), kSelectRecords);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (int r = 0; r < PQntuples(rows->get()); ++r) {
    auto value = [&](int c) { return std::string(PQgetvalue(rows->get(), r, c)); };
    // stoi cannot meet an empty text here, since version is an integer primary key and so never
    // null.
    record.applied.push_back({std::stoi(value(0)), value(1), value(2), value(3), value(4) == "t"});
  }
  return record;
}

// The adoption query answers either a version in its first column, or null there and optionally a
// reason in the second.
Result<int> MigrationConn::Adoptable(const MigrationSet& set) {
  auto row = exec(conn_.get(), set.adopt_sql);
  if (!row) return std::unexpected(std::move(row.error()));
  const PGresult* r = row->get();
  if (PQntuples(r) != 1 || PQnfields(r) != 2)
    return Fail("the adoption query must answer one row of two columns");
  if (PQgetisnull(r, 0, 0))
    return Fail(PQgetisnull(r, 0, 1) ? "its shape matches no version" : PQgetvalue(r, 0, 1));
  const int version = std::stoi(PQgetvalue(r, 0, 0));
  // Version 0 needs no entry in the set: it means that no migration counts as applied yet.
  if (version < 0 || version > set.Latest() || (version > 0 && find(set, version) == nullptr))
    return Fail(fmt::format("its shape shows version {}, which this build does not have", version));
  return version;
}

Status MigrationConn::Migrate(const MigrationSet& set, const Progress& progress) {
  // The attempt that does not block comes first so that `progress` can say why nothing happens
  // before the waiting call starts.
  auto free = exec(conn_.get(), fmt::format("SELECT pg_try_advisory_lock({})", kMigrationLock));
  if (!free) return std::unexpected(std::move(free.error()));
  if (PQgetvalue(free->get(), 0, 0)[0] != 't') {
    progress("another migrate is running on this database: waiting for it to finish");
    if (Status locked = run(conn_.get(), fmt::format("SELECT pg_advisory_lock({})", kMigrationLock)); !locked)
      return locked;
  }
  // The outcome is held back so that the unlock runs after a failure too.
  Status done = migrateLocked(set, progress);
  // Were the unlock to fail, the lock would still go with the connection.
  (void)run(conn_.get(), fmt::format("SELECT pg_advisory_unlock({})", kMigrationLock));
  return done;
}

Status MigrationConn::migrateLocked(const MigrationSet& set, const Progress& progress) {
  auto record = Read();
  // A failed Read skips this branch and is reported below, together with a failure of the second
  // Read.
  if (record && !record->exists) {
    if (Status adopted = adopt(set, progress); !adopted) return adopted;
    // Read again so that Pending sees the rows adopt has just written; the first record is empty.
    record = Read();
  }
  if (!record) return std::unexpected(std::move(record.error()));
  auto pending = Pending(set, record->applied);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (pending->empty()) progress("nothing to apply");
  // Each migration commits by itself, so when the third of five fails, the first two stay applied
  // and the next run starts at the third.
  for (const Migration* m : *pending) {
    progress(fmt::format("applying {}", m->name));
    const auto start = std::chrono::steady_clock::now();
    if (Status applied = apply(*m); !applied)
      return std::unexpected(Wrap(fmt::format("{} failed, and was rolled back: ", m->name), applied.error()));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    progress(fmt::format("{} applied in {} ms", m->name, ms));
  }
  return {};
}

Status MigrationConn::adopt(const MigrationSet& set, const Progress& progress) {
  auto version = Adoptable(set);
  if (!version)
    return std::unexpected(Wrap("the database has tables but no schema_migrations, and ", version.error()));
  // The table and its rows appear together or not at all. A table left without its rows would make
  // the next run skip adoption and apply migrations whose tables already exist.
  Status done = run(conn_.get(), "BEGIN");
  if (done) done = run(conn_.get(), kCreateTable);
  for (const Migration& m : set.list) {
    // With a matched version of 3 and a set of 1 to 5, rows are written for 1, 2 and 3, and
    // Pending later gives 4 and 5.
    if (done && m.version <= *version) done = run(conn_.get(), kInsertRecord, recordParams(m));
  }
  if (done) done = run(conn_.get(), "COMMIT");
  if (!done) {
    (void)run(conn_.get(), "ROLLBACK");
    return done;
  }
  // At version 0 nothing was recorded, so there is nothing to tell, and find would give null.
  if (*version > 0) {
    progress(
        fmt::format("the database's tables predate schema_migrations: they match {}, recorded with the "
                    "migrations before it as applied",
                    find(set, *version)->name));
  }
  return {};
}

Status MigrationConn::apply(const Migration& migration) {
  Status done = run(conn_.get(), "BEGIN");
  if (done) done = run(conn_.get(), migration.sql);
  if (done && PQtransactionStatus(conn_.get()) != PQTRANS_INTRANS)
    return Fail("it ended its transaction itself: a migration holds no BEGIN, COMMIT or ROLLBACK");
  if (done) done = run(conn_.get(), kInsertRecord, recordParams(migration));
  if (done) done = run(conn_.get(), "COMMIT");
  // Leaving the failed transaction matters to the caller: until it ends the server refuses further
  // queries, including the unlock in Migrate.
  if (!done) (void)run(conn_.get(), "ROLLBACK");
  return done;
}

}  // namespace rollbook::db
