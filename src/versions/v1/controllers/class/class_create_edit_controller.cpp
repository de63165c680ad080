// POST /v1/class (create) and PATCH /v1/class (edit), both with form bodies.
#include "versions/v1/controllers/class/class_controller.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/form/form.h"
#include "platform/json/json_writer.h"
#include "platform/json/query_int.h"
#include "versions/v1/controllers/class/class_json.h"
#include "versions/v1/controllers/common/class_rights.h"
#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgNoRole = "No permission";
constexpr std::string_view kMsgMissingFields = "Missing required fields";
constexpr std::string_view kMsgInvalidCourseID = "Invalid course_id";
constexpr std::string_view kMsgSemesterFormat = "Invalid semester format, expected YYYY/N";
constexpr std::string_view kMsgInvalidYear = "Invalid year";
constexpr std::string_view kMsgInvalidSemester = "Invalid semester";
constexpr std::string_view kMsgClassIDRequired = "class_id is required";
constexpr std::string_view kMsgInvalidClassID = "Invalid class_id";

// The year and semester number of a "YYYY/N" text: exactly two pieces between the "/"s, of four bytes and
// one, each a decimal integer (no range test).
struct Semester {
  std::int64_t year = 0;
  std::int64_t number = 0;
};
// Why a semester text was refused; for the semester piece, the piece itself.
struct SemesterError {
  std::string_view message;
  std::string_view piece;
};

std::expected<Semester, SemesterError> parseSemester(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash != 4 || text.size() != 6 || text[5] == '/')
    return std::unexpected(SemesterError{kMsgSemesterFormat, {}});
  std::string_view year_piece = text.substr(0, 4), number_piece = text.substr(5);
  auto year = json::ParseQueryInt(year_piece);
  if (!year) return std::unexpected(SemesterError{kMsgInvalidYear, {}});
  auto number = json::ParseQueryInt(number_piece);
  if (!number) return std::unexpected(SemesterError{kMsgInvalidSemester, number_piece});
  return Semester{*year, *number};
}

// Creation's refusal of the semester piece names the piece in "e" beside "error".
http::Reply semesterRefused(const SemesterError& error) {
  if (error.message != kMsgInvalidSemester) return reply::Error(400, error.message);
  json::JsonWriter out;
  out.BeginObject().Key("e").String(error.piece).Key("error").String(error.message).EndObject();
  return reply::Json(400, out.Take());
}

// The optional fields of an edit, checked in order; the refusal's message otherwise.
std::expected<ClassUpdates, std::string_view> editUpdates(const form::Form& form) {
  ClassUpdates updates;
  if (std::string_view text = form.Field("course_id"); !text.empty()) {
    updates.course_id = json::ParseQueryInt(text);
    if (!updates.course_id) return std::unexpected(kMsgInvalidCourseID);
  }
  if (std::string_view name = form.Field("name"); !name.empty()) updates.name = std::string(name);
  if (std::string_view text = form.Field("semester"); !text.empty()) {
    auto semester = parseSemester(text);
    if (!semester) return std::unexpected(semester.error().message);
    updates.semester = semester->number;
    updates.year = semester->year;
  }
  return updates;
}

}  // namespace

std::optional<UploadedFile> UploadOf(const form::Form& form, std::string_view name,
                                     const http::Request& request) {
  const form::FileMember* member = form.File(name);
  if (member == nullptr) return std::nullopt;
  const http::RequestBody& body = request.Body();
  const form::BodyRange range = member->range;
  return UploadedFile{member->filename, range.length,
                      [&body, range](const UploadedFile::Sink& sink) {
                        return body.ReadRange(range.offset, range.length, sink);
                      },
                      [&body, range](int fd) { return body.CopyRange(range.offset, range.length, fd); }};
}

// A roster file makes a create or edit long work; without one it holds nothing of the share.
Task<std::expected<std::optional<concurrency::Permits::Permit>, http::Reply>> ClassController::longWorkFor(
    const std::optional<UploadedFile>& students) const {
  if (!students) co_return std::nullopt;
  auto permit = co_await Long.Begin();
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  co_return std::move(*permit);
}

Task<http::Reply> ClassController::CreateClassHandler(const http::Request& request,
                                                      const JWTCustomClaims& caller) const {
  if (caller.Role != "teacher" && caller.Role != "admin") co_return reply::Message(401, kMsgNoRole);
  const form::Form form = co_await ReadForm(request);
  std::string_view course = form.Field("course_id"), name = form.Field("name"),
                   semester = form.Field("semester");
  if (course.empty() || name.empty() || semester.empty()) co_return reply::Error(400, kMsgMissingFields);
  auto course_id = json::ParseQueryInt(course);
  if (!course_id) co_return reply::Error(400, kMsgInvalidCourseID);
  auto parsed = parseSemester(semester);
  if (!parsed) co_return semesterRefused(parsed.error());
  // Named first: GCC 12 destroys the temporaries of a co_await operand twice.
  const std::optional<UploadedFile> image = UploadOf(form, "image", request);
  const std::optional<UploadedFile> students = UploadOf(form, "students", request);
  auto permit = co_await longWorkFor(students);
  if (!permit) co_return std::move(permit.error());
  Attribution who = AttributionOf(request, caller.UserID);
  Status created = co_await Service.CreateClass(*course_id, name, parsed->number, parsed->year, image,
                                                students, caller.UserID, who);
  if (!created) co_return reply::Failed(std::move(created.error()));
  co_return reply::Done();
}

Task<http::Reply> ClassController::EditClassHandler(const http::Request& request,
                                                    const JWTCustomClaims& caller) const {
  const form::Form form = co_await ReadForm(request);
  std::string_view class_text = form.Field("class_id");
  if (class_text.empty()) co_return reply::Error(400, kMsgClassIDRequired);
  auto class_id = json::ParseQueryInt(class_text);
  if (!class_id) co_return reply::Error(400, kMsgInvalidClassID);
  auto action = co_await CheckClassRights(Service.Permission, request, caller, *class_id);
  if (!action) co_return std::move(action.error());
  auto updates = editUpdates(form);
  if (!updates) co_return reply::Error(400, updates.error());
  // Named first: GCC 12 destroys the temporaries of a co_await operand twice.
  const std::optional<UploadedFile> image = UploadOf(form, "image", request);
  const std::optional<UploadedFile> students = UploadOf(form, "students", request);
  auto permit = co_await longWorkFor(students);
  if (!permit) co_return std::move(permit.error());
  if (form.Field("preview") == "true") {
    auto preview = co_await Service.PreviewEdit(*class_id, image, students, *updates);
    http::Reply answer =
        preview ? reply::Json(200, PreviewJson(*preview)) : reply::Failed(std::move(preview.error()));
    // Asked for, so that a preview's answer stays as it was for the clients that do not ask.
    if (form.Field("check") == "true") co_await addRosterCheck(answer, students, *class_id);
    co_return answer;
  }
  Status edited = co_await Service.EditClass(*class_id, image, students, *updates, action->who);
  if (!edited) co_return reply::Failed(std::move(edited.error()));
  co_return reply::Done();
}

}  // namespace rollbook::v1
