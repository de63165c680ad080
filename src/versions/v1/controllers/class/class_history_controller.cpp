// A class's history: GET /v1/class/history, its recorded operations newest first, a page at a time.
#include <expected>
#include <optional>
#include <string>

#include "platform/json/query_int.h"
#include "versions/v1/controllers/class/class_controller.h"
#include "versions/v1/controllers/class/history_json.h"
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
  co_return reply::Json(200, HistoryJson(*page.value));
}

}  // namespace rollbook::v1
