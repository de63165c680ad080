// GET /v1/class/roster: a class's roster as a CSV download in the upload format.
#include <string>

#include <fmt/format.h>

#include "versions/v1/controllers/class/class_controller.h"
#include "versions/v1/controllers/common/class_rights.h"
#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgExportFailed = "Failed to export roster";

}  // namespace

Task<http::Reply> ClassController::ExportRosterHandler(const http::Request& request,
                                                       const JWTCustomClaims& caller) const {
  auto action = co_await CheckClassRightsByQuery(Service.Permission, request, caller);
  if (!action) co_return std::move(action.error());
  // Held while the roster is read into its spool; sending it takes nothing of the share.
  auto permit = co_await Long.Begin();
  if (!permit) co_return std::move(permit.error());
  auto roster = co_await Service.ExportRoster(action->class_id);
  if (!roster) co_return reply::Failed(std::move(roster.error()), kMsgExportFailed);
  http::Reply answer{200, "text/csv; charset=utf-8", std::move(roster->first), {}};
  answer.headers.emplace_back("Content-Disposition",
                              fmt::format("attachment; filename=\"roster-{}.csv\"", action->class_id));
  answer.headers.emplace_back("X-Roster-Skipped", std::to_string(roster->skipped));
  answer.stream = std::move(roster->next);
  co_return answer;
}

}  // namespace rollbook::v1
