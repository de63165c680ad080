// Versioned schema migrations: an ordered list of SQL texts, each applied in a transaction of its own
// together with its record in the table schema_migrations (version, name, checksum of the text, time, and
// whether older builds may run on it). Runs over one synchronous libpq connection: it serves a command, or a
// start-up, that runs before anything is served.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

struct pg_conn;

namespace rollbook::db {

// One schema change. Versions run 1, 2, 3, ... without a gap, in the list's order.
struct Migration {
  int version = 0;
  std::string_view name;  // its file's name without ".sql", e.g. "0002_memberships_in_class"
  std::string_view sql;   // statements without BEGIN or COMMIT: the runner makes the transaction
};

// The migrations of a schema, and a query that tells the version of a database whose schema was made before
// migrations were recorded (one row: the version, and a problem that stops the adoption, NULL when none).
struct MigrationSet {
  std::span<const Migration> list;
  std::string_view adopt_sql;

  int Latest() const { return list.empty() ? 0 : list.back().version; }
};

// The marker line that lets builds older than a migration run on a database that has it (a new table, column
// with a default, or index: nothing that an older build's statements would trip over).
inline constexpr std::string_view kAdditiveMarker = "-- compatible: additive";

// The session advisory lock that a migrate holds for its whole run (advisory locks are per database). The
// schema's own transaction-level locks use the two-number form, a space of keys apart from this one.
inline constexpr long long kMigrationLock = 7216000001;

// Whether the text has the marker on a line of its own.
bool IsAdditive(std::string_view sql);

// The checksum recorded for a migration: SHA-256 of its text, in hex.
std::string Checksum(std::string_view sql);

// A migration as a database records it.
struct AppliedMigration {
  int version = 0;
  std::string name;
  std::string checksum;
  std::string applied_at;  // as the server writes a timestamptz
  bool additive = false;
};

// What a database records of its migrations.
struct SchemaRecord {
  bool exists = false;                    // whether schema_migrations is there at all
  std::vector<AppliedMigration> applied;  // ascending by version

  // The highest version applied; 0 when none is.
  int Version() const { return applied.empty() ? 0 : applied.back().version; }
};

// The migrations of `set` that `applied` lacks, in order. An error names the first recorded migration whose
// name or text differs from the list's (a released migration must never be edited), or a missing migration
// below one that is applied.
Result<std::vector<const Migration*>> Pending(const MigrationSet& set,
                                              std::span<const AppliedMigration> applied);

// How a database's version stands to a build's, for the start-up check.
struct VersionCheck {
  enum class Verdict {
    kCurrent,        // the build's latest migration is the database's
    kBehind,         // the database lacks migrations of the build: it must be migrated first
    kAheadAdditive,  // a newer build migrated it, with migrations that older builds may run on
    kAhead,          // a newer build migrated it, and `blocking` may break this build
  };
  Verdict verdict = Verdict::kCurrent;
  int database = 0;                // the database's version
  int build = 0;                   // the build's latest
  std::vector<std::string> newer;  // names of the database's migrations past the build's, in order
  std::string blocking;            // the first of them not marked additive
};
VersionCheck CheckVersion(const MigrationSet& set, const SchemaRecord& record);

// Lines of progress, for standard output or the service's log.
using Progress = std::function<void(std::string_view line)>;

// A connection for migrating a database or reading its version.
class MigrationConn {
 public:
  // Connects with a libpq connection string.
  static Result<MigrationConn> Open(const std::string& conninfo);
  MigrationConn(MigrationConn&&) noexcept;
  MigrationConn& operator=(MigrationConn&&) noexcept;
  ~MigrationConn();

  // The table's rows; none, and exists false, when there is no schema_migrations.
  Result<SchemaRecord> Read();

  // For a database without schema_migrations: the version its shape shows (0 for an empty database), or an
  // error with the problem that stops adopting it.
  Result<int> Adoptable(const MigrationSet& set);

  // Applies what is missing, in order, each migration in a transaction of its own with its record, under a
  // session advisory lock, so that of two runs at once one applies and the other waits and then finds nothing
  // left. A database without schema_migrations is adopted first: the migrations up to the version its shape
  // shows are recorded as applied, never run. Stops at the first failure, whose migration is rolled back and
  // named; those before it stay applied. Reports each step and its time to `progress`.
  Status Migrate(const MigrationSet& set, const Progress& progress);

 private:
  struct Deleter {
    void operator()(pg_conn* conn) const noexcept;
  };
  explicit MigrationConn(std::unique_ptr<pg_conn, Deleter> conn) : conn_(std::move(conn)) {}
  Status migrateLocked(const MigrationSet& set, const Progress& progress);
  Status adopt(const MigrationSet& set, const Progress& progress);
  Status apply(const Migration& migration);

  std::unique_ptr<pg_conn, Deleter> conn_;
};

}  // namespace rollbook::db
