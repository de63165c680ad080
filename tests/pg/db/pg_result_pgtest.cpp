/*
 * Runs statements against a live PostgreSQL server and checks how the values in a result are read
 * back as integers, booleans and text. Coroutines do the database work on a pool of one connection
 * and return their results, which RunCo hands to the plain test bodies. The checks therefore run
 * after the pool and its io_context are gone, so a result must stay readable without them. Must
 * turns a failed statement into an exception that ends the test, while reads expected to fail are
 * inspected as errors.
 */
#include "platform/db/pg_result.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "pg_test_support.h"
#include "platform/db/pg_pool.h"

namespace rollbook::db {
namespace {

using testing::Dsn;
using testing::Must;
using testing::RunCo;
namespace asio = boost::asio;

constexpr std::string_view kInsert = "INSERT INTO t (n, b, s) VALUES ($1, $2, $3)";

Task<PgResult> writeAndReadBack() {
  // One connection, so the temporary table stays in sight.
  PgPool pool(co_await asio::this_coro::executor, Dsn(), 1);
  Must(co_await pool.Query("CREATE TEMP TABLE t (n bigint, b boolean, s text)"));
  auto first = Must(co_await pool.Query(kInsert, {Int(-42), Bool(true), Text("it's \"q\" \\ é")}));
  EXPECT_EQ(first.AffectedRows(), 1u);
  // Untyped: the server gives the text parameters the columns' types.
  Must(co_await pool.Query(kInsert, {Text("7"), Text("f"), Text("")}));
  // With n NULL, this row fails the WHERE of the UPDATE below, which is why that statement reports
  // 2 affected rows and not 3.
  Must(co_await pool.Query(kInsert, {Null(), Null(), Null()}));
  auto updated = Must(co_await pool.Query("UPDATE t SET b = NOT b WHERE n IS NOT NULL"));
  EXPECT_EQ(updated.AffectedRows(), 2u);
  // The explicit order fixes the row numbers the test relies on: -42 is row 0, 7 is row 1 and the
  // NULL row is row 2.
  co_return Must(co_await pool.Query("SELECT n, b, s FROM t ORDER BY n NULLS LAST"));
}

TEST(PgResult, TextParamsReachIntBoolAndTextColumnsAndReadBack) {
  PgResult rows = RunCo(writeAndReadBack());
  ASSERT_EQ(rows.Rows(), 3u);

  EXPECT_EQ(rows.Int(0, 0).value(), -42);
  // Inserted as true, then flipped by the UPDATE; row 1 went in as "f" and so reads true.
  EXPECT_EQ(rows.Bool(0, 1).value(), false);
  EXPECT_EQ(rows.Text(0, 2).value(), "it's \"q\" \\ é");
  EXPECT_EQ(rows.Int(1, 0).value(), 7);
  EXPECT_EQ(rows.Bool(1, 1).value(), true);
  EXPECT_FALSE(rows.IsNull(1, 2));  // empty text is not NULL
  EXPECT_EQ(rows.OptText(1, 2), std::optional<std::string_view>(""));

  for (std::size_t col = 0; col < 3; ++col) {
    SCOPED_TRACE(col);
    EXPECT_TRUE(rows.IsNull(2, col));
    EXPECT_EQ(rows.OptText(2, col), std::nullopt);
    EXPECT_FALSE(rows.Text(2, col).has_value());
  }
  // The error carries the column's name, not its index, so a failed read can be traced to the
  // query.
  EXPECT_EQ(rows.Int(2, 0).error().text, "NULL value in column \"n\"");
  EXPECT_EQ(rows.Bool(2, 1).error().text, "NULL value in column \"b\"");
  EXPECT_FALSE(rows.Text(3, 0).has_value());  // past the last row
  EXPECT_FALSE(rows.Text(0, 3).has_value());  // past the last column
}

Task<bool> nullTravelsAsNull() {
  PgPool pool(co_await asio::this_coro::executor, Dsn(), 1);
  // The server itself evaluates IS NULL, so this shows what arrived, independently of how PgResult
  // reads NULLs.
  auto r = Must(co_await pool.Query("SELECT $1::text IS NULL, $2::text IS NULL", {Null(), Text("")}));
  co_return Must(r.Bool(0, 0)) && !Must(r.Bool(0, 1));
}

TEST(PgResult, NullParamArrivesAsSqlNullAndEmptyTextDoesNot) {
  EXPECT_TRUE(RunCo(nullTravelsAsNull()));
}

// Each text, read back as a one-column result.
Task<std::vector<PgResult>> echo(std::vector<std::string> texts) {
  PgPool pool(co_await asio::this_coro::executor, Dsn(), 1);
  std::vector<PgResult> out;
  // Results keep the order of the texts, so callers can match results[i] to cases[i].
  for (const std::string& t : texts)
    out.push_back(Must(co_await pool.Query("SELECT $1::text AS v", {Text(t)})));
  co_return out;
}

TEST(PgResult, IntReadsOnlyWholeSigned64BitDecimals) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  };
  // Both ends of the 64-bit range are accepted, and 9223372036854775808, one past the maximum,
  // must give an error instead of wrapping. Spaces, fractions and exponents are refused too.
  const std::vector<Case> cases = {{"42", 42},
                                   {"-7", -7},
                                   {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                   {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                                   {"9223372036854775808", std::nullopt},
                                   {"1.5", std::nullopt},
                                   {"1e3", std::nullopt},
                                   {"abc", std::nullopt},
                                   {"", std::nullopt},
                                   {" 1", std::nullopt},
                                   {"1 ", std::nullopt}};
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(c.in);
  auto results = RunCo(echo(texts));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("\"" + cases[i].in + "\"");
    auto got = results[i].Int(0, 0);
    if (cases[i].want) {
      EXPECT_EQ(got.value(), *cases[i].want);
    } else {
      // ASSERT leaves the test here if a value was wrongly accepted, since error() below needs a
      // failed result.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, "invalid integer in column \"v\": \"" + cases[i].in + "\"");
    }
  }
}

TEST(PgResult, BoolReadsTheServersTAndF) {
  struct Case {
    std::string in;
    std::optional<bool> want;
  };
  // The echo casts to text, not boolean, so the server returns "true" and "1" unchanged and the
  // reader must refuse them itself.
  const std::vector<Case> cases = {
      {"t", true}, {"f", false}, {"true", std::nullopt}, {"1", std::nullopt}, {"", std::nullopt}};
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(c.in);
  auto results = RunCo(echo(texts));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("\"" + cases[i].in + "\"");
    auto got = results[i].Bool(0, 0);
    if (cases[i].want)
      EXPECT_EQ(got.value(), *cases[i].want);
    else
      EXPECT_FALSE(got.has_value());
  }
}

}  // namespace
}  // namespace rollbook::db
