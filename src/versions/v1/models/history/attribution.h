// Who makes a request's writes, for the history that the schema's triggers record: the acting user, the
// route, and the operation that the request's first recorded change created. Every write of the service runs
// in a transaction that starts with these settings (see schema/migrations/0004_history.sql), so a change can
// never be recorded without them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/db/pg_pool.h"
#include "platform/error/error.h"
#include "platform/error/task.h"

namespace rollbook::v1 {

// One request's attribution. It learns the operation id from the first write that recorded a change, and
// hands it to the request's later writes, on whatever connection they run, so that one request is one
// operation however many transactions it takes. Used by one request at a time: not shared between requests.
struct Attribution {
  Attribution(std::int64_t actor_id, std::string route_text)
      : actor(actor_id), route(std::move(route_text)) {}

  std::int64_t actor = 0;  // 0 for none: an operation with no acting user
  std::string route;       // e.g. "PATCH /v1/class"
  std::optional<std::int64_t> operation;
};

// Runs `statement` in one transaction after the attribution's settings, in one round trip, and gives its
// result; learns the operation when the statement recorded the request's first change.
Task<Result<db::PgResult>> AttributedQuery(db::PgPool& db, Attribution& who, db::Statement statement);
Task<Status> AttributedExec(db::PgPool& db, Attribution& who, db::Statement statement);

// For a held connection whose statements commit one by one (a roster import): the settings for the rest of
// the session, with synchronous_commit off, and, at the end of the run, their reset together with a commit
// that waits for the disk. The run's changes form one operation, or join the request's when `who` knows it.
db::Statement BeginAttributedSession(const Attribution& who);
db::Statement EndAttributedSession();

}  // namespace rollbook::v1
