/*
 * Reads an uploaded roster file and applies it to a class, as the import of a new class or as a
 * reconciliation with the members of an existing one, next to the writes of the picture and the
 * class's fields. CreateClass, EditClass and PreviewEdit read the file first through ReadRoster
 * and refuse one over a limit before their other steps. Roster writes go through a RosterSession,
 * begun before the first statement and finished after the last, even when one failed. The edit and
 * its preview share planRoster, which decides what would change.
 */
#include "versions/v1/services/class/class_service.h"

#include <fmt/format.h>

#include "platform/fs/blocking.h"
#include "versions/v1/services/class/roster_file.h"
#include "versions/v1/services/class/roster_plan.h"
#include "versions/v1/services/class/roster_writer.h"

namespace rollbook::v1 {

// Read whole before any row is written, so a malformed record anywhere writes nothing.
Task<Result<RosterFile>> ReadRoster(const UploadedFile& file, RosterRules rules, const RosterLimits& limits,
                                    RosterObserver* observer) {
  RosterReader reader(rules, limits);
  if (observer != nullptr) reader.Observe(*observer);
  // The declared size is put to the reader before any byte is read, so a file refused for it costs
  // no work on the blocking pool.
  if (Status size = reader.Expect(file.size); !size) co_return std::unexpected(std::move(size.error()));
  Result<RosterFile> roster;
  // The lambda works on locals of this coroutine by reference. They and `read` itself live in the
  // coroutine's frame, which stays in place while the call below is awaited.
  const std::function<Status()> read = [&file, &reader, &roster] {
    Status parsed;
    Status piece = file.read([&](std::string_view bytes) {
      parsed = reader.Feed(bytes);
      // Tells the file whether the reader took the piece. The reason for a refusal stays in
      // `parsed`, apart from `piece`, which reports the reading itself.
      return parsed.has_value();
    });
    if (!piece)
      roster = std::unexpected(std::move(piece.error()));
    else if (!parsed)
      roster = std::unexpected(std::move(parsed.error()));
    else
      roster = reader.Finish();
    // The outcome travels in `roster`, so the job itself reports success even when the file was
    // refused.
    return Status{};
  };
  co_await fs::RunBlocking(read);
  co_return roster;
}

namespace {

// A roster over a limit refuses the whole request; any other fault of the file is reported by the step that
// applies it, after the steps before it, as ever.
bool overLimit(const std::optional<Result<RosterFile>>& roster) {
  // False without a file, for a file that was read, and for a fault of another kind. So a
  // malformed file passes here, and CreateClass still inserts the class before importRoster
  // reports the fault.
  return roster && !*roster && (*roster).error().kind == ErrorKind::kTooLarge;
}

// Indexed by the step at which RosterWriter::Enrol failed, so the order must match the values of
// that step, and a new step needs an entry here. Entry 0 also labels a session that could not be
// opened or begun.
constexpr std::string_view kImportPrefix[] = {
    "insert user: ", "insert student: ", "insert section: ", "insert group: ", "insert class_student: "};

// The session's commits are made lasting before the answer, whatever the outcome: what was written before a
// failure stays, and must not be lost either. A failure to do so fails a run that had succeeded.
Task<Status> finish(RosterSession& session, Status outcome) {
  Status lasting = co_await session.Finish();
  // If both the run and the session's finish failed, the run's own error is returned and the other
  // is dropped.
  if (outcome && !lasting) co_return Fail("failed to save the roster: " + lasting.error().text);
  co_return outcome;
}

// Enrols the rows in file order and stops at the first failure. If the third row fails, the first
// two stay enrolled and `imported` has grown by 2.
Task<Status> applyImport(RosterWriter& writer, const std::vector<RosterRow>& rows,
                         metrics::Counter& imported) {
  for (const RosterRow& row : rows) {
    if (auto failed = co_await writer.Enrol(row, CreateSectionNumber(row.section)))
      co_return std::unexpected(
          Wrap(kImportPrefix[static_cast<int>(failed->step)], std::move(failed->error)));
    imported.Add();
  }
  co_return Status{};
}

// The plan's records in file order, then the removals; any failing statement ends it with its own error.
Task<Status> applyReconcile(RosterSession& session, RosterWriter& writer, const RosterPlan& plan,
                            const std::vector<RosterRow>& rows, RosterCounts& counts) {
  for (const PlannedRow& planned : plan.rows) {
    // `planned.row` is an index into the rows that the plan was made from, so `rows` must be that
    // same list in the same order.
    const RosterRow& row = rows[planned.row];
    // Without a csid the student is not yet a member: the row is enrolled whole, and the moves
    // below do not apply.
    if (!planned.csid) {
      if (auto failed = co_await writer.Enrol(row, EditSectionNumber(row.section)))
        co_return std::unexpected(std::move(failed->error));
      counts.reconciled.Add();
      continue;
    }
    if (planned.section_differs) {
      auto section = co_await writer.Section(EditSectionNumber(row.section));
      if (!section) co_return std::unexpected(std::move(section.error()));
      if (Status moved = co_await session.UpdateClassStudentSection(*planned.csid, *section); !moved)
        co_return moved;
    }
    if (planned.group_differs) {
      auto group = co_await writer.Group(GroupName(row.group));
      if (!group) co_return std::unexpected(std::move(group.error()));
      if (Status moved = co_await session.UpdateClassStudentGroup(*planned.csid, *group); !moved)
        co_return moved;
    }
    // Reached also by a row that differs in nothing, which counts without a write. A row whose
    // section moved but whose group failed is not counted, though the section move stays.
    counts.reconciled.Add();
  }
  // Removals come last, so a row that fails above leaves every member in the class.
  for (std::int64_t csid : plan.removals) {
    if (Status removed = co_await session.DeleteClassStudent(csid); !removed) co_return removed;
    counts.removed.Add();
  }
  co_return Status{};
}

}  // namespace

Task<Status> ClassService::CreateClass(std::int64_t courseID, std::string_view name, std::int64_t semester,
                                       std::int64_t year, const std::optional<UploadedFile>& pictureFile,
                                       const std::optional<UploadedFile>& csvFile, std::int64_t creatorUserID,
                                       Attribution& who) const {
  std::optional<Result<RosterFile>> roster;
  if (csvFile) roster = co_await ReadRoster(*csvFile, RosterRules::kCreate, roster_limits_);
  if (overLimit(roster)) co_return std::unexpected(std::move(roster->error()));
  // Stays 0 when no picture was uploaded, and is passed to Insert as it is.
  std::int64_t picture_id = 0;
  if (pictureFile) {
    auto stored = co_await storeNewPicture(*pictureFile);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    picture_id = *stored;
  }
  auto classID = co_await Model.Insert(who, courseID, name, semester, year, picture_id, creatorUserID);
  if (!classID) co_return Fail("failed to add class: " + classID.error().text);
  if (roster) co_return co_await importRoster(who, *classID, std::move(*roster));
  co_return Status{};
}

Task<Status> ClassService::EditClass(std::int64_t id, const std::optional<UploadedFile>& pictureFile,
                                     const std::optional<UploadedFile>& csvFile, const ClassUpdates& updates,
                                     Attribution& who) const {
  std::optional<Result<RosterFile>> roster;
  if (csvFile) roster = co_await ReadRoster(*csvFile, RosterRules::kEdit, roster_limits_);
  if (overLimit(roster)) co_return std::unexpected(std::move(roster->error()));
  if (pictureFile) {
    if (Status replaced = co_await replacePicture(who, id, *pictureFile); !replaced) co_return replaced;
  }
  if (Status edited = co_await Model.Edit(who, id, updates); !edited)
    co_return Fail("failed to edit class: " + edited.error().text);
  // By now the picture and the fields are written, so a roster that fails here leaves both
  // changed.
  if (roster) co_return co_await reconcileRoster(who, id, std::move(*roster));
  co_return Status{};
}

Task<Status> ClassService::importRoster(Attribution& who, std::int64_t classID,
                                        Result<RosterFile> roster) const {
  if (!roster) co_return Fail("failed to read CSV content: " + roster.error().text);
  if (roster->empty) co_return Fail("CSV is empty");
  if (roster->missing) co_return Fail(fmt::format("CSV missing required column: {}", *roster->missing));
  // A file with only a header is a success with no members, and no session is opened for it.
  if (roster->rows.empty()) co_return Status{};
  auto session = co_await Model.OpenRosterSession();
  if (!session) co_return std::unexpected(Wrap(kImportPrefix[0], std::move(session.error())));
  // Without waiting commits a statement costs a round trip, not a disk flush; finish() makes them lasting.
  // Unattributed, the rows would be recorded as an outside tool's: nothing is written then.
  if (Status begun = co_await session->Begin(classID, who); !begun)
    co_return std::unexpected(Wrap(kImportPrefix[0], std::move(begun.error())));
  RosterWriter writer(*session, classID, domains_);
  Status imported = co_await applyImport(writer, roster->rows, counts_.imported);
  co_return co_await finish(*session, std::move(imported));
}

Task<Result<RosterPreview>> ClassService::planRoster(RosterSession& session, std::int64_t classID,
                                                     Result<RosterFile> roster) const {
  // The members are read before the file's own faults are looked at, so when both fail the caller
  // hears of the members.
  auto current = co_await session.GetClassStudentMap(classID);
  if (!current) co_return Fail("failed to get class student: " + current.error().text);
  if (!roster) co_return Fail("failed to read CSV content: " + roster.error().text);
  if (roster->empty) co_return Fail("empty csv");
  if (roster->missing) co_return Fail(fmt::format("csv not correct format: missing {}", *roster->missing));
  // Must precede the moves below, which empty both lists. Unlike an import, a file with only a
  // header is planned too, with no rows.
  RosterPlan plan = PlanReconcile(*current, roster->rows);
  co_return RosterPreview{std::move(*current), std::move(roster->rows), std::move(plan)};
}

Task<Status> ClassService::reconcileRoster(Attribution& who, std::int64_t classID,
                                           Result<RosterFile> roster) const {
  auto session = co_await Model.OpenRosterSession();
  if (!session) co_return Fail("failed to get class student: " + session.error().text);
  // Begun before the members are read: a reconciliation of the class that runs meanwhile finishes first, and
  // this one plans from what it left, so two never enrol the same student.
  if (Status begun = co_await session->Begin(classID, who); !begun)
    co_return Fail("failed to save the roster: " + begun.error().text);
  auto planned = co_await planRoster(*session, classID, std::move(roster));
  if (!planned) {
    Status unplanned = std::unexpected(std::move(planned.error()));
    // The session has begun, so it is finished even though there is no plan to apply.
    co_return co_await finish(*session, std::move(unplanned));
  }
  RosterWriter writer(*session, classID, domains_);
  Status applied = co_await applyReconcile(*session, writer, planned->plan, planned->rows, counts_);
  co_return co_await finish(*session, std::move(applied));
}

Task<Result<EditPreview>> ClassService::PreviewEdit(std::int64_t id,
                                                    const std::optional<UploadedFile>& pictureFile,
                                                    const std::optional<UploadedFile>& csvFile,
                                                    const ClassUpdates& updates) const {
  std::optional<Result<RosterFile>> roster;
  if (csvFile) roster = co_await ReadRoster(*csvFile, RosterRules::kEdit, roster_limits_);
  if (overLimit(roster)) co_return std::unexpected(std::move(roster->error()));
  EditPreview preview{updates, pictureFile.has_value(), std::nullopt};
  if (pictureFile) {
    // Called for its checks alone: the stored picture it finds is not used.
    if (auto stored = co_await pictureToReplace(id, *pictureFile); !stored)
      co_return std::unexpected(std::move(stored.error()));
  }
  if (!roster) co_return preview;
  auto session = co_await Model.OpenRosterSession();
  if (!session) co_return Fail("failed to get class student: " + session.error().text);
  // The session is not begun, because nothing is written. So the preview does not wait for a
  // reconciliation under way, and an edit made later may plan from other members.
  auto planned = co_await planRoster(*session, id, std::move(*roster));
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  preview.roster = std::move(*planned);
  co_return preview;
}

}  // namespace rollbook::v1
