// The class routes that help a client find its way: the class list, sections, groups and the roster export.
#include <string>

#include <fmt/format.h>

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
constexpr std::string_view kMsgExportFailed = "Failed to export roster";

// The class of a per-class read, once the token, the class_id and the permission check have passed; the
// refusal's answer otherwise.
Task<std::expected<std::int64_t, http::Reply>> readableClass(const ClassService& service,
                                                             const http::Request& request) {
  auto claims = service.Utils.GetJWTClaims(request.Header("Authentication"));
  if (!claims) co_return std::unexpected(reply::Unauthorized());
  auto class_id = json::ParseQueryInt(request.Query("class_id"));
  if (!class_id) co_return std::unexpected(reply::Error(400, kMsgInvalidClassID));
  if (!co_await service.Utils.IsUserTeacherAdminOrAssistant(*class_id, claims->UserID))
    co_return std::unexpected(reply::Error(401, kMsgNoPermission));
  co_return *class_id;
}

}  // namespace

Task<http::Reply> ClassController::GetClassesHandler(const http::Request& request) const {
  auto claims = Service.Utils.GetJWTClaims(request.Header("Authentication"));
  if (!claims) co_return reply::Unauthorized();
  auto classes = co_await Service.GetClasses(claims->UserID);
  if (!classes) co_return reply::Error(500, kMsgClassesFailed);
  co_return reply::Json(200, ClassesJson(*classes));
}

Task<http::Reply> ClassController::GetSectionsHandler(const http::Request& request) const {
  auto class_id = co_await readableClass(Service, request);
  if (!class_id) co_return std::move(class_id.error());
  auto sections = co_await Service.GetSections(*class_id);
  if (!sections) co_return reply::Error(500, kMsgSectionsFailed);
  co_return reply::Json(200, SectionsJson(*sections));
}

Task<http::Reply> ClassController::GetGroupsHandler(const http::Request& request) const {
  auto class_id = co_await readableClass(Service, request);
  if (!class_id) co_return std::move(class_id.error());
  auto groups = co_await Service.GetGroups(*class_id);
  if (!groups) co_return reply::Error(500, kMsgGroupsFailed);
  co_return reply::Json(200, GroupsJson(*groups));
}

Task<http::Reply> ClassController::ExportRosterHandler(const http::Request& request) const {
  auto class_id = co_await readableClass(Service, request);
  if (!class_id) co_return std::move(class_id.error());
  auto roster = co_await Service.ExportRoster(*class_id);
  if (!roster) co_return reply::Error(500, kMsgExportFailed);
  http::Reply answer{200, "text/csv; charset=utf-8", std::move(roster->first), {}};
  answer.headers.emplace_back("Content-Disposition",
                              fmt::format("attachment; filename=\"roster-{}.csv\"", *class_id));
  answer.headers.emplace_back("X-Roster-Skipped", std::to_string(roster->skipped));
  answer.stream = std::move(roster->next);
  co_return answer;
}

}  // namespace rollbook::v1
