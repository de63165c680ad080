/*
 * Compares the migrations this build carries with those the database records, for the `rollbook
 * migrate` command and for start-up. Both open one synchronous connection of their own, apart from
 * the pools, apply what is pending if asked to, then read the record and judge it with
 * CheckVersion. The command prints its findings and turns them into an exit status. Start-up logs
 * instead, and ends the process through log::Fatal unless this build can serve on the schema.
 */
#include "versions/v1/router/schema_version.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/db/migrations.h"
#include "platform/db/pg_pool.h"
#include "platform/log/log.h"
#include "schema/migrations.h"

namespace rollbook::v1 {
namespace {

using Verdict = db::VersionCheck::Verdict;

constexpr std::string_view kUsage = "usage: rollbook [migrate [--status]]";

// The database as one synchronous connection's string, with its connect deadline.
std::string connInfo(const DatabaseSettings& db) {
  const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(db.deadlines.connect).count();
  return db::PgPool::ConnInfo(db.host, db.port, db.user, db.password, db.name, db.tls) +
         fmt::format(" connect_timeout={} application_name=rollbook_migrate", timeout);
}

Result<db::MigrationConn> connect(const DatabaseSettings& db) {
  auto conn = db::MigrationConn::Open(connInfo(db));
  if (!conn) return std::unexpected(Wrap("Cannot connect to DB: ", std::move(conn.error())));
  return conn;
}

// Flushes line by line so that progress shows at once even when stdout is a pipe, which is
// otherwise fully buffered.
void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int failed(const Error& error) {
  std::fprintf(stderr, "rollbook migrate: %s\n", error.text.c_str());
  return 1;
}

// The final line of `migrate` and `--status` for a database that has every migration of this build.
std::string currentLine(const db::VersionCheck& check) {
  // Only words the result: both callers return 0 after printing it, even for a newer schema that
  // CheckSchemaAtStart would refuse.
  if (check.newer.empty()) return fmt::format("database schema is at version {}: current", check.database);
  return fmt::format(
      "database schema is at version {}, newer than this build's {} ({})", check.database, check.build,
      check.blocking.empty() ? "compatible with it" : check.blocking + " is not compatible with it");
}

int migrate(const DatabaseSettings& db) {
  auto conn = connect(db);
  if (!conn) return failed(conn.error());
  const db::MigrationSet& set = schema::Migrations();
  if (Status done = conn->Migrate(set, printLine); !done) return failed(done.error());
  // Read after migrating, so the final line states what the database records, not what was meant
  // to be applied.
  auto record = conn->Read();
  if (!record) return failed(record.error());
  printLine(currentLine(db::CheckVersion(set, *record)));
  return 0;
}

// One line per migration of this build and per newer one the database has; then whether it is current.
int status(const DatabaseSettings& db) {
  auto conn = connect(db);
  if (!conn) return failed(conn.error());
  const db::MigrationSet& set = schema::Migrations();
  auto record = conn->Read();
  if (!record) return failed(record.error());
  // With no record of migrations, Adoptable works out which version the existing tables match, 0
  // standing for an empty database. If it gives 3, migrations up to version 3 print as present and
  // later ones as pending.
  if (!record->exists) {
    auto version = conn->Adoptable(set);
    if (!version)
      return failed(Wrap("the database has tables but no schema_migrations, and ", version.error()));
    for (const db::Migration& m : set.list)
      printLine(
          fmt::format("{:<40} {}", m.name, m.version <= *version ? "present, not yet recorded" : "pending"));
    printLine(*version == 0 ? "database schema is empty: run `rollbook migrate`"
                            : fmt::format("database schema matches version {} but records no migrations: run "
                                          "`rollbook migrate` to record them and apply the rest",
                                          *version));
    return 1;
  }
  for (const db::Migration& m : set.list) {
    std::string state = "pending";
    for (const db::AppliedMigration& a : record->applied)
      if (a.version == m.version) state = "applied " + a.applied_at;
    printLine(fmt::format("{:<40} {}", m.name, state));
  }
  // set.list has no entry for a migration newer than the build, so the loop above cannot show it:
  // with Latest() 10 and an applied 11, this prints 11 under the name the database recorded.
  for (const db::AppliedMigration& a : record->applied) {
    if (a.version > set.Latest())
      printLine(fmt::format("{:<40} applied {}, newer than this build{}", a.name, a.applied_at,
                            a.additive ? " (additive)" : ""));
  }
  auto pending = db::Pending(set, record->applied);
  if (!pending) return failed(pending.error());
  if (!pending->empty()) {
    printLine(fmt::format(
        "database schema is at version {}, this build's is {}: {} pending, run `rollbook migrate`",
        record->Version(), set.Latest(), pending->size()));
    return 1;
  }
  printLine(currentLine(db::CheckVersion(set, *record)));
  return 0;
}

}  // namespace

// Exit status 0 means migrated or current, 1 a failure or migrations still to run or record, 2
// wrong usage. The size is tested before args[0] is read, so an empty list falls through to the
// usage line.
int MigrateCommand(std::span<const std::string_view> args, const DatabaseSettings& db) {
  if (args.size() == 1 && args[0] == "migrate") return migrate(db);
  if (args.size() == 2 && args[0] == "migrate" && args[1] == "--status") return status(db);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Runs in initDB once the pool has answered a ping and before any model is built. log::Fatal ends
// the process, and the code relies on that: conn and record are dereferenced with no other guard.
void CheckSchemaAtStart(const DatabaseSettings& db) {
  const std::string& mode = db.migrate;
  // Checked before connecting, so a misspelt mode stops start-up with the database untouched. An
  // empty mode acts as off: the version is checked but nothing is migrated.
  if (mode != "" && mode != "off" && mode != "auto")
    log::Fatal(fmt::format("DB_MIGRATE must be auto or off, not \"{}\"", mode));
  auto conn = connect(db);
  if (!conn) log::Fatal(conn.error().text);
  const db::MigrationSet& set = schema::Migrations();
  if (mode == "auto") {
    Status done =
        conn->Migrate(set, [](std::string_view line) { log::Line("migrate: " + std::string(line)); });
    if (!done) log::Fatal("Cannot migrate the database: " + done.error().text);
  }
  auto record = conn->Read();
  if (!record) log::Fatal("Cannot read the database schema's version: " + record.error().text);
  const db::VersionCheck check = db::CheckVersion(set, *record);
  // For a build at version 10, a database at 10 is served and one at 9 stops start-up. One at 11
  // is served with a log line if migration 11 is marked compatible with older builds, and stops
  // start-up otherwise.
  switch (check.verdict) {
    case Verdict::kCurrent:
      return;
    case Verdict::kBehind:
      log::Fatal(fmt::format("database schema is at version {}, this build needs {}: run `rollbook migrate`",
                             check.database, check.build));
    case Verdict::kAheadAdditive:
      log::Line(
          fmt::format("database schema is at version {}, newer than this build's {}; {} marked compatible "
                      "with older builds: serving",
                      check.database, check.build, fmt::join(check.newer, ", ")));
      return;
    case Verdict::kAhead:
      log::Fatal(
          fmt::format("database schema is at version {}, newer than this build's {}, and {} is not marked "
                      "compatible with older builds: run a build that has it",
                      check.database, check.build, check.blocking));
  }
}

}  // namespace rollbook::v1
