// The API's own families on GET /metrics: the database pool and the roster rows written.
#pragma once

#include "platform/concurrency/permits.h"
#include "platform/db/pg_pool.h"
#include "platform/metrics/exposition.h"
#include "versions/v1/services/class/class_service.h"
#include "versions/v1/services/feed/change_feed.h"

namespace rollbook::v1 {

// rollbook_db_connections{state}, rollbook_db_connections_max, rollbook_db_waiters and the counters
// rollbook_db_connect_failures_total, rollbook_db_statement_timeouts_total and
// rollbook_db_pool_wait_timeouts_total.
void WritePoolFamilies(metrics::Exposition& out, const db::PgPoolStats& pool);

// rollbook_long_work{state}, rollbook_long_work_max and rollbook_long_work_refused_total.
void WriteLongWorkFamilies(metrics::Exposition& out, const concurrency::Permits::Stats& share);

// rollbook_roster_rows_imported_total, rollbook_roster_rows_reconciled_total and
// rollbook_roster_members_removed_total.
void WriteRosterFamilies(metrics::Exposition& out, const RosterCounts& counts);

// rollbook_feed_subscribers, rollbook_feed_listening, rollbook_feed_events_sent_total,
// rollbook_feed_closed_total{reason} and rollbook_feed_listen_failures_total.
void WriteFeedFamilies(metrics::Exposition& out, const FeedCounters& counters, bool listening,
                       std::uint64_t listen_failures);

}  // namespace rollbook::v1
