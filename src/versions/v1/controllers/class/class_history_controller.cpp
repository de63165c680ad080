// A class's history: GET /v1/class/history, its recorded operations newest first, a page at a time.
#include <expected>
#include <optional>
#include <string>

#include "platform/json/json_writer.h"
#include "platform/json/query_int.h"
#include "versions/v1/controllers/class/class_controller.h"
#include "versions/v1/controllers/common/http_io.h"
#include "versions/v1/models/history/history_model.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgInvalidClassID = "Invalid class_id";
constexpr std::string_view kMsgInvalidBefore = "Invalid before";
constexpr std::string_view kMsgInvalidLimit = "Invalid limit";
constexpr std::string_view kMsgInvalidOperation = "Invalid operation";
constexpr std::string_view kMsgInvalidAfterChange = "Invalid after_change";
constexpr std::string_view kMsgHistoryFailed = "Failed to fetch history";
constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 500;

// An absent (or empty) parameter takes `fallback`; anything else must be an integer.
std::optional<std::optional<std::int64_t>> optionalInt(const http::Request& request, std::string_view name) {
  std::string text = request.Query(name);
  if (text.empty()) return std::optional<std::int64_t>();
  auto value = json::ParseQueryInt(text);
  if (!value) return std::nullopt;
  return value;
}

// The cursor of `operation` and `after_change`, which go together and not with `before`; none when neither is
// given. The message of the first parameter that is wrong.
std::expected<std::optional<HistoryCursor>, std::string_view> optionalCursor(
    const http::Request& request, const std::optional<std::int64_t>& before) {
  auto operation = optionalInt(request, "operation");
  if (!operation) return std::unexpected(kMsgInvalidOperation);
  auto after = optionalInt(request, "after_change");
  if (!after) return std::unexpected(kMsgInvalidAfterChange);
  if (!*operation && !*after) return std::nullopt;
  if (!*operation) return std::unexpected(kMsgInvalidOperation);
  if (!*after) return std::unexpected(kMsgInvalidAfterChange);
  if (before) return std::unexpected(kMsgInvalidBefore);
  return HistoryCursor{**operation, **after};
}

void optInt(json::JsonWriter& out, json::Name key, const std::optional<std::int64_t>& value) {
  out.Key(key);
  value ? out.Int(*value) : out.Null();
}

void optText(json::JsonWriter& out, json::Name key, const std::optional<std::string>& value) {
  out.Key(key);
  value ? out.String(*value) : out.Null();
}

void optBool(json::JsonWriter& out, json::Name key, const std::optional<bool>& value) {
  out.Key(key);
  value ? out.Bool(*value) : out.Null();
}

// What a row of the entity meant, in the shape of the routes that show such rows.
void writeValues(json::JsonWriter& out, std::string_view entity, const HistoryValues& v) {
  out.BeginObject();
  if (entity == "class_student") {
    optInt(out, "id", v.id);
    optInt(out, "user_id", v.user_id);
    optText(out, "student_id", v.student_id);
    optText(out, "name", v.name);
    optInt(out, "section_id", v.section_id);
    optInt(out, "section_number", v.section_number);
    optInt(out, "group_id", v.group_id);
    optText(out, "group_name", v.group_name);
    optBool(out, "withdrawn", v.withdrawn);
  } else if (entity == "class_assistant") {
    optInt(out, "user_id", v.user_id);
    optText(out, "email", v.email);
    optText(out, "name", v.name);
    optBool(out, "is_leader", v.is_leader);
  } else if (entity == "assistant") {
    optText(out, "email", v.email);
  } else if (entity == "class") {
    optInt(out, "course_id", v.course_id);
    optText(out, "name", v.class_name);
    optInt(out, "year", v.year);
    optInt(out, "semester", v.semester);
    optText(out, "picture", v.picture);
  } else {  // picture
    optText(out, "picture", v.picture);
  }
  out.EndObject();
}

void writeSide(json::JsonWriter& out, json::Name key, std::string_view entity,
               const std::optional<HistoryValues>& side) {
  out.Key(key);
  side ? writeValues(out, entity, *side) : (void)out.Null();
}

std::string historyJson(const std::vector<HistoryOperation>& ops) {
  json::JsonWriter out;
  out.BeginArray();
  for (const HistoryOperation& op : ops) {
    out.BeginObject().Key("id").Int(op.id).Key("at").String(op.at).Key("actor");
    if (op.actor) {
      out.BeginObject()
          .Key("id")
          .Int(op.actor->id)
          .Key("email")
          .String(op.actor->email)
          .Key("name")
          .String(op.actor->name)
          .EndObject();
    } else {
      out.Null();
    }
    optText(out, "route", op.route);
    optInt(out, "undoes", op.undoes);
    out.Key("changes").BeginArray();
    for (const HistoryChange& change : op.changes) {
      const char* kind = !change.before ? "insert" : !change.after ? "delete" : "update";
      out.BeginObject().Key("entity").String(change.entity).Key("change").String(kind);
      writeSide(out, "before", change.entity, change.before);
      writeSide(out, "after", change.entity, change.after);
      out.EndObject();
    }
    out.EndArray();
    if (op.continue_after) out.Key("continue_after").Int(*op.continue_after);
    out.EndObject();
  }
  out.EndArray();
  return out.Take();
}

}  // namespace

// The parameters are checked in order (class_id, before, limit, then the cursor's operation and
// after_change), then the permission, as the other per-class reads do; the page is read in the same round
// trip as the permission check.
Task<http::Reply> ClassController::GetHistoryHandler(const http::Request& request,
                                                     const JWTCustomClaims& caller) const {
  auto class_id = json::ParseQueryInt(request.Query("class_id"));
  if (!class_id) co_return reply::Error(400, kMsgInvalidClassID);
  auto before = optionalInt(request, "before");
  if (!before) co_return reply::Error(400, kMsgInvalidBefore);
  auto limit = optionalInt(request, "limit");
  if (!limit || (*limit && (**limit < 1 || **limit > kMaxLimit)))
    co_return reply::Error(400, kMsgInvalidLimit);
  auto cursor = optionalCursor(request, *before);
  if (!cursor) co_return reply::Error(400, cursor.error());
  auto permit = co_await Long.Begin();
  if (!permit) co_return std::move(permit.error());
  HistoryPage wanted{*before, *cursor, limit->value_or(kDefaultLimit)};
  auto page = co_await Service.GetHistory(*class_id, wanted, caller.UserID);
  if (auto refused = reply::Refusal(PermissionModel::Permits(page.check))) co_return std::move(*refused);
  if (!page.value) co_return reply::Failed(std::move(page.value.error()), kMsgHistoryFailed);
  co_return reply::Json(200, historyJson(*page.value));
}

}  // namespace rollbook::v1
