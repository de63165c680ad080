// Cancels statements on the server whose connection is closed while they run (a statement past its
// deadline, a request abandoned when a stop's grace period ends), so that none of them goes on, or commits,
// after the service has given up on it. libpq's cancel request blocks while it connects to the server, so it
// is sent from a thread of its own, never from an event loop; before the process exits, the requests still
// queued are sent (for a few seconds at most).
#pragma once

#include <libpq-fe.h>

namespace rollbook::db {

// Queues a cancel request for the statement running on `conn`, to be sent after `conn` has been closed too.
// Call it while `conn` is still open; it does nothing when no statement runs there.
void CancelRunningStatement(PGconn* conn);

}  // namespace rollbook::db
