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
};

// Up to `limit` operations that changed the class, newest first, with ids below `before` (none: from the
// newest), each with every change it made to the class; read in the same round trip and snapshot as `check`,
// whose result comes first.
Task<db::Checked<std::vector<HistoryOperation>>> ReadHistory(db::PgPool& db, std::int64_t classID,
                                                             std::optional<std::int64_t> before,
                                                             std::int64_t limit, db::Statement check);

}  // namespace rollbook::v1
