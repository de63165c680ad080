// POST /v1/class/undo: reverts one operation of a class's history, or answers the later changes that refuse
// it.
#include <string>

#include "platform/json/json_writer.h"
#include "platform/json/query_int.h"
#include "versions/v1/controllers/class/class_controller.h"
#include "versions/v1/controllers/class/class_json.h"
#include "versions/v1/controllers/common/class_rights.h"
#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgInvalidOperation = "Invalid operation";
constexpr std::string_view kMsgUndoFailed = "Failed to undo operation";
constexpr std::string_view kMsgChangedSince = "Rows changed since the operation";

// 409 {"error":...,"conflicts":[{"operation","entity","key","route","at"}]}.
http::Reply conflictsReply(const std::vector<UndoConflict>& conflicts) {
  json::JsonWriter out;
  out.BeginObject().Key("error").String(kMsgChangedSince).Key("conflicts").BeginArray();
  for (const UndoConflict& c : conflicts) {
    out.BeginObject().Key("operation").Int(c.operation).Key("entity").String(c.entity);
    out.Key("key").String(c.key).Key("route");
    // The key is already written, so exactly one value has to follow it before the next Key.
    WriteOptional(out, c.route, [&](const std::string& v) { out.String(v); });
    out.Key("at").String(c.at).EndObject();
  }
  // Failed also answers a conflict with 409, but with the error text alone; this body adds the
  // list of conflicts.
  return reply::Json(409, out.EndArray().EndObject().Take());
}

// 200 {"operation":id|null,"reverted":n,"skipped":n}.
http::Reply undoneReply(const UndoOutcome& done) {
  json::JsonWriter out;
  out.BeginObject().Key("operation");
  WriteOptional(out, done.operation, [&](std::int64_t v) { out.Int(v); });
  out.Key("reverted").Int(done.reverted).Key("skipped").Int(done.skipped).EndObject();
  return reply::Json(200, out.Take());
}

}  // namespace

// As an edit of the class: the class first, then the permission, then the rest of the request.
Task<http::Reply> ClassController::UndoOperationHandler(const http::Request& request,
                                                        const JWTCustomClaims& caller) const {
  // Rights come before the operation is parsed, so a caller without them gets the 401 even when
  // operation is malformed.
  auto action = co_await CheckClassRightsByQuery(Service.Permission, request, caller);
  if (!action) co_return std::move(action.error());
  auto operation = json::ParseQueryInt(request.Query("operation"));
  if (!operation) co_return reply::Error(400, kMsgInvalidOperation);
  // Taken once the cheap checks have passed, so a bad request never occupies a place among the
  // long work.
  auto permit = co_await Long.Begin();
  if (!permit) co_return std::move(permit.error());
  // The attribution names the caller and this request's route, so the undo's own writes are
  // recorded under them.
  auto undone = co_await Service.UndoOperation(action->who, action->class_id, *operation);
  if (!undone) co_return reply::Failed(std::move(undone.error()), kMsgUndoFailed);
  // Conflicts arrive in a successful result, not as an error, so they must be tested before the
  // outcome is reported as done.
  if (!undone->conflicts.empty()) co_return conflictsReply(undone->conflicts);
  co_return undoneReply(undone->outcome);
}

}  // namespace rollbook::v1
