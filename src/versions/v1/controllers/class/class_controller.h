// The HTTP side of classes: the /v1/class routes, /v1/section and /v1/group. Each route's handler lives in
// the file named for it (class_create_edit, classes_sections_groups, class_roster_export, class_history,
// class_members, class_undo).
#pragma once

#include "platform/error/task.h"
#include "platform/form/form.h"
#include "platform/http/reply.h"
#include "platform/http/request.h"
#include "versions/v1/controllers/common/long_work.h"
#include "versions/v1/models/token/access_token.h"
#include "versions/v1/services/class/class_service.h"

namespace rollbook::v1 {

// A file member of the form as the class service takes it (its range of the request body, which must outlive
// it); none when the form does not carry it.
std::optional<UploadedFile> UploadOf(const form::Form& form, std::string_view name,
                                     const http::Request& request);

class ClassController {
 public:
  // Exports, creates and edits with a roster file, history pages and undo run within `long_work`'s share.
  ClassController(ClassService& service, LongWork& long_work) : Service(service), Long(long_work) {}

  // Creation goes by the token's role claim ("teacher" or "admin"), not by the permission check.
  Task<http::Reply> CreateClassHandler(const http::Request& request, const JWTCustomClaims& caller) const;
  // Editing asks the permission check for the class, then reads the other fields. With the field `preview`
  // set to "true" it answers what the edit would do instead of doing it; with `check` also "true", its answer
  // (plan or refusal) carries the check of its roster file first ({"check":...}).
  Task<http::Reply> EditClassHandler(const http::Request& request, const JWTCustomClaims& caller) const;

  // The caller's classes: {"assisting":[...],"attending":[...],"teaching":[...]}.
  Task<http::Reply> GetClassesHandler(const http::Request& request, const JWTCustomClaims& caller) const;
  // A class's sections and groups with their member counts, for those who may act on the class.
  Task<http::Reply> GetSectionsHandler(const http::Request& request, const JWTCustomClaims& caller) const;
  Task<http::Reply> GetGroupsHandler(const http::Request& request, const JWTCustomClaims& caller) const;
  // A class's roster as a CSV download in the upload format.
  Task<http::Reply> ExportRosterHandler(const http::Request& request, const JWTCustomClaims& caller) const;
  // A class's recorded operations, newest first, a page at a time.
  Task<http::Reply> GetHistoryHandler(const http::Request& request, const JWTCustomClaims& caller) const;
  // A class's memberships as JSON, with the ids that the student routes take.
  Task<http::Reply> GetMembersHandler(const http::Request& request, const JWTCustomClaims& caller) const;
  // Every problem of a roster file at once, with the counts of what it would write; writes nothing. Without
  // class_id for a teacher or admin (the import's rules), with one under the class's permission check (the
  // reconciliation's rules, compared with its members).
  Task<http::Reply> CheckRosterHandler(const http::Request& request, const JWTCustomClaims& caller) const;
  // Reverts one operation of a class's history: the same permission check as an edit of the class.
  Task<http::Reply> UndoOperationHandler(const http::Request& request, const JWTCustomClaims& caller) const;

  ClassService& Service;
  LongWork& Long;

 private:
  // A permit of the long work's share when the form carries a roster file; none without one.
  Task<std::expected<std::optional<concurrency::Permits::Permit>, http::Reply>> longWorkFor(
      const std::optional<UploadedFile>& students) const;
  // Adds the roster file's check to a preview's answer (its plan or refusal).
  Task<void> addRosterCheck(http::Reply& answer, const std::optional<UploadedFile>& students,
                            std::int64_t classID) const;
};

}  // namespace rollbook::v1
