/*
 * Keeps one channel for each class followed on the loop, so that its streams share the reading of
 * new entries. Heard, HeardAll, a joining stream that knows of more, or a stream's own check leads
 * to Read, which starts readNew; that keeps the rendered entries, moves the head and cancels the
 * streams' timers so that they look again. No lock guards the channels, so calls must come one at
 * a time, on the executor's loop.
 */
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/log/log.h"
#include "versions/v1/services/feed/feed_room.h"

namespace rollbook::v1 {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

Revoked revokedBy(const FeedEntry& entry) {
  Revoked revoked;
  revoked.everyone = entry.operation.continue_after.has_value();
  for (const HistoryChange& change : entry.operation.changes) {
    if (!change.before) continue;  // an insert only gives rights
    // The values before the change count, as they name who held the right: if an address changes
    // from a to b, a is listed.
    if (change.entity == "class_assistant" && change.before->user_id)
      revoked.users.push_back(*change.before->user_id);
    if (change.entity == "assistant" && change.before->email) revoked.emails.push_back(*change.before->email);
  }
  return revoked;
}

}  // namespace

std::shared_ptr<Channel> FeedRoom::Join(asio::steady_timer& waiting, std::int64_t classID,
                                        std::int64_t head) {
  auto [it, made] = channels_.try_emplace(classID);
  if (made) it->second = std::make_shared<Channel>(classID, head);
  std::shared_ptr<Channel> channel = it->second;
  channel->waiting.push_back(&waiting);
  // The stream knows of entries that the channel has not read yet: their notification may be on its way, or
  // may have come before the channel was there.
  if (head > channel->head) Read(channel);
  return channel;
}

void FeedRoom::Leave(asio::steady_timer& waiting, Channel& channel) {
  std::erase(channel.waiting, &waiting);
  // A read still running holds its own pointer and ends on the dropped channel; the next Join
  // makes a new one.
  if (channel.waiting.empty()) channels_.erase(channel.class_id);
}

void FeedRoom::Read(const std::shared_ptr<Channel>& channel) {
  // Two reads at once would start from the same head and keep the same entries twice.
  if (channel->reading) {
    channel->again = true;
    return;
  }
  channel->reading = true;
  asio::co_spawn(executor_, readNew(channel), asio::detached);
}

Task<void> FeedRoom::readNew(std::shared_ptr<Channel> channel) {
  do {
    // Cleared before the read, so that a call of Read during a co_await leaves it set for another
    // round.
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
      // Needs a queue of at least 1, so that the trim leaves the newest entry.
      channel->head = channel->kept.back().position;
      wakeStreams(*channel);
    }
  } while (channel->again);
  channel->reading = false;
}

std::vector<Frame> FeedRoom::Render(std::vector<FeedEntry>& entries) const {
  std::vector<Frame> frames;
  frames.reserve(entries.size());
  for (const FeedEntry& entry : entries) {
    Revoked revoked = revokedBy(entry);
    auto text = std::make_shared<const std::string>(format_.entry(entry));
    // Worked out before the move below empties the lists.
    const bool anyone = revoked.everyone || !revoked.users.empty() || !revoked.emails.empty();
    frames.push_back(Frame{entry.position, std::move(text),
                           anyone ? std::make_shared<const Revoked>(std::move(revoked)) : nullptr});
  }
  return frames;
}

void FeedRoom::wakeStreams(Channel& channel) {
  for (asio::steady_timer* waiting : channel.waiting) waiting->cancel();
}

void FeedRoom::Heard(std::int64_t classID) {
  if (auto it = channels_.find(classID); it != channels_.end()) Read(it->second);
}

void FeedRoom::HeardAll() {
  for (auto& [id, channel] : channels_) Read(channel);
}

void FeedRoom::Stop() {
  // Set before the wake, so that a woken stream finds it and ends.
  stopping_ = true;
  for (auto& [id, channel] : channels_) wakeStreams(*channel);
}

}  // namespace rollbook::v1
