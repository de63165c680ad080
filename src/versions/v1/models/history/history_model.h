// The SQL of a class's history: its recorded operations, newest first, with their changes resolved to what
// they mean (the member's student id and name, section number, group name, picture) as of the reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/pg_pool.h"
#include "platform/error/error.h"
#include "platform/error/task.h"

namespace rollbook::v1 {

// One side of a change (the row before or after it). Which members hold a value depends on the entity; the
// ids come from the recorded row, the names from the rows they name now.
struct HistoryValues {
  std::optional<std::int64_t> id, user_id, section_id, section_number, group_id, course_id, year, semester;
  std::optional<std::string> student_id, name, email, group_name, class_name, picture;
  std::optional<bool> withdrawn, is_leader;
};

struct HistoryChange {
  std::int64_t id = 0;
  std::string entity;  // class_student, class_assistant, assistant, class or picture
  std::optional<HistoryValues> before, after;
};

struct HistoryActor {
  std::int64_t id = 0;
  std::string email, name;
};

struct HistoryOperation {
  std::int64_t id = 0;
  std::string at;  // UTC, RFC 3339 with microseconds
  std::optional<HistoryActor> actor;
  std::optional<std::string> route;
  std::optional<std::int64_t> undoes;
  std::vector<HistoryChange> changes;  // in the order they were made
  // Set when more of the operation's changes follow those shown: the id of the last one shown.
  std::optional<std::int64_t> continue_after;
};

// A place inside an operation: after its change `after_change`.
struct HistoryCursor {
  std::int64_t operation = 0;
  std::int64_t after_change = 0;
};

// Which page of a class's history to read, and how much it holds.
struct HistoryPage {
  std::optional<std::int64_t> before;   // the operations with ids below it (none: from the newest)
  std::optional<HistoryCursor> cursor;  // instead: the operation's changes after the cursor, then those below
  std::int64_t limit = 50;              // operations, at most
  std::int64_t changes = 1000;          // changes in all, at most (HISTORY_PAGE_CHANGES)
};

// A page of the operations that changed the class, newest first, each with its changes to the class in the
// order they were made: operations are added while their changes fit within `changes`, and the first is
// always there, cut after `changes` of them (continue_after set) when it has more. Read in the same round
// trip and snapshot as `check`, whose result comes first.
Task<db::Checked<std::vector<HistoryOperation>>> ReadHistory(db::PgPool& db, std::int64_t classID,
                                                             HistoryPage page, db::Statement check);

// What an entry of the change feed did: rows inserted, deleted, members moved (section or group), and every
// other update.
struct FeedCounts {
  std::int64_t added = 0, removed = 0, moved = 0, changed = 0;
};

// One entry of a class's change feed (see schema/migrations/0008_change_feed.sql): a step of an operation,
// with its changes in the class as the history shows them, the first `changes` of them (continue_after set
// when there are more), and what all of them did.
struct FeedEntry {
  std::int64_t position = 0;
  HistoryOperation operation;
  FeedCounts counts;
};

// The class's feed after position `after`, oldest first: at most `entries`, as many as fit within `changes`
// shown changes (each entry shows at most `changes`), and at least one when there is one.
Task<Result<std::vector<FeedEntry>>> ReadFeed(db::PgPool& db, std::int64_t classID, std::int64_t after,
                                              std::int64_t entries, std::int64_t changes);

// The class's newest feed position (0 while its feed is empty), read behind `check` in one round trip and
// snapshot.
Task<db::Checked<std::int64_t>> ReadFeedHead(db::PgPool& db, std::int64_t classID, db::Statement check);

}  // namespace rollbook::v1
