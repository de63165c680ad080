#include "versions/v1/services/class/class_service.h"

#include <fmt/format.h>

#include "platform/csv/csv_reader.h"
#include "versions/v1/services/class/roster_file.h"
#include "versions/v1/services/class/roster_plan.h"
#include "versions/v1/services/class/roster_writer.h"

namespace rollbook::v1 {
namespace {

// Every record of the uploaded CSV; the whole file is read before any row is written, so a malformed record
// anywhere writes nothing.
Result<std::vector<csv::Record>> readRecords(const UploadedFile& file) {
  csv::Reader reader;
  std::vector<csv::Record> records;
  Status parsed;
  Status read = file.body->ReadRange(file.range.offset, file.range.length, [&](std::string_view piece) {
    parsed = reader.Feed(piece, records);
    return parsed.has_value();
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (parsed) parsed = reader.Finish(records);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return records;
}

constexpr std::string_view kImportPrefix[] = {
    "insert user: ", "insert student: ", "insert section: ", "insert group: ", "insert class_student: "};

// The session's commits are made lasting before the answer, whatever the outcome: what was written before a
// failure stays, and must not be lost either. A failure to do so fails a run that had succeeded.
Task<Status> finish(RosterSession& session, Status outcome) {
  Status lasting = co_await session.Finish();
  if (outcome && !lasting) co_return Fail("failed to save the roster: " + lasting.error().text);
  co_return outcome;
}

Task<Status> applyImport(RosterWriter& writer, const std::vector<RosterRow>& rows) {
  for (const RosterRow& row : rows) {
    if (auto failed = co_await writer.Enrol(row, CreateSectionNumber(row.section)))
      co_return std::unexpected(
          Wrap(kImportPrefix[static_cast<int>(failed->step)], std::move(failed->error)));
  }
  co_return Status{};
}

// The plan's records in file order, then the removals; any failing statement ends it with its own error.
Task<Status> applyReconcile(RosterSession& session, RosterWriter& writer, const RosterPlan& plan,
                            const std::vector<RosterRow>& rows) {
  for (const PlannedRow& planned : plan.rows) {
    const RosterRow& row = rows[planned.row];
    if (!planned.csid) {
      if (auto failed = co_await writer.Enrol(row, EditSectionNumber(row.section)))
        co_return std::unexpected(std::move(failed->error));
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
  }
  for (std::int64_t csid : plan.removals) {
    if (Status removed = co_await session.DeleteClassStudent(csid); !removed) co_return removed;
  }
  co_return Status{};
}

}  // namespace

Task<Status> ClassService::CreateClass(std::int64_t courseID, std::string_view name, std::int64_t semester,
                                       std::int64_t year, std::optional<UploadedFile> pictureFile,
                                       std::optional<UploadedFile> csvFile,
                                       std::int64_t creatorUserID) const {
  std::int64_t picture_id = 0;
  if (pictureFile) {
    auto stored = co_await storeNewPicture(*pictureFile);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    picture_id = *stored;
  }
  auto classID = co_await Model.Insert(courseID, name, semester, year, picture_id, creatorUserID);
  if (!classID) co_return Fail("failed to add class: " + classID.error().text);
  if (csvFile) co_return co_await importRoster(*classID, *csvFile);
  co_return Status{};
}

Task<Status> ClassService::EditClass(std::int64_t id, std::optional<UploadedFile> pictureFile,
                                     std::optional<UploadedFile> csvFile, const ClassUpdates& updates) const {
  if (pictureFile) {
    if (Status replaced = co_await replacePicture(id, *pictureFile); !replaced) co_return replaced;
  }
  if (Status edited = co_await Model.Edit(id, updates); !edited)
    co_return Fail("failed to edit class: " + edited.error().text);
  if (csvFile) co_return co_await reconcileRoster(id, *csvFile);
  co_return Status{};
}

Task<Status> ClassService::importRoster(std::int64_t classID, const UploadedFile& file) const {
  auto records = readRecords(file);
  if (!records) co_return Fail("failed to read CSV content: " + records.error().text);
  if (records->empty()) co_return Fail("CSV is empty");
  auto rows = RosterRows(*records, RosterRules::kCreate);
  if (!rows) co_return Fail(fmt::format("CSV missing required column: {}", rows.error()));
  if (rows->empty()) co_return Status{};
  auto session = co_await Model.OpenRosterSession();
  if (!session) co_return std::unexpected(Wrap(kImportPrefix[0], std::move(session.error())));
  // Without waiting commits a statement costs a round trip, not a disk flush; finish() makes them lasting.
  co_await session->Begin();
  RosterWriter writer(*session, classID, domains_);
  Status imported = co_await applyImport(writer, *rows);
  co_return co_await finish(*session, std::move(imported));
}

Task<Result<RosterPreview>> ClassService::planRoster(RosterSession& session, std::int64_t classID,
                                                     const UploadedFile& file) const {
  auto current = co_await session.GetClassStudentMap(classID);
  if (!current) co_return Fail("failed to get class student: " + current.error().text);
  auto records = readRecords(file);
  if (!records) co_return Fail("failed to read CSV content: " + records.error().text);
  if (records->empty()) co_return Fail("empty csv");
  auto rows = RosterRows(*records, RosterRules::kEdit);
  if (!rows) co_return Fail(fmt::format("csv not correct format: missing {}", rows.error()));
  RosterPlan plan = PlanReconcile(*current, *rows);
  co_return RosterPreview{std::move(*current), std::move(*rows), std::move(plan)};
}

Task<Status> ClassService::reconcileRoster(std::int64_t classID, const UploadedFile& file) const {
  auto session = co_await Model.OpenRosterSession();
  if (!session) co_return Fail("failed to get class student: " + session.error().text);
  auto planned = co_await planRoster(*session, classID, file);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  co_await session->Begin();
  RosterWriter writer(*session, classID, domains_);
  Status applied = co_await applyReconcile(*session, writer, planned->plan, planned->rows);
  co_return co_await finish(*session, std::move(applied));
}

Task<Result<EditPreview>> ClassService::PreviewEdit(std::int64_t id, std::optional<UploadedFile> pictureFile,
                                                    std::optional<UploadedFile> csvFile,
                                                    const ClassUpdates& updates) const {
  EditPreview preview{updates, pictureFile.has_value(), std::nullopt};
  if (pictureFile) {
    if (auto stored = co_await pictureToReplace(id, *pictureFile); !stored)
      co_return std::unexpected(std::move(stored.error()));
  }
  if (!csvFile) co_return preview;
  auto session = co_await Model.OpenRosterSession();
  if (!session) co_return Fail("failed to get class student: " + session.error().text);
  auto planned = co_await planRoster(*session, id, *csvFile);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  preview.roster = std::move(*planned);
  co_return preview;
}

}  // namespace rollbook::v1
