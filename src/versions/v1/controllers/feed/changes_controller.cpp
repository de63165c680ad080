#include "versions/v1/controllers/feed/changes_controller.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "platform/json/query_int.h"
#include "versions/v1/controllers/class/history_json.h"
#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgInvalidClassID = "Invalid class_id";
constexpr std::string_view kMsgInvalidAfter = "Invalid after";
constexpr std::string_view kMsgTooMany = "Too many subscribers";
constexpr std::string_view kMsgFeedFailed = "Failed to fetch changes";
// How long a browser waits before it reconnects a stream that ended, in milliseconds.
constexpr int kRetryMs = 1000;

// The position to resume after: Last-Event-ID (what a reconnecting browser sends), else `after`; none when
// neither is given; nullopt inside when the one given is not a position.
std::optional<std::optional<std::int64_t>> resumeAfter(const http::Request& request) {
  std::string text(request.Header("Last-Event-ID"));
  if (text.empty()) text = request.Query("after");
  if (text.empty()) return std::optional<std::int64_t>();
  auto position = json::ParseQueryInt(text);
  if (!position || *position < 0) return std::nullopt;
  return position;
}

// The place Admit gave, handed back unless a stream took it.
struct Place {
  ChangeFeed* feed;
  ~Place() {
    if (feed != nullptr) feed->Release();
  }
};

}  // namespace

FeedFormat EventStreamFormat() {
  return FeedFormat{[](const FeedEntry& entry) {
                      return fmt::format("id: {}\ndata: {}\n\n", entry.position, FeedEntryJson(entry));
                    },
                    [](FeedEnd why) {
                      return fmt::format("event: end\ndata: {{\"reason\":\"{}\"}}\n\n",
                                         kFeedEndNames[static_cast<std::size_t>(why)]);
                    },
                    ": keep-alive\n\n"};
}

// The parameters first, then the cap, then the permission with the class's newest position in one round
// trip; the stream then holds no database connection while it waits.
Task<http::Reply> ChangesController::StreamChangesHandler(const http::Request& request,
                                                          const JWTCustomClaims& caller) const {
  auto class_id = json::ParseQueryInt(request.Query("class_id"));
  if (!class_id) co_return reply::Error(400, kMsgInvalidClassID);
  auto after = resumeAfter(request);
  if (!after) co_return reply::Error(400, kMsgInvalidAfter);
  if (!Feed.Admit()) co_return reply::Error(503, kMsgTooMany);
  Place place{&Feed};
  auto newest = co_await Feed.Newest(*class_id, caller.UserID);
  if (auto refused = reply::Refusal(PermissionModel::Permits(newest.check))) co_return std::move(*refused);
  if (!newest.value) co_return reply::Failed(std::move(newest.value.error()), kMsgFeedFailed);
  if (*after && **after > *newest.value) co_return reply::Error(400, kMsgInvalidAfter);
  const std::int64_t position = after->value_or(*newest.value);
  FeedReader reader{caller.UserID, caller.Email, caller.Registered.exp,
                    [&permission = Permission, classID = *class_id, user = caller.UserID] {
                      return permission.IsUserTeacherAdminOrAssistant(classID, user);
                    }};
  auto here = co_await boost::asio::this_coro::executor;
  std::shared_ptr<FeedStream> stream = Feed.Open(here, *class_id, position, *newest.value, std::move(reader));
  place.feed = nullptr;  // the stream's now
  http::Reply answer{200, "text/event-stream", fmt::format("retry: {}\nid: {}\n\n", kRetryMs, position), {}};
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.stream = [stream] { return stream->Next(); };
  answer.hang_up = [stream] { stream->HangUp(); };
  co_return answer;
}

}  // namespace rollbook::v1
