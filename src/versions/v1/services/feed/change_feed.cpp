#include "versions/v1/services/feed/change_feed.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.h"

namespace rollbook::v1 {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Entries read at once, by a channel or by a stream that is behind.
constexpr std::int64_t kEntriesPerRead = 64;

// An entry as streams send it: rendered once for all of them.
struct Frame {
  std::int64_t position = 0;
  std::shared_ptr<const std::string> text;
  bool staff = false;  // it changed who may read the class (its staff, or the class), or may have (cut short)
};

bool touchesStaff(const FeedEntry& entry) {
  if (entry.operation.continue_after) return true;
  return std::any_of(
      entry.operation.changes.begin(), entry.operation.changes.end(),
      [](const HistoryChange& c) { return c.entity != "class_student" && c.entity != "picture"; });
}

class Stream;

// A class followed on one loop: its newest entries, at most the queue's worth, and its streams there.
struct Channel {
  explicit Channel(std::int64_t id, std::int64_t newest) : class_id(id), head(newest) {}

  std::int64_t class_id;
  std::int64_t head;       // the newest position read (or known when the channel was made)
  std::deque<Frame> kept;  // the newest entries read, oldest first
  std::vector<Stream*> streams;
  bool reading = false;
  bool again = false;  // heard of more while reading
  steady_clock::time_point read_at{};

  // Whether the entry after `position` is still kept.
  bool Keeps(std::int64_t position) const { return !kept.empty() && kept.front().position <= position + 1; }
};

}  // namespace

class FeedRoom {
 public:
  FeedRoom(asio::any_io_executor executor, db::PgPool& db, const FeedSettings& settings,
           const FeedFormat& format, FeedCounters& counters)
      : executor_(std::move(executor)), db_(db), settings_(settings), format_(format), counters_(counters) {}

  std::shared_ptr<Channel> Join(Stream* stream, std::int64_t classID, std::int64_t head);
  void Leave(Stream* stream, Channel& channel);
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
  const asio::any_io_executor& Executor() const { return executor_; }
  std::vector<Frame> Render(std::vector<FeedEntry>& entries) const;

 private:
  Task<void> readNew(std::shared_ptr<Channel> channel);
  void wakeStreams(Channel& channel);

  asio::any_io_executor executor_;
  db::PgPool& db_;
  const FeedSettings& settings_;
  const FeedFormat& format_;
  FeedCounters& counters_;
  std::unordered_map<std::int64_t, std::shared_ptr<Channel>> channels_;
  bool stopping_ = false;
};

namespace {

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
    channel_ = room_.Join(this, classID, head);
    room_.Counters().subscribers.fetch_add(1, std::memory_order_relaxed);
  }

  ~Stream() override {
    room_.Leave(this, *channel_);
    room_.Counters().subscribers.fetch_sub(1, std::memory_order_relaxed);
    feed_.Release();
  }

  Task<Result<std::optional<std::string>>> Next() override;

  // The channel has read more, or the instance stops: a stream waiting for either looks again.
  void Wake() { timer_.cancel(); }

 private:
  Task<std::optional<FeedEnd>> checkReader(bool ask);
  Task<Result<std::vector<Frame>>> readBehind();
  std::string endWith(FeedEnd why);
  Task<void> wait();

  FeedRoom& room_;
  ChangeFeed& feed_;
  std::shared_ptr<Channel> channel_;
  std::int64_t position_;
  bool live_ = false;  // caught up once: from then on it takes its entries from the channel
  bool ended_ = false;
  FeedReader reader_;
  asio::steady_timer timer_;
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

// Until the channel has more, the next keep-alive or check is due, or the token expires.
Task<void> Stream::wait() {
  auto until = std::min(keepalive_at_, recheck_at_);
  if (reader_.expires) {
    const auto left = system_clock::from_time_t(*reader_.expires) - system_clock::now();
    until = std::min(until, steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(left));
  }
  timer_.expires_at(until);
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<Result<std::optional<std::string>>> Stream::Next() {
  if (ended_) co_return std::nullopt;
  for (;;) {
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
      co_await wait();
      continue;
    }
    // The rights are asked again before an entry that may have changed them is sent.
    const bool staff = std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.staff; });
    if (auto end = co_await checkReader(staff)) co_return endWith(*end);
    std::string piece;
    for (const Frame& frame : frames) piece += *frame.text;
    position_ = frames.back().position;
    room_.Counters().entries_sent.fetch_add(frames.size(), std::memory_order_relaxed);
    keepalive_at_ = steady_clock::now() + room_.Settings().keepalive;
    co_return piece;
  }
}

}  // namespace

