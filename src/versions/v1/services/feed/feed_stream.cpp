#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "versions/v1/services/feed/feed_room.h"

namespace rollbook::v1 {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using std::chrono::system_clock;

class Stream final : public FeedStream {
 public:
  Stream(FeedRoom& room, ChangeFeed& feed, std::int64_t classID, std::int64_t position, std::int64_t head,
         FeedReader reader)
      : room_(room),
        feed_(feed),
        position_(position),
        reader_(std::move(reader)),
        timer_(room.Executor()),
        keepalive_at_(steady_clock::now() + room.Settings().keepalive),
        recheck_at_(steady_clock::now() + room.Settings().recheck) {
    channel_ = room_.Join(timer_, classID, head);
    room_.Counters().subscribers.fetch_add(1, std::memory_order_relaxed);
  }

  ~Stream() override {
    room_.Leave(timer_, *channel_);
    room_.Counters().subscribers.fetch_sub(1, std::memory_order_relaxed);
    feed_.Release();
  }

  Task<Result<std::optional<std::string>>> Next() override;
  void HangUp() override {
    gone_ = true;
    timer_.cancel();
  }

 private:
  Task<std::optional<FeedEnd>> checkReader(bool ask);
  Task<Result<std::vector<Frame>>> readBehind();
  std::string endWith(FeedEnd why);
  void armTimer();

  FeedRoom& room_;
  ChangeFeed& feed_;
  std::shared_ptr<Channel> channel_;
  std::int64_t position_;
  bool live_ = false;  // caught up once: from then on it takes its entries from the channel
  bool ended_ = false;
  bool gone_ = false;  // the client hung up
  FeedReader reader_;
  asio::steady_timer timer_;  // its waits; the room cancels it when the channel has read more, or at the stop
  steady_clock::time_point keepalive_at_;
  steady_clock::time_point recheck_at_;
};

// Whether the reader may go on: the token's time first (no round trip), then, when `ask`, the rights.
Task<std::optional<FeedEnd>> Stream::checkReader(bool ask) {
  if (reader_.expires) {
    const auto now = system_clock::to_time_t(system_clock::now());
    if (now >= *reader_.expires) co_return FeedEnd::kTokenExpired;
  }
  if (!ask) co_return std::nullopt;
  recheck_at_ = steady_clock::now() + room_.Settings().recheck;
  Result<bool> permitted = co_await reader_.permits();
  // A failed check is not a refusal: the stream goes on and asks again at the next check.
  if (permitted && !*permitted) co_return FeedEnd::kNoPermission;
  co_return std::nullopt;
}

// The entries after the stream's position that the channel no longer keeps (or never read), from the
// database.
Task<Result<std::vector<Frame>>> Stream::readBehind() {
  auto entries = co_await ReadFeed(room_.DB(), channel_->class_id, position_, kEntriesPerRead,
                                   room_.Settings().page_changes);
  if (!entries) co_return std::unexpected(Wrap("change feed: ", std::move(entries.error())));
  co_return room_.Render(*entries);
}

std::string Stream::endWith(FeedEnd why) {
  ended_ = true;
  room_.Counters().ended[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  return room_.Format().end(why);
}

// The wait lasts until the channel has more, the next keep-alive or check is due, or the token expires.
// Awaited in Next itself: a frame of its own would stay for as long as the stream is idle.
void Stream::armTimer() {
  auto until = std::min(keepalive_at_, recheck_at_);
  if (reader_.expires) {
    const auto left = system_clock::from_time_t(*reader_.expires) - system_clock::now();
    until = std::min(until, steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(left));
  }
  timer_.expires_at(until);
}

Task<Result<std::optional<std::string>>> Stream::Next() {
  for (;;) {
    if (ended_ || gone_) co_return std::nullopt;
    if (room_.Stopping()) co_return endWith(FeedEnd::kShutdown);
    const bool recheck_due = steady_clock::now() >= recheck_at_;
    // A notification may have been lost: the channel looks again now and then.
    if (recheck_due && steady_clock::now() - channel_->read_at > room_.Settings().recheck / 2)
      room_.Read(channel_);
    if (auto end = co_await checkReader(recheck_due)) co_return endWith(*end);
    std::vector<Frame> frames;
    if (position_ < channel_->head && channel_->Keeps(position_)) {
      for (const Frame& frame : channel_->kept)
        if (frame.position > position_) frames.push_back(frame);
    } else if (position_ < channel_->head && live_) {
      co_return endWith(FeedEnd::kLagging);
    } else if (position_ < channel_->head) {
      auto behind = co_await readBehind();
      if (!behind) co_return std::unexpected(std::move(behind.error()));
      frames = std::move(*behind);
    }
    if (frames.empty()) {
      live_ = position_ >= channel_->head;
      if (steady_clock::now() >= keepalive_at_) {
        keepalive_at_ = steady_clock::now() + room_.Settings().keepalive;
        co_return room_.Format().keepalive;
      }
      if (gone_) co_return std::nullopt;
      armTimer();
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The rights are asked again before an entry that may have taken them is sent.
    const bool revoked = std::any_of(frames.begin(), frames.end(), [this](const Frame& f) {
      return f.revoked && f.revoked->Names(reader_.user, reader_.email);
    });
    if (auto end = co_await checkReader(revoked)) co_return endWith(*end);
    std::string piece;
    for (const Frame& frame : frames) piece += *frame.text;
    position_ = frames.back().position;
    room_.Counters().entries_sent.fetch_add(frames.size(), std::memory_order_relaxed);
    keepalive_at_ = steady_clock::now() + room_.Settings().keepalive;
    co_return piece;
  }
}

}  // namespace

std::shared_ptr<FeedStream> OpenFeedStream(FeedRoom& room, ChangeFeed& feed, std::int64_t classID,
                                           std::int64_t position, std::int64_t head, FeedReader reader) {
  return std::make_shared<Stream>(room, feed, classID, position, head, std::move(reader));
}

}  // namespace rollbook::v1
