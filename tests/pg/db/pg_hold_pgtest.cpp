// A held connection: its statements share one session, and a pipeline runs each statement in its own
// transaction, in order, in one round trip.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pg_test_support.h"
#include "platform/db/pg_pool.h"

namespace rollbook::db {
namespace {

using testing::Dsn;
using testing::Must;
using testing::RunCo;

// Statements of a pipeline over a scratch table: three inserts whose middle one is refused, then a count.
Task<std::vector<std::string>> pipelineOutcomes() {
  auto io = co_await boost::asio::this_coro::executor;
  PgPool pool(io, Dsn(), 1);
  Must(co_await pool.Exec("CREATE TABLE IF NOT EXISTS hold_test (n bigint PRIMARY KEY)"));
  Must(co_await pool.Exec("TRUNCATE hold_test"));
  std::vector<std::string> out;
  {
    auto hold = Must(co_await pool.Hold());
    const Statement statements[] = {
        {"INSERT INTO hold_test VALUES ($1)", {Int(1)}},
        {"INSERT INTO hold_test VALUES ($1)", {Int(1)}},  // the key exists: refused
        {"INSERT INTO hold_test VALUES ($1) RETURNING n", {Int(2)}},
        {"SELECT count(*) FROM hold_test", {}},
        {"SELECT $1::text", {Text(std::string("a\0b", 3))}},  // cannot be sent: ends the pipeline here
        {"SELECT 1", {}},
    };
    std::vector<Result<PgResult>> results = co_await hold.Pipeline(statements);
    for (const auto& r : results) {
      if (!r)
        out.push_back("error: " + r.error().text);
      else
        out.emplace_back(r->Rows() == 0 ? "done" : Must(r->Text(0, 0)));
    }
    // The connection is idle and usable afterwards, and still the same session.
    auto counted = co_await hold.Query("SELECT count(*) FROM hold_test");
    out.emplace_back(Must(Must(std::move(counted)).Text(0, 0)));
  }  // the pool's one connection goes back
  Must(co_await pool.Exec("DROP TABLE hold_test"));
  co_return out;
}

TEST(PgHold, PipelineCommitsEachStatementOnItsOwnAndGoesOnAfterARefusal) {
  std::vector<std::string> got = RunCo(pipelineOutcomes());
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], "done");
  EXPECT_NE(got[1].find("duplicate key"), std::string::npos) << got[1];
  EXPECT_EQ(got[2], "2");  // ran although the one before was refused
  EXPECT_EQ(got[3], "2");  // both inserts committed, each on its own
  EXPECT_EQ(got[4], "error: invalid byte sequence for encoding \"UTF8\": 0x00");
  EXPECT_EQ(got[5], got[4]);
  EXPECT_EQ(got[6], "2");
}

// Session settings made on a held connection stay for its later statements; a discarded hold's connection
// is closed, so its settings never reach another caller.
Task<std::vector<std::string>> settingsAcrossHolds() {
  auto io = co_await boost::asio::this_coro::executor;
  PgPool pool(io, Dsn(), 1);
  std::vector<std::string> out;
  {
    auto hold = Must(co_await pool.Hold());
    Must(co_await hold.Exec("SET application_name = 'held'"));
    out.emplace_back(Must(Must(co_await hold.Query("SHOW application_name")).Text(0, 0)));
    hold.Discard();
    auto after = co_await hold.Query("SELECT 1");
    out.push_back(after ? "ran" : "refused");
  }
  out.emplace_back(Must(Must(co_await pool.Query("SHOW application_name")).Text(0, 0)));
  co_return out;
}

TEST(PgHold, DiscardClosesTheConnectionAndItsSettings) {
  EXPECT_EQ(RunCo(settingsAcrossHolds()), (std::vector<std::string>{"held", "refused", ""}));
}

}  // namespace
}  // namespace rollbook::db
