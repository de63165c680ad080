// The operations of classes: creating one with its picture and roster, and editing one, which may replace the
// picture and reconcile the roster with a new file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/error/task.h"
#include "platform/metrics/registry.h"
#include "versions/v1/models/class/class_model.h"
#include "versions/v1/models/class/class_undo.h"
#include "versions/v1/models/history/history_model.h"
#include "versions/v1/models/mail/mail_domains.h"
#include "versions/v1/models/permission/permission_model.h"
#include "versions/v1/services/class/roster_check.h"
#include "versions/v1/services/class/roster_file.h"
#include "versions/v1/services/class/roster_plan.h"
#include "versions/v1/services/class/uploaded_file.h"

namespace rollbook::v1 {

// The uploaded roster, read on the blocking pool within `limits`, so that no event loop waits on a large
// file; every record and fault is told to `observer` when given (RosterReader::Observe).
Task<Result<RosterFile>> ReadRoster(const UploadedFile& file, RosterRules rules, const RosterLimits& limits,
                                    RosterObserver* observer = nullptr);

// What an edit's roster file would do: the roster as loaded, the file's rows and the plan over both.
struct RosterPreview {
  std::vector<ClassStudentEntry> current;
  std::vector<RosterRow> rows;
  RosterPlan plan;
};

// What an edit would do, decided by the same checks and the same plan as the edit itself.
struct EditPreview {
  ClassUpdates fields;
  bool picture = false;
  std::optional<RosterPreview> roster;
};

// A roster in the upload format, read whole and held in a temporary file: the members left out for want of a
// student id, the first piece of the text, and the pieces after it until nullopt (an error ends the roster
// short).
struct RosterExport {
  std::int64_t skipped = 0;
  std::string first;
  std::function<Task<Result<std::optional<std::string>>>()> next;
};

// An undo's answer: the later changes that refused it (nothing written), or what it did.
struct UndoReport {
  std::vector<UndoConflict> conflicts;
  UndoOutcome outcome;
};

// Roster rows written since the process began, for the metrics: each counted once its statements succeeded
// (every statement of a roster run commits on its own, so a run that fails midway keeps what it counted).
struct RosterCounts {
  metrics::Counter imported;    // rows of a new class's roster, enrolled
  metrics::Counter reconciled;  // rows of an edit's roster, applied (enrolled, moved, or already as listed)
  metrics::Counter removed;     // members that an edit's roster left out, removed
};

class ClassService {
 public:
  // A roster file is read within `rosterLimits`; a page of history holds at most `historyPageChanges`
  // changes.
  ClassService(ClassModel& model, PermissionModel& permission, const MailDomains& domains,
               const RosterLimits& rosterLimits, std::int64_t historyPageChanges)
      : Model(model),
        Permission(permission),
        domains_(domains),
        roster_limits_(rosterLimits),
        history_page_changes_(historyPageChanges) {}

  // Stores the picture, inserts the class and imports the roster, in that order; the first failure ends it
  // and what was written before stays. The roster file is read first, off the event loop: a file over a limit
  // of RosterLimits fails as too large and nothing written. The writes are `who`'s, one operation in the
  // class's history. Arguments are borrowed until the returned task completes.
  Task<Status> CreateClass(std::int64_t courseID, std::string_view name, std::int64_t semester,
                           std::int64_t year, const std::optional<UploadedFile>& pictureFile,
                           const std::optional<UploadedFile>& csvFile, std::int64_t creatorUserID,
                           Attribution& who) const;
  // Replaces the picture, updates the fields and reconciles the roster, in that order, as CreateClass (the
  // roster file read first, as there). The reconciliation waits for the class's imports and reconciliations
  // under way to finish, and reads the members only then.
  Task<Status> EditClass(std::int64_t id, const std::optional<UploadedFile>& pictureFile,
                         const std::optional<UploadedFile>& csvFile, const ClassUpdates& updates,
                         Attribution& who) const;

