// GET /v1/class (the caller's classes), GET /v1/section and GET /v1/group (a class's sections and groups).
#include <string>

#include "platform/json/query_int.h"
#include "versions/v1/controllers/class/class_controller.h"
#include "versions/v1/controllers/class/class_json.h"
#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgInvalidClassID = "Invalid class_id";
constexpr std::string_view kMsgClassesFailed = "Failed to fetch classes";
constexpr std::string_view kMsgSectionsFailed = "Failed to fetch sections";
constexpr std::string_view kMsgGroupsFailed = "Failed to fetch groups";

}  // namespace

// The class of a per-class read, once the class_id and the permission check have passed; the refusal's
// answer otherwise.
Task<std::expected<std::int64_t, http::Reply>> ClassController::readableClass(
    const http::Request& request, const JWTCustomClaims& caller) const {
  auto class_id = json::ParseQueryInt(request.Query("class_id"));
  if (!class_id) co_return std::unexpected(reply::Error(400, kMsgInvalidClassID));
  auto permitted = co_await Service.Permission.IsUserTeacherAdminOrAssistant(*class_id, caller.UserID);
  if (auto refused = reply::Refusal(permitted)) co_return std::unexpected(std::move(*refused));
  co_return *class_id;
}

Task<http::Reply> ClassController::GetClassesHandler(const http::Request&,
                                                     const JWTCustomClaims& caller) const {
  auto classes = co_await Service.GetClasses(caller.UserID);
  if (!classes) co_return reply::Error(500, kMsgClassesFailed, std::move(classes.error()));
  co_return reply::Json(200, ClassesJson(*classes));
}

Task<http::Reply> ClassController::GetSectionsHandler(const http::Request& request,
                                                      const JWTCustomClaims& caller) const {
  auto class_id = co_await readableClass(request, caller);
  if (!class_id) co_return std::move(class_id.error());
  auto sections = co_await Service.GetSections(*class_id);
  if (!sections) co_return reply::Error(500, kMsgSectionsFailed, std::move(sections.error()));
  co_return reply::Json(200, SectionsJson(*sections));
}

Task<http::Reply> ClassController::GetGroupsHandler(const http::Request& request,
                                                    const JWTCustomClaims& caller) const {
  auto class_id = co_await readableClass(request, caller);
  if (!class_id) co_return std::move(class_id.error());
  auto groups = co_await Service.GetGroups(*class_id);
  if (!groups) co_return reply::Error(500, kMsgGroupsFailed, std::move(groups.error()));
  co_return reply::Json(200, GroupsJson(*groups));
}

}  // namespace rollbook::v1
