// The SQL of an undo: one operation of a class's history reverted in one transaction, on one held connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/pg_pool.h"
#include "platform/error/error.h"
#include "platform/error/task.h"
#include "versions/v1/models/history/attribution.h"

namespace rollbook::v1 {

// A later change to a row that the operation changed: the change's operation, the row (entity and its key
// within the class, as history names them), and the operation's route (none for an outside tool) and time.
struct UndoConflict {
  std::int64_t operation = 0;
  std::string entity;
  std::string key;
  std::optional<std::string> route;
  std::string at;  // ISO 8601 in UTC, to the microsecond
};

// What an applied undo did: its own operation (none when putting back changed nothing), the rows it put
// back, and the rows of the operation it left as they are (a class's creation, its picture: see Apply).
struct UndoOutcome {
  std::optional<std::int64_t> operation;
  std::int64_t reverted = 0;
  std::int64_t skipped = 0;
};

// One undo's transaction. Begin opens it with the request's attribution (the acting user and the route) and
// the operation undone as the history's attribution, and locks the class's current rows that the operation
// changed, so that no write can slip between the check and the undo's own writes. A session dropped before
// Apply or Rollback closes its connection, which ends the transaction on the server.
class UndoSession {
 public:
  UndoSession(UndoSession&&) = default;
  UndoSession& operator=(UndoSession&&) = delete;

  static Task<Result<UndoSession>> Begin(db::PgPool& pool, const Attribution& who, std::int64_t classID,
                                         std::int64_t operationID);

  // Whether the operation changed anything in the class.
  bool Found() const { return found_; }
  // The later changes to the rows that the operation changed and an undo would put back, read after the
  // locks; none means the undo may go ahead.
  const std::vector<UndoConflict>& Conflicts() const { return conflicts_; }

  // Puts every row the operation changed back as it was before it and commits. Each row goes back to its
  // state before the operation's first change to it: a deleted row is inserted again with its ids, an
  // inserted one deleted, an updated one given its old values. Not put back: the class row's creation (a
  // class is never deleted) and its picture (a replaced file is gone), nor the users, students, sections
  // and groups an operation made, which history does not hold. A failed write rolls everything back.
  Task<Result<UndoOutcome>> Apply();
  Task<Status> Rollback();

  // The later changes as Conflicts() gives them, read outside any transaction (after a failed Apply, whose
  // write a concurrent change refused).
  static Task<Result<std::vector<UndoConflict>>> ReadConflicts(db::PgPool& pool, std::int64_t classID,
                                                               std::int64_t operationID);

 private:
  UndoSession(db::PgHold hold, std::int64_t classID, std::int64_t operationID)
      : hold_(std::move(hold)), class_id_(classID), operation_id_(operationID) {}

  db::PgHold hold_;
  std::int64_t class_id_ = 0;
  std::int64_t operation_id_ = 0;
  bool found_ = false;
  std::int64_t reverted_ = 0;
  std::int64_t skipped_ = 0;
  std::vector<UndoConflict> conflicts_;
};

}  // namespace rollbook::v1
