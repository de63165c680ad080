#include "platform/db/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "schema/migrations.h"

namespace rollbook::db {
namespace {

using ::testing::HasSubstr;

constexpr Migration kList[] = {
    {1, "0001_first", "CREATE TABLE a (id bigint);"},
    {2, "0002_second", "ALTER TABLE a ADD COLUMN b text;"},
    {3, "0003_third", "-- compatible: additive\nCREATE INDEX ON a (b);"},
};
const MigrationSet kSet{kList, "SELECT 0, NULL"};

AppliedMigration applied(const Migration& m, bool additive = false) {
  return {m.version, std::string(m.name), Checksum(m.sql), "2026-01-01 00:00:00 UTC", additive};
}

std::vector<int> versions(const std::vector<const Migration*>& list) {
  std::vector<int> out;
  for (const Migration* m : list) out.push_back(m->version);
  return out;
}

TEST(Migrations, PendingAreWhatTheDatabaseLacksInOrder) {
  AppliedMigration newer{4, "0004_newer", "x", "2026-01-02 00:00:00 UTC", true};
  struct Case {
    std::string name;
    std::vector<AppliedMigration> applied;
    std::vector<int> want;
  };
  for (const Case& c : std::vector<Case>{
           {"empty database", {}, {1, 2, 3}},
           {"part applied", {applied(kList[0]), applied(kList[1])}, {3}},
           {"all applied", {applied(kList[0]), applied(kList[1]), applied(kList[2])}, {}},
           {"a newer build's migration too",
            {applied(kList[0]), applied(kList[1]), applied(kList[2]), newer},
            {}},
       }) {
    SCOPED_TRACE(c.name);
    auto pending = Pending(kSet, c.applied);
    ASSERT_TRUE(pending.has_value()) << pending.error().text;
    EXPECT_EQ(versions(*pending), c.want);
  }
}

TEST(Migrations, PendingRefusesAnEditedOrRenamedMigrationAndAGap) {
  AppliedMigration edited = applied(kList[1]);
  edited.checksum = Checksum("ALTER TABLE a ADD COLUMN c text;");
  AppliedMigration renamed = applied(kList[1]);
  renamed.name = "0002_other";
  struct Case {
    std::string name;
    std::vector<AppliedMigration> applied;
    std::vector<std::string> message;  // pieces of the error's text
  };
  for (const Case& c : std::vector<Case>{
           {"edited",
            {applied(kList[0]), edited},
            {"0002_second was changed after it was applied", "never edited"}},
           {"renamed", {applied(kList[0]), renamed}, {"applied as 0002_other", "0002_second"}},
           {"gap",
            {applied(kList[0]), applied(kList[2])},
            {"0002_second is not applied, but the later 0003_third is"}},
       }) {
    SCOPED_TRACE(c.name);
    auto pending = Pending(kSet, c.applied);
    ASSERT_FALSE(pending.has_value());
    for (const std::string& piece : c.message) EXPECT_THAT(pending.error().text, HasSubstr(piece));
  }
}

TEST(Migrations, CheckVersionAllowsOnlyAdditiveNewerMigrations) {
  using enum VersionCheck::Verdict;
  const AppliedMigration additive{4, "0004_additive", "x", "", true};
  const AppliedMigration breaking{5, "0005_breaking", "y", "", false};
  const std::vector<AppliedMigration> all = {applied(kList[0]), applied(kList[1]), applied(kList[2])};
  auto with = [&](std::vector<AppliedMigration> more) {
    std::vector<AppliedMigration> out = all;
    out.insert(out.end(), more.begin(), more.end());
    return SchemaRecord{true, out};
  };
  struct Case {
    std::string name;
    SchemaRecord record;
    VersionCheck::Verdict want;
    int database;
    std::string blocking;
  };
  for (const Case& c : std::vector<Case>{
           {"no schema_migrations", {false, {}}, kBehind, 0, ""},
           {"behind", {true, {applied(kList[0]), applied(kList[1])}}, kBehind, 2, ""},
           {"current", with({}), kCurrent, 3, ""},
           {"ahead by an additive migration", with({additive}), kAheadAdditive, 4, ""},
           {"ahead by one that is not", with({additive, breaking}), kAhead, 5, "0005_breaking"},
       }) {
    SCOPED_TRACE(c.name);
    VersionCheck check = CheckVersion(kSet, c.record);
    EXPECT_EQ(check.verdict, c.want);
    EXPECT_EQ(check.database, c.database);
    EXPECT_EQ(check.build, 3);
    EXPECT_EQ(check.blocking, c.blocking);
  }
}

TEST(Migrations, AdditiveMarkerIsALineOfItsOwn) {
  struct Case {
    std::string_view sql;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"-- compatible: additive\nCREATE INDEX ON a (b);", true},
           {"-- A new index.\n-- compatible: additive\r\nCREATE INDEX ON a (b);", true},
           {"CREATE INDEX ON a (b);\n-- compatible: additive  ", true},
           {"CREATE INDEX ON a (b); -- compatible: additive", false},
           {"-- compatible: additive, once the service reads b\nALTER TABLE a DROP COLUMN c;", false},
           {"ALTER TABLE a DROP COLUMN c;", false},
       }) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(IsAdditive(c.sql), c.want);
  }
}

// No migration of the schema holds a transaction of its own: the runner makes one per migration, with its
// record, and a migration's own COMMIT would leave it applied but unrecorded.
TEST(Migrations, SchemaMigrationsHoldNoTransactionStatements) {
  for (const Migration& m : schema::Migrations().list) {
    SCOPED_TRACE(m.name);
    for (std::string_view statement : {"BEGIN;", "COMMIT;", "ROLLBACK;", "START TRANSACTION"})
      EXPECT_EQ(m.sql.find(statement), std::string_view::npos) << statement;
  }
}

}  // namespace
}  // namespace rollbook::db
