// The SQL of classes: the class row, its picture row, and the roster statements of an import or a
// reconciliation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/pg_pool.h"
#include "platform/error/error.h"
#include "platform/error/task.h"
#include "versions/v1/models/history/attribution.h"

namespace rollbook::v1 {

// A class's picture as stored: the file name and the picture row's id.
struct StoredPicture {
  std::string path;
  std::int64_t id = 0;
};

// The new values of a class edit, by column; a column is set only when its member holds a value. The column
// names are fixed here and never come from input.
struct ClassUpdates {
  std::optional<std::int64_t> course_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> semester;  // set together with year
  std::optional<std::int64_t> year;

  bool Empty() const { return !course_id && !name && !semester && !year; }
};

// One membership row of a class whose section exists, as a reconciliation compares it: the section number
// in decimal, the group's name (empty without a group) and the student id of its user (none without a
// student row); the user's id and name and the section number tell a preview who and where.
struct ClassStudentEntry {
  std::int64_t csid = 0;
  std::string Section;
  std::string Group;
  std::optional<std::string> student_id;
  std::int64_t user_id = 0;
  std::string name;
  std::int64_t section_number = 0;
};

// A class as the class list shows it; `withdrawn` only for a class the user attends.
struct ClassSummary {
  std::int64_t class_id = 0;
  std::int64_t course_id = 0;
  std::string name;
  std::int64_t year = 0;
  std::int64_t semester = 0;
  std::optional<std::string> picture;
  bool withdrawn = false;
};
struct UserClasses {
  std::vector<ClassSummary> teaching, assisting, attending;
};

// A section or group of a class with the number of its memberships.
struct SectionCount {
  std::int64_t section_id = 0;
  std::int64_t section_number = 0;
  std::int64_t members = 0;
};
struct GroupCount {
  std::int64_t group_id = 0;
  std::string group_name;
  std::int64_t members = 0;
};

// A member as the roster export writes it.
struct ExportedMember {
  std::string student_id;
  std::string name;
  std::int64_t section_number = 0;
  std::optional<std::string> group;
};

// The reads of one roster export: one read-only transaction on a connection held for the whole export, so the
// count and every batch of members see one snapshot of the database, and one statement that orders the class
// once, its rows fetched through a cursor a batch at a time so that a large class is never held whole. Each
// batch is a statement of its own, under the pool's statement deadline. The transaction ends after the last
// batch and the connection goes back to the pool; a cursor dropped before that (its client gone) closes its
// connection, which ends the transaction on the server.
class RosterCursor {
 public:
  // Members per batch.
  static constexpr std::int64_t kBatchRows = 1000;

  // Begins the transaction, counts the members without a student row, declares the cursor over the members
  // with one, ordered by student id (byte order) and then user id, and fetches the first batch; one round
  // trip.
  static Task<Result<RosterCursor>> Open(db::PgPool& pool, std::int64_t classID);

  // The memberships of the class whose user has no student row.
  std::int64_t WithoutStudentID() const { return without_student_id_; }
  // The next batch of members (up to kBatchRows); an empty one once all are out.
  Task<Result<std::vector<ExportedMember>>> Next();

 private:
  RosterCursor(db::PgHold hold, std::int64_t without)
      : hold_(std::move(hold)), without_student_id_(without) {}
  // The members of a fetch; ends the transaction after the last batch, and closes the connection on a
  // failure.
  Task<Result<std::vector<ExportedMember>>> batchOf(Result<db::PgResult> fetched);

  std::optional<db::PgHold> hold_;  // none once the transaction has ended
  std::int64_t without_student_id_ = 0;
  std::optional<std::vector<ExportedMember>> first_;  // fetched by Open, until Next gives it
};

// A membership with everything the roster's write routes need: its own id, the member, and its section and
// group by id and by name.
struct Member {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::optional<std::string> student_id;  // none for a user without a student row
  std::string name;
  std::string email;
  std::int64_t section_id = 0;
  std::int64_t section_number = 0;
  std::optional<std::int64_t> group_id;
  std::optional<std::string> group_name;
  bool withdrawn = false;
};

// A student to enrol: the address, the name of a user created for it, the student id, and the membership's
// section and group.
struct Enrolment {
  std::string_view email;
  std::string_view name;
  std::string_view student_id;
  std::int64_t section_id = 0;
  std::optional<std::int64_t> group_id;
};

// Which of an enrolment's statements failed: the user, the student row or the membership.
enum class EnrolStep { kUser, kStudent, kClassStudent };
struct EnrolFailure {
  EnrolStep step;
  Error error;
};

// The roster statements of one import or reconciliation, on one connection held for all of them. Every
// statement commits on its own; commits do not wait for the disk until Finish, whose commit does and so makes
// every earlier one as lasting. From Begin to Finish the session holds its class's roster lock, so that the
// imports and reconciliations of one class run one after another, each reading what the one before it left.
class RosterSession {
 public:
  explicit RosterSession(db::PgHold hold) : hold_(std::move(hold)) {}
  RosterSession(RosterSession&& other) noexcept
      : hold_(std::move(other.hold_)),
        restore_(std::exchange(other.restore_, false)),
        class_id_(other.class_id_) {}
  RosterSession& operator=(RosterSession&&) = delete;
  // A session that ends without Finish (its request abandoned, say) closes its connection: the connection's
  // commits would not wait for the disk, and closing it gives up the class's lock.
  ~RosterSession() {
    if (restore_) hold_.Discard();
  }

