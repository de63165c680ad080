// The migration runner on a real PostgreSQL, with lists of its own, in a database of its own that each test
// makes and drops (the scripts/with-pg role may create databases).
#include "platform/db/migrations.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg_test_support.h"
#include "platform/error/c_free.h"

namespace rollbook::db {
namespace {

using testing::Env;
using ::testing::HasSubstr;

std::string dsn(const std::string& dbname) {
  return PgPool::ConnInfo(Env("DB_HOST"), Env("DB_PORT"), Env("DB_USER"), Env("DB_PASSWORD"), dbname);
}

// A plain libpq session of the test's own, beside the runner's.
class Sql {
 public:
  explicit Sql(const std::string& dbname) : conn_(PQconnectdb(dsn(dbname).c_str())) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_.get()));
    (*this)("SET client_min_messages = warning");  // no notice of an IF EXISTS that skipped
  }
  // The first value of the statement's result ("" when there is none); throws when it fails.
  std::string operator()(const std::string& sql) {
    std::unique_ptr<PGresult, CFree<PQclear>> r(PQexec(conn_.get(), sql.c_str()));
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
    return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
  }

 private:
  std::unique_ptr<PGconn, CFree<PQfinish>> conn_;
};

class MigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override { Recreate(); }
  void TearDown() override { admin_("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }

  void Recreate() {
    admin_("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    admin_("CREATE DATABASE " + name_);
  }
  MigrationConn Open() { return testing::Must(MigrationConn::Open(dsn(name_))); }

  const std::string name_ = "migrations_pgtest_" + std::to_string(::getpid());
  Sql admin_{Env("DB_NAME")};
};

constexpr Migration kTwo[] = {
    {1, "0001_a", "CREATE TABLE a (id bigint PRIMARY KEY);"},
    {2, "0002_b",
     "CREATE TABLE b (id bigint REFERENCES a (id)); INSERT INTO a VALUES (1); INSERT INTO b VALUES (1);"},
};
constexpr std::string_view kNoAdoption = "SELECT 0, NULL::text";

void ignore(std::string_view) {}

TEST_F(MigrationsTest, AMigrationThatFailsPartWayIsRolledBackAndLeavesThePreviousVersion) {
  struct Case {
    std::string name;
    std::string_view second;  // 0002's text
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"an error after changes", "CREATE TABLE b (id bigint); INSERT INTO b VALUES (1); SELECT 1 / 0;",
            "0002_b failed, and was rolled back: division by zero"},
           {"a broken reference", "CREATE TABLE b (id bigint REFERENCES a (id)); INSERT INTO b VALUES (7);",
            "0002_b failed, and was rolled back: insert or update on table \"b\" violates foreign key "
            "constraint"},
       }) {
    SCOPED_TRACE(c.name);
    Recreate();
    MigrationConn conn = Open();
    const Migration broken[] = {kTwo[0], {2, "0002_b", c.second}};
    Status done = conn.Migrate({broken, kNoAdoption}, ignore);
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error().text, HasSubstr(c.message));
    SchemaRecord record = testing::Must(conn.Read());
    EXPECT_EQ(record.Version(), 1);
    Sql sql(name_);
    EXPECT_EQ(sql("SELECT to_regclass('b') IS NULL"), "t");
    // Mended, the same database takes the rest.
    testing::Must(conn.Migrate({kTwo, kNoAdoption}, ignore));
    EXPECT_EQ(testing::Must(conn.Read()).Version(), 2);
  }
}

TEST_F(MigrationsTest, AnAppliedMigrationWhoseTextChangedStopsTheRunBeforeAnythingIsApplied) {
  MigrationConn conn = Open();
  testing::Must(conn.Migrate({std::span(kTwo, 1), kNoAdoption}, ignore));
  const Migration edited[] = {{1, "0001_a", "CREATE TABLE a (id bigint PRIMARY KEY, x text);"}, kTwo[1]};
  Status done = conn.Migrate({edited, kNoAdoption}, ignore);
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().text, HasSubstr("0001_a was changed after it was applied"));
  EXPECT_EQ(testing::Must(conn.Read()).Version(), 1);
}

// A database made before migrations were recorded: the adoption query's version is recorded, never run (0001
// would fail here, its table being there), and the rest applied; a problem stops it with nothing written.
TEST_F(MigrationsTest, ADatabaseWithoutRecordsIsAdoptedAtTheVersionItsShapeShows) {
  MigrationConn conn = Open();
  Sql sql(name_);
  sql("CREATE TABLE a (id bigint PRIMARY KEY)");
  const std::string refuse = "SELECT NULL::int, 'a table without its index'";
  Status refused = conn.Migrate({kTwo, refuse}, ignore);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text, HasSubstr("a table without its index"));
  EXPECT_FALSE(testing::Must(conn.Read()).exists);

  const std::string by_shape = "SELECT CASE WHEN to_regclass('a') IS NULL THEN 0 ELSE 1 END, NULL::text";
  std::vector<std::string> lines;
  testing::Must(conn.Migrate({kTwo, by_shape}, [&](std::string_view l) { lines.emplace_back(l); }));
  SchemaRecord record = testing::Must(conn.Read());
  ASSERT_EQ(record.applied.size(), 2u);
  EXPECT_EQ(record.applied[0].checksum, Checksum(kTwo[0].sql));
  EXPECT_EQ(sql("SELECT count(*) FROM b"), "1");
  EXPECT_THAT(lines, ::testing::ElementsAre(HasSubstr("they match 0001_a"), "applying 0002_b",
                                            ::testing::StartsWith("0002_b applied in ")));
}

// While another session holds the lock, a run waits, says so, and then applies what is left.
TEST_F(MigrationsTest, ASecondRunWaitsForTheLockThenFindsNothingLeft) {
  testing::Must(Open().Migrate({kTwo, kNoAdoption}, ignore));
  Sql holder(name_);
  holder("SELECT pg_advisory_lock(" + std::to_string(kMigrationLock) + ")");

  std::mutex mutex;
  std::vector<std::string> lines;
  Status done;
  std::thread second([&] {
    MigrationConn conn = Open();
    done = conn.Migrate({kTwo, kNoAdoption}, [&](std::string_view l) {
      std::lock_guard lock(mutex);
      lines.emplace_back(l);
    });
  });
  auto said = [&] {
    std::lock_guard lock(mutex);
    return !lines.empty();
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !said() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  holder("SELECT pg_advisory_unlock(" + std::to_string(kMigrationLock) + ")");
  second.join();
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_THAT(lines, ::testing::ElementsAre(HasSubstr("waiting for it to finish"), "nothing to apply"));
}

}  // namespace
}  // namespace rollbook::db
