/*
 * Decides whether a caller may act on a class and, if so, pairs the class with the attribution for
 * its writes. The query variant parses class_id and hands over to CheckClassRights, so both give
 * the same refusal.
 */
#include "versions/v1/controllers/common/class_rights.h"

#include <string_view>
#include <utility>

#include "platform/json/query_int.h"
#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgInvalidClassID = "Invalid class_id";

}  // namespace

Task<ClassActionOrRefusal> CheckClassRights(const PermissionModel& permission, const http::Request& request,
                                            const JWTCustomClaims& caller, std::int64_t classID) {
  auto permitted = co_await permission.IsUserTeacherAdminOrAssistant(classID, caller.UserID);
  // Refusal is empty when the check permits; otherwise its reply becomes the error and no action
  // is built.
  if (auto refused = reply::Refusal(permitted)) co_return std::unexpected(std::move(*refused));
  co_return ClassAction{classID, AttributionOf(request, caller.UserID)};
}

Task<ClassActionOrRefusal> CheckClassRightsByQuery(const PermissionModel& permission,
                                                   const http::Request& request,
                                                   const JWTCustomClaims& caller) {
  auto class_id = json::ParseQueryInt(request.Query("class_id"));
  if (!class_id) co_return std::unexpected(reply::Error(400, kMsgInvalidClassID));
  co_return co_await CheckClassRights(permission, request, caller, *class_id);
}

}  // namespace rollbook::v1
