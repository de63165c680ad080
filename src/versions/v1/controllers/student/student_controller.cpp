/*
 * Turns each roster request into a StudentService call and the outcome into a reply. The three
 * writing handlers share one path: a local struct takes the JSON body, CheckClassRights decides on
 * the class that body names, and the `who` it yields goes to the service with the input. Reading
 * the roster differs: the rows arrive together with the permission check's answer, and
 * studentsJson writes them out once both have been looked at.
 */
#include "versions/v1/controllers/student/student_controller.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/text.h"
#include "platform/json/json_writer.h"
#include "platform/json/query_int.h"
#include "platform/text/ascii.h"
#include "versions/v1/controllers/common/class_rights.h"
#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgInvalidClassID = "Invalid class_id";
constexpr std::string_view kMsgFetchFailed = "Failed to fetch students";
// A body that cannot be used is worded by method: this text for POST, kMsgInvalidRequest for
// PATCH, kMsgInvalidBody for DELETE.
constexpr std::string_view kMsgInvalidInput = "Invalid input";
constexpr std::string_view kMsgInsertFailed = "Failed to insert student";
constexpr std::string_view kMsgInvalidRequest = "Invalid request";
constexpr std::string_view kMsgNoUpdates = "No updates provided";
constexpr std::string_view kMsgInvalidBody = "Invalid request body";
constexpr std::string_view kMsgDeleteFailed = "Unable to delete student";

// The body of POST /v1/student.
struct StudentInput {
  std::int64_t class_id = 0;
  std::string email;
  std::int64_t section_id = 0;
  std::optional<std::int64_t> group_id;  // missing or null: no group

  Status Read(const http::Request& request, std::uint64_t limit) {
    // The table holds the addresses of this object's own members, so the values read land directly
    // in the struct.
    const json::Field fields[] = {
        {"class_id", &class_id}, {"email", &email}, {"section_id", &section_id}, {"group_id", &group_id}};
    return ReadJsonBody(request, fields, limit);
  }
};

// The body of DELETE /v1/student.
struct deleteStudentRequest {
  std::int64_t class_id = 0;
  std::int64_t user_id = 0;

  Status Read(const http::Request& request, std::uint64_t limit) {
    const json::Field fields[] = {{"class_id", &class_id}, {"user_id", &user_id}};
    return ReadJsonBody(request, fields, limit);
  }
};

// The body of PATCH /v1/student. `student_id` is the id of the membership row.
struct EditStudentRequest {
  std::int64_t class_id = 0;
  std::int64_t student_id = 0;
  // These three are texts in which empty means "leave as it is", so a key left out and an empty
  // string come to the same. An empty group therefore does not take the student out of a group.
  std::string section;
  std::string group;
  std::string withdrawn;

  Status Read(const http::Request& request, std::uint64_t limit) {
    const json::Field fields[] = {{"class_id", &class_id, true},
                                  {"student_id", &student_id, true},
                                  {"section", &section},
                                  {"group", &group},
                                  {"withdrawn", &withdrawn}};
    return ReadJsonBody(request, fields, limit);
  }
};

// Each non-empty text is a change; `withdrawn` is true exactly for "true" in any letter case.
StudentUpdates collectUpdates(const EditStudentRequest& request) {
  StudentUpdates updates;
  if (!request.section.empty()) updates.section_id = request.section;
  if (!request.group.empty()) updates.group_id = request.group;
  // The outer test keeps "not given" apart from "false": "TRUE" sets true, "false" sets false and
  // still counts as a change, and an empty text leaves the field unset.
  if (!request.withdrawn.empty()) updates.withdrawn = text::EqualsIgnoreCase(request.withdrawn, "true");
  return updates;
}

// Room for one record's keys, punctuation and numbers, so the body is written without reallocating.
constexpr std::size_t kStudentJsonOverhead = 128;

