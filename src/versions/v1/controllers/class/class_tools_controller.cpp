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

// The class of a per-class read, once the class_id and the permission check have passed; the refusal's
// answer otherwise.
Task<std::expected<std::int64_t, http::Reply>> readableClass(const ClassService& service,
                                                             const http::Request& request,
                                                             const JWTCustomClaims& caller) {
  // A class_id that is not an integer, such as "abc", is answered with 400 here, so the permission
  // check is asked just for a number.
  auto class_id = json::ParseQueryInt(request.Query("class_id"));
  if (!class_id) co_return std::unexpected(reply::Error(400, kMsgInvalidClassID));
  // The result has three cases: permitted, not permitted, or a failed check. Refusal turns the
  // last two into the same 401, and for a failed check the reply also carries the failure for the
  // log.
  auto permitted = co_await service.Utils.IsUserTeacherAdminOrAssistant(*class_id, caller.UserID);
  if (auto refused = reply::Refusal(permitted)) co_return std::unexpected(std::move(*refused));
  co_return *class_id;
}

}  // namespace

// Nothing of the request is read. The caller's own id selects the list, so there is no class to
// check rights on.
Task<http::Reply> ClassController::GetClassesHandler(const http::Request&,
                                                     const JWTCustomClaims& caller) const {
  auto classes = co_await Service.GetClasses(caller.UserID);
  if (!classes) co_return reply::Failed(std::move(classes.error()), kMsgClassesFailed);
  co_return reply::Json(200, ClassesJson(*classes));
}

Task<http::Reply> ClassController::GetSectionsHandler(const http::Request& request,
                                                      const JWTCustomClaims& caller) const {
  auto class_id = co_await readableClass(Service, request, caller);
  // The error is already a finished answer, the 400 or the 401, and goes out unchanged.
  if (!class_id) co_return std::move(class_id.error());
  auto sections = co_await Service.GetSections(*class_id);
  if (!sections) co_return reply::Failed(std::move(sections.error()), kMsgSectionsFailed);
  co_return reply::Json(200, SectionsJson(*sections));
}

Task<http::Reply> ClassController::GetGroupsHandler(const http::Request& request,
                                                    const JWTCustomClaims& caller) const {
  auto class_id = co_await readableClass(Service, request, caller);
  if (!class_id) co_return std::move(class_id.error());
  auto groups = co_await Service.GetGroups(*class_id);
  if (!groups) co_return reply::Failed(std::move(groups.error()), kMsgGroupsFailed);
  co_return reply::Json(200, GroupsJson(*groups));
}

Task<http::Reply> ClassController::ExportRosterHandler(const http::Request& request,
                                                       const JWTCustomClaims& caller) const {
  auto class_id = co_await readableClass(Service, request, caller);
  // A refused request leaves before Begin, so it neither waits for a permit nor uses one up.
  if (!class_id) co_return std::move(class_id.error());
  // Held while the roster is read into its spool; sending it takes nothing of the share.
  auto permit = co_await Long.Begin();
  if (!permit) co_return std::move(permit.error());
  auto roster = co_await Service.ExportRoster(*class_id);
  if (!roster) co_return reply::Failed(std::move(roster.error()), kMsgExportFailed);
  // The body begins with the roster's first part, and the rest follows through the stream set
  // below. A failure of ExportRoster can still choose the status above, but from here on it is
  // 200.
  http::Reply answer{200, "text/csv; charset=utf-8", std::move(roster->first), {}};
  // The id is an integer, so the quoted name needs no escaping: class 42 gives roster-42.csv.
  answer.headers.emplace_back("Content-Disposition",
                              fmt::format("attachment; filename=\"roster-{}.csv\"", *class_id));
  // Headers go out ahead of the body, so the count of skipped rows has to be known before the
  // streaming starts.
  answer.headers.emplace_back("X-Roster-Skipped", std::to_string(roster->skipped));
  answer.stream = std::move(roster->next);
  co_return answer;
}

}  // namespace rollbook::v1
