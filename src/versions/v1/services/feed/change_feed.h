// The change feed's fan-out: the streams of GET /v1/class/changes, each following one class's feed from a
// position. One room per event loop holds the streams of that loop's connections, by class; a class followed
// on a loop has one channel there, which reads the class's new entries once (on a notification, see
// db::PgListener) and hands each entry, rendered once, to every stream of the class that is caught up. A
// stream that is behind (it resumed from an older position) reads its entries from the database itself until
// it has caught up. Nothing is sent that was not read from the feed's table, so a lost notification delays
// entries, never loses one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/db/pg_pool.h"
#include "platform/error/error.h"
#include "platform/error/task.h"
#include "versions/v1/models/history/history_model.h"
#include "versions/v1/models/permission/permission_model.h"

namespace rollbook::v1 {

// Why a stream ended. The stream's last frame says so, for the client to know whether to come back.
enum class FeedEnd { kTokenExpired, kNoPermission, kShutdown, kLagging };
inline constexpr std::size_t kFeedEnds = 4;
// Each end's name, as the end event and the metrics give it.
inline constexpr std::string_view kFeedEndNames[kFeedEnds] = {"token_expired", "no_permission", "shutdown",
                                                              "lagging"};

struct FeedSettings {
  std::size_t max_subscribers = 5000;  // streams an instance serves at once
  std::size_t queue = 256;             // entries a caught-up stream may fall behind before it is ended
  std::chrono::seconds keepalive{15};  // silence before a comment keeps the stream (and balancers) open
  std::chrono::seconds recheck{30};    // how often a stream's caller's rights are asked again
  std::int64_t page_changes = 1000;    // changes an entry shows at most (HISTORY_PAGE_CHANGES)
};

// What the metrics show of the feed; counted on any loop.
struct FeedCounters {
  std::atomic<std::uint64_t> subscribers{0};
  std::atomic<std::uint64_t> entries_sent{0};
  std::array<std::atomic<std::uint64_t>, kFeedEnds> ended{};
};

// The wire form of the stream: an entry, a comment that keeps it open, and its end.
struct FeedFormat {
  std::function<std::string(const FeedEntry&)> entry;
  std::function<std::string(FeedEnd)> end;
  std::string keepalive;
};

// Who follows a stream: asked again every `recheck`, and before any entry that removed the caller (by user or
// by address) from the class's assistants.
struct FeedReader {
  std::int64_t user = 0;
  std::string email;
  std::optional<std::int64_t> expires;          // the token's exp, seconds since 1970
  std::function<Task<Result<bool>>()> permits;  // whether the caller may still read the class
};

class FeedStream;
class FeedRoom;

class ChangeFeed {
 public:
  // `loops`: every event loop's executor, one room each. Entries are read through `db`.
  ChangeFeed(std::span<const boost::asio::any_io_executor> loops, db::PgPool& db, FeedSettings settings,
             FeedFormat format);
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // A place for one more stream, or none at the cap. Returned by the stream when it goes.
  bool Admit();
  void Release();

  // The class's newest position, read with the caller's permission check (PermissionModel) in one round trip.
  Task<db::Checked<std::int64_t>> Newest(std::int64_t classID, std::int64_t userID) const;

  // Opens a stream of `classID` after `position`, on the calling coroutine's loop, for a place Admit gave.
  // `head` is the class's newest position as read just now. Its pieces come from Next(), which ends it.
  std::shared_ptr<FeedStream> Open(const boost::asio::any_io_executor& here, std::int64_t classID,
                                   std::int64_t position, std::int64_t head, FeedReader reader);

  // From the listening connection (any loop): the class's feed has new entries; or, after the connection
  // was lost, any class may have.
  void Heard(std::int64_t classID);
  void HeardAll();
  // The instance stops: every stream ends (FeedEnd::kShutdown) at its next piece.
  void Stop();

  const FeedCounters& Counters() const { return counters_; }

 private:
  FeedRoom& roomOf(const boost::asio::any_io_executor& here);

  std::vector<boost::asio::any_io_executor> loops_;
  db::PgPool& db_;
  const FeedSettings settings_;  // the rooms read these: the feed stays where it was made
  const FeedFormat format_;
  FeedCounters counters_;
  std::atomic<std::size_t> admitted_{0};
  std::vector<std::unique_ptr<FeedRoom>> rooms_;
};

// One stream: the pieces of the answer, in order, until its end.
class FeedStream {
 public:
  virtual ~FeedStream() = default;
  // The next piece: entries, a keep-alive comment or the end frame; nullopt after the end. An error when the
  // entries of a stream that is behind cannot be read: the answer is then cut short.
  virtual Task<Result<std::optional<std::string>>> Next() = 0;
  // The client has gone: the stream ends, its wait cut short, without an end event.
  virtual void HangUp() = 0;
};

}  // namespace rollbook::v1
