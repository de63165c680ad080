// GET /v1/class (the caller's classes), GET /v1/section and GET /v1/group (a class's sections and groups).
#include <string>

#include "versions/v1/controllers/class/class_controller.h"
#include "versions/v1/controllers/class/class_json.h"
#include "versions/v1/controllers/common/class_rights.h"
#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgClassesFailed = "Failed to fetch classes";
constexpr std::string_view kMsgSectionsFailed = "Failed to fetch sections";
constexpr std::string_view kMsgGroupsFailed = "Failed to fetch groups";

}  // namespace

// The caller's id alone decides the list, so no class_id is parsed and no rights are checked.
Task<http::Reply> ClassController::GetClassesHandler(const http::Request&,
                                                     const JWTCustomClaims& caller) const {
  auto classes = co_await Service.GetClasses(caller.UserID);
  // An internal failure answers 500 with this message; any other kind answers with its own status
  // and text, for example 404 for one that was not found.
  if (!classes) co_return reply::Failed(std::move(classes.error()), kMsgClassesFailed);
  co_return reply::Json(200, ClassesJson(*classes));
}

Task<http::Reply> ClassController::GetSectionsHandler(const http::Request& request,
                                                      const JWTCustomClaims& caller) const {
  // Settles both the class_id and the caller's rights before anything of the class is read. A read
  // records no writes, so the action's attribution goes unused.
  auto action = co_await CheckClassRightsByQuery(Service.Permission, request, caller);
  if (!action) co_return std::move(action.error());
  auto sections = co_await Service.GetSections(action->class_id);
  if (!sections) co_return reply::Failed(std::move(sections.error()), kMsgSectionsFailed);
  co_return reply::Json(200, SectionsJson(*sections));
}

Task<http::Reply> ClassController::GetGroupsHandler(const http::Request& request,
                                                    const JWTCustomClaims& caller) const {
  auto action = co_await CheckClassRightsByQuery(Service.Permission, request, caller);
  // The refusal is a complete reply, 400 for a bad class_id or 401 for missing rights, and is
  // passed on as it is.
  if (!action) co_return std::move(action.error());
  auto groups = co_await Service.GetGroups(action->class_id);
  if (!groups) co_return reply::Failed(std::move(groups.error()), kMsgGroupsFailed);
  co_return reply::Json(200, GroupsJson(*groups));
}

}  // namespace rollbook::v1
