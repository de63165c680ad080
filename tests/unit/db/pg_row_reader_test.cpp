// Reading rows into records, over results made by libpq itself without a server: every field type, NULLs,
// skipped columns, and which failure a reading reports.
#include "platform/db/pg_row_reader.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include <gtest/gtest.h>

namespace rollbook::db {
namespace {

constexpr const char* kNull = nullptr;

// A result with these column names and rows of text values; a null pointer is a NULL.
PgResult resultOf(std::initializer_list<const char*> names,
                  std::initializer_list<std::vector<const char*>> rows) {
  PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::vector<PGresAttDesc> columns;
  for (const char* name : names)
    columns.push_back(PGresAttDesc{const_cast<char*>(name), 0, 0, 0, 25, -1, -1});
  EXPECT_TRUE(PQsetResultAttrs(r, static_cast<int>(columns.size()), columns.data()));
  int row = 0;
  for (const std::vector<const char*>& values : rows) {
    for (std::size_t col = 0; col < values.size(); ++col) {
      const char* v = values[col];
      EXPECT_TRUE(PQsetvalue(r, row, static_cast<int>(col), const_cast<char*>(v),
                             v ? static_cast<int>(std::string_view(v).size()) : -1));
    }
    ++row;
  }
  return PgResult(r);
}

struct Record {
  std::int64_t id = 0;
  std::string name;
  std::string_view email;
  bool active = false;
  std::optional<std::int64_t> group;
  std::optional<bool> leader;
  std::optional<std::string> note;
  std::optional<std::string_view> picture;
};

void readRecord(RowReader& r, Record& rec) {
  r.Int(rec.id).Text(rec.name).Skip().Text(rec.email).Bool(rec.active);
  r.OptInt(rec.group).OptBool(rec.leader).OptText(rec.note).OptText(rec.picture);
}

constexpr auto kColumns = {"id", "name", "unused", "email", "active", "group", "leader", "note", "picture"};

TEST(ReadRows, ReadsEveryFieldTypeAndTakesNullAsNoneInOptionalFields) {
  const Result<PgResult> result =
      resultOf(kColumns, {{"7", "Ann", "x", "ann@uni.example", "t", "3", "f", "", "a.png"},
                          {"-8", "", kNull, "", "f", kNull, kNull, kNull, kNull}});
  auto rows = ReadRows<Record>(result, readRecord);
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  const Record& a = rows->at(0);
  EXPECT_EQ(a.id, 7);
  EXPECT_EQ(a.name, "Ann");
  EXPECT_EQ(a.email, "ann@uni.example");  // viewing the result
  EXPECT_TRUE(a.active);
  EXPECT_EQ(a.group, 3);
  EXPECT_EQ(a.leader, false);
  EXPECT_EQ(a.note, "");  // an empty text is no NULL
  EXPECT_EQ(a.picture, "a.png");
  const Record& b = rows->at(1);
  EXPECT_EQ(b.id, -8);
  EXPECT_EQ(b.name, "");
  EXPECT_FALSE(b.active);
  EXPECT_EQ(b.group, std::nullopt);
  EXPECT_EQ(b.leader, std::nullopt);
  EXPECT_EQ(b.note, std::nullopt);
  EXPECT_EQ(b.picture, std::nullopt);
}

// A NULL in a plain field, or a value that does not read as its type (optional or not), fails the whole
// reading with the first such column's error, never a shorter list.
TEST(ReadRows, FailsWithTheFirstUnreadableValue) {
  struct Case {
    std::string_view name;
    std::vector<const char*> second_row;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a NULL where a value is needed",
            {"2", kNull, "", "e", "t", kNull, kNull, kNull, kNull},
            "NULL value in column \"name\""},
           {"an optional integer that is none",
            {"2", "n", "", "e", "t", "x", kNull, kNull, kNull},
            "invalid integer in column \"group\": \"x\""},
           {"an optional truth value that is none",
            {"2", "n", "", "e", "t", kNull, "yes", kNull, kNull},
            "invalid boolean in column \"leader\": \"yes\""},
           {"two faults: the first column's wins",
            {"z", "n", "", "e", "maybe", kNull, kNull, kNull, kNull},
            "invalid integer in column \"id\": \"z\""},
       }) {
    SCOPED_TRACE(c.name);
    const Result<PgResult> result =
        resultOf(kColumns, {{"1", "n", "", "e", "f", kNull, kNull, kNull, kNull}, c.second_row});
    auto rows = ReadRows<Record>(result, readRecord);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().text, c.want);
  }
}

// After a failed read the reader goes on with the next columns, so one check after the whole row suffices.
TEST(RowReader, KeepsTheFirstErrorAndReadsOnAfterIt) {
  PgResult result = resultOf({"a", "b", "c"}, {{"x", "y", "5"}});
  RowReader reader(result, 0);
  std::int64_t a = 0, b = 0, c = 0;
  reader.Int(a).Int(b).Int(c);
  ASSERT_TRUE(reader.error);
  EXPECT_EQ(reader.error->text, "invalid integer in column \"a\": \"x\"");
  EXPECT_EQ(c, 5);
}

TEST(ReadRows, PassesTheStatementsFailureOnAndReadsNoRowsAsAnEmptyList) {
  const Result<PgResult> failed = Fail("relation \"t\" does not exist");
  auto none = ReadRows<Record>(failed, readRecord);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "relation \"t\" does not exist");
  auto empty = ReadRows<Record>(resultOf(kColumns, {}), readRecord);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace rollbook::db
