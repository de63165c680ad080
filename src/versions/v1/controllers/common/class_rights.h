// The opening of every handler that acts on one class: the caller's rights on the class, asked once, and the
// attribution of the request's writes (AttributionOf).
#pragma once

#include <cstdint>
#include <expected>

#include "platform/error/task.h"
#include "platform/http/reply.h"
#include "platform/http/request.h"
#include "versions/v1/controllers/common/request_attribution.h"
#include "versions/v1/models/history/attribution.h"
#include "versions/v1/models/permission/permission_model.h"
#include "versions/v1/models/token/access_token.h"

namespace rollbook::v1 {

// A request that the caller may make on the class.
struct ClassAction {
  std::int64_t class_id = 0;
  Attribution who;  // the caller and the request's route
};
using ClassActionOrRefusal = std::expected<ClassAction, http::Reply>;

// The permission check of the caller on `classID`: the action, or the refusal (401 {"error":"You dont have
// permission"}, carrying the database failure when one made the check fail).
Task<ClassActionOrRefusal> CheckClassRights(const PermissionModel& permission, const http::Request& request,
                                            const JWTCustomClaims& caller, std::int64_t classID);

// The same for the class that the query's class_id names; 400 {"error":"Invalid class_id"} when it is not
// an integer, before the check.
Task<ClassActionOrRefusal> CheckClassRightsByQuery(const PermissionModel& permission,
                                                   const http::Request& request,
                                                   const JWTCustomClaims& caller);

}  // namespace rollbook::v1
