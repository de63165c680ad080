// The roster operations of a class. Each forwards to the model; the handlers reach the permission check
// through `Permission`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error/error.h"
#include "platform/error/task.h"
#include "versions/v1/models/permission/permission_model.h"
#include "versions/v1/models/student/student_model.h"

namespace rollbook::v1 {

class StudentService {
 public:
  StudentService(StudentModel& model, PermissionModel& permission) : Model(model), Permission(permission) {}

  // `email` is borrowed until the returned task completes: await it in the same expression.
  // The writes are `who`'s, as history records them; `who` too is borrowed until the task completes.
  Task<Status> AddStudent(Attribution& who, std::int64_t classID, std::string_view email,
                          std::int64_t sectionID, std::optional<std::int64_t> groupID) const {
    return Model.Add(who, classID, email, sectionID, groupID);
  }
  Task<Status> DeleteStudent(Attribution& who, std::int64_t classID, std::int64_t userID) const {
    return Model.Delete(who, classID, userID);
  }
  // `updates` is borrowed until the returned task completes.
  Task<Status> EditStudent(Attribution& who, std::int64_t id, std::int64_t classID,
                           const StudentUpdates& updates) const {
    return Model.Edit(who, id, classID, updates);
  }
  // The roster, read in the same round trip as the user's permission check for the class
  // (PermissionModel::Permits).
  Task<db::Checked<StudentList>> GetStudentsByClassID(std::int64_t classID, std::int64_t userID) const {
    return Model.GetByClassID(classID, PermissionModel::PermissionCheck(classID, userID));
  }

  StudentModel& Model;
  PermissionModel& Permission;
};

}  // namespace rollbook::v1
