// The change feed's numbering in the schema (0008_change_feed.sql): positions follow commit order, a change
// that rolls back takes none, a run of commits (an import) is one entry at its end, and a run whose
// connection went away without ending it is numbered by the sweep.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "../db/pg_test_support.h"
#include "platform/db/pg_pool.h"

namespace rollbook::db {
namespace {

using testing::Dsn;
using testing::Must;
using testing::RunCo;

// A class of its own for each test, so that the feed's other rows do not matter.
Task<std::int64_t> newClass(PgPool& pool) {
  auto user = Must(co_await pool.Query(
      "INSERT INTO \"user\" (email, name, picture) VALUES ('feed-' || gen_random_uuid() || '@uni.example', "
      "'Feed Test', '') RETURNING id"));
  auto made = Must(co_await pool.Query(
      "INSERT INTO class (course_id, name, semester, year, creator_user_id) VALUES (1, 'feed', 1, 2026, $1) "
      "RETURNING id",
      {Int(Must(user.Int(0, 0)))}));
  co_return Must(made.Int(0, 0));
}

Task<Status> addAssistant(PgHold& hold, std::int64_t classID, std::string email) {
  co_return co_await hold.Exec("INSERT INTO assistant (class_id, email) VALUES ($1, $2)",
                               {Int(classID), Text(email)});
}

// The class's feed after its creation (position 1): each entry's operation and number of changes.
Task<std::vector<std::pair<std::int64_t, std::int64_t>>> feedOf(PgPool& pool, std::int64_t classID) {
  auto rows =
      Must(co_await pool.Query("SELECT operation_id, added + removed + moved + changed FROM class_feed WHERE "
                               "class_id = $1 AND position > 1 "
                               "ORDER BY position",
                               {Int(classID)}));
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (std::size_t i = 0; i < rows.Rows(); ++i) out.emplace_back(Must(rows.Int(i, 0)), Must(rows.Int(i, 1)));
  co_return out;
}

Task<std::int64_t> operationOf(PgPool& pool, std::int64_t classID, const std::string& email) {
  auto op = Must(co_await pool.Query(
      "SELECT operation_id FROM history WHERE class_id = $1 AND entity = 'assistant' AND entity_key = $2",
      {Int(classID), Text(email)}));
  co_return Must(op.Int(0, 0));
}

using Feed = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A long transaction begun first, a short one committed while it runs, then the long one's commit; and a
// transaction rolled back between.
Task<int> outOfOrder() {
  auto io = co_await boost::asio::this_coro::executor;
  PgPool pool(io, Dsn(), 3);
  const std::int64_t classID = co_await newClass(pool);
  auto long_one = Must(co_await pool.Hold());
  Must(co_await long_one.Exec("BEGIN"));
  Must(co_await addAssistant(long_one, classID, "long@uni.example"));
  {
    auto short_one = Must(co_await pool.Hold());
    Must(co_await addAssistant(short_one, classID, "short@uni.example"));
    auto undone = Must(co_await pool.Hold());
    Must(co_await undone.Exec("BEGIN"));
    Must(co_await addAssistant(undone, classID, "undone@uni.example"));
    Must(co_await undone.Exec("ROLLBACK"));
  }
  Feed before_long = co_await feedOf(pool, classID);
  Must(co_await long_one.Exec("COMMIT"));
  Feed after_long = co_await feedOf(pool, classID);
  const std::int64_t long_op = co_await operationOf(pool, classID, "long@uni.example");
  const std::int64_t short_op = co_await operationOf(pool, classID, "short@uni.example");
  EXPECT_LT(long_op, short_op);  // the long one began first
  EXPECT_EQ(before_long, (Feed{{short_op, 1}}));
  EXPECT_EQ(after_long, (Feed{{short_op, 1}, {long_op, 1}}));  // after the short one: it committed after
  co_return 0;
}

TEST(ChangeFeed, PositionsFollowCommitOrderAndARollbackTakesNone) {
  RunCo(outOfOrder());
}

constexpr std::string_view kBeginRun =
    "SELECT set_config('rollbook.scope', 'session', false), set_config('rollbook.feed_class', '', false)";
constexpr std::string_view kEndRun =
    "SELECT feed_close_run(), set_config('rollbook.scope', '', false), set_config('rollbook.feed_class', '', "
    "false), set_config('rollbook.operation', '', false)";

// A run commits row by row and is one entry at its end, after what committed meanwhile; a run abandoned by
// its connection is numbered by the sweep.
Task<int> runs() {
  auto io = co_await boost::asio::this_coro::executor;
  PgPool pool(io, Dsn(), 3);
  const std::int64_t classID = co_await newClass(pool);
  {
    auto run = Must(co_await pool.Hold());
    Must(co_await run.Exec(kBeginRun));
    Must(co_await addAssistant(run, classID, "run1@uni.example"));
    Must(co_await addAssistant(run, classID, "run2@uni.example"));
    auto other = Must(co_await pool.Hold());
    Must(co_await addAssistant(other, classID, "meanwhile@uni.example"));
    Feed meanwhile = co_await feedOf(pool, classID);
    EXPECT_EQ(meanwhile.size(), 1u);  // the run's rows are committed, not yet numbered
    Must(co_await run.Exec(kEndRun));
  }
  const std::int64_t run_op = co_await operationOf(pool, classID, "run1@uni.example");
  const std::int64_t other_op = co_await operationOf(pool, classID, "meanwhile@uni.example");
  Feed ended = co_await feedOf(pool, classID);
  EXPECT_EQ(ended, (Feed{{other_op, 1}, {run_op, 2}}));
  {
    auto run = Must(co_await pool.Hold());
    Must(co_await run.Exec(kBeginRun));
    Must(co_await addAssistant(run, classID, "lost@uni.example"));
    run.Discard();  // the connection closes with the run open, as when its service fails
  }
  const std::int64_t lost_op = co_await operationOf(pool, classID, "lost@uni.example");
  // The server ends the closed connection's session a moment later; the sweep numbers its run once it has.
  Feed swept;
  for (int tries = 0; tries < 500 && swept.size() < 3; ++tries) {
    Must(co_await pool.Exec("SELECT feed_close_abandoned()"));
    swept = co_await feedOf(pool, classID);
    boost::asio::steady_timer pause(io, std::chrono::milliseconds(20));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  EXPECT_EQ(swept, (Feed{{other_op, 1}, {run_op, 2}, {lost_op, 1}}));
  co_return 0;
}

TEST(ChangeFeed, ARunIsOneEntryAtItsEndAndAnAbandonedOneIsSwept) {
  RunCo(runs());
}

}  // namespace
}  // namespace rollbook::db