  // The section's id, made when the class has no section of that number.
  Task<Result<std::int64_t>> InsertSectionIfNotExist(std::int64_t classID, std::int64_t sectionNumber);
  // The group's id, made when the class has no group of that name.
  Task<Result<std::int64_t>> InsertGroupIfNotExist(std::int64_t classID, std::string_view groupName);
  // The user with the address (made with the name when missing), their student row (made with the student
  // id when missing) and, when `with_membership`, their membership of the class, in that order and in one
  // round trip. A failing step writes nothing of the steps after it.
  Task<std::optional<EnrolFailure>> Enrol(std::int64_t classID, const Enrolment& enrolment,
                                          bool with_membership);
  // The membership alone, for a student that Enrol has made sure of.
  Task<Status> InsertClassStudent(std::int64_t classID, const Enrolment& enrolment);
  // The class's membership rows that have a section, with their users' student ids, in one statement.
  Task<Result<std::vector<ClassStudentEntry>>> GetClassStudentMap(std::int64_t classID);
  Task<Status> UpdateClassStudentSection(std::int64_t classStudentID, std::int64_t sectionID);
  Task<Status> UpdateClassStudentGroup(std::int64_t classStudentID, std::optional<std::int64_t> groupID);
  Task<Status> DeleteClassStudent(std::int64_t classStudentID);

  // Waits for the class's roster lock (held by another session of the class until its Finish) and takes it;
  // then lets the session's commits skip waiting for the disk, and attributes its changes to `who` (one
  // operation, or the request's when an earlier write made it). A reconciliation begins before it reads the
  // class's members. Failing, it changes nothing: the connection is closed when the session ends.
  Task<Status> Begin(std::int64_t classID, const Attribution& who);
  // Restores waiting commits and clears the attribution, makes one commit that waits, after which everything
  // the session wrote is on disk, and gives up the class's lock. A connection that could not be restored is
  // closed rather than handed on.
  Task<Status> Finish();

 private:
  db::PgHold hold_;
  // Begin took the lock or changed the connection's settings, and Finish has not given them back.
  bool restore_ = false;
  std::int64_t class_id_ = 0;  // whose lock Begin took
};

class ClassModel {
 public:
  // `trace` receives the query trace line of each class update. `long_work` is the pool of the long work
  // (roster sessions, exports, history pages, undo), apart from the pool of everything else so that long work
  // never takes a connection that a short request needs.
  ClassModel(db::PgPool& db, db::PgPool& long_work, std::function<void(std::string_view)> trace)
      : DB(db), LongDB(long_work), trace_(std::move(trace)) {}

  // The new class's id. `pictureID` 0 stores no picture.
  Task<Result<std::int64_t>> Insert(Attribution& who, std::int64_t courseID, std::string_view name,
                                    std::int64_t semester, std::int64_t year, std::int64_t pictureID,
                                    std::int64_t creatorUserID) const;
  // Sets the given columns of the class; nothing given sends nothing and prints nothing.
  Task<Status> Edit(Attribution& who, std::int64_t id, const ClassUpdates& updates) const;

  Task<Result<std::int64_t>> InsertPicture(std::string_view path) const;
  // The class's picture, none when it has none; fails as not found when there is no such class.
  Task<Result<std::optional<StoredPicture>>> GetPicturePathByClassID(std::int64_t classID) const;
  // Run for every replacement of the picture's file, also under the same name, so that history records it.
  Task<Status> UpdatePicturePath(Attribution& who, std::int64_t pictureID, std::string_view path) const;
  // Points a class without a picture at the picture row; a class that has one meanwhile (a concurrent edit
  // gave it one) keeps it, and that is an error.
  Task<Status> SetPicture(Attribution& who, std::int64_t classID, std::int64_t pictureID) const;
  Task<Status> DeletePicture(std::int64_t pictureID) const;

  // A connection of the long work's pool held for a roster's statements.
  Task<Result<RosterSession>> OpenRosterSession() const;

  // The classes the user created, assists and attends, each list newest first (year, then semester), then by
  // course and id.
  Task<Result<UserClasses>> ListByUser(std::int64_t userID) const;
  // The class's sections by number and groups by name (byte order), with their membership counts.
  Task<Result<std::vector<SectionCount>>> ListSections(std::int64_t classID) const;
  Task<Result<std::vector<GroupCount>>> ListGroups(std::int64_t classID) const;
  // The class's roster for an export, read through one snapshot (RosterCursor).
  Task<Result<RosterCursor>> ExportRoster(std::int64_t classID) const {
    return RosterCursor::Open(LongDB, classID);
  }
  // Every membership of the class, ordered by student id (byte order, members without one last), then user
  // id; read in the same round trip as `check`, whose result comes first.
  Task<db::Checked<std::vector<Member>>> ListMembers(std::int64_t classID, db::Statement check) const;

  db::PgPool& DB;
  db::PgPool& LongDB;

 private:
  std::function<void(std::string_view)> trace_;
};

}  // namespace rollbook::v1
