// GET /v1/class/members: a class's memberships, with the ids that the student routes take.
#include <string>

#include "platform/json/json_writer.h"
#include "platform/json/query_int.h"
#include "versions/v1/controllers/class/class_controller.h"
#include "versions/v1/controllers/class/class_json.h"
#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgInvalidClassID = "Invalid class_id";
constexpr std::string_view kMsgMembersFailed = "Failed to fetch members";

// Room for one record's keys, punctuation and numbers, so the body is written without reallocating.
constexpr std::size_t kMemberJsonOverhead = 200;

std::string membersJson(const std::vector<Member>& members) {
  std::size_t capacity = 2;
  for (const Member& m : members)
    capacity += kMemberJsonOverhead + m.name.size() + m.email.size() + m.student_id.value_or("").size() +
                m.group_name.value_or("").size();
  json::JsonWriter out(capacity);
  out.BeginArray();
  for (const Member& m : members) {
    out.BeginObject().Key("id").Int(m.id).Key("user_id").Int(m.user_id).Key("student_id");
    WriteOptional(out, m.student_id, [&](const std::string& v) { out.String(v); });
    out.Key("name").String(m.name).Key("email").String(m.email);
    out.Key("section_id").Int(m.section_id).Key("section_number").Int(m.section_number).Key("group_id");
    WriteOptional(out, m.group_id, [&](std::int64_t v) { out.Int(v); });
    out.Key("group_name");
    WriteOptional(out, m.group_name, [&](const std::string& v) { out.String(v); });
    out.Key("withdrawn").Bool(m.withdrawn).EndObject();
  }
  return out.EndArray().Take();
}

}  // namespace

Task<http::Reply> ClassController::GetMembersHandler(const http::Request& request,
                                                     const JWTCustomClaims& caller) const {
  auto class_id = json::ParseQueryInt(request.Query("class_id"));
  if (!class_id) co_return reply::Error(400, kMsgInvalidClassID);
  // A read: the members are fetched with the permission check, and shown only if the check permits it.
  auto members = co_await Service.GetMembers(*class_id, caller.UserID);
  if (auto refused = reply::Refusal(Service.Permission.Permits(members.check))) co_return std::move(*refused);
  if (!members.value) co_return reply::Failed(std::move(members.value.error()), kMsgMembersFailed);
  co_return reply::Json(200, membersJson(*members.value));
}

}  // namespace rollbook::v1
