/*
 * Spreads the change feed over one room per event loop and caps the number of streams. Admit
 * reserves a place, Open hands the stream to the room of the caller's loop, and Release gives the
 * place back. Heard, HeardAll and Stop are posted to every loop, so each room does that work on
 * its own loop.
 */
#include "versions/v1/services/feed/change_feed.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "versions/v1/services/feed/feed_room.h"

namespace rollbook::v1 {

namespace asio = boost::asio;

ChangeFeed::ChangeFeed(std::span<const asio::any_io_executor> loops, db::PgPool& db, FeedSettings settings,
                       FeedFormat format)
    : loops_(loops.begin(), loops.end()),
      db_(db),
      settings_(std::move(settings)),
      format_(std::move(format)) {
  for (const asio::any_io_executor& loop : loops_)
    rooms_.push_back(std::make_unique<FeedRoom>(loop, db, settings_, format_, counters_));
}

// Defined here, where FeedRoom is complete, as destroying the unique_ptrs in rooms_ requires.
ChangeFeed::~ChangeFeed() = default;

bool ChangeFeed::Admit() {
  std::size_t open = admitted_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `open`, so the cap is checked again against the current count and
    // concurrent callers cannot exceed it.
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

// rooms_[i] belongs to loops_[i]; contexts are compared by address, and an executor of no listed
// loop gets the first room.
FeedRoom& ChangeFeed::roomOf(const asio::any_io_executor& here) {
  for (std::size_t i = 0; i < loops_.size(); ++i)
    if (&loops_[i].context() == &here.context()) return *rooms_[i];
  return *rooms_.front();
}

std::shared_ptr<FeedStream> ChangeFeed::Open(const asio::any_io_executor& here, std::int64_t classID,
                                             std::int64_t position, std::int64_t head, FeedReader reader) {
  return OpenFeedStream(roomOf(here), *this, classID, position, head, std::move(reader));
}

void ChangeFeed::Heard(std::int64_t classID) {
  // The handler captures a bare pointer, so the feed must outlive the handlers it has posted.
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