  // Every check of EditClass, and what it would do, writing nothing.
  Task<Result<EditPreview>> PreviewEdit(std::int64_t id, const std::optional<UploadedFile>& pictureFile,
                                        const std::optional<UploadedFile>& csvFile,
                                        const ClassUpdates& updates) const;

  Task<Result<UserClasses>> GetClasses(std::int64_t userID) const { return Model.ListByUser(userID); }
  Task<Result<std::vector<SectionCount>>> GetSections(std::int64_t classID) const {
    return Model.ListSections(classID);
  }
  Task<Result<std::vector<GroupCount>>> GetGroups(std::int64_t classID) const {
    return Model.ListGroups(classID);
  }
  // A page of the class's history (ReadHistory) of at most the service's page of changes, whatever `page`
  // says of them, read in the same round trip as the user's permission check for the class
  // (PermissionModel::Permits).
  Task<db::Checked<std::vector<HistoryOperation>>> GetHistory(std::int64_t classID, HistoryPage page,
                                                              std::int64_t userID) const {
    page.changes = history_page_changes_;
    return ReadHistory(Model.LongDB, classID, page, PermissionModel::PermissionCheck(classID, userID));
  }
  // The class's memberships, read in the same round trip as the user's permission check for the class
  // (PermissionModel::Permits).
  Task<db::Checked<std::vector<Member>>> GetMembers(std::int64_t classID, std::int64_t userID) const {
    return Model.ListMembers(classID, PermissionModel::PermissionCheck(classID, userID));
  }
  // The class's roster from one snapshot of the database, read a batch at a time into a temporary file, so
  // that a large class is never held whole in memory and its database connection is given back before the
  // answer begins.
  Task<Result<RosterExport>> ExportRoster(std::int64_t classID) const;

  // Reverts one operation of the class's history in one transaction, attributed to `who`, itself recorded as
  // an operation that undoes it; refused with the later changes to the rows it changed. An operation without
  // a change in the class fails as not found.
  Task<Result<UndoReport>> UndoOperation(const Attribution& who, std::int64_t classID,
                                         std::int64_t operationID) const;

  // Every problem of a roster file at once, writing nothing: as a new class's import, or with `classID` as
  // the reconciliation with that class's members. A file over a limit fails with status 413, as an import.
  Task<Result<RosterReport>> CheckRosterFile(const UploadedFile& file,
                                             std::optional<std::int64_t> classID) const;

  const RosterCounts& Counts() const { return counts_; }

  ClassModel& Model;
  PermissionModel& Permission;

 private:
  Task<Result<RosterPreview>> planRoster(RosterSession& session, std::int64_t classID,
                                         Result<RosterFile> roster) const;
  // A new picture's file in FILES_PATH and its row; the row's id.
  Task<Result<std::int64_t>> storeNewPicture(const UploadedFile& file) const;
  // The same in `dir`, with the stored name.
  Task<Result<StoredPicture>> storeNewPicture(const UploadedFile& file, const std::string& dir) const;
  // The stored picture that the upload would replace, none for a class without one; a refused extension or a
  // class that does not exist fails.
  Task<Result<std::optional<StoredPicture>>> pictureToReplace(std::int64_t classID,
                                                              const UploadedFile& file) const;
  // Replaces the class's picture, or gives a class without one its first (addPicture).
  Task<Status> replacePicture(Attribution& who, std::int64_t classID, const UploadedFile& file) const;
  Task<Status> addPicture(Attribution& who, std::int64_t classID, const UploadedFile& file) const;
  // The file as read (or why it could not be) is applied, or its fault reported, in the place of this step.
  Task<Status> importRoster(Attribution& who, std::int64_t classID, Result<RosterFile> roster) const;
  Task<Status> reconcileRoster(Attribution& who, std::int64_t classID, Result<RosterFile> roster) const;

  const MailDomains& domains_;
  const RosterLimits roster_limits_;
  const std::int64_t history_page_changes_;
  mutable RosterCounts counts_;
};

}  // namespace rollbook::v1