// The roster as a JSON array of records with their keys in field order; null when it has no members.
std::string studentsJson(const StudentList& list) {
  const std::vector<StudentInfo>& rows = list.Rows();
  if (rows.empty()) return "null";
  // Starts with the two brackets, then adds the allowance and the text lengths, counted before
  // escaping. Two records with 40 bytes of text each give 2 + 2 * (128 + 40) = 338. Written
  // compactly, a record's keys, quotes and punctuation take 89 bytes and the bool at most 5,
  // leaving 34 for the two numbers.
  std::size_t capacity = 2;
  for (const StudentInfo& s : rows)
    capacity +=
        kStudentJsonOverhead + s.name.size() + s.email.size() + s.picture.size() + s.student_id.size();
  json::JsonWriter out(capacity);
  out.BeginArray();
  for (const StudentInfo& s : rows) {
    out.BeginObject().Key("user_id").Int(s.user_id).Key("name").String(s.name).Key("email").String(s.email);
    // This student_id is a text of the record, not the numeric membership id that PATCH takes
    // under the same key.
    out.Key("picture").String(s.picture).Key("student_id").String(s.student_id);
    out.Key("withdrawn").Bool(s.withdrawn).Key("max_score").Int(s.max_score).EndObject();
  }
  return out.EndArray().Take();
}

}  // namespace

Task<http::Reply> StudentController::GetStudentsHandler(const http::Request& request,
                                                        const JWTCustomClaims& caller) const {
  auto class_id = json::ParseQueryInt(request.Query("class_id"));
  if (!class_id) co_return reply::Error(400, kMsgInvalidClassID);
  // A read: the roster is fetched with the permission check, and shown only if the check permits it.
  auto students = co_await Service.GetStudentsByClassID(*class_id, caller.UserID);
  // Must stay ahead of the look at students.value: a refused caller then gets the refusal whether
  // the roster was read or failed, and learns nothing of either.
  if (auto refused = reply::Refusal(Service.Permission.Permits(students.check)))
    co_return std::move(*refused);
  if (!students.value) co_return reply::Failed(std::move(students.value.error()), kMsgFetchFailed);
  co_return reply::Json(200, studentsJson(*students.value));
}

Task<http::Reply> StudentController::AddStudentHandler(const http::Request& request,
                                                       const JWTCustomClaims& caller) const {
  StudentInput input;
  if (Status read = input.Read(request, json_body_limit_); !read)
    co_return reply::BadBody(read.error(), kMsgInvalidInput);
  // Needs the body read first, since the class comes from it. The same input.class_id goes to the
  // service below, so the class checked is the class written to.
  auto action = co_await CheckClassRights(Service.Permission, request, caller, input.class_id);
  // The error side already is the finished reply, so it is returned without a status or message
  // being added.
  if (!action) co_return std::move(action.error());
  if (Status added = co_await Service.AddStudent(action->who, input.class_id, input.email, input.section_id,
                                                 input.group_id);
      !added)
    co_return reply::Failed(std::move(added.error()), kMsgInsertFailed);
  co_return reply::Done();
}

// The permission check comes before the changes are looked at, so a caller without rights never learns
// whether the request asked for any.
Task<http::Reply> StudentController::PatchStudentHandler(const http::Request& request,
                                                         const JWTCustomClaims& caller) const {
  EditStudentRequest input;
  if (Status read = input.Read(request, json_body_limit_); !read)
    co_return reply::BadBody(read.error(), kMsgInvalidRequest);
  auto action = co_await CheckClassRights(Service.Permission, request, caller, input.class_id);
  if (!action) co_return std::move(action.error());
  StudentUpdates updates = collectUpdates(input);
  // A body with only class_id and student_id leaves all three texts empty and ends here with 400,
  // before the service is called.
  if (updates.Empty()) co_return reply::Error(400, kMsgNoUpdates);
  // The rights settled above cover input.class_id alone, so that id accompanies the membership id.
  if (Status edited = co_await Service.EditStudent(action->who, input.student_id, input.class_id, updates);
      !edited)
    co_return reply::Failed(std::move(edited.error()));
  co_return reply::Done();
}

Task<http::Reply> StudentController::DeleteStudentHandler(const http::Request& request,
                                                          const JWTCustomClaims& caller) const {
  deleteStudentRequest input;
  if (Status read = input.Read(request, json_body_limit_); !read)
    co_return reply::BadBody(read.error(), kMsgInvalidBody);
  // Both ids start at 0, so one that the body never set is refused here along with zero and
  // negative values, before any permission check is made.
  if (input.class_id <= 0 || input.user_id <= 0) co_return reply::Error(400, kMsgInvalidBody);
  auto action = co_await CheckClassRights(Service.Permission, request, caller, input.class_id);
  if (!action) co_return std::move(action.error());
  if (Status deleted = co_await Service.DeleteStudent(action->who, input.class_id, input.user_id); !deleted)
    co_return reply::Failed(std::move(deleted.error()), kMsgDeleteFailed);
  co_return reply::Done();
}

}  // namespace rollbook::v1
