/*
 * Keeps one database connection listening on a channel and passes what it hears to callbacks. An
 * endless loop makes one attempt at a time; an attempt ends only with the error that broke or
 * refused its connection, after which the loop clears the listening flag, counts and logs the
 * failure, pauses and connects anew. The flag and the count are atomics, so other threads can read
 * them.
 */
#include "platform/db/pg_listener.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/db/pg_conn.h"
#include "platform/log/log.h"

namespace rollbook::db {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr milliseconds kFirstPause{50};
constexpr milliseconds kLongestPause{2000};

// A value of a connection string: quoted, a quote or backslash escaped by a backslash.
std::string connValue(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A name in a statement: quoted, a quote doubled.
std::string identifier(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The name a"b becomes "a""b"; the quotes also keep capitals, which the server would otherwise
    // fold to lower case.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Listens on one connection until it fails; the failure is why.
Task<Error> listenOnce(asio::any_io_executor executor, const std::string& conninfo, const std::string& listen,
                       const std::string& heartbeat_sql, milliseconds heartbeat,
                       const PgListener::Events& events, std::atomic<bool>& listening) {
  auto conn = co_await PgConn::Connect(executor, conninfo);
  if (!conn) co_return std::move(conn.error());
  (*conn)->StartDeadline(heartbeat);
  auto listened = co_await (*conn)->Exec(listen, {});
  (*conn)->EndDeadline();
  if (!listened) co_return std::move(listened.error());
  // Set once LISTEN has succeeded and before resumed(), so a handler that catches up on what was
  // missed does so with the channel already listened on.
  listening = true;
  events.resumed();
  for (;;) {
    auto heard = co_await (*conn)->AwaitNotifications(heartbeat);
    if (!heard) co_return std::move(heard.error());
    for (const std::string& payload : *heard) events.heard(payload);
    // A notification shows the connection alive, so the heartbeat statement follows only an empty
    // wait.
    if (!heard->empty()) continue;
    (*conn)->StartDeadline(heartbeat);
    auto alive = co_await (*conn)->Exec(heartbeat_sql, {});
    (*conn)->EndDeadline();
    if (!alive) co_return std::move(alive.error());
  }
}

}  // namespace

PgListener::PgListener(asio::any_io_executor executor, std::string conninfo, std::string application_name,
                       std::string channel, std::string heartbeat_sql, milliseconds heartbeat, Events events)
    : executor_(std::move(executor)),
      conninfo_(std::move(conninfo) + " application_name=" + connValue(application_name)),
      channel_(std::move(channel)),
      listen_sql_("LISTEN " + identifier(channel_)),
      heartbeat_sql_(std::move(heartbeat_sql)),
      heartbeat_(heartbeat),
      events_(std::move(events)) {}

void PgListener::Start() {
  // The detached coroutine uses this object's members, so the listener must outlive it.
  asio::co_spawn(executor_, run(), asio::detached);
}

Task<void> PgListener::run() {
  milliseconds pause = kFirstPause;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    Error lost = co_await listenOnce(executor_, conninfo_, listen_sql_, heartbeat_sql_, heartbeat_, events_,
                                     listening_);
    // Reads whether this attempt got as far as listening and clears the flag for the next in one
    // step.
    const bool had_listened = listening_.exchange(false);
    failures_.fetch_add(1, std::memory_order_relaxed);
    log::Line("LISTEN " + channel_ + ": connection lost: " + lost.text);
    // A connection that listened for a while starts the pauses over.
    if (had_listened && std::chrono::steady_clock::now() - began > kLongestPause) pause = kFirstPause;
    asio::steady_timer wait(executor_, pause);
    co_await wait.async_wait(asio::use_awaitable);
    // Repeated failures wait 50, 100, 200, 400, 800, 1600 and then 2000 ms each time.
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace rollbook::db
