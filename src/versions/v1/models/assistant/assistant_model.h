// The SQL of a class's teaching assistants and instructors.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/pg_pool.h"
#include "platform/db/pg_result.h"
#include "platform/error/error.h"
#include "platform/error/task.h"
#include "versions/v1/models/history/attribution.h"

namespace rollbook::v1 {

// One assistant or instructor. The texts view the result that the AssistantList holding this record owns.
struct Info {
  std::int64_t user_id = 0;
  std::string_view name;
  std::string_view email;
  bool is_leader = false;  // always false for instructors
};

// The assistants (from class_assistant) and the instructors of a class, each in the order the database gave
// them; every row was read whole. An empty list was never filled.
class AssistantList {
 public:
  AssistantList(db::PgResult assistant_rows, std::vector<Info> assistants, db::PgResult instructor_rows,
                std::vector<Info> instructors)
      : assistant_rows_(std::move(assistant_rows)),
        instructor_rows_(std::move(instructor_rows)),
        assistants_(std::move(assistants)),
        instructors_(std::move(instructors)) {}

  const std::vector<Info>& Assistants() const { return assistants_; }
  const std::vector<Info>& Instructors() const { return instructors_; }

 private:
  db::PgResult assistant_rows_;  // own the texts that the lists view
  db::PgResult instructor_rows_;
  std::vector<Info> assistants_;
  std::vector<Info> instructors_;
};

class AssistantModel {
 public:
  explicit AssistantModel(db::PgPool& db) : DB(db) {}

  // Both lists, or the database's error, read in one round trip and one snapshot after `check` (which is run
  // whatever it says: the caller decides what its answer means; when the check itself fails, the lists are
  // not read).
  Task<db::Checked<AssistantList>> GetAssistantsAndInstructors(std::int64_t classID,
                                                               db::Statement check) const;
  // Records the address for the class; one already recorded is left as it is.
  Task<Status> Insert(Attribution& who, std::int64_t classID, std::string_view email) const;
  // Withdraws the address, compared exactly; none recorded is no failure.
  Task<Status> Remove(Attribution& who, std::int64_t classID, std::string_view email) const;

  db::PgPool& DB;
};

}  // namespace rollbook::v1
