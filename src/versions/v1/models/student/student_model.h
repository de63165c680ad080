// The SQL of a class's roster: the membership rows of class_student.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/pg_pool.h"
#include "platform/db/pg_result.h"
#include "platform/error/error.h"
#include "platform/error/task.h"
#include "versions/v1/models/history/attribution.h"

namespace rollbook::v1 {

// One listed member. The texts view the result that the StudentList holding this record owns.
struct StudentInfo {
  std::int64_t user_id = 0;
  std::string_view name;
  std::string_view email;
  std::string_view picture;
  std::string_view student_id;  // the student number
  bool withdrawn = false;
  std::int64_t max_score = 0;  // no score is kept: always 0
};

// The roster of a class in the order the database gave it; every row was read whole, so a listing never stops
// short. No rows means the list was never filled.
class StudentList {
 public:
  StudentList(db::PgResult result, std::vector<StudentInfo> rows)
      : result_(std::move(result)), rows_(std::move(rows)) {}

  const std::vector<StudentInfo>& Rows() const { return rows_; }

 private:
  db::PgResult result_;  // owns the texts that rows_ views; moving it leaves them in place
  std::vector<StudentInfo> rows_;
};

// The changes of one membership row, by column. The column names are fixed here and never come from input; a
// column is set only when its member holds a value. Section and group ids stay text, so the database converts
// (and refuses) them.
struct StudentUpdates {
  std::optional<std::string> section_id;
  std::optional<std::string> group_id;
  std::optional<bool> withdrawn;

  bool Empty() const { return !section_id && !group_id && !withdrawn; }
};

class StudentModel {
 public:
  explicit StudentModel(db::PgPool& db) : DB(db) {}

  // Enrols the user with that exact address. Fails when no user has it, or when the insert is refused; a
  // section or group of another class fails as bad input with a message that says which.
  // Every write runs in a transaction of its own, attributed to `who` (history).
  Task<Status> Add(Attribution& who, std::int64_t classID, std::string_view email, std::int64_t sectionID,
                   std::optional<std::int64_t> groupID) const;
  // Removes every membership row of the user in the class; none matching is no failure.
  Task<Status> Delete(Attribution& who, std::int64_t classID, std::int64_t userID) const;
  // Sets the given columns of membership row `id`, only if that row belongs to the class. Nothing to set runs
  // nothing; a row that does not match is no failure. The error is the database's own text, except that a
  // section or group of another class fails as Add's does.
  Task<Status> Edit(Attribution& who, std::int64_t id, std::int64_t classID,
                    const StudentUpdates& updates) const;
  // The members of the class that have a user and a student record, read in one round trip and one snapshot
  // after `check` (which is run whatever it says: the caller decides what its answer means; when the check
  // itself fails, the roster is not read).
  Task<db::Checked<StudentList>> GetByClassID(std::int64_t classID, db::Statement check) const;

  db::PgPool& DB;

 private:
  // Never inlined: where GCC 12 inlines one coroutine into another it reports a false operator delete
  // mismatch.
  [[gnu::noinline]] Task<Status> explainRefusal(Error failure, std::int64_t classID, db::Param section,
                                                db::Param group) const;
};

}  // namespace rollbook::v1