std::shared_ptr<Channel> FeedRoom::Join(Stream* stream, std::int64_t classID, std::int64_t head) {
  auto [it, made] = channels_.try_emplace(classID);
  if (made) it->second = std::make_shared<Channel>(classID, head);
  std::shared_ptr<Channel> channel = it->second;
  channel->streams.push_back(stream);
  // The stream knows of entries that the channel has not read yet: their notification may be on its way, or
  // may have come before the channel was there.
  if (head > channel->head) Read(channel);
  return channel;
}

void FeedRoom::Leave(Stream* stream, Channel& channel) {
  std::erase(channel.streams, stream);
  if (channel.streams.empty()) channels_.erase(channel.class_id);
}

void FeedRoom::Read(const std::shared_ptr<Channel>& channel) {
  if (channel->reading) {
    channel->again = true;
    return;
  }
  channel->reading = true;
  asio::co_spawn(executor_, readNew(channel), asio::detached);
}

Task<void> FeedRoom::readNew(std::shared_ptr<Channel> channel) {
  do {
    channel->again = false;
    channel->read_at = steady_clock::now();
    for (;;) {
      auto entries =
          co_await ReadFeed(db_, channel->class_id, channel->head, kEntriesPerRead, settings_.page_changes);
      if (!entries) {
        // The streams' next check reads again; meanwhile they wait, losing nothing.
        log::Line("change feed: class " + std::to_string(channel->class_id) + ": " + entries.error().text);
        break;
      }
      if (entries->empty()) break;
      for (Frame& frame : Render(*entries)) channel->kept.push_back(std::move(frame));
      while (channel->kept.size() > settings_.queue) channel->kept.pop_front();
      channel->head = channel->kept.back().position;
      wakeStreams(*channel);
    }
  } while (channel->again);
  channel->reading = false;
}

std::vector<Frame> FeedRoom::Render(std::vector<FeedEntry>& entries) const {
  std::vector<Frame> frames;
  frames.reserve(entries.size());
  for (const FeedEntry& entry : entries)
    frames.push_back(Frame{entry.position, std::make_shared<const std::string>(format_.entry(entry)),
                           touchesStaff(entry)});
  return frames;
}

void FeedRoom::wakeStreams(Channel& channel) {
  for (Stream* stream : channel.streams) stream->Wake();
}

void FeedRoom::Heard(std::int64_t classID) {
  if (auto it = channels_.find(classID); it != channels_.end()) Read(it->second);
}

void FeedRoom::HeardAll() {
  for (auto& [id, channel] : channels_) Read(channel);
}

void FeedRoom::Stop() {
  stopping_ = true;
  for (auto& [id, channel] : channels_) wakeStreams(*channel);
}

ChangeFeed::ChangeFeed(std::span<const asio::any_io_executor> loops, db::PgPool& db, FeedSettings settings,
                       FeedFormat format)
    : loops_(loops.begin(), loops.end()),
      db_(db),
      settings_(std::move(settings)),
      format_(std::move(format)) {
  for (const asio::any_io_executor& loop : loops_)
    rooms_.push_back(std::make_unique<FeedRoom>(loop, db, settings_, format_, counters_));
}

ChangeFeed::~ChangeFeed() = default;

bool ChangeFeed::Admit() {
  std::size_t open = admitted_.load(std::memory_order_relaxed);
  do {
    if (open >= settings_.max_subscribers) return false;
  } while (!admitted_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  return true;
}

void ChangeFeed::Release() {
  admitted_.fetch_sub(1, std::memory_order_relaxed);
}

Task<db::Checked<std::int64_t>> ChangeFeed::Newest(std::int64_t classID, std::int64_t userID) const {
  co_return co_await ReadFeedHead(db_, classID, PermissionModel::PermissionCheck(classID, userID));
}

FeedRoom& ChangeFeed::roomOf(const asio::any_io_executor& here) {
  for (std::size_t i = 0; i < loops_.size(); ++i)
    if (loops_[i] == here) return *rooms_[i];
  return *rooms_.front();
}

std::shared_ptr<FeedStream> ChangeFeed::Open(const asio::any_io_executor& here, std::int64_t classID,
                                             std::int64_t position, std::int64_t head, FeedReader reader) {
  return std::make_shared<Stream>(roomOf(here), *this, classID, position, head, std::move(reader));
}

void ChangeFeed::Heard(std::int64_t classID) {
  for (std::size_t i = 0; i < loops_.size(); ++i)
    asio::post(loops_[i], [room = rooms_[i].get(), classID] { room->Heard(classID); });
}

void ChangeFeed::HeardAll() {
  for (std::size_t i = 0; i < loops_.size(); ++i)
    asio::post(loops_[i], [room = rooms_[i].get()] { room->HeardAll(); });
}

void ChangeFeed::Stop() {
  for (std::size_t i = 0; i < loops_.size(); ++i)
    asio::post(loops_[i], [room = rooms_[i].get()] { room->Stop(); });
}

}  // namespace rollbook::v1
