// The change feed's rooms (see change_feed.h): what one event loop holds of the feed, its channels (a class
// followed on the loop) and the entries they keep, rendered once for every stream of the class.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "versions/v1/services/feed/change_feed.h"

namespace rollbook::v1 {

// Entries read at once, by a channel or by a stream that is behind.
inline constexpr std::int64_t kEntriesPerRead = 64;

// Whom an entry may have taken the class from: the assistants it removed (or changed), by user and by
// address. Rights only grow by the class's other changes; a teacher's or an administrator's role is not the
// class's, and is asked again every FEED_RECHECK. An entry cut short may hide such a change: everyone.
struct Revoked {
  bool everyone = false;
  std::vector<std::int64_t> users;
  std::vector<std::string> emails;

  bool Names(std::int64_t user, std::string_view email) const {
    return everyone || std::find(users.begin(), users.end(), user) != users.end() ||
           std::find(emails.begin(), emails.end(), email) != emails.end();
  }
};

// An entry as streams send it: rendered once for all of them.
struct Frame {
  std::int64_t position = 0;
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const Revoked> revoked;  // null: it takes no one's rights
};

// A class followed on one loop: its newest entries, at most the queue's worth, and its streams there.
struct Channel {
  explicit Channel(std::int64_t id, std::int64_t newest) : class_id(id), head(newest) {}

  std::int64_t class_id;
  std::int64_t head;       // the newest position read (or known when the channel was made)
  std::deque<Frame> kept;  // the newest entries read, oldest first
  std::vector<boost::asio::steady_timer*> waiting;  // of its streams, each cancelled to wake it
  bool reading = false;
  bool again = false;  // heard of more while reading
  std::chrono::steady_clock::time_point read_at{};

  // Whether the entry after `position` is still kept.
  bool Keeps(std::int64_t position) const { return !kept.empty() && kept.front().position <= position + 1; }
};

class FeedRoom {
 public:
  FeedRoom(boost::asio::any_io_executor executor, db::PgPool& db, const FeedSettings& settings,
           const FeedFormat& format, FeedCounters& counters)
      : executor_(std::move(executor)), db_(db), settings_(settings), format_(format), counters_(counters) {}

  // A stream of `classID` joins, woken through `waiting`; `head` is the class's newest position it read.
  std::shared_ptr<Channel> Join(boost::asio::steady_timer& waiting, std::int64_t classID, std::int64_t head);
  void Leave(boost::asio::steady_timer& waiting, Channel& channel);
  // Reads the channel's new entries (once at a time; a wake meanwhile reads again after).
  void Read(const std::shared_ptr<Channel>& channel);
  void Heard(std::int64_t classID);
  void HeardAll();
  void Stop();

  bool Stopping() const { return stopping_; }
  const FeedSettings& Settings() const { return settings_; }
  const FeedFormat& Format() const { return format_; }
  FeedCounters& Counters() { return counters_; }
  db::PgPool& DB() { return db_; }
  const boost::asio::any_io_executor& Executor() const { return executor_; }
  // Each entry as streams send it.
  std::vector<Frame> Render(std::vector<FeedEntry>& entries) const;

 private:
  Task<void> readNew(std::shared_ptr<Channel> channel);
  void wakeStreams(Channel& channel);

  boost::asio::any_io_executor executor_;
  db::PgPool& db_;
  const FeedSettings& settings_;
  const FeedFormat& format_;
  FeedCounters& counters_;
  std::unordered_map<std::int64_t, std::shared_ptr<Channel>> channels_;
  bool stopping_ = false;
};

// A stream of `classID` after `position` in `room` (see ChangeFeed::Open).
std::shared_ptr<FeedStream> OpenFeedStream(FeedRoom& room, ChangeFeed& feed, std::int64_t classID,
                                           std::int64_t position, std::int64_t head, FeedReader reader);

}  // namespace rollbook::v1
