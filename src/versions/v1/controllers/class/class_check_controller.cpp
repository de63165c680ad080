// POST /v1/class/roster/check: every problem of a roster file at once, nothing written.
#include "platform/form/form.h"
#include "platform/json/query_int.h"
#include "versions/v1/controllers/class/class_controller.h"
#include "versions/v1/controllers/class/roster_check_json.h"
#include "versions/v1/controllers/common/class_rights.h"
#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgNoRole = "No permission";
constexpr std::string_view kMsgInvalidClassID = "Invalid class_id";
constexpr std::string_view kMsgStudentsRequired = "students file is required";

}  // namespace

// Without a class, as creating one: a teacher or admin by the token's role; with one, as editing it: the
// permission check for the class.
Task<http::Reply> ClassController::CheckRosterHandler(const http::Request& request,
                                                      const JWTCustomClaims& caller) const {
  const form::Form form = co_await ReadForm(request);
  std::optional<std::int64_t> class_id;
  if (std::string_view text = form.Field("class_id"); !text.empty()) {
    class_id = json::ParseQueryInt(text);
    if (!class_id) co_return reply::Error(400, kMsgInvalidClassID);
    auto action = co_await CheckClassRights(Service.Permission, request, caller, *class_id);
    if (!action) co_return std::move(action.error());
  } else if (caller.Role != "teacher" && caller.Role != "admin") {
    co_return reply::Message(401, kMsgNoRole);
  }
  const std::optional<UploadedFile> students = UploadOf(form, "students", request);
  if (!students) co_return reply::Error(400, kMsgStudentsRequired);
  auto permit = co_await Long.Begin();
  if (!permit) co_return std::move(permit.error());
  auto report = co_await Service.CheckRosterFile(*students, class_id);
  if (!report) co_return reply::Failed(std::move(report.error()));
  co_return reply::Json(200, RosterReportJson(*report));
}

// The preview's answer (its plan or its refusal) gains the check of its roster file as its first key; a file
// over a limit is the preview's own 413, checked no further.
Task<void> ClassController::addRosterCheck(http::Reply& answer, const std::optional<UploadedFile>& students,
                                           std::int64_t classID) const {
  if (!students || answer.status == 413) co_return;
  auto report = co_await Service.CheckRosterFile(*students, classID);
  if (!report) {
    answer = reply::Failed(std::move(report.error()));
    co_return;
  }
  answer.body = R"({"check":)" + RosterReportJson(*report) + "," + answer.body.substr(1);
}

}  // namespace rollbook::v1
