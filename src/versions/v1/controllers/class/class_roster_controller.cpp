// The roster by id: the membership listing, whose ids the student routes take, and the undo of one operation
// of a class's history.
#include <string>

#include "platform/json/json_writer.h"
#include "platform/json/query_int.h"
#include "versions/v1/controllers/class/class_controller.h"
#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgInvalidClassID = "Invalid class_id";
constexpr std::string_view kMsgMembersFailed = "Failed to fetch members";
constexpr std::string_view kMsgInvalidOperation = "Invalid operation";
constexpr std::string_view kMsgUndoFailed = "Failed to undo operation";
constexpr std::string_view kMsgChangedSince = "Rows changed since the operation";

// Room for one record's keys, punctuation and numbers, so the body is written without reallocating.
constexpr std::size_t kMemberJsonOverhead = 200;

// `write` receives the value itself and runs only when there is one, so the lambdas below need no
// test of their own. It must append exactly one value, because the key before it is already
// written.
template <class T, class Write>
void optional(json::JsonWriter& out, const std::optional<T>& value, Write write) {
  if (value) {
    write(*value);
  } else {
    out.Null();
  }
}

// Walks the members twice, first to size the buffer and then to write. One member with a 7-byte
// name, an 11-byte email, an 8-byte student id and no group asks for 2 + 200 + 7 + 11 + 8 = 228
// bytes. The total is an estimate, since characters that need escaping take more room.
std::string membersJson(const std::vector<Member>& members) {
  std::size_t capacity = 2;
  for (const Member& m : members)
    capacity += kMemberJsonOverhead + m.name.size() + m.email.size() + m.student_id.value_or("").size() +
                m.group_name.value_or("").size();
  json::JsonWriter out(capacity);
  out.BeginArray();
  for (const Member& m : members) {
    out.BeginObject().Key("id").Int(m.id).Key("user_id").Int(m.user_id).Key("student_id");
    optional(out, m.student_id, [&](const std::string& v) { out.String(v); });
    out.Key("name").String(m.name).Key("email").String(m.email);
    out.Key("section_id").Int(m.section_id).Key("section_number").Int(m.section_number).Key("group_id");
    // The group's id and name are tested separately, and a member without them keeps both keys
    // with null, so the records have the same shape.
    optional(out, m.group_id, [&](std::int64_t v) { out.Int(v); });
    out.Key("group_name");
    optional(out, m.group_name, [&](const std::string& v) { out.String(v); });
    out.Key("withdrawn").Bool(m.withdrawn).EndObject();
  }
  return out.EndArray().Take();
}

// 409 {"error":...,"conflicts":[{"operation","entity","key","route","at"}]}.
http::Reply conflictsReply(const std::vector<UndoConflict>& conflicts) {
  json::JsonWriter out;
  out.BeginObject().Key("error").String(kMsgChangedSince).Key("conflicts").BeginArray();
  for (const UndoConflict& c : conflicts) {
    out.BeginObject().Key("operation").Int(c.operation).Key("entity").String(c.entity);
    out.Key("key").String(c.key).Key("route");
    // `route` is null for a conflict that carries none; the other keys have a value in each
    // record.
    optional(out, c.route, [&](const std::string& v) { out.String(v); });
    out.Key("at").String(c.at).EndObject();
  }
  return reply::Json(409, out.EndArray().EndObject().Take());
}

// 200 {"operation":id|null,"reverted":n,"skipped":n}.
http::Reply undoneReply(const UndoOutcome& done) {
  json::JsonWriter out;
  out.BeginObject().Key("operation");
  // The outcome may carry no operation id, and the key is then null instead of missing.
  optional(out, done.operation, [&](std::int64_t v) { out.Int(v); });
  out.Key("reverted").Int(done.reverted).Key("skipped").Int(done.skipped).EndObject();
  return reply::Json(200, out.Take());
}

}  // namespace

// The service returns two results together: `check`, the permission's outcome, and `value`, the
// members or an error. Both are judged here, after the fetch.
Task<http::Reply> ClassController::GetMembersHandler(const http::Request& request,
                                                     const JWTCustomClaims& caller) const {
  auto class_id = json::ParseQueryInt(request.Query("class_id"));
  if (!class_id) co_return reply::Error(400, kMsgInvalidClassID);
  // A read: the members are fetched with the permission check, and shown only if the check permits it.
  auto members = co_await Service.GetMembers(*class_id, caller.UserID);
  // Tested before `value`, so a caller who is not permitted gets the refusal even if the fetch
  // failed, and learns nothing of that failure.
  if (auto refused = reply::Refusal(Service.Utils.Permits(members.check))) co_return std::move(*refused);
  if (!members.value) co_return reply::Failed(std::move(members.value.error()), kMsgMembersFailed);
  co_return reply::Json(200, membersJson(*members.value));
}

// As an edit of the class: the class first, then the permission, then the rest of the request.
Task<http::Reply> ClassController::UndoOperationHandler(const http::Request& request,
                                                        const JWTCustomClaims& caller) const {
  auto class_id = json::ParseQueryInt(request.Query("class_id"));
  if (!class_id) co_return reply::Error(400, kMsgInvalidClassID);
  // Awaited before `operation` is read: a caller without rights who also sends a malformed
  // operation gets the refusal, not the 400.
  auto permitted = co_await Service.Utils.IsUserTeacherAdminOrAssistant(*class_id, caller.UserID);
  if (auto refused = reply::Refusal(permitted)) co_return std::move(*refused);
  auto operation = json::ParseQueryInt(request.Query("operation"));
  if (!operation) co_return reply::Error(400, kMsgInvalidOperation);
  // Taken only after the cheap checks, so a refused request uses none of the long work's share.
  // `permit` is a named local because it has to live until the handler returns; as a temporary it
  // would be gone before the undo ran.
  auto permit = co_await Long.Begin();
  if (!permit) co_return std::move(permit.error());
  auto undone = co_await Service.UndoOperation(*class_id, *operation, caller.UserID);
  if (!undone) co_return reply::Failed(std::move(undone.error()), kMsgUndoFailed);
  // Conflicts arrive inside a successful result, not as an error, so they need this test of their
  // own. Without it an undo stopped by later changes would be answered with 200 and its counts.
  if (!undone->conflicts.empty()) co_return conflictsReply(undone->conflicts);
  co_return undoneReply(undone->outcome);
}

}  // namespace rollbook::v1
