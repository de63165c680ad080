/*
 * Turns counts kept elsewhere in the service into the metric families that GET /metrics answers
 * with. The collector in Application::RegisterMetrics calls the four writers in turn on one
 * Exposition, and nothing is kept here between calls. In every family the header goes out first,
 * through Family, and the samples follow under the same name. A family with one unlabelled value
 * uses a small helper; one split by a label writes its header once, then a sample per label value.
 */
#include "versions/v1/router/metric_families.h"

#include <cstdint>
#include <string_view>

namespace rollbook::v1 {
namespace {

// Writes the header and the one sample together, so it suits only a family without labels: called
// once per label value, it would repeat the header.
void counter(metrics::Exposition& out, std::string_view name, std::string_view help, std::uint64_t value) {
  out.Family(name, "counter", help);
  out.Sample(name, {}, value);
}

void gauge(metrics::Exposition& out, std::string_view name, std::string_view help, std::uint64_t value) {
  out.Family(name, "gauge", help);
  out.Sample(name, {}, value);
}

}  // namespace

// The caller passes the sum of the short requests' pool and the long work's, so no value here
// tells which of the two ran short.
void WritePoolFamilies(metrics::Exposition& out, const db::PgPoolStats& pool) {
  out.Family("rollbook_db_connections", "gauge",
             "Database connections open: idle, or busy (leased to a request or being opened).");
  out.Sample("rollbook_db_connections", {{"state", "idle"}}, std::uint64_t{pool.idle});
  out.Sample("rollbook_db_connections", {{"state", "busy"}}, std::uint64_t{pool.busy});
  gauge(out, "rollbook_db_connections_max", "The cap on open database connections (DB_MAX_CONNECTIONS).",
        pool.max);
  gauge(out, "rollbook_db_waiters", "Requests waiting for a database connection, every one taken.",
        pool.waiters);
  counter(out, "rollbook_db_connect_failures_total", "Database connects refused, failed or timed out.",
          pool.connect_failures);
  counter(out, "rollbook_db_statement_timeouts_total",
          "Statements abandoned at their deadline (DB_STATEMENT_TIMEOUT).", pool.statement_timeouts);
  counter(out, "rollbook_db_pool_wait_timeouts_total",
          "Requests that waited for a database connection past DB_POOL_TIMEOUT.", pool.wait_timeouts);
}

void WriteLongWorkFamilies(metrics::Exposition& out, const concurrency::Permits::Stats& share) {
  out.Family("rollbook_long_work", "gauge",
             "Long requests (roster exports, imports and reconciliations, history pages, undo): running, or "
             "waiting for their turn.");
  out.Sample("rollbook_long_work", {{"state", "running"}}, std::uint64_t{share.held});
  out.Sample("rollbook_long_work", {{"state", "waiting"}}, std::uint64_t{share.waiting});
  // This is the share settled at start, which can be below the setting: with LONG_WORK_MAX 8 and
  // DB_MAX_CONNECTIONS 5, poolSizes leaves min(8, 4) = 4.
  gauge(out, "rollbook_long_work_max", "Long requests that run at once (LONG_WORK_MAX).", share.capacity);
  counter(out, "rollbook_long_work_refused_total",
          "Long requests answered 503 after waiting LONG_WORK_WAIT for their turn.", share.refused);
}

void WriteRosterFamilies(metrics::Exposition& out, const RosterCounts& counts) {
  counter(out, "rollbook_roster_rows_imported_total", "Roster rows enrolled by the creation of a class.",
          counts.imported.Value());
  counter(out, "rollbook_roster_rows_reconciled_total",
          "Roster rows applied by the edit of a class (enrolled, moved, or already as listed).",
          counts.reconciled.Value());
  counter(out, "rollbook_roster_members_removed_total",
          "Class members removed because an edit's roster left them out.", counts.removed.Value());
}

void WriteFeedFamilies(metrics::Exposition& out, const FeedCounters& counters, bool listening,
                       std::uint64_t listen_failures) {
  // Relaxed loads are enough because each number is read on its own; the values in one answer may
  // come from slightly different moments.
  gauge(out, "rollbook_feed_subscribers", "Change streams open (GET /v1/class/changes).",
        counters.subscribers.load(std::memory_order_relaxed));
  gauge(out, "rollbook_feed_listening", "1 while the instance listens for changes on its own connection.",
        listening ? 1 : 0);
  counter(out, "rollbook_feed_events_sent_total", "Change feed entries sent, each to one stream.",
          counters.entries_sent.load(std::memory_order_relaxed));
  out.Family(
      "rollbook_feed_closed_total", "counter",
      "Change streams ended by the service: the token expired, the rights lost, the instance stopping, "
      "or the stream fallen more than FEED_QUEUE entries behind (lagging).");
  // The index pairs a name with its count, so kFeedEndNames and ended must keep the same order. A
  // reason with a count of 0 is still written.
  for (std::size_t i = 0; i < kFeedEnds; ++i)
    out.Sample("rollbook_feed_closed_total", {{"reason", kFeedEndNames[i]}},
               counters.ended[i].load(std::memory_order_relaxed));
  counter(out, "rollbook_feed_listen_failures_total",
          "Losses (and refusals) of the connection that listens for changes; each is made again.",
          listen_failures);
}

}  // namespace rollbook::v1
