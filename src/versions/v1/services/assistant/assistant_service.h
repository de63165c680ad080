// The teaching-assistant operations of a class. Each forwards to the model; the handlers reach the permission
// check through `Permission`.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error/error.h"
#include "platform/error/task.h"
#include "versions/v1/models/assistant/assistant_model.h"
#include "versions/v1/models/permission/permission_model.h"

namespace rollbook::v1 {

class AssistantService {
 public:
  AssistantService(AssistantModel& model, PermissionModel& permission)
      : Model(model), Permission(permission) {}

  // Both lists, read in the same round trip as the user's permission check for the class
  // (PermissionModel::Permits).
  Task<db::Checked<AssistantList>> GetAssistantList(std::int64_t classID, std::int64_t userID) const {
    return Model.GetAssistantsAndInstructors(classID, PermissionModel::PermissionCheck(classID, userID));
  }
  // `email` is borrowed until the returned task completes: await it in the same expression.
  // The writes are `who`'s, as history records them; `who` too is borrowed until the task completes.
  Task<Status> InsertAssistant(Attribution& who, std::int64_t classID, std::string_view email) const {
    return Model.Insert(who, classID, email);
  }
  Task<Status> RemoveAssistant(Attribution& who, std::int64_t classID, std::string_view email) const {
    return Model.Remove(who, classID, email);
  }

  AssistantModel& Model;
  PermissionModel& Permission;
};

}  // namespace rollbook::v1
